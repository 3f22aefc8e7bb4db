#!/usr/bin/env python3
"""Serves the update page from its own folder on this computer only
(http://127.0.0.1, which browsers count as secure, unlike a file opened from
disk) and opens it in a browser that has Web Serial. Ends with Ctrl+C or
when its window is closed.

Usage: serve.py [--port N] [--no-browser]
"""
import argparse
import functools
import http.server
import os
import shutil
import subprocess
import sys
import webbrowser

# Browsers with Web Serial, tried before the system's default browser.
CHROMIUM_FAMILY = ["google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
                   "chromium", "chromium-browser", "brave-browser", "opera"]


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = dict(http.server.SimpleHTTPRequestHandler.extensions_map,
                          **{".wasm": "application/wasm", ".js": "text/javascript",
                             ".fwu": "application/octet-stream"})

    def end_headers(self):
        # A new update file or a new page version is seen at once.
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()

    def log_message(self, *args):
        pass


def open_browser(url):
    for name in CHROMIUM_FAMILY:
        path = shutil.which(name)
        if path:
            subprocess.Popen([path, url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
            return
    webbrowser.open(url)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--no-browser", action="store_true")
    args = parser.parse_args()
    folder = os.path.dirname(os.path.abspath(__file__))
    handler = functools.partial(Handler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    url = f"http://localhost:{server.server_address[1]}/"
    print(f"The update page is at {url}\nKeep this window open while you update; Ctrl+C ends it.",
          flush=True)
    if not args.no_browser:
        open_browser(url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
