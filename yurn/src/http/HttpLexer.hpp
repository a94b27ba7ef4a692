#pragma once
// The HTTP request lexer and the two request-body parsers.
//
// parse() turns the head of one HTTP/1.0 or HTTP/1.1 request (request line
// and header lines) into calls on a new HttpRequest and leaves in the state
// what the connector needs to go on (keep-alive, body, chunks). It makes no
// response, never touches the connection, never reads the socket and never
// writes a reply: a head it refuses leaves a status and a short text in the
// state for the connector's error reply. It scans the head in one pass, in
// place: to hand a token on it writes a NUL behind it and puts the byte back
// afterwards, and the receivers copy what they keep, so nothing points into
// the head once parse() returns. Bad input is a result, never an exception.
//
// parseUrlencoded() and parseMultipart() split a stored request body into
// request parameters or parts. They work in place on the text they are given
// (writing terminators into it), stop early on malformed input keeping what
// they found, and never raise for bad input.
//
// The lexer runs on the reactor thread, the body parsers on the worker
// serving the request; each touches only its own request. No locks.

#include <cstdint>

namespace yurn {

class HttpRequest;

// What a request body holds, from its Content-Type.
enum HttpBodyType : int {
  // application/x-www-form-urlencoded, also for a missing or another type.
  kBodyForm = 0,
  kBodyMultipart = 1,  // multipart/form-data
  kBodyXml = 2,        // text/xml
  kBodyJson = 3,       // application/json
};

// The lexer's record for one request head. The connector makes it
// zero-filled, sets the inputs (status 200, request, contentLengthLimit,
// maxHeaders, cursor, limit) and reads the outputs (status, message,
// keepAlive, hasBody, chunked, bodyType, contentLength).
//
// A body follows the head, whatever the method, when Content-Length is above
// 0 or Transfer-Encoding is chunked; the connector reads it before the next
// request on the connection. The request's parameters are bounded by the
// request itself (HttpRequest::setMaxParameters); more are refused with 413.
struct HttpLexerState {
  static constexpr int kMessageSize = 1024;

  int status;                  // in: 200; out: 200, 400, 413, 414, 501 or 505
  bool hostRequired;           // HTTP/1.1: the head must carry a Host header
  bool keepAlive;              // the protocol's default, changed by Connection
  int hostPort;                // the port of the last Host header, 0 before one
  const char *host;            // set once a Host header was seen
  const char *contentType;     // set once a Content-Type header was seen
  int64_t contentLength;       // the Content-Length
  bool contentLengthSeen;      // a valid Content-Length was seen
  int64_t contentLengthLimit;  // in: a larger body is refused with 413
  int maxHeaders;              // in: more header lines are refused with 413; 0 for no bound
  int headers;                 // header lines so far
  bool transferEncoding;       // a Transfer-Encoding header was seen
  bool otherCoding;            // it names a transfer coding other than chunked
  bool hasBody;                // out: a body follows (contentLength bytes unless chunked)
  bool chunked;                // out: the body comes in chunks, its length unknown
  int method;                  // the HttpRequest::Method number
  HttpRequest *request;        // in: the request to fill
  HttpBodyType bodyType;       // out: from Content-Type, kBodyForm by default
  char *cursor;                // in: the head's first byte; advanced while scanning
  char *marker;                // scratch
  char *limit;                 // in: one past the head's last byte
  char *token;                 // scratch: start of the token being scanned
  char message[kMessageSize];  // out: the error text; empty for 501, 505 and a
                               // head that ends too early
};

namespace HttpLexer {

// Longest request path, counted from its first '/'.
constexpr int kMaxPath = 4095;

// Parses the head in [state->cursor, state->limit) (see HttpLexerState) and
// returns the final status, also stored in the state. On 200 the request
// holds method, URI, protocol, URI parameters, headers, cookies, content
// length and the requested session id; the connector then wires it
// (HttpExchange::open). On any other status state->message holds the text
// for the error reply and the request is left half filled. Raises
// AssertException for a missing state or request, else only MemoryException
// (from the arena).
int parse(HttpLexerState *state);

// Adds the name=value pairs of form text (application/x-www-form-urlencoded)
// as request parameters, names as they stand and values URL-decoded, in
// order, up to the request's parameter bound. text[length] must be writable.
void parseUrlencoded(HttpRequest *request, char *text, int64_t length);

// Adds the complete parts of a multipart/form-data body as request parts
// (Part), with the boundary from the request's Content-Type. Part contents
// point into text, which must stay until the request ends. Malformed input
// ends the parse with one debug line.
void parseMultipart(HttpRequest *request, char *text, int64_t length);

// Leaves out, in place, the values of the Authorization and Cookie lines of a NUL-terminated
// request head (their continuation lines included), so that a head can be logged without the
// client's credentials. Returns head.
char *hideCredentials(char *head) noexcept;

}  // namespace HttpLexer

}  // namespace yurn
