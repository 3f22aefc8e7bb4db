# Build of the updater's core as a WebAssembly module for the page in web/,
# with the pinned Zig toolchain (scripts/zig.sh) and its WASI C library. The
# module is a reactor: no main, the page calls its exports.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(PEL_ZIG_TARGET wasm32-wasi)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
