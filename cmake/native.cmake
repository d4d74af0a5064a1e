# The native Linux tree: the board link on hidraw, kestrum-cli and kestrumd, their tests under
# the sanitizers and fuzzers, the Debian package, and the simulated board's Linux server, whose
# boards are USB gadgets (or sockets, for the tests on the host).
add_compile_options(-Wall -Wextra -Wshadow -Wno-unused-parameter)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)
find_package(PkgConfig REQUIRED)
pkg_check_modules(HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)

add_subdirectory(link)
add_subdirectory(lib)
add_subdirectory(cli)
add_subdirectory(daemon)

# kestrum-cli's exchange against a bare write() and read(), for scripts/bench.sh in the guest.
add_executable(bench_hidraw_exchange bench/bench_hidraw_exchange.cpp)
target_link_libraries(bench_hidraw_exchange PRIVATE kestrum_api)
set_target_properties(bench_hidraw_exchange PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
# kestrumd's delays from a broker client's side, and the preloaded library that notes when the
# daemon reads a message and writes a report (bench/kestrumd_bench_guest.sh, kestrumd_fleet.py).
add_executable(bench_kestrumd bench/bench_kestrumd.cpp simboard/sim_words.cpp)
target_include_directories(bench_kestrumd PRIVATE simboard)
target_link_libraries(bench_kestrumd PRIVATE PkgConfig::MOSQUITTO pthread)
add_library(io_times MODULE bench/io_times.cpp)
target_link_libraries(io_times PRIVATE dl)
# The web server's floor: libmicrohttpd as kestrumd runs it, with a fixed answer (bench/kestrumd_web.py).
add_executable(bench_http_floor bench/http_floor.cpp)
target_link_libraries(bench_http_floor PRIVATE PkgConfig::MICROHTTPD)
set_target_properties(bench_kestrumd io_times bench_http_floor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench
                                                         LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

enable_testing()
add_subdirectory(tests/native)
add_subdirectory(simboard)
add_subdirectory(tests/simlink)
add_subdirectory(tests/daemon)
add_subdirectory(tests/web)
add_subdirectory(tests/sim_core)
add_subdirectory(tests/usb)
add_subdirectory(tests/api)
add_subdirectory(tests/python)

include(packaging/debian.cmake)
