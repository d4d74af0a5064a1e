# The native Linux tree: the board link on hidraw and kestrum-cli, their tests under the
# sanitizers and fuzzers, and the Debian package.
add_compile_options(-Wall -Wextra -Wshadow -Wno-unused-parameter)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)

add_subdirectory(link)
add_subdirectory(cli)

enable_testing()
add_subdirectory(tests/native)

include(packaging/debian.cmake)
