#pragma once
// The first-run filter "OnBoarding": while the first run of a fresh
// installation is open, the first request that reaches an application
// servlet closes it (stores welcome = 0 in the settings row) and is sent to
// the welcome pages at "/welcome/" instead. Static files and server pages
// (the built-in "DefaultServlet" and "ServerPageServlet"), the welcome pages
// among them, always pass. The server installs it on the default context
// only while the first run is open; once closed, the filter only passes.
//
// Threads: connector workers, any number at once. The flag is an atomic that
// the filter flips once; of two first requests at the same moment one is
// redirected and the other passes.

#include <atomic>

#include "filter/Filter.hpp"

namespace dunnel {
class ConnectionPool;
}

namespace ostrane {

class OnBoardingFilter final : public yurn::Filter {
 public:
  static constexpr const char *kName = "OnBoarding";
  // Where the first request of the first run goes.
  static constexpr const char *kWelcome = "/welcome/";

  // completed is the process's first-run flag (true once the first run is
  // over); the settings row is written through database. Both must outlive
  // the filter.
  OnBoardingFilter(dunnel::ConnectionPool &database, std::atomic<bool> &completed);

  // Passes the request on, or closes the first run and redirects. Raises the
  // SQLException of the update (no connection free, a failed statement);
  // the first run stays closed in memory then, so no request is redirected
  // again.
  void doFilter(yurn::HttpRequest &request, yurn::HttpResponse &response,
                yurn::FilterChain &chain) override;
  // Once the first run is over the filter only passes.
  bool isNonBlocking(const yurn::HttpRequest &request) const override;

 private:
  dunnel::ConnectionPool &database_;
  std::atomic<bool> &completed_;
};

}  // namespace ostrane
