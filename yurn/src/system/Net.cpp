/*
 * Opens listening, accepted and connected TCP sockets, moves data over them within time limits,
 * and translates between hosts, addresses and text. Sockets made here are non-blocking: reads and
 * writes try first and wait in poll only when the call would block and the caller gave a time.
 * Most system failures come back as a return value with errno, which is why several helpers save
 * errno around their clean-up. The one piece of shared state is a spare descriptor, opened with a
 * listening socket and spent by accept() when the process has run out of them.
 */
#include "system/Net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "exceptions/Exception.hpp"
#include "io/FileCache.hpp"
#include "log/Error.hpp"
#include "net/InetAddress.hpp"
#include "net/ServerSocket.hpp"
#include "net/Socket.hpp"
#include "system/System.hpp"

namespace yurn::Net {

namespace {

constexpr int kLingerSeconds = 2;
constexpr int kListenBacklog = 1024;

using AddrInfo = std::unique_ptr<struct addrinfo, decltype(&freeaddrinfo)>;

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// One poll for events of at most timeout milliseconds, resumed with the time
// left after a signal. >0 ready (revents set), 0 time-out, -1 error.
int waitFor(int fd, short events, int timeout, short *revents) {
  struct pollfd p = {fd, events, 0};
  // poll() takes a negative time as no limit; here it means no wait.
  if (timeout < 0) timeout = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  int left = timeout;
  for (;;) {
    int r = ::poll(&p, 1, left);
    if (r >= 0) {
      *revents = p.revents;
      return r;
    }
    if (errno != EINTR) return -1;
    // Rounds up so that a remainder under a millisecond still waits instead of ending early: of
    // 100 ms, a signal after 30.6 ms leaves 69.4 and so 70. Past the deadline one last poll runs
    // without waiting.
    auto rest =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    left = rest.count() > 0 ? static_cast<int>(rest.count()) : 0;
  }
}

// A hang-up or socket error counts as ready, because the next read or write returns at once and
// reports it. Only a descriptor that is not open (POLLNVAL) is turned down.
bool isReady(int fd, short events, int timeout) {
  short revents = 0;
  return waitFor(fd, events, timeout, &revents) > 0 && !(revents & POLLNVAL);
}

// Retries the call while a signal interrupts it.
template <typename Call>
ssize_t retry(Call call) {
  ssize_t n;
  do {
    n = call();
  } while (n == -1 && errno == EINTR);
  return n;
}

ssize_t readOnce(int fd, void *buffer, ssize_t size) {
  return retry([&] { return ::read(fd, buffer, static_cast<size_t>(size)); });
}

// send keeps a closed peer from raising SIGPIPE; descriptors that are not
// sockets (pipes, files) take the plain call.
ssize_t writeOnce(int fd, const void *data, ssize_t size) {
  ssize_t n = retry([&] { return ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL); });
  if (n == -1 && errno == ENOTSOCK)
    n = retry([&] { return ::write(fd, data, static_cast<size_t>(size)); });
  return n;
}

// Goes through sendmsg because writev takes no flags and could raise SIGPIPE. The const_cast is
// needed for the type of msg_iov only; sending does not change the vector.
ssize_t writevOnce(int fd, const struct iovec *iov, int count) {
  struct msghdr message = {};
  message.msg_iov = const_cast<struct iovec *>(iov);
  message.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = retry([&] { return ::sendmsg(fd, &message, MSG_NOSIGNAL); });
  if (n == -1 && errno == ENOTSOCK) n = retry([&] { return ::writev(fd, iov, count); });
  return n;
}

// The bounded step shared by read, write and writev after a first try that
// would have blocked.
template <typename Call>
ssize_t bounded(int fd, short events, int timeout, Call call) {
  // Makes at most two calls with one wait between them. A first try that would block gives 0 when
  // no time is allowed or the wait ends without readiness; other errors give -1 with errno. For a
  // read, 0 is also the end of the file, so errno has to tell the two apart.
  ssize_t n = call();
  if (n != -1) return n;
  if (!wouldBlock(errno)) return -1;
  if (timeout <= 0) return 0;
  short revents = 0;
  if (waitFor(fd, events, timeout, &revents) <= 0) return 0;
  // The first try's EAGAIN must not survive a retry that reads end of file
  // (0): the caller would take the peer's close for a time-out.
  errno = 0;
  return call();
}

bool setOption(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// With 0 seconds, close drops unsent data and resets the connection; with more, close may wait
// that long for the data to be delivered.
bool setLinger(int fd, int seconds) {
  struct linger linger = {1, seconds};
  return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) == 0;
}

bool changeFlag(int fd, int flag, bool on) {
  // F_SETFL replaces the whole set of flags, so the present ones are read first and only the one
  // bit changes.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  flags = on ? (flags | flag) : (flags & ~flag);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

void checkVersion(int version) {
  if (version != 4 && version != 6) THROW(IOException, "Invalid IP-version '%d'", version);
}

// Version 6 stands for whatever is not AF_INET.
bool isOfVersion(const struct addrinfo *a, int version) {
  return version == 4 ? a->ai_family == AF_INET : a->ai_family != AF_INET;
}

// TCP addresses of host in the resolver's order; NULL on failure, its code in
// *code.
AddrInfo lookup(const char *host, int *code) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver lists an address once for each type, and resolve() would
  // count it several times.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *result = nullptr;
  *code = ::getaddrinfo(host, nullptr, &hints, &result);
  // The pointer has no defined value after a failure; as NULL it is not passed to freeaddrinfo.
  if (*code != 0) result = nullptr;
  return AddrInfo(result, freeaddrinfo);
}

// Cuts text that is too long and ends it with a NUL; a size of 0 leaves the buffer untouched.
void writeText(char *buffer, size_t size, const char *text) {
  if (size > 0) std::snprintf(buffer, size, "%s", text);
}

// Kept open so that an accept can still be made when the process is out of
// descriptors: the pending connection is then taken and closed instead of
// keeping the listening socket readable. Guarded by reserveMutex.
std::mutex reserveMutex;
int reserve = -1;

// The caller holds reserveMutex. An open reserve is kept, so several listening sockets share one.
void openReserve() {
  if (reserve < 0) reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes the pending connection on listener with the reserve descriptor and
// closes it; errno is left as error.
void dropPending(int listener, int error) {
  // Holds the lock from the close to the reopening, so threads in here cannot take the reserve
  // from each other. The listener has to be non-blocking, as createServerSocket() makes it: if the
  // pending connection has gone meanwhile, accept4 fails instead of waiting with the lock held.
  std::lock_guard guard(reserveMutex);
  if (reserve >= 0) {
    close(reserve);
    reserve = -1;
    int fd = static_cast<int>(
        retry([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }));
    if (fd >= 0) close(fd);
    openReserve();
  }
  errno = error;
}

// Closes fd keeping errno as the failure that led here set it.
int closeFailed(int fd) {
  int error = errno;
  close(fd);
  errno = error;
  return -1;
}

// 0 when fd got connected to address within kConnectTimeout, else the error.
int connectTo(int fd, const struct addrinfo *address) {
  if (::connect(fd, address->ai_addr, address->ai_addrlen) == 0) return 0;
  // An interrupted non-blocking connect goes on in the background, as one in
  // progress does.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // A refused connection makes the socket ready as well, so readiness alone does not mean
  // connected; SO_ERROR below gives the outcome, 0 or an error such as ECONNREFUSED.
  short revents = 0;
  int ready = waitFor(fd, POLLIN | POLLOUT, kConnectTimeout, &revents);
  if (ready == 0) return ETIMEDOUT;
  if (ready < 0) return errno;
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Gives a mapping taken from the file cache back when the scope ends.
class CachedFile {
 public:
  explicit CachedFile(const char *path)
      : cache_(FileCache::getInstance()), map_(cache_.get(false, path)) {}
  ~CachedFile() {
    if (map_) cache_.giveBack(map_);
  }
  CachedFile(const CachedFile &) = delete;
  CachedFile &operator=(const CachedFile &) = delete;
  const FileMapping *operator->() const { return map_.get(); }
  explicit operator bool() const { return map_ != nullptr; }

 private:
  // Declared before map_, because members are initialised in this order and map_ is fetched
  // through cache_.
  FileCache &cache_;
  std::shared_ptr<FileMapping> map_;
};

// The length goes in as the room available and comes back as the size of the address.
int localAddress(int fd, struct sockaddr_storage *address, socklen_t *length) {
  *length = sizeof *address;
  return ::getsockname(fd, reinterpret_cast<struct sockaddr *>(address), length);
}

}  // namespace

// Returns the listening descriptor, -2 when the bind address cannot be resolved (errno is then
// EHOSTUNREACH), or -1 with errno when a system call fails. Only the resolver's first address is
// used. A bad IP version raises IOException before anything is opened.
int createServerSocket(ServerSocket &server) {
  int version = server.getIPVersion();
  checkVersion(version);
  char port[16];
  std::snprintf(port, sizeof port, "%d", server.getPort());
  struct addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = version == 4 ? AF_INET : AF_INET6;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *result = nullptr;
  int code = ::getaddrinfo(server.getBindAddress(), port, &hints, &result);
  if (code != 0) {
    Error::debug("Error: creating server socket -- %s\n", ::gai_strerror(code));
    errno = EHOSTUNREACH;
    return -2;
  }
  // Owns the list to the end of the function; result stays a plain view of its first entry.
  AddrInfo addresses(result, freeaddrinfo);
  int fd = ::socket(result->ai_family, result->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    result->ai_protocol);
  if (fd < 0) return -1;
  // Keeps an IPv6 socket from taking IPv4 connections too, so that an IPv4 socket can listen on
  // the same port. A failure is only logged.
  if (version == 6 && !setOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1))
    Error::debug("Warning: IPV6_V6ONLY failed -- %s\n", System::getLastError());
  // SO_REUSEADDR has to be set before bind, which could otherwise fail after a restart while old
  // connections are in TIME_WAIT. The chain stops at the first failure, whose errno closeFailed()
  // keeps.
  if (!setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1) || !setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) ||
      ::bind(fd, result->ai_addr, result->ai_addrlen) != 0 || ::listen(fd, kListenBacklog) != 0)
    return closeFailed(fd);
  server.setAddrSize(static_cast<int>(result->ai_addrlen));
  std::lock_guard guard(reserveMutex);
  openReserve();
  return fd;
}

