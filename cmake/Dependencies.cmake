# The outside libraries, as Debian installs them.
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# The Unicode library's spoof checker tells login names that look alike.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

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

# ClearSilver, the server pages' template engine: three static libraries, the
# CGI kit (template functions) on top of the template language on top of its
# utilities. Its headers include each other from their own root.
find_path(CLEARSILVER_INCLUDE_DIR ClearSilver.h PATH_SUFFIXES ClearSilver REQUIRED)
find_library(CLEARSILVER_CGI_LIBRARY neo_cgi REQUIRED)
find_library(CLEARSILVER_CS_LIBRARY neo_cs REQUIRED)
find_library(CLEARSILVER_UTL_LIBRARY neo_utl REQUIRED)
add_library(clearsilver::clearsilver INTERFACE IMPORTED)
set_target_properties(clearsilver::clearsilver PROPERTIES
                      INTERFACE_INCLUDE_DIRECTORIES ${CLEARSILVER_INCLUDE_DIR}
                      INTERFACE_LINK_LIBRARIES
                      "${CLEARSILVER_CGI_LIBRARY};${CLEARSILVER_CS_LIBRARY};${CLEARSILVER_UTL_LIBRARY};ZLIB::ZLIB")
