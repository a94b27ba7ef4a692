/*
 * Holds the throw that Index::map reaches when its direction is neither enumerator.
 */
#include "core/Index.hpp"

namespace ostrane::detail {

void badSortDirection(SortDirection direction) {
  THROW(yurn::AssertException, "The sort direction %d is neither ascending nor descending",
        static_cast<int>(direction));
}

}  // namespace ostrane::detail