// Returns the new connection, or NULL with errno when there is none. When descriptors run out,
// makeRoom is asked first and a true answer leads to another try; if it is empty or answers false,
// the pending connection is taken with the reserve and closed.
std::unique_ptr<InetAddress> accept(ServerSocket &server, const std::function<bool()> &makeRoom) {
  struct sockaddr_storage address;
  socklen_t length;
  int listener = server.getSocket();
  int fd;
  for (;;) {
    // accept4 overwrites length with the size of the address, so each round starts again from the
    // full room.
    length = sizeof address;
    fd = static_cast<int>(retry([&] {
      return ::accept4(listener, reinterpret_cast<struct sockaddr *>(&address), &length,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    }));
    if (fd >= 0) break;
    int error = errno;
    bool out = error == EMFILE || error == ENFILE;
    if (out && makeRoom && makeRoom()) continue;
    // makeRoom may have changed errno, on which the test after the loop depends.
    errno = error;
    break;
  }
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE) dropPending(listener, errno);
    return nullptr;
  }
  if (!setNoDelay(fd, true)) {
    closeFailed(fd);
    return nullptr;
  }
  try {
    return std::make_unique<InetAddress>(
        server.getPort(), fd, reinterpret_cast<struct sockaddr *>(&address), length, false);
  } catch (...) {
    // Without an InetAddress nobody holds the descriptor, so it is closed before the exception
    // goes on.
    close(fd);
    throw;
  }
}

