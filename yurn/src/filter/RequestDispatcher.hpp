#pragma once
// Hands the current request on to another path of the same context: a forward
// replaces the answer, an include adds to it. The dispatcher lives in the
// calling request's arena and goes with it (no destructor).
//
// The wrapped request is a copy of the calling one carrying the new path and
// mapped to its servlet (HttpRequest::getRequestDispatcher); it shares the
// calling request's response.

namespace yurn {

class HttpRequest;
class HttpResponse;

class RequestDispatcher {
 public:
  // A dispatcher for wrap, in parent's arena, answering through parent's
  // response. Sets on wrap the attributes "servlet.request_uri",
  // "servlet.context_path" and "servlet.servlet_path" from parent, and
  // "servlet.path_info" and "servlet.query_string" when parent has them.
  // Raises AssertException "The dispatched request is missing" and "The
  // calling request is missing".
  static RequestDispatcher *alloc(HttpRequest *parent, HttpRequest *wrap);
  RequestDispatcher(const RequestDispatcher &) = delete;
  RequestDispatcher &operator=(const RequestDispatcher &) = delete;

  // Runs the target (its whole filter chain) instead of the current answer,
  // whose buffered part is discarded; false, changing nothing, when the
  // response is already committed. What the target raises goes on.
  bool forward();
  // Runs the target and adds its output to the current answer; true.
  bool include();

  HttpRequest *getRequest() const noexcept { return request_; }
  HttpResponse *getResponse() const noexcept { return response_; }

 private:
  RequestDispatcher(HttpRequest *request, HttpResponse *response) noexcept
      : request_(request), response_(response) {}

  HttpRequest *request_;
  HttpResponse *response_;
};

}  // namespace yurn
