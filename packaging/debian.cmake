# The Debian packages: `cmake --build --preset linux --target package` makes in build/linux
#   libkestrum1      libkestrum.so.1 and its real file;
#   libkestrum-dev   kestrum.h, the link libkestrum.so and kestrum.pc;
#   python3-kestrum  the Python module kestrum;
#   kestrum-cli      kestrum-cli, its man page and the udev rule that gives the seated user
#                    access to the boards;
#   kestrumd         the daemon, its systemd unit, its configuration file (a conffile), its two
#                    man pages, the udev rule that gives its system user the boards, and its web
#                    page's files with the API's OpenAPI document in /usr/share/kestrumd.
# Each is an install component of that name; build_debs.sh makes the packages from them with
# dpkg's tools and the control file, changelog and copyright in packaging/debian/.
# gzip -n: no name or time stamp, so that the package holds the same bytes each build.
set(man_pages)
foreach(page kestrum-cli.1 kestrumd.8 kestrumd.conf.5)
  set(man_page ${CMAKE_BINARY_DIR}/packaging/${page})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/linux/${page} ${man_page} @ONLY)
  add_custom_command(OUTPUT ${man_page}.gz
      COMMAND gzip -9nkf ${man_page}
      DEPENDS ${man_page})
  list(APPEND man_pages ${man_page}.gz)
endforeach()
add_custom_target(kestrum_man_pages ALL DEPENDS ${man_pages})
set(man_dir ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS kestrum_library
    LIBRARY DESTINATION ${KESTRUM_LIBDIR} COMPONENT libkestrum1 NAMELINK_COMPONENT libkestrum-dev)
install(FILES ${PROJECT_SOURCE_DIR}/lib/kestrum.h DESTINATION include COMPONENT libkestrum-dev)
install(FILES ${CMAKE_BINARY_DIR}/lib/kestrum.pc DESTINATION ${KESTRUM_LIBDIR}/pkgconfig
    COMPONENT libkestrum-dev)
install(FILES ${PROJECT_SOURCE_DIR}/python/kestrum.py DESTINATION lib/python3/dist-packages
    COMPONENT python3-kestrum)
install(TARGETS kestrum_cli RUNTIME DESTINATION bin COMPONENT kestrum-cli)
install(FILES ${man_dir}/kestrum-cli.1.gz DESTINATION share/man/man1 COMPONENT kestrum-cli)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/60-kestrum.rules DESTINATION lib/udev/rules.d
    COMPONENT kestrum-cli)
install(TARGETS kestrumd RUNTIME DESTINATION bin COMPONENT kestrumd)
install(FILES ${man_dir}/kestrumd.8.gz DESTINATION share/man/man8 COMPONENT kestrumd)
install(FILES ${man_dir}/kestrumd.conf.5.gz DESTINATION share/man/man5 COMPONENT kestrumd)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/kestrumd.service DESTINATION lib/systemd/system
    COMPONENT kestrumd)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/linux/60-kestrumd.rules DESTINATION lib/udev/rules.d
    COMPONENT kestrumd)
# The page's files and the API's OpenAPI document, where [http] files finds them by default.
install(FILES ${PROJECT_SOURCE_DIR}/daemon/web/index.html ${PROJECT_SOURCE_DIR}/daemon/web/panel.js
              ${PROJECT_SOURCE_DIR}/daemon/web/panel.css ${PROJECT_SOURCE_DIR}/daemon/web/openapi.json
    DESTINATION share/kestrumd COMPONENT kestrumd)
# A file under /etc becomes a conffile of its package (build_debs.sh).
install(FILES ${PROJECT_SOURCE_DIR}/daemon/kestrumd.conf DESTINATION /etc/kestrum COMPONENT kestrumd)

# CMake keeps the name "package" for CPack while a tree holds CPack's configuration, which a
# tree configured before the packages were made this way still does.
file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
add_custom_target(package
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/build_debs.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
            ${CMAKE_BINARY_DIR}
    USES_TERMINAL VERBATIM)
add_dependencies(package kestrum_library kestrum_cli kestrumd kestrum_man_pages)

add_test(NAME linux.packaging.deb
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_deb.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
          ${PROJECT_SOURCE_DIR} ${CMAKE_LIBRARY_ARCHITECTURE})
set_tests_properties(linux.packaging.deb PROPERTIES LABELS "packaging;linux" TIMEOUT 300)

# kestrumd's unit, verified by systemd-analyze without a running systemd; its exposure score
# by systemd-analyze security must stay at most 1.5 (it is 1.2).
add_test(NAME linux.packaging.unit
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/check_unit.sh ${CMAKE_BINARY_DIR} 15)
set_tests_properties(linux.packaging.unit PROPERTIES LABELS "packaging;linux;daemon" TIMEOUT 120
  SKIP_RETURN_CODE 77)
