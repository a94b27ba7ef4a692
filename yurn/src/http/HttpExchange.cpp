/*
 * Ties one request and its response to a connection: the constructor makes the request in the
 * arena, open() adds the response once a head is accepted, and the destructor ends both.
 */
#include "http/HttpExchange.hpp"

#include "http/HttpLexer.hpp"
#include "http/HttpRequest.hpp"
#include "http/HttpResponse.hpp"
#include "http/HttpStore.hpp"
#include "io/InputStream.hpp"
#include "net/InetAddress.hpp"

namespace yurn {

HttpExchange::HttpExchange(InetAddress &connection, ChunkCache *chunks)
    : connection_(connection),
      arena_(chunks),
      out_(connection.getSocket(), &arena_),
      request_(HttpRequest::alloc(&arena_)) {
  connection.setUp(out_);
  request_->setInetAddress(&connection);
}

HttpExchange::~HttpExchange() {
  if (upload_) upload_->destroy();
  // Runs while the arena still stands, since members go only after this body. The response is null
  // here if open() never ran.
  end(*request_, response_);
}

void HttpExchange::endSession() noexcept { request_->endSession(); }

void HttpExchange::end(HttpRequest &request, HttpResponse *response) noexcept {
  request.end();
  HttpResponse::release(response);
}

void HttpExchange::open(const HttpLexerState &head, HttpConnector *connector) {
  InputStream *in = connection_.getInputStream();
  if (head.chunked) in->setChunked(true);
  response_ = HttpResponse::alloc(&arena_);
  request_->setResponse(response_);
  response_->setRequest(request_);
  request_->setInputStream(in);
  response_->setOutputStream(&out_);
  request_->setConnector(connector);
  response_->setConnector(connector);
  request_->setSecure(connection_.isSecure());
  // Zero left, as after a head without keep-alive, marks the response as not kept alive and gives
  // it a max of 0.
  int left = connection_.setKeepAlive(head.keepAlive);
  response_->setKeepAlive(left != 0);
  response_->setKeepAliveMax(left);
}

void HttpExchange::completeUpload() noexcept {
  request_->setStore(upload_);
  // Cleared so that the destructor does not destroy a store the request now owns.
  upload_ = nullptr;
}

void HttpExchange::setBlocking(bool blocking) noexcept {
  if (blocking)
    connection_.setBlocking();
  else
    connection_.setNonBlocking();
  connection_.setUp(out_);
}

}  // namespace yurn
