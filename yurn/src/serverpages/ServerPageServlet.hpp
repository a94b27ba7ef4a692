#pragma once
// The built-in servlet that every context maps at "*.csp": it renders the
// server page template that the request's servlet path names below the
// context's document base, or answers 404 "The requested URL was not found on
// this server" when there is no readable template there, or the template
// resolves outside the document base or into its WEB-INF or META-INF. GET,
// POST and HEAD render; the other methods answer 405. It keeps no state:
// pages share only the template cache, so many render at once.
//
// Handlers run on connector workers, or on an event loop for a request that
// isNonBlocking accepts: a page that renders from memory (TemplateCache), so
// that the loop spends one stat and bounded work on it. Any other page, and
// one whose template has not been read since its file last changed as far
// as the cache knows, goes to a worker.

#include "kernel/Servlet.hpp"

namespace yurn {

class ServerPageServlet : public Servlet {
 public:
  // The name every context knows it by.
  static constexpr const char *kName = "ServerPageServlet";

  // Lets responses make server pages (error pages,
  // HttpResponse::getServerPage) from then on.
  ServerPageServlet();

  void doGet(HttpRequest &request, HttpResponse &response) override;
  void doPost(HttpRequest &request, HttpResponse &response) override;
  void doHead(HttpRequest &request, HttpResponse &response) override;

  // True for GET and HEAD of a path whose template TemplateCache::isReady
  // finds. The handler still stats the file, and reads and parses it again
  // if it changed since: on a local file system, the work of a moment. No
  // system call; the template cache's path lock only.
  bool isNonBlocking(const HttpRequest &request) const override;
};

}  // namespace yurn