// Tries the resolver's addresses in order and returns the first descriptor that connects, after
// handing its address to socket. Returns -2 when the host cannot be resolved and -1 on other
// failures. The wait of kConnectTimeout applies to each address, so a host with three silent
// addresses can take three times as long.
int createSocket(Socket &socket) {
  char port[16];
  std::snprintf(port, sizeof port, "%d", socket.getPort());
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *result = nullptr;
  if (::getaddrinfo(socket.getHost(), port, &hints, &result) != 0) {
    errno = EHOSTUNREACH;
    return -2;
  }
  AddrInfo addresses(result, freeaddrinfo);
  int lastError = 0;
  for (const struct addrinfo *a = result; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    if (!setNoDelay(fd, true)) {
      close(fd);
      errno = lastError;
      return -1;
    }
    int error = connectTo(fd, a);
    if (error == 0) {
      try {
        socket.setInetAddress(
            std::make_unique<InetAddress>(socket.getPort(), fd, a->ai_addr, a->ai_addrlen, true));
      } catch (...) {
        close(fd);
        throw;
      }
      return fd;
    }
    // Kept outside errno, which the close that follows may change; after the last address it
    // becomes the errno of the whole attempt.
    lastError = error;
    close(fd);
  }
  errno = lastError;
  return -1;
}

// Makes one write without waiting and moves *offset by what was taken, so the caller can call
// again from there. Returns 0 when the descriptor would block or the offset is at the end, and -1
// without moving the offset on a failure.
ssize_t sendfile(const char *path, int fd, off_t *offset, size_t count) {
  ASSERT_MSG(offset, "The file offset is missing");
  CachedFile map(path);
  if (!map) return -1;
  if (*offset < 0 || *offset > map->length()) {
    errno = EINVAL;
    return -1;
  }
  // With 1000 bytes in the file, an offset of 900 and a count of 500, only the remaining 100 are
  // offered.
  size_t left = static_cast<size_t>(map->length() - *offset);
  ssize_t n = write(fd, map->address() + *offset, static_cast<ssize_t>(std::min(count, left)), 0);
  if (n > 0) *offset += n;
  return n;
}

