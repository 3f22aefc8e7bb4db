#!/usr/bin/env bash
# The pinned axe-core, which the browser test runs in the page at each of its
# states to check what a person with a screen reader or the keyboard meets:
# fetched once into a cache outside the tree and checked. Prints the
# package's folder (axe.min.js in it). Needs npm.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/packages.sh"

AXE_VERSION=4.14.1
AXE_PACKAGE=axe-core@$AXE_VERSION
AXE_SHA256=e6b0ce02b84d892e2e33e403485e7f3d6c29e2be6df65daf44d89ba564139745

cache=${PEL_AXE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelupdate-axe}
home=$cache/$AXE_VERSION
if [[ ! -f $home/package/axe.min.js ]]; then
  npm_fetch "$AXE_PACKAGE" "$AXE_SHA256" "$home" || exit 1
fi
echo "$home/package"
