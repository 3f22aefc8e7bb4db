#!/usr/bin/env bash
# The pinned playwright-core, which drives the system's Chromium in the
# browser tests and the browser benchmark: fetched once into a cache outside
# the tree and checked. Prints the package's folder. Needs npm. 1.61 is the
# last release that runs on Debian 12's Node.js 18.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

PLAYWRIGHT_VERSION=1.61.1
PLAYWRIGHT_PACKAGE=playwright-core@$PLAYWRIGHT_VERSION
PLAYWRIGHT_SHA256=3740bba3a3e93b4c7bd7c0f6e3c0e5f8cdce498bef13511e4d534cc99a8ce198

cache=${PEL_PLAYWRIGHT_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelupdate-playwright}
home=$cache/$PLAYWRIGHT_VERSION
if [[ ! -f $home/package/package.json ]]; then
  npm_fetch "$PLAYWRIGHT_PACKAGE" "$PLAYWRIGHT_SHA256" "$home" || exit 1
fi
echo "$home/package"