// Sends the whole file and waits whenever the descriptor is full. Returns the file's length; -1
// may come after part of it has been sent.
ssize_t sendfileb(const char *path, int fd) {
  ASSERT_MSG(path, "The path is missing");
  // The cache holds no empty files.
  struct stat st;
  if (::stat(path, &st) == 0 && st.st_size <= 0) return st.st_size;
  CachedFile map(path);
  if (!map) return -1;
  const char *data = map->address();
  const ssize_t length = map->length();
  ssize_t total = 0;
  while (total < length) {
    ssize_t n = write(fd, data + total, length - total, 0);
    if (n < 0) return -1;
    // The time starts anew at each stall, so a slow peer that keeps taking data is not cut off,
    // only one that takes nothing for kSendfileTimeout.
    if (n == 0 && !canWrite(fd, kSendfileTimeout)) {
      errno = ETIMEDOUT;
      return -1;
    }
    total += n;
  }
  return total;
}

ssize_t read(int fd, void *buffer, ssize_t size, int timeout) {
  // A size of 0 or less gives 0 without touching the descriptor; write() and writev() do the same.
  if (size <= 0) return 0;
  return bounded(fd, POLLIN, timeout, [&] { return readOnce(fd, buffer, size); });
}

ssize_t write(int fd, const void *data, ssize_t size, int timeout) {
  if (size <= 0) return 0;
  return bounded(fd, POLLOUT, timeout, [&] { return writeOnce(fd, data, size); });
}

ssize_t writev(int fd, const struct iovec *iov, int count, int timeout) {
  if (count <= 0) return 0;
  return bounded(fd, POLLOUT, timeout, [&] { return writevOnce(fd, iov, count); });
}

bool canRead(int fd, int timeout) { return isReady(fd, POLLIN, timeout); }

bool canWrite(int fd, int timeout) { return isReady(fd, POLLOUT, timeout); }

// Linux releases the descriptor even when close is interrupted; retrying could
// close a descriptor another thread has just been given.
bool close(int fd) { return ::close(fd) == 0 || errno == EINTR; }

bool shutdown(int fd, int how) { return ::shutdown(fd, how) == 0; }

// Ends the sending side first, so the peer sees the end of the stream after the data still queued.
// The first two steps may fail without notice, since the descriptor has to be closed in any case;
// the result is that of the close.
bool lingerClose(int fd) {
  setLinger(fd, kLingerSeconds);
  ::shutdown(fd, SHUT_WR);
  return close(fd);
}

bool abort(int fd) {
  setLinger(fd, 0);
  return close(fd);
}

// Only sets the option; the waiting happens at whatever close comes later.
bool setLingerClose(int fd) { return setLinger(fd, kLingerSeconds); }

