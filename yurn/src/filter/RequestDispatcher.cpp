/*
 * Runs a second request through its context while answering through the calling request's
 * response. alloc records the caller's paths on the wrapped request as attributes and builds the
 * dispatcher in the caller's arena. forward and include then both invoke the wrapped request's
 * context, with their own flag on the response raised for just that pass.
 */
#include "filter/RequestDispatcher.hpp"

#include <new>
#include <optional>
#include <string_view>

#include "exceptions/Exception.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "kernel/Context.hpp"
#include "util/Arena.hpp"

namespace yurn {

namespace {

// Sets a dispatcher flag of the response for the target's pass and puts back
// the value it had however the pass ends, so that a dispatch nested in an
// include leaves the outer include's lock in place.
class Mark {
 public:
  using Setter = void (HttpResponse::*)(bool) noexcept;
  using Getter = bool (HttpResponse::*)() const noexcept;
  Mark(HttpResponse *response, Getter get, Setter set)
      : response_(response), set_(set), saved_((response->*get)()) {
    (response_->*set_)(true);
  }
  ~Mark() { (response_->*set_)(saved_); }
  Mark(const Mark &) = delete;
  Mark &operator=(const Mark &) = delete;

 private:
  // Must stay declared before saved_: members are initialized in this order, and saved_ is read
  // through it.
  HttpResponse *response_;
  Setter set_;
  bool saved_;
};

}  // namespace

RequestDispatcher *RequestDispatcher::alloc(HttpRequest *parent, HttpRequest *wrap) {
  if (wrap == nullptr) THROW(AssertException, "%s", "The dispatched request is missing");
  if (parent == nullptr) THROW(AssertException, "%s", "The calling request is missing");
  wrap->setAttribute("servlet.request_uri", parent->getRequestURI());
  wrap->setAttribute("servlet.context_path", parent->getContextPath());
  wrap->setAttribute("servlet.servlet_path", parent->getServletPath());
  if (std::optional<std::string_view> pathInfo = parent->getPathInfo())
    wrap->setAttribute("servlet.path_info", *pathInfo);
  if (std::optional<std::string_view> queryString = parent->getQueryString())
    wrap->setAttribute("servlet.query_string", *queryString);
  void *memory = ARENA_ALLOC(parent->getArena(), sizeof(RequestDispatcher));
  return new (memory) RequestDispatcher(wrap, parent->getResponse());
}

bool RequestDispatcher::forward() {
  // Tested before the reset, so that a refused forward leaves the buffered output and the flag
  // alone.
  if (response_->isCommited()) return false;
  response_->resetBuffer();
  Mark mark(response_, &HttpResponse::isProcessingForward, &HttpResponse::setProcessingForward);
  request_->getContext()->invoke(request_, response_);
  return true;
}

bool RequestDispatcher::include() {
  // Neither a commit check nor a reset here: what is buffered so far stays ahead of the target's
  // output, and the target runs even after a commit.
  Mark mark(response_, &HttpResponse::isProcessingInclude, &HttpResponse::setProcessingInclude);
  request_->getContext()->invoke(request_, response_);
  return true;
}

}  // namespace yurn
