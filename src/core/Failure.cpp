/*
 * Sorts the exception being handled by type into a name and message.
 */
#include "core/Failure.hpp"

#include <exception>

#include "exceptions/Exception.hpp"

namespace ostrane {

Failure Failure::current() {
  try {
    // With no exception being handled, this rethrow calls std::terminate.
    throw;
  } catch (const yurn::Exception &e) {
    return {e.name(), e.message()};
  } catch (const std::exception &e) {
    return {"Exception", e.what()};
  } catch (...) {
    return {"Exception", "unknown failure"};
  }
}

}  // namespace ostrane
