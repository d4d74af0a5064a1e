# What a shipped program is built with. It throws nothing, catches nothing and starts no
# thread, so the C++ exception machinery (with its demangler), RTTI and the locks around
# function-local statics stay out of the image, unused sections are dropped and symbols
# stripped. The test programs keep what GoogleTest needs.
set(KESTRUM_LEAN_COMPILE_OPTIONS
    -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -ffunction-sections -fdata-sections)

# kestrum_lean_program(TARGET): links TARGET as a lean shipped image.
function(kestrum_lean_program target)
  target_compile_options(${target} PRIVATE ${KESTRUM_LEAN_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE -Wl,--gc-sections -s)
endfunction()
