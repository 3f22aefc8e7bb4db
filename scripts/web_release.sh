#!/usr/bin/env bash
# Builds the page's module with the pinned Zig toolchain and packs the web
# archive, pelupdate-VERSION-web.zip: the page (ready for any web server) and
# the launchers that serve it on this computer, in one top folder. Its bytes
# depend only on the sources and SOURCE_DATE_EPOCH, like the other archives.
#   scripts/web_release.sh --build DIR --out DIR --version V [--jobs N] [--maker-keys "A.pem;B.pem"]
# --maker-keys: the maker's public keys, ;-separated (release.sh --maker-key);
# the page then takes only files signed by one of them.
# Needs PEL_ZIG_HOME (scripts/zig.sh) and SOURCE_DATE_EPOCH in the environment.
set -euo pipefail
root=$(realpath "$(dirname "$0")/..")
jobs=$(nproc)
maker_keys=
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(realpath -m "$2"); shift 2 ;;
    --out) out=$(realpath -m "$2"); shift 2 ;;
    --version) version=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --maker-keys) maker_keys=$2; shift 2 ;;
    *) echo "usage: scripts/web_release.sh --build DIR --out DIR --version V [--jobs N]" \
         "[--maker-keys LIST]" >&2; exit 2 ;;
  esac
done
: "${build:?--build}" "${out:?--out}" "${version:?--version}" "${PEL_ZIG_HOME:?}" "${SOURCE_DATE_EPOCH:?}"
cd "$root"
source scripts/build_dir.sh

toolchain=$root/cmake/zig-wasm32-wasi.cmake
clear_stale_build "$build" "$toolchain"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEL_RELATIVE_SOURCE_PATHS=ON \
  -DCMAKE_EXE_LINKER_FLAGS=-s "-DCMAKE_TOOLCHAIN_FILE=$toolchain" "-DPEL_MAKER_KEYS=$maker_keys" \
  >/dev/null
cmake --build "$build" -j "$jobs"

site=$build/site
name=pelupdate-$version-web
keys_member=()
rm -f "$build/MAKER-KEYS.txt"
if [[ -n $maker_keys ]]; then
  IFS=';' read -r -a key_files <<<"$maker_keys"
  python3 packaging/maker_keys.py --list "${key_files[@]}" >"$build/MAKER-KEYS.txt"
  keys_member=("MAKER-KEYS.txt=$build/MAKER-KEYS.txt")
fi
# Its README.txt, made from the browser guide (with the keys, when given).
keys_text=()
[[ -n $maker_keys ]] && keys_text=(--keys "$build/MAKER-KEYS.txt")
python3 packaging/readme_text.py --system web --version "$version" ${keys_text[@]+"${keys_text[@]}"} \
  -o "$build/README.txt"
mkdir -p "$out"
python3 packaging/archive.py --mtime "$SOURCE_DATE_EPOCH" --version "$version" --crlf \
  --top "$name" "$out/$name.zip" \
  index.html="$site/index.html" page.css="$site/page.css" page.js="$site/page.js" \
  core_worker.js="$site/core_worker.js" ftdi_usb.js="$site/ftdi_usb.js" pelupdate.wasm="$site/pelupdate.wasm" \
  sw.js="$site/sw.js" manifest.webmanifest="$site/manifest.webmanifest" icon.svg="$site/icon.svg" \
  start-windows.cmd=web/launcher/start-windows.cmd serve.ps1=web/launcher/serve.ps1 \
  start-linux.sh=web/launcher/start-linux.sh start-macos.command=web/launcher/start-macos.command \
  serve.py=web/launcher/serve.py \
  README.txt="$build/README.txt" ${keys_member[@]+"${keys_member[@]}"}
echo "$out/$name.zip"
