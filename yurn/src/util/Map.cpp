#include "util/Map.hpp"

namespace yurn {

// Texts are what maps hold in practice; compile them once, here.
template class Map<const char *>;

}  // namespace yurn
