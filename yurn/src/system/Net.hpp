#pragma once
// Socket helpers over the POSIX calls: reads and writes with a bounded wait on
// non-blocking descriptors, socket options, the three ways of closing, and
// name and address queries.
//
// Every call retries a system call interrupted by a signal, and none waits
// without a bound: a negative timeout counts as 0. Writes never raise SIGPIPE.
// Failures are reported by result and errno; only an invalid IP version
// (IOException "Invalid IP-version '%d'") and broken preconditions raise. The
// only state is the descriptor kept in reserve for accept. Any thread may
// call, and descriptors stay owned by the caller.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace yurn {
class InetAddress;
class ServerSocket;
class Socket;
}  // namespace yurn

namespace yurn::Net {

// Creating, accepting and connecting. Every descriptor made here is
// non-blocking and close-on-exec; accepted and outgoing ones have TCP_NODELAY
// on.

// A socket listening on server's port, IP version and bind address (IPv6 takes
// no IPv4 connections), with the address length recorded in server. -1 on a
// socket failure (errno kept); -2, with errno EHOSTUNREACH, when the bind
// address does not resolve. Raises the invalid IP version.
int createServerSocket(ServerSocket &server);
// The next connection pending on server's descriptor; null when none could be
// accepted. When the process is out of descriptors, makeRoom (when given) is
// asked to free one and the accept is tried again for as long as it says it
// did; failing that, the pending connection is accepted on a reserved
// descriptor and closed at once, so that a readable listening socket cannot
// keep an accept loop spinning.
std::unique_ptr<InetAddress> accept(ServerSocket &server,
                                    const std::function<bool()> &makeRoom = nullptr);
// Connects to socket's host and port, trying the resolved addresses in turn
// for up to kConnectTimeout ms each, and hands socket the connection. The
// descriptor; -1 when no address could be connected (errno the last error,
// ETIMEDOUT after a time-out); -2, with errno EHOSTUNREACH, when the host
// does not resolve.
int createSocket(Socket &socket);
inline constexpr int kConnectTimeout = 3000;

// Reading and writing; timeouts in milliseconds. A size or count of 0 or less
// returns 0. When the descriptor is not ready, a timeout of 0 returns 0 at once
// (the caller waits through the reactor); otherwise one wait of at most
// timeout, then one more try whose result is returned.

// Bytes read; 0 at end of stream or when nothing arrived in time (then errno
// is EAGAIN; a caller that clears errno first tells the two apart); -1 on
// error.
ssize_t read(int fd, void *buffer, ssize_t size, int timeout);
// Bytes written; 0 when the socket stayed full for the timeout; -1 on error.
ssize_t write(int fd, const void *data, ssize_t size, int timeout);
// As write, for a gather list of count entries.
ssize_t writev(int fd, const struct iovec *iov, int count, int timeout);
// True when fd became readable (writable) within the timeout; false on
// time-out or error.
bool canRead(int fd, int timeout);
bool canWrite(int fd, int timeout);

// Closing and options; each returns true on success.

// An interrupted close counts as done: the descriptor is released either way.
bool close(int fd);
// how is SHUT_RD, SHUT_WR or SHUT_RDWR.
bool shutdown(int fd, int how);
// Lingers for up to 2 seconds so queued data can drain, sends the end of
// stream, then closes.
bool lingerClose(int fd);
// Closes with a linger of 0 seconds: the peer sees a connection reset.
bool abort(int fd);
// Sets a linger of 2 seconds for a later close.
bool setLingerClose(int fd);
bool setNoDelay(int fd, bool on);
// TCP_NODELAY off, then TCP_CORK on; false at once if the first fails.
bool cork(int fd);
// TCP_CORK off, then TCP_NODELAY on; true only if both succeed.
bool uncork(int fd);
bool setNonBlocking(int fd);
bool setBlocking(int fd);
bool isSocket(int fd);

// Files from the file cache.

// One write without waiting of up to count bytes of the cached file path from
// *offset, which advances by what was written. The count written; 0 when the
// socket would block; -1 on error, when the file cannot be cached or when
// *offset lies outside it. Raises AssertException for a NULL offset.
ssize_t sendfile(const char *path, int fd, off_t *offset, size_t count);
// Writes the whole cached file path, waiting up to kSendfileTimeout ms
// whenever the socket is full. The total written; 0 for an empty file; -1 on
// error, time-out (errno ETIMEDOUT) or when the file cannot be cached. Raises
// AssertException for a NULL path.
ssize_t sendfileb(const char *path, int fd);
inline constexpr int kSendfileTimeout = 3000;

// Names and addresses. Results that are resolver codes are 0 on success, else
// an EAI_ code for gai_strerror.

// Host name of address by reverse lookup (its numeric text when there is no
// name).
int getNameInfo(const struct sockaddr *address, socklen_t length, char *host, size_t size);
// Numeric text of address: IPv4 dotted or IPv6 text.
int getAddrInfo(const struct sockaddr *address, socklen_t length, char *host, size_t size);
// Numeric text of address's port.
int getRemotePort(const struct sockaddr *address, socklen_t length, char *service, size_t size);
// Numeric text of fd's local address; -1 when it cannot be read, else a
// resolver code.
int getLocalAddrInfo(int fd, char *host, size_t size);
// Name of fd's local address, or the machine's host name when it has none;
// -1 when the local address cannot be read or (errno EINVAL) size is negative.
int getLocalNameInfo(int fd, char *host, int size);
// fd's local port; -1 unless fd is an IPv4 or IPv6 socket.
int getLocalPort(int fd);
// The machine's host name, always terminated; -1 on failure, with errno EINVAL
// for a negative size.
int getHostName(char *buffer, int size);
// Port of an IPv4 or IPv6 address in host order, else -1.
int getPort(const struct sockaddr *address);
// 4, 6 or -1.
int getIPVersion(const struct sockaddr *address);
// Number of TCP addresses host resolves to; 0 when it does not resolve.
int resolve(const char *host);
// Number of TCP addresses of host of that version: 4 counts IPv4 results, 6
// every result that is not IPv4. Raises the invalid IP version.
int vresolve(const char *host, int version);
// Numeric text of host's first address of that version in buffer, returned;
// NULL on failure, with the resolver's error text in buffer (the text for
// EAI_FAMILY when host has no address of that version). Raises the invalid IP
// version.
char *getAddressOfHost(const char *host, int version, char *buffer, size_t size);
// What counts as one client of a numeric address text: an IPv6 address
// stands for its /64 network, which one host commonly has whole, any other
// address (IPv4, IPv4 mapped into IPv6) for itself.
std::string clientKey(std::string_view address);

}  // namespace yurn::Net
