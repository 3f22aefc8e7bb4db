# Where the pinned Zig toolchain lies (scripts/zig.sh prints it): PEL_ZIG_HOME
# from the environment, else the cache it fetches into.
if(NOT DEFINED ENV{PEL_ZIG_HOME})
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(ENV{PEL_ZIG_HOME} "$ENV{XDG_CACHE_HOME}/pelupdate-zig/0.11.0")
  else()
    set(ENV{PEL_ZIG_HOME} "$ENV{HOME}/.cache/pelupdate-zig/0.11.0")
  endif()
endif()
