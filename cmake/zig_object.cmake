# Zig code in a C++ build: a .zig file compiled by the pinned Zig toolchain
# (scripts/zig.sh) into an object for this build's target, wrapped as a
# static library. The target is the Zig toolchain's own (PEL_ZIG_TARGET), the
# one a toolchain file names in PEL_ZIG_OBJECT_TARGET (Debian's mingw-w64),
# or this Linux machine's processor.
include(${CMAKE_CURRENT_LIST_DIR}/zig_home.cmake)
set(PEL_ZIG "$ENV{PEL_ZIG_HOME}/package/zig")
if(NOT EXISTS "${PEL_ZIG}")
  message(FATAL_ERROR "No Zig toolchain in $ENV{PEL_ZIG_HOME}: run scripts/zig.sh")
endif()
if(NOT PEL_ZIG_OBJECT_TARGET)
  if(PEL_ZIG_TARGET)
    set(PEL_ZIG_OBJECT_TARGET ${PEL_ZIG_TARGET})
  else()
    set(PEL_ZIG_OBJECT_TARGET ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
  endif()
endif()

# pel_zig_library(NAME SOURCE): NAME, a static library of SOURCE's exports.
function(pel_zig_library name source)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}${CMAKE_CXX_OUTPUT_EXTENSION})
  # The processor's baseline, so that the program runs on any machine of the
  # target; no debug information, so that the bytes do not depend on where
  # the tree lies. Position-independent as the programs are (PIE: only ever in
  # a program, never a shared library, so its thread-local data needs no
  # call into the dynamic loader, which the Linux programs must not need).
  set(flags -target ${PEL_ZIG_OBJECT_TARGET} -mcpu baseline -O ReleaseSmall -fstrip)
  if(NOT WIN32 AND NOT CMAKE_SYSTEM_PROCESSOR STREQUAL "wasm32")
    list(APPEND flags -fPIE)
  endif()
  add_custom_command(OUTPUT ${object}
    COMMAND ${PEL_ZIG} build-obj ${flags} --cache-dir ${CMAKE_BINARY_DIR}/zig-cache
      -femit-bin=${object} ${source}
    DEPENDS ${source}
    COMMENT "Zig: ${name} for ${PEL_ZIG_OBJECT_TARGET}"
    VERBATIM)
  add_library(${name} STATIC ${object})
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set_target_properties(${name} PROPERTIES LINKER_LANGUAGE CXX)
endfunction()
