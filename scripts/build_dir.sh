# Sourced by the release scripts.
#   clear_stale_build DIR TOOLCHAIN_FILE: a build folder made from sources
#   elsewhere, or with another compiler, is removed, to be made anew. (CMake
#   keeps the toolchain's entry as FILEPATH after the first configure and as
#   UNINITIALIZED after the next: either is the same file.)
clear_stale_build() {
  local dir=$1 toolchain=$2
  if [[ -f $dir/CMakeCache.txt ]] &&
     { ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt" ||
       [[ $(sed -n 's/^CMAKE_TOOLCHAIN_FILE:[A-Z]*=//p' "$dir/CMakeCache.txt") != "$toolchain" ]]; }; then
    rm -rf "$dir"
  fi
}
