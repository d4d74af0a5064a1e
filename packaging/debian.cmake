# The Debian package: `cmake --build --preset linux --target package` makes
# build/linux/kestrum-cli_VERSION_ARCH.deb with kestrum-cli, its man page, the udev rule that
# gives the seated user access to the boards, and libkestrum: libkestrum.so with its soname
# link and development link, kestrum.h, its pkg-config file, and the Python module kestrum.
set(man_page ${CMAKE_BINARY_DIR}/packaging/kestrum-cli.1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/linux/kestrum-cli.1 ${man_page} @ONLY)
# gzip -n: no name or time stamp, so that the package holds the same bytes each build.
add_custom_command(OUTPUT ${man_page}.gz
    COMMAND gzip -9nkf ${man_page}
    DEPENDS ${man_page})
add_custom_target(kestrum_cli_man_page ALL DEPENDS ${man_page}.gz)

install(TARGETS kestrum_cli RUNTIME DESTINATION bin)
install(FILES ${man_page}.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/60-kestrum.rules DESTINATION lib/udev/rules.d)
install(TARGETS kestrum_library LIBRARY DESTINATION ${KESTRUM_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/kestrum.h DESTINATION include)
install(FILES ${CMAKE_BINARY_DIR}/lib/kestrum.pc DESTINATION ${KESTRUM_LIBDIR}/pkgconfig)
install(FILES ${PROJECT_SOURCE_DIR}/python/kestrum.py DESTINATION lib/python3/dist-packages)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrum-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "kestrum developers <kestrum@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tool for the kestrum USB digital I/O board")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "command-line tool for the kestrum USB digital I/O board\n Lists the boards (USB 1352:0120 and 1352:0121), reads and writes their port\n configuration, sets outputs and reads inputs, and watches the inputs change,\n through the kernel's hidraw interface. A udev rule gives the seated user\n access to the boards. libkestrum (libkestrum.so, kestrum.h, pkg-config\n kestrum) and the Python module kestrum give the same to programs.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The shlibs file and the ldconfig trigger for libkestrum.so.1.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/linux/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)

add_test(NAME linux.packaging.deb
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR} ${CMAKE_LIBRARY_ARCHITECTURE})
set_tests_properties(linux.packaging.deb PROPERTIES LABELS "packaging;linux" TIMEOUT 300)
