#pragma once
// The built-in servlet that every context maps at "*.csp": it renders the
// server page template that the request's servlet path names below the
// context's document base, or answers 404 "The requested URL was not found on
// this server" when there is no readable template there.

namespace yurn {

class Wrapper;

// Installs the GET, POST and HEAD handlers into the context's
// "ServerPageServlet" wrapper, and lets responses make server pages (error
// pages, HttpResponse::getServerPage) from then on. Raises AssertException
// "S" for a NULL wrapper.
void CreateServerPageServlet(Wrapper *wrapper);

}  // namespace yurn
