#pragma once
// Setting a user's password from the terminal, for the admin tool: the new
// password is typed twice without echo (a '*' per character), hashed into
// the salted SHA-256 form (yurn::Crypto::shaPassword) and stored in the
// users table that the server's realm reads. The typed text is never shown
// or logged, and the buffers that held it are wiped. Runs on the main thread
// of a process that does nothing else meanwhile.

namespace dunnel {
class ConnectionPool;
}
namespace yurn {
class Container;
}

namespace ostrane::Password {

// Longest password taken; the read ends by itself after this many bytes.
inline constexpr int kMaxLength = 128;

// Sets the password of user and returns the program's exit status: 0 once
// stored; 1 while the server named by the container's pid file runs (its
// pid on standard output), when standard input ends or fails, and when the
// password cannot be stored ("Error: Cannot update password -- <reason>",
// "the given user does not exist" among them, on standard error). An empty
// password or a confirmation that differs asks again. Raises what
// Container::isRunning raises.
int update(yurn::Container &container, dunnel::ConnectionPool &pool, const char *user);

}  // namespace ostrane::Password
