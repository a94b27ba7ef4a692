#pragma once
// The start page of the web interface: GET and POST render the server page
// "/index.csp" for the signed-in user through the runner, which gives the
// page the user's id and whether the user is an administrator. What the page
// shows it reads from the JSON API.
//
// Threads: connector workers, any number at once; no state of its own.

#include "kernel/Servlet.hpp"

namespace ostrane {

class Service;

class DashboardServlet final : public yurn::Servlet {
 public:
  static constexpr const char *kTemplate = "/index.csp";

  // runner must outlive the servlet.
  explicit DashboardServlet(Service &runner) : runner_(runner) {}
  DashboardServlet(const DashboardServlet &) = delete;
  DashboardServlet &operator=(const DashboardServlet &) = delete;

  void doGet(yurn::HttpRequest &request, yurn::HttpResponse &response) override;
  void doPost(yurn::HttpRequest &request, yurn::HttpResponse &response) override;

 private:
  void show(yurn::HttpRequest &request, yurn::HttpResponse &response);

  Service &runner_;
};

}  // namespace ostrane
