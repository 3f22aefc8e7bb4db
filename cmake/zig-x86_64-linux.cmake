# Build of the Linux x86-64 release programs with the pinned Zig toolchain
# (scripts/zig.sh), against glibc 2.17's symbol versions so that they start on
# older distributions too.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PEL_ZIG_TARGET x86_64-linux-gnu.2.17)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
