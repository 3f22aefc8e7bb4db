#!/bin/sh
# Starts the update page on this computer and opens it: sh start-linux.sh
cd "$(dirname "$0")" || exit 1
exec python3 serve.py "$@"
