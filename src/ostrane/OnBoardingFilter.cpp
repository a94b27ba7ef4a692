/*
 * Lets requests through except one, the first to reach the exchange on the shared flag, which
 * closes the first run and is redirected.
 */
#include "ostrane/OnBoardingFilter.hpp"

#include "Connection.hpp"
#include "ConnectionPool.hpp"
#include "core/LockWait.hpp"
#include "filter/FilterChain.hpp"
#include "http/HttpResponse.hpp"
#include "serverpages/ServerPageServlet.hpp"
#include "servlets/DefaultServlet.hpp"
#include "util/Str.hpp"

namespace ostrane {

OnBoardingFilter::OnBoardingFilter(dunnel::ConnectionPool &database, std::atomic<bool> &completed)
    : Filter(kName), database_(database), completed_(completed) {}

void OnBoardingFilter::doFilter(yurn::HttpRequest &request, yurn::HttpResponse &response,
                                yurn::FilterChain &chain) {
  const char *servlet = chain.servletName();
  // exchange() has to stay the last test: evaluated earlier, a style sheet or a server page would
  // set the flag and use up the one redirect.
  if (completed_.load(std::memory_order_acquire) ||
      yurn::Str::isEqual(servlet, yurn::DefaultServlet::kName) ||
      yurn::Str::isEqual(servlet, yurn::ServerPageServlet::kName) ||
      completed_.exchange(true, std::memory_order_acq_rel)) {
    chain.doFilter(request, response);
    return;
  }
  dunnel::PooledConnection con = database_.getConnectionOrException();
  // A row another session holds fails the request instead of holding its
  // worker for good.
  con->setLockWait(LockWait::kDefault);
  con->execute("UPDATE ostrane SET welcome=0;");
  response.sendRedirect(kWelcome);
}

bool OnBoardingFilter::isNonBlocking(const yurn::HttpRequest &) const {
  // False while doFilter() may still have to wait for a pooled connection or a held row.
  return completed_.load(std::memory_order_acquire);
}

}  // namespace ostrane
