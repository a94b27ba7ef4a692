/*
 * Guards a listening descriptor that Net makes, polls and closes. The flag closed_ decides whether
 * the descriptor may still be used, so accept, hasConnection, close and the destructor test it
 * first.
 */
#include "net/ServerSocket.hpp"

#include <poll.h>

#include "exceptions/Exception.hpp"
#include "net/InetAddress.hpp"
#include "system/Net.hpp"
#include "system/System.hpp"

namespace yurn {

ServerSocket::ServerSocket(int port, const char *bindAddress, int ipVersion)
    : port_(port), ipVersion_(ipVersion) {
  ASSERT_MSG(ipVersion == 4 || ipVersion == 6, "The IP version must be 4 or 6, not %d", ipVersion);
  if (bindAddress) bindAddress_ = bindAddress;
  socket_ = Net::createServerSocket(*this);
  if (socket_ < 0) {
    closed_ = true;
    THROW(IOException, "Creating a serversocket at port %d -- %s", port, System::getLastError());
  }
}

ServerSocket::~ServerSocket() {
  if (!closed_) Net::close(socket_);
}

std::unique_ptr<InetAddress> ServerSocket::accept() {
  if (closed_) return nullptr;
  return Net::accept(*this);
}

bool ServerSocket::hasConnection() const {
  if (closed_) return false;
  return Net::canRead(socket_, 0);
}

bool ServerSocket::close() {
  if (closed_) return true;
  // Set before the close, so that even a failed close is not tried again, here or in the
  // destructor.
  closed_ = true;
  return Net::close(socket_);
}

}  // namespace yurn
