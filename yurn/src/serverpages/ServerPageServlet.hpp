#pragma once
// The built-in servlet that every context maps at "*.csp": it renders the
// server page template that the request's servlet path names below the
// context's document base, or answers 404 "The requested URL was not found on
// this server" when there is no readable template there, or the template
// resolves outside the document base or into its WEB-INF or META-INF. GET,
// POST and HEAD render; the other methods answer 405. It keeps no state:
// pages share only the template cache, so many render at once.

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
};

}  // namespace yurn
