# System libraries, all from Debian packages (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n io data)
find_package(PkgConfig REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(LibXslt REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
# PCRE2 has no CMake file: both code-unit widths through pkg-config.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8 libpcre2-16)

# MariaDB's embedded server (libmariadbd) has no CMake or pkg-config file. Its server header set
# lives under mariadb/server; EMBEDDED_LIBRARY must be defined before mysql.h or the calls are
# renamed. Link the shared library, never the client library (-lmariadb) beside it.
find_path(MARIADB_EMBEDDED_INCLUDE_DIR mysql_embed.h PATH_SUFFIXES mariadb/server REQUIRED)
find_library(MARIADB_EMBEDDED_LIBRARY NAMES libmariadbd.so mariadbd REQUIRED)
add_library(orvik::mariadbd SHARED IMPORTED)
set_target_properties(orvik::mariadbd PROPERTIES
  IMPORTED_LOCATION ${MARIADB_EMBEDDED_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MARIADB_EMBEDDED_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS EMBEDDED_LIBRARY)
