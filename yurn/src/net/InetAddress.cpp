/*
 * Wraps one socket, accepted or client-side, with the streams that read and write it. The input
 * stream lives as long as the object, while the output stream is built on first use and may be
 * dropped and built again. Blocking mode and the TLS handle are kept here as well as in the
 * streams, so that a later output stream starts with the same settings. The destructor ends TLS,
 * drops the output stream and then closes or aborts the socket.
 */
#include "net/InetAddress.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "exceptions/Exception.hpp"
#include "io/OutputStream.hpp"
#include "ssl/SSL.hpp"
#include "system/Net.hpp"

namespace yurn {

InetAddress::InetAddress(int port, int fd, const struct sockaddr *address, socklen_t addressLength,
                         bool client)
    : inputStream_(fd), port_(port), socket_(fd), client_(client) {
  // If this raises, the destructor does not run and so does not close fd.
  ASSERT_MSG(address, "The socket address is missing");
  std::memset(&address_, 0, sizeof address_);
  // A longer address is cut to the storage; a shorter one leaves the zeros set above behind it.
  addrSize_ = std::min<socklen_t>(addressLength, sizeof address_);
  std::memcpy(&address_, address, addrSize_);
  inputStream_.setTimeout(kBlockingTimeout);
}

InetAddress::~InetAddress() {
  SSL::release(ssl_);
  // Destroying the stream also drops a gzip stream it may still hold; nothing
  // more is written on its behalf.
  outputStream_.reset();
  if (aborting_) {
    Net::abort(socket_);
  } else {
    Net::shutdown(socket_, SHUT_RDWR);
    Net::close(socket_);
  }
}

void InetAddress::abort(std::unique_ptr<InetAddress> &I) {
  if (!I) THROW(AssertException, "The connection to abort is missing");
  // Makes the destructor take the Net::abort branch instead of shutdown and close; the caller's
  // pointer is empty afterwards.
  I->aborting_ = true;
  I.reset();
}

// Readies the connection for another request: socket, mode and TLS handle stay, and the next
// getOutputStream() builds a new stream from them.
void InetAddress::release() noexcept {
  outputStream_.reset();
  inputStream_.nextRequest();
  inputStream_.release();
}

bool InetAddress::shutdownOutput() noexcept {
  // The stream borrows the handle as a raw pointer, so it must let go before ssl_ is released.
  inputStream_.setSSL(nullptr);
  bool peerClosed = SSL::release(ssl_);
  outputStream_.reset();
  // The destructor shuts both directions down.
  return !peerClosed && Net::shutdown(socket_, SHUT_WR);
}

void InetAddress::setNonBlocking() noexcept {
  blocking_ = false;
  inputStream_.setTimeout(0);
  if (outputStream_) outputStream_->setTimeout(0);
}

void InetAddress::setBlocking() noexcept {
  blocking_ = true;
  inputStream_.setTimeout(kBlockingTimeout);
  if (outputStream_) outputStream_->setTimeout(kBlockingTimeout);
}

void InetAddress::setSSL(std::unique_ptr<SSLHandle> ssl) {
  ASSERT_MSG(ssl, "The TLS connection is missing");
  // ssl_ keeps ownership and the streams get raw pointers, so both must be pointed at the new
  // handle here.
  ssl_ = std::move(ssl);
  inputStream_.setSSL(ssl_.get());
  if (outputStream_) outputStream_->setSSL(ssl_.get());
}

// Spends one keep-alive per call with true: from 2, successive calls return 1, 0 and 0.
int InetAddress::setKeepAlive(bool keep) noexcept {
  // Never below 0: the response keeps a connection alive on any other value.
  if (!keep)
    keepAlive_ = 0;
  else if (keepAlive_ > 0)
    keepAlive_--;
  return keepAlive_;
}

namespace {

// A stream on the connection waits as its mode says and speaks TLS when the
// connection does.
template <typename Stream>
Stream *setUpStream(Stream *stream, bool blocking, SSLHandle *ssl) noexcept {
  stream->setTimeout(blocking ? InetAddress::kBlockingTimeout : 0);
  if (ssl) stream->setSSL(ssl);
  return stream;
}

}  // namespace

InputStream *InetAddress::getInputStream() { return &inputStream_; }

OutputStream *InetAddress::getOutputStream() {
  if (!outputStream_) {
    outputStream_ = std::make_unique<OutputStream>(socket_);
    setUpStream(outputStream_.get(), blocking_, ssl_.get());
  }
  return outputStream_.get();
}

void InetAddress::setUp(OutputStream &stream) const noexcept {
  setUpStream(&stream, blocking_, ssl_.get());
}

int InetAddress::getVersion() const noexcept { return Net::getIPVersion(&address_.any); }

const char *InetAddress::Text::set(const char *value) {
  size_t size = std::strlen(value) + 1;
  // Room is judged by the text now held, not by the allocation: after "abc" then "a", another
  // "abc" allocates again. A pointer returned earlier is overwritten or freed by the next call.
  if (!data_ || size > std::strlen(data_.get()) + 1)
    data_ = std::make_unique_for_overwrite<char[]>(size);
  std::memcpy(data_.get(), value, size);
  return data_.get();
}

const char *InetAddress::getRemoteHostAddress() {
  char host[kHostAddressSize];
  if (Net::getAddrInfo(&address_.any, addrSize_, host, kHostAddressSize) != 0) host[0] = '\0';
  return remoteHostAddress_.set(host);
}

const char *InetAddress::getRemoteHostName() {
  char host[kHostNameSize];
  // Without lookups this is the same call as in getRemoteHostAddress(), so the name is the address
  // text; failure gives an empty string.
  int code = enableLookups_ ? Net::getNameInfo(&address_.any, addrSize_, host, kHostNameSize)
                            : Net::getAddrInfo(&address_.any, addrSize_, host, kHostNameSize);
  if (code != 0) host[0] = '\0';
  return remoteHostName_.set(host);
}

const char *InetAddress::getLocalHostAddress() {
  char host[kHostAddressSize];
  if (Net::getLocalAddrInfo(socket_, host, kHostAddressSize) != 0) host[0] = '\0';
  return localHostAddress_.set(host);
}

const char *InetAddress::getLocalHostName() {
  char host[kHostNameSize];
  int code = enableLookups_ ? Net::getLocalNameInfo(socket_, host, kHostNameSize)
                            : Net::getLocalAddrInfo(socket_, host, kHostNameSize);
  if (code != 0) host[0] = '\0';
  return localHostName_.set(host);
}

int InetAddress::getRemoteHostPort() const noexcept {
  // port_ is the remote end's port for a client and the local one otherwise; the opposite end's
  // port is read from the address or the socket.
  if (client_) return port_;
  return Net::getPort(&address_.any);
}

int InetAddress::getLocalHostPort() const noexcept {
  if (!client_) return port_;
  return Net::getLocalPort(socket_);
}

}  // namespace yurn
