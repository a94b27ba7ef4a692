#include "ostrane/Ostrane.hpp"

namespace ostrane {

dunnel::ConnectionPool *Connection_Pool = nullptr;

}  // namespace ostrane
