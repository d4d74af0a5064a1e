# What a shipped program is built with. It throws nothing, catches nothing and starts no
# thread, so the C++ exception machinery (with its demangler), RTTI and the locks around
# function-local statics stay out of the image, unused sections are dropped and symbols
# stripped. The test programs keep what GoogleTest needs.
set(KESTRUM_LEAN_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -fdata-sections)
# x86 Windows unwinds through SEH records on the stack, not tables; GCC's DWARF tables would
# serve only C++ exceptions. x64 keeps its .pdata and .xdata, which the system itself uses.
if(KESTRUM_ARCH STREQUAL "x86")
  list(APPEND KESTRUM_LEAN_COMPILE_OPTIONS -fno-asynchronous-unwind-tables)
endif()

# kestrum_lean_program(TARGET): links TARGET as a lean shipped image, the same bytes from the
# same sources (no link time stamp). The linker's map,
# TARGET.map beside the image, tells what each part of it came from; the image is the same
# with it as without.
function(kestrum_lean_program target)
  target_compile_options(${target} PRIVATE ${KESTRUM_LEAN_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -s -Wl,--no-insert-timestamp
      -Wl,-Map=${CMAKE_BINARY_DIR}/${target}.map)
endfunction()

# kestrum_shipped_program(TARGET): a shipped exe with the image settings of the two builds and
# the application manifest. It lands at the top of the build folder, away from the simulated
# board's stand-in DLLs, and a byte-identical copy goes into sim/ to run against the
# simulation. The caller adds the subsystem (-mwindows or -mconsole).
#
# binutils turns on dynamic base and NX by default; they are named anyway so that the image
# does not depend on that default. x64 images are large-address aware by default, and the
# x86 linker leaves the flag off unless asked. --stack and --heap take a comma, which -Wl,
# would split.
function(kestrum_shipped_program target)
  kestrum_lean_program(${target})
  set(manifest_folder ${PROJECT_SOURCE_DIR}/app)
  target_sources(${target} PRIVATE ${manifest_folder}/kestrum.rc)
  target_include_directories(${target} PRIVATE ${manifest_folder})
  set_source_files_properties(${manifest_folder}/kestrum.rc PROPERTIES
      OBJECT_DEPENDS ${manifest_folder}/kestrum.manifest)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  if(KESTRUM_ARCH STREQUAL "x86")
    set(os_major 5)
    set(os_minor 0)
  else()
    set(os_major 5)
    set(os_minor 2)
  endif()
  target_link_options(${target} PRIVATE
      -municode
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--tsaware
      -Wl,--major-os-version,${os_major} -Wl,--minor-os-version,${os_minor}
      -Wl,--major-subsystem-version,${os_major} -Wl,--minor-subsystem-version,${os_minor}
      "SHELL:-Xlinker --stack=1048576,4096" "SHELL:-Xlinker --heap=1048576,4096")
  add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTRUM_SIM_DIR}
      COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}>
              ${KESTRUM_SIM_DIR}/$<TARGET_FILE_NAME:${target}>)
endfunction()
