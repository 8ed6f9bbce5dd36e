"""A loopback HTTP server for the HTTP client's tests.

Listens on 127.0.0.1 at a free port, prints "PORT <n>" on a line of its own
and serves until its standard input closes or it is sent SIGTERM:
  GET  /hello     200 "hello world", echoing Accept, User-Agent and X-Test
                  as X-Echo-* response headers
  POST /echo      200 with the request's method, Content-Type,
                  Content-Length and body ("CT=...\\nCL=...\\nBODY=<bytes>")
  GET  /missing   404 "no such page"
  GET  /big       200 with 150000 bytes
  GET  /empty     200 without a body
  GET  /redirect  302 to /hello
"""
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, status, body, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/hello":
            echo = [("X-Echo-Accept", self.headers.get("Accept", "")),
                    ("X-Echo-Agent", self.headers.get("User-Agent", "")),
                    ("X-Echo-Test", self.headers.get("X-Test", "")),
                    ("X-Echo-Version", self.request_version)]
            self.reply(200, b"hello world", echo)
        elif self.path == "/big":
            self.reply(200, bytes(ord("a") + i % 26 for i in range(150000)))
        elif self.path == "/empty":
            self.reply(200, b"")
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.reply(404, b"no such page")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        text = ("METHOD=%s\nCT=%s\nCL=%s\nBODY=" % (
            self.command, self.headers.get("Content-Type", ""),
            self.headers.get("Content-Length", ""))).encode() + body
        self.reply(200 if self.path == "/echo" else 404, text)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    done.wait()
    server.shutdown()


if __name__ == "__main__":
    main()
