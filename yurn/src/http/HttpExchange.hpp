#pragma once
// One request on a connection and everything that lives exactly as long as
// it: the arena in which the request, its response and all their texts, maps,
// cookies and parts are made, the output stream the response is written to,
// and the body store while the body arrives. The connector makes one when a
// request head has come in and destroys it when the response is sent (before
// the next head on a kept-alive connection), when the connection is closed or
// aborted, on a refused head, on an exception and when the server stops.
//
// The destructor is the one place where a request ends: it destroys an
// unfinished upload, gives back the request's session and principal
// references and its body store (HttpRequest::end), the response's server
// pages and mapped file (HttpResponse::release), drops the output stream with
// what it has not sent, and empties the arena.
//
// The connection (InetAddress) outlives every exchange on it and keeps what
// goes from one request to the next: descriptor, TLS, the input stream with
// the bytes of pipelined requests, and the keep-alive budget.
//
// One thread at a time, as its connection: the reactor thread, one worker
// while the servlet runs, the reactor thread again. No locking.

#include "io/OutputStream.hpp"
#include "util/Arena.hpp"

namespace yurn {

class HttpConnector;
struct HttpLexerState;
class HttpRequest;
class HttpResponse;
class HttpStore;
class InetAddress;

class HttpExchange {
 public:
  // A new request on connection, which must outlive the exchange, with an
  // output stream on its descriptor set up as the connection's streams are.
  // The arena's mapped chunks come from and go back to chunks, when given,
  // which must outlive the exchange. Raises MemoryException.
  explicit HttpExchange(InetAddress &connection, ChunkCache *chunks = nullptr);
  // Ends the request and everything it holds (see above).
  ~HttpExchange();
  HttpExchange(const HttpExchange &) = delete;
  HttpExchange &operator=(const HttpExchange &) = delete;

  // Wires a head the lexer accepted: makes the response and links request,
  // response, streams and connector (null for none) with each other; a
  // chunked body makes the input stream decode chunks. Spends one unit of the
  // connection's keep-alive budget (all of it when the head does not want
  // keep-alive), keeps the response alive while some is left and gives it
  // what is left as its Keep-Alive max. Raises MemoryException.
  void open(const HttpLexerState &head, HttpConnector *connector);

  Arena *getArena() noexcept { return &arena_; }
  InetAddress &getConnection() const noexcept { return connection_; }
  HttpRequest *getRequest() const noexcept { return request_; }
  // Null until open().
  HttpResponse *getResponse() const noexcept { return response_; }
  OutputStream *getOutputStream() noexcept { return &out_; }

  // The body store while the body arrives; the exchange destroys it unless
  // the upload completes first.
  HttpStore *getUpload() const noexcept { return upload_; }
  void setUpload(HttpStore *store) noexcept { upload_ = store; }
  // The body is complete: the request owns the store from now on.
  void completeUpload() noexcept;

  // Gives back the request's session before the request ends: a response
  // held back is written whole and needs it no more.
  void endSession() noexcept;

  // Switches the connection's mode; the output stream follows.
  void setBlocking(bool blocking) noexcept;

  // Ends a request made without a connection (a test's pass) as the
  // destructor ends its own: the request's references and body store, the
  // response's (null for none) server pages and mapped file.
  static void end(HttpRequest &request, HttpResponse *response) noexcept;

 private:
  InetAddress &connection_;
  // Before everything made in it, so that it goes last.
  Arena arena_;
  OutputStream out_;
  HttpRequest *request_;
  HttpResponse *response_ = nullptr;
  HttpStore *upload_ = nullptr;
};

}  // namespace yurn