bool setNoDelay(int fd, bool on) { return setOption(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

// Holds back partial segments so that several small writes leave together. If TCP_NODELAY cannot
// be cleared, the cork is not set.
bool cork(int fd) { return setNoDelay(fd, false) && setOption(fd, IPPROTO_TCP, TCP_CORK, 1); }

bool uncork(int fd) {
  // Stored first so that TCP_NODELAY is restored even when removing the cork fails; success needs
  // both.
  bool uncorked = setOption(fd, IPPROTO_TCP, TCP_CORK, 0);
  return setNoDelay(fd, true) && uncorked;
}

bool setNonBlocking(int fd) { return changeFlag(fd, O_NONBLOCK, true); }

bool setBlocking(int fd) { return changeFlag(fd, O_NONBLOCK, false); }

bool isSocket(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int getNameInfo(const struct sockaddr *address, socklen_t length, char *host, size_t size) {
  // Without flags, an address that has no name comes back in numeric form. The result is a
  // getaddrinfo code for gai_strerror, not an errno.
  return ::getnameinfo(address, length, host, static_cast<socklen_t>(size), nullptr, 0, 0);
}

int getAddrInfo(const struct sockaddr *address, socklen_t length, char *host, size_t size) {
  // The numeric form needs no name lookup, so this does not wait for a name server.
  return ::getnameinfo(address, length, host, static_cast<socklen_t>(size), nullptr, 0,
                       NI_NUMERICHOST);
}

int getRemotePort(const struct sockaddr *address, socklen_t length, char *service, size_t size) {
  return ::getnameinfo(address, length, nullptr, 0, service, static_cast<socklen_t>(size),
                       NI_NUMERICSERV);
}

int getLocalAddrInfo(int fd, char *host, size_t size) {
  struct sockaddr_storage address;
  socklen_t length;
  if (localAddress(fd, &address, &length) != 0) return -1;
  return getAddrInfo(reinterpret_cast<struct sockaddr *>(&address), length, host, size);
}

int getLocalNameInfo(int fd, char *host, int size) {
  // Cast to an unsigned type, a negative size would pass for a huge buffer.
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  struct sockaddr_storage address;
  socklen_t length;
  if (localAddress(fd, &address, &length) != 0) return -1;
  // A name is required: an address without one falls back to the host name.
  if (::getnameinfo(reinterpret_cast<struct sockaddr *>(&address), length, host,
                    static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0)
    return 0;
  return getHostName(host, size);
}

int getLocalPort(int fd) {
  struct sockaddr_storage address;
  socklen_t length;
  if (localAddress(fd, &address, &length) != 0) return -1;
  // Gives -1 also for a socket of another family, such as a Unix one.
  return getPort(reinterpret_cast<struct sockaddr *>(&address));
}

int getHostName(char *buffer, int size) {
  if (size < 0) {
    errno = EINVAL;
    return -1;
  }
  if (::gethostname(buffer, static_cast<size_t>(size)) != 0) return -1;
  // POSIX leaves a truncated name unterminated.
  if (size > 0) buffer[size - 1] = 0;
  return 0;
}

int getPort(const struct sockaddr *address) {
  switch (address->sa_family) {
    case AF_INET:
      // Ports are stored with the high byte first: 8080 is the bytes 1f 90, which a little-endian
      // machine would read as 36895 without ntohs.
      return ntohs(reinterpret_cast<const struct sockaddr_in *>(address)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const struct sockaddr_in6 *>(address)->sin6_port);
    default:
      return -1;
  }
}

int getIPVersion(const struct sockaddr *address) {
  switch (address->sa_family) {
    case AF_INET:
      return 4;
    case AF_INET6:
      return 6;
    default:
      return -1;
  }
}

int resolve(const char *host) {
  int code;
  AddrInfo result = lookup(host, &code);
  int count = 0;
  // A failed lookup leaves an empty list and so counts 0.
  for (const struct addrinfo *a = result.get(); a; a = a->ai_next) count++;
  return count;
}

int vresolve(const char *host, int version) {
  checkVersion(version);
  int code;
  AddrInfo result = lookup(host, &code);
  int count = 0;
  for (const struct addrinfo *a = result.get(); a; a = a->ai_next)
    if (isOfVersion(a, version)) count++;
  return count;
}

// Returns buffer with the first address of the asked version in numeric form. On NULL the buffer
// holds the reason as text instead, cut to size, so a caller has to test the result before using
// the buffer as an address.
char *getAddressOfHost(const char *host, int version, char *buffer, size_t size) {
  checkVersion(version);
  writeText(buffer, size, "");
  int code;
  AddrInfo result = lookup(host, &code);
  if (!result) {
    writeText(buffer, size, ::gai_strerror(code));
    return nullptr;
  }
  for (const struct addrinfo *a = result.get(); a; a = a->ai_next) {
    if (!isOfVersion(a, version)) continue;
    code = getAddrInfo(a->ai_addr, a->ai_addrlen, buffer, size);
    if (code == 0) return buffer;
    writeText(buffer, size, ::gai_strerror(code));
    return nullptr;
  }
  // The host has addresses, but none of this version.
  writeText(buffer, size, ::gai_strerror(EAI_FAMILY));
  return nullptr;
}

// Gives the IPv6 addresses of one /64 network the same key: 1:2:3:4:5:6:7:8 becomes
// "1:2:3:4::/64". IPv4 addresses and text that does not parse come back unchanged.
std::string clientKey(std::string_view address) {
  std::string text(address);
  struct in6_addr ip;
  // The order matters: ip is filled only once inet_pton has returned 1. IPv4-mapped addresses keep
  // their full text because their first 64 bits are all zero, and they would otherwise share the
  // one key "::/64".
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), &ip) != 1 ||
      IN6_IS_ADDR_V4MAPPED(&ip))
    return text;
  // Clears the last 8 of the 16 bytes, the part that tells hosts within the network apart.
  memset(ip.s6_addr + 8, 0, 8);
  char network[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &ip, network, sizeof network) == nullptr) return text;
  return std::string(network) + "/64";
}

}  // namespace yurn::Net
