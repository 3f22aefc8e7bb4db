# Shared part of the Zig toolchain files: each names its target in
# PEL_ZIG_TARGET and includes this. The toolchain comes from scripts/zig.sh,
# which prints its folder (PEL_ZIG_HOME, from the environment or the cache).
include(${CMAKE_CURRENT_LIST_DIR}/zig_home.cmake)
set(PEL_ZIG_BIN "$ENV{PEL_ZIG_HOME}/bin")
if(NOT EXISTS "${PEL_ZIG_BIN}/${PEL_ZIG_TARGET}-c++")
  message(FATAL_ERROR "No Zig toolchain for ${PEL_ZIG_TARGET} in $ENV{PEL_ZIG_HOME}: run scripts/zig.sh")
endif()

set(CMAKE_C_COMPILER "${PEL_ZIG_BIN}/${PEL_ZIG_TARGET}-cc")
set(CMAKE_CXX_COMPILER "${PEL_ZIG_BIN}/${PEL_ZIG_TARGET}-c++")
set(CMAKE_AR "${PEL_ZIG_BIN}/zig-ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${PEL_ZIG_BIN}/zig-ranlib" CACHE FILEPATH "" FORCE)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(CMAKE_RC_COMPILER "${PEL_ZIG_BIN}/${PEL_ZIG_TARGET}-windres")
endif()

# CMake's compiler checks compile without linking: a link would have Zig
# build its C and C++ runtimes once more, unoptimised, just for the check.
# Naming the target has the compiler's identification compile with -c first
# (the flag it adds is the one the wrapper already passes).
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_COMPILER_TARGET ${PEL_ZIG_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${PEL_ZIG_TARGET})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Zig's compiler emits debug information unless told otherwise, even where
# the build type asks for none (Release, whose programs are stripped): a
# third of the compile time, thrown away at the link. A build type that asks
# for it (-g in its flags, after these) still gets it.
set(CMAKE_C_FLAGS_INIT "-g0")
set(CMAKE_CXX_FLAGS_INIT "-g0")
