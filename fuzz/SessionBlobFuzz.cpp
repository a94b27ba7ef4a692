// Stored session attributes come back from the database, which another
// program may have written: a blob must decode or be refused, and whatever
// decodes must encode back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "exceptions/Exception.hpp"
#include "kernel/SessionStore.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    yurn::SessionStore::Attributes attributes = yurn::SessionStore::decode(data, size);
    std::string again = yurn::SessionStore::encode(attributes);
    yurn::SessionStore::Attributes twice = yurn::SessionStore::decode(again.data(), again.size());
    if (twice != attributes) abort();
  } catch (const yurn::AssertException &) {
  }
  return 0;
}
