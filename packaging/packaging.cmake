# Release archives: `cmake --build --preset ARCH --target package` makes
# build/ARCH/kestrum-VERSION-ARCH.zip with the shipped kestrum.exe and kestrum-cli.exe (the lone
# ones, not the copies beside the stand-ins), the library (kestrum.dll, its import library
# libkestrum.dll.a, kestrum.h and the Python module kestrum.py), the user's readme, the licence
# and the notices of the toolchain's parts that the images carry, in a folder of the same name.
# The text files get CR LF, which every Notepad shows.
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt ${CMAKE_BINARY_DIR}/packaging/README.txt
               @ONLY NEWLINE_STYLE WIN32)
configure_file(${CMAKE_CURRENT_LIST_DIR}/THIRD-PARTY-NOTICES.txt
               ${CMAKE_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES.txt @ONLY NEWLINE_STYLE WIN32)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
               @ONLY NEWLINE_STYLE WIN32)
install(TARGETS kestrum kestrum_cli RUNTIME DESTINATION .)
install(TARGETS kestrum_library RUNTIME DESTINATION . ARCHIVE DESTINATION .)
install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt ${CMAKE_BINARY_DIR}/packaging/LICENSE.txt
              ${CMAKE_BINARY_DIR}/packaging/THIRD-PARTY-NOTICES.txt
              ${PROJECT_SOURCE_DIR}/lib/kestrum.h ${PROJECT_SOURCE_DIR}/python/kestrum.py
        DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME kestrum-${PROJECT_VERSION}-${KESTRUM_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)

# The archive holds exactly the tested exes and library, a readme that tells the panel's messages and
# shows each command of kestrum-cli, the licence, and notices that name every part of the
# toolchain that the linker maps show in the images.
add_test(NAME ${KESTRUM_ARCH}.packaging.archive
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_archive.sh ${CMAKE_BINARY_DIR}
          kestrum-${PROJECT_VERSION}-${KESTRUM_ARCH} ${PROJECT_SOURCE_DIR})
set_tests_properties(${KESTRUM_ARCH}.packaging.archive PROPERTIES
  LABELS "packaging;${KESTRUM_ARCH}" TIMEOUT 120)
