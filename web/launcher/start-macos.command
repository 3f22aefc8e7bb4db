#!/bin/sh
# Starts the update page on this Mac and opens it in Chrome or Edge: double-click.
cd "$(dirname "$0")" || exit 1
python3 serve.py "$@" || { echo "Press Enter to close this window."; read -r _; }
