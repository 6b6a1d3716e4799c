#!/usr/bin/env python3
"""Serves version files for the update check's tests on 127.0.0.1.

Usage: version_server.py FOLDER. Files under FOLDER are served as they are (the standard library's
static file handler); the port is printed on the first line of stdout. Each request's path and
"Cache-Control" header are appended to FOLDER/requests.log. Paths that misbehave on purpose:
  /redirect/N/PATH  answers 302 to /redirect/N-1/PATH, the last one to /PATH
  /slow/SECONDS/PATH  waits before answering anything, then serves /PATH
  /status/CODE/PATH  answers CODE with the body of /PATH
  /trickle  200 without a length, then one byte of "1.1.0\n" every 1.5 s
  /endless  200 without a length, "1.1.0\n" and then filler until the client goes away
"""
import http.server
import os
import sys
import threading
import time

ROOT = sys.argv[1]
LOG_LOCK = threading.Lock()


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=ROOT, **kwargs)

    def log_message(self, *args):
        pass

    def record(self):
        with LOG_LOCK, open(os.path.join(ROOT, "requests.log"), "a") as log:
            log.write("%s %s\n" % (self.path, self.headers.get("Cache-Control", "-")))

    def body_of(self, path):
        with open(os.path.join(ROOT, path.lstrip("/")), "rb") as f:
            return f.read()

    def raw(self, code, body, headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        self.record()
        parts = self.path.split("/")
        try:
            if parts[1] == "redirect":
                n, rest = int(parts[2]), "/".join(parts[3:])
                target = "/redirect/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
                return self.raw(302, b"", [("Location", target)])
            if parts[1] == "slow":
                time.sleep(float(parts[2]))
                self.path = "/" + "/".join(parts[3:])
                return super().do_GET()
            if parts[1] == "status":
                return self.raw(int(parts[2]), self.body_of("/".join(parts[3:])))
            if parts[1] == "trickle":
                self.raw(200, None)
                for byte in b"1.1.0\n":
                    self.wfile.write(bytes([byte]))
                    self.wfile.flush()
                    time.sleep(1.5)
                return None
            if parts[1] == "endless":
                self.raw(200, None)
                self.wfile.write(b"1.1.0\n")
                while True:
                    self.wfile.write(b"x" * 4096)
        except (BrokenPipeError, ConnectionResetError):
            return None
        return super().do_GET()


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
