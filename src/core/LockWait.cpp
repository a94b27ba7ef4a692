#include "core/LockWait.hpp"

#include "Connection.hpp"

namespace ostrane {

void LockWait::bound(dunnel::Connection &con) const noexcept {
  try {
    con.setLockWait(get());
  } catch (...) {
    // A broken session: the write that follows fails and says why.
  }
}

}  // namespace ostrane
