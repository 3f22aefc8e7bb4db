# Where the pinned Zig toolchain lies (scripts/zig.sh prints it): PEL_ZIG_HOME
# from the environment, else the cache it fetches into, named by the version
# that scripts/zig.sh pins.
if(NOT DEFINED ENV{PEL_ZIG_HOME})
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/zig.sh zig_version_line REGEX "^ZIG_VERSION=")
  string(REGEX REPLACE "^ZIG_VERSION=" "" zig_version "${zig_version_line}")
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(ENV{PEL_ZIG_HOME} "$ENV{XDG_CACHE_HOME}/pelupdate-zig/${zig_version}")
  else()
    set(ENV{PEL_ZIG_HOME} "$ENV{HOME}/.cache/pelupdate-zig/${zig_version}")
  endif()
endif()
