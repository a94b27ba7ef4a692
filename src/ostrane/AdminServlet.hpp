#pragma once
// The general administration page and the system notices, dispatched on the
// end of the request path ignoring case:
//   GET or POST ".../messages"  the system notices as a JSON array, newest
//                               first, for an administrator; "[]" for any
//                               other user;
//   GET anything else           the page "/admin/general/index.csp" with
//                               what the server runs on: version, database
//                               pool, sessions of the default context,
//                               connectors and log files (administrators
//                               only, else the error page "Permission
//                               denied");
//   POST anything else          404 "No such service".
//
// Threads: connector workers, any number at once; no state of its own. The
// connectors and the context are the server's, fixed once it serves.

#include <vector>

#include "kernel/Servlet.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace yurn {
class Context;
class HttpConnector;
}  // namespace yurn

namespace ostrane {

class AccessManager;
class Service;
class SystemMessages;
struct ServiceContext;

class AdminServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kTemplate = "/admin/general/index.csp";

  // Requests run through runner; access tells administrators, messages
  // holds the notices, pool is the database pool shown. context is the
  // default context of the default host, whose sessions and host logs are
  // shown, and connectors the server's in the order of its control file.
  // All must outlive the servlet.
  AdminServlet(Service &runner, AccessManager &access, SystemMessages &messages,
               dunnel::ConnectionPool &pool, yurn::Context &context,
               std::vector<yurn::HttpConnector *> connectors);
  AdminServlet(const AdminServlet &) = delete;
  AdminServlet &operator=(const AdminServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  // Answers the notices; true when the path asked for them.
  bool messages(yurn::HttpRequest &request, yurn::HttpResponse &response);
  void show(ServiceContext &ctx);

  Service &runner_;
  AccessManager &access_;
  SystemMessages &messages_;
  dunnel::ConnectionPool &pool_;
  yurn::Context &context_;
  const std::vector<yurn::HttpConnector *> connectors_;
};

}  // namespace ostrane
