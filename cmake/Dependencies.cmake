# The outside libraries, as Debian installs them.
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

find_path(EV_INCLUDE_DIR ev.h REQUIRED)
find_library(EV_LIBRARY ev REQUIRED)
add_library(ev::ev UNKNOWN IMPORTED)
set_target_properties(ev::ev PROPERTIES IMPORTED_LOCATION ${EV_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${EV_INCLUDE_DIR})

find_path(JUDY_INCLUDE_DIR Judy.h REQUIRED)
find_library(JUDY_LIBRARY Judy REQUIRED)
add_library(judy::judy UNKNOWN IMPORTED)
set_target_properties(judy::judy PROPERTIES IMPORTED_LOCATION ${JUDY_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${JUDY_INCLUDE_DIR})
