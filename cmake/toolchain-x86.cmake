# 32-bit Windows (x86) with Debian's mingw-w64. The -posix variants carry std::thread and
# std::mutex, which GoogleTest needs; the program itself uses neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(KESTRUM_TRIPLET i686-w64-mingw32)
set(KESTRUM_ARCH x86)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
