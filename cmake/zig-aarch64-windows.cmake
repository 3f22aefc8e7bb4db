# Cross-build of the Windows on Arm (ARM64) console program with the pinned Zig
# toolchain (scripts/zig.sh), which brings its own mingw-w64 runtime.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ARM64)
set(PEL_ZIG_TARGET aarch64-windows-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
