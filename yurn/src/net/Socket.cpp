/*
 * Drives one outgoing connection: the constructor has Net::createSocket connect and hand the
 * connection over through setInetAddress, then runs the TLS handshake if asked. The connection
 * owns the descriptor and both streams; inputStream_ and outputStream_ are borrowed pointers,
 * cached on first use, which must not be used once inet_ is gone. The static functions need no
 * connection and pass name queries on to Net.
 */
#include "net/Socket.hpp"

#include <sys/socket.h>

#include <cstdio>

#include "exceptions/Exception.hpp"
#include "io/InputStream.hpp"
#include "io/OutputStream.hpp"
#include "net/InetAddress.hpp"
#include "ssl/SSL.hpp"
#include "system/Net.hpp"
#include "system/System.hpp"

namespace yurn {

Socket::Socket(const char *host, int port, bool secure) : port_(port) {
  ASSERT_MSG(host, "The host is missing");
  ASSERT_MSG(port >= 0, "The port %d is negative", port);
  host_ = host;
  // A throw below leaves inet_ to its destructor: the connection closes.
  int fd = Net::createSocket(*this);
  if (fd < 0) THROW(IOException, "%s", System::getLastError());
  socket_ = fd;
  if (secure) starttls();
  inet_->setEnableLookups(true);
}

// Flushing comes before the reset of inet_, because the stream belongs to the connection. The loop
// ends at the first flush that returns 0 or less.
Socket::~Socket() {
  if (!inet_) return;
  if (outputStream_) {
    // Each flush writes what the peer takes within the stream's timeout.
    while (outputStream_->flush() > 0) {
    }
  }
  inet_.reset();
}

void Socket::abort(std::unique_ptr<Socket> &S) {
  if (!S) THROW(AssertException, "The socket to abort is missing");
  // This leaves inet_ null, so the destructor run by S.reset() returns at once and flushes
  // nothing.
  if (S->inet_) InetAddress::abort(S->inet_);
  S.reset();
}

InetAddress &Socket::connection() const {
  if (!inet_) THROW(AssertException, "The socket has no connection");
  return *inet_;
}

void Socket::starttls() {
  InetAddress &inet = connection();
  if (inet.isSecure()) return;
  // setSSL also binds the streams already made, so the cached pointers stay usable after the
  // upgrade.
  inet.setSSL(SSL::connect(socket_, host_.c_str()));
  // Bytes a peer or a man in the middle sent before the handshake must not
  // pass for protected ones.
  if (inputStream_) inputStream_->clear();
}

InputStream *Socket::getInputStream() {
  if (!inputStream_) inputStream_ = connection().getInputStream();
  return inputStream_;
}

OutputStream *Socket::getOutputStream() {
  if (!outputStream_) {
    OutputStream *stream = connection().getOutputStream();
    stream->setBufferSize(kOutputBufferSize);
    outputStream_ = stream;
  }
  return outputStream_;
}

bool Socket::isClosed() {
  // Asking makes the streams if need be, so it raises without a connection; a failed output stream
  // leaves the input stream unasked.
  if (!closed_) closed_ = getOutputStream()->isClosed() || getInputStream()->isClosed();
  return closed_;
}

bool Socket::canRead(int ms) const { return Net::canRead(socket_, ms); }

bool Socket::canWrite(int ms) const { return Net::canWrite(socket_, ms); }

bool Socket::shutdownRead() { return Net::shutdown(socket_, SHUT_RD); }

bool Socket::shutdownWrite() { return Net::shutdown(socket_, SHUT_WR); }

void Socket::setInetAddress(std::unique_ptr<InetAddress> inet) {
  ASSERT_MSG(inet, "The connection is missing");
  inet_ = std::move(inet);
}

char *Socket::localhost(char *result, int size) {
  ASSERT_MSG(result, "The result buffer is missing");
  if (Net::getHostName(result, size) == 0) return result;
  if (size > 0) std::snprintf(result, static_cast<size_t>(size), "%s", System::getLastError());
  return nullptr;
}

int Socket::resolve(const char *hostname) {
  ASSERT_MSG(hostname, "The host name is missing");
  return Net::resolve(hostname);
}

int Socket::vresolve(const char *hostname, int version) {
  ASSERT_MSG(hostname, "The host name is missing");
  return Net::vresolve(hostname, version);
}

namespace {

char *addressOf(const char *hostname, int version, char *result, int size) {
  ASSERT_MSG(result, "The result buffer is missing");
  ASSERT_MSG(hostname, "The host name is missing");
  // A negative size becomes 0: cast directly, -1 would turn into the largest size_t and lift the
  // bound on result.
  return Net::getAddressOfHost(hostname, version, result, size > 0 ? static_cast<size_t>(size) : 0);
}

}  // namespace

char *Socket::ip4(const char *hostname, char *result, int size) {
  return addressOf(hostname, 4, result, size);
}

char *Socket::ip6(const char *hostname, char *result, int size) {
  return addressOf(hostname, 6, result, size);
}

}  // namespace yurn
