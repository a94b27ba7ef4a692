#pragma once
// Internal to the request lexer and the cookie scanner.

namespace yurn {

// A NUL written behind a token for as long as the token is handed on; the
// byte it replaced comes back afterwards, because the scanner still reads it
// (or, past a request's head, it is the body's).
class Terminator {
 public:
  explicit Terminator(char *at) noexcept : at_(at), saved_(*at) { *at = 0; }
  ~Terminator() { *at_ = saved_; }
  Terminator(const Terminator &) = delete;
  Terminator &operator=(const Terminator &) = delete;

 private:
  char *at_;
  char saved_;
};

}  // namespace yurn
