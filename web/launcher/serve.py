#!/usr/bin/env python3
"""Serves the update page from its own folder on this computer only
(http://127.0.0.1, which browsers count as secure, unlike a file opened from
disk) and opens it in a browser that has Web Serial. Ends with Ctrl+C or
when its window is closed.

The browser is sent to the very address this server holds, 127.0.0.1, never
to the name localhost: that name leads to ::1 as well, where another
program could listen on the same port and, answering for the page, inherit
the browser's permission to the adapter. The port is held alone (no other
socket may share it, on Windows either); when it cannot be, the page is not
opened.

The address stays the same from one start to the next (port 47615, or the
next free one when a program has it): the browser remembers the adapter per
address, and grants would pile up on ports a later server may take.

Usage: serve.py [--port N] [--no-browser]
"""
import argparse
import http.server
import os
import shutil
import socket
import subprocess
import sys
import webbrowser

ADDRESS = "127.0.0.1"  # the one address served, and the one the browser is sent to
DEFAULT_PORT = 47615
FALLBACKS = 20  # further ports tried after the default one

# Only the page's own files, by type.
TYPES = {".html": "text/html; charset=utf-8", ".css": "text/css", ".js": "text/javascript",
         ".wasm": "application/wasm", ".fwu": "application/octet-stream",
         ".sig": "application/octet-stream", ".webmanifest": "application/manifest+json",
         ".svg": "image/svg+xml"}
# What the page needs and nothing more: its own scripts and WebAssembly, no
# plug-ins, no other site framing it. The same advice stands in README.txt
# for a server that hosts the page.
# The policy goes with the page itself, where it governs the scripts, framing
# and plug-ins.
PAGE_POLICY = ("default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; object-src 'none'; "
               "base-uri 'none'; frame-ancestors 'none'")
HEADERS = {
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    # A new update file or a new page version is seen at once.
    "Cache-Control": "no-cache",
}

# Browsers with Web Serial, tried before the system's default browser.
CHROMIUM_FAMILY = ["google-chrome", "google-chrome-stable", "microsoft-edge", "microsoft-edge-stable",
                   "chromium", "chromium-browser", "brave-browser", "opera"]
MAC_APPS = ["Google Chrome", "Microsoft Edge", "Chromium", "Opera"]


class Handler(http.server.BaseHTTPRequestHandler):
    folder = ""
    hosts = ()

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def answer(self, body):
        # A page of another site that points its own name at this computer
        # (DNS rebinding) sends its name as Host: refused. So is localhost,
        # which another program may answer for too: the page runs at the one
        # address that is this server's alone.
        if self.headers.get("Host", "").lower() not in self.hosts:
            return self.plain(421, f"This server answers only to http://{self.hosts[0]}/.", body)
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        name = "index.html" if path == "/" else path.lstrip("/")
        ext = os.path.splitext(name)[1].lower()
        full = os.path.realpath(os.path.join(self.folder, name))
        if ("/" in name or "\\" in name or ext not in TYPES or
                os.path.dirname(full) != self.folder or not os.path.isfile(full)):
            return self.plain(404, "not found", body)
        with open(full, "rb") as f:
            data = f.read()
        self.send(200, TYPES[ext], data, body)

    def plain(self, code, text, body):
        self.send(code, "text/plain; charset=utf-8", text.encode(), body)

    def send(self, code, kind, data, body):
        self.send_response(code)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        if kind.startswith("text/html"):
            self.send_header("Content-Security-Policy", PAGE_POLICY)
        for name, value in HEADERS.items():
            self.send_header(name, value)
        self.end_headers()
        if body:
            self.wfile.write(data)

    def log_message(self, *args):
        pass


def open_browser(url):
    if sys.platform == "darwin":
        for app in MAC_APPS:
            if any(os.path.isdir(os.path.join(root, app + ".app"))
                   for root in ("/Applications", os.path.expanduser("~/Applications"))):
                subprocess.Popen(["open", "-a", app, url])
                return
    for name in CHROMIUM_FAMILY:
        path = shutil.which(name)
        if path:
            subprocess.Popen([path, url], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
            return
    webbrowser.open(url)


class Server(http.server.ThreadingHTTPServer):
    # Windows lets a second socket that asks for it share a port held with
    # SO_REUSEADDR, and take its connections: there the port is held
    # exclusively instead. Elsewhere SO_REUSEADDR shares no listening port.
    allow_reuse_address = not hasattr(socket, "SO_EXCLUSIVEADDRUSE")

    def server_bind(self):
        if hasattr(socket, "SO_EXCLUSIVEADDRUSE"):
            self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_EXCLUSIVEADDRUSE, 1)
        super().server_bind()


def bind(port, handler):
    return Server((ADDRESS, port), handler)


def start(requested, handler):
    """The server on the port asked for, or on the default one or the next
    free after it; None with the sentence that says why not."""
    if requested is not None:
        try:
            return bind(requested, handler), None
        except OSError as e:
            return None, port_error(requested, e) + " Start it with another --port."
    last = None
    for port in range(DEFAULT_PORT, DEFAULT_PORT + FALLBACKS + 1):
        try:
            server = bind(port, handler)
        except OSError as e:
            last = e
            continue
        if port != DEFAULT_PORT:
            print(f"Port {DEFAULT_PORT} is taken by another program, so the page is served on port "
                  f"{port}. The browser asks again for the adapter at this address.", flush=True)
        return server, None
    return None, port_error(DEFAULT_PORT + FALLBACKS, last) + \
        f" Ports {DEFAULT_PORT} to {DEFAULT_PORT + FALLBACKS} are all taken."


def port_error(port, e):
    if isinstance(e, PermissionError):
        return f"This computer does not allow serving on port {port}."
    if getattr(e, "errno", None) in (98, 48, 10048):  # in use: Linux, macOS, Windows
        return f"Port {port} is taken by another program."
    return f"The page cannot be served on port {port}: {e.strerror or e}."


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int)
    parser.add_argument("--no-browser", action="store_true")
    args = parser.parse_args()
    folder = os.path.dirname(os.path.realpath(__file__))

    class Site(Handler):
        pass
    Site.folder = folder
    server, error = start(args.port, Site)
    if server is None:
        print(error, file=sys.stderr, flush=True)
        return 1
    port = server.server_address[1]
    Site.hosts = (f"{ADDRESS}:{port}",)
    url = f"http://{ADDRESS}:{port}/"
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
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(0)
    except Exception as e:  # a start-up fault: a sentence, not a traceback
        print(f"The update page could not be started: {e}", file=sys.stderr)
        sys.exit(1)
