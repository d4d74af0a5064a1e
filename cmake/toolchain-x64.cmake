# 64-bit Windows (x64) with Debian's mingw-w64. The -posix variants carry std::thread and
# std::mutex, which GoogleTest needs; the program itself uses neither.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KESTRUM_TRIPLET x86_64-w64-mingw32)
set(KESTRUM_ARCH x64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
