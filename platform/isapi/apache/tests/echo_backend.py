#!/usr/bin/env python3
"""Echo backend for the Apache host's tests: answers every request with a
summary line (method, Content-Length and Transfer-Encoding as received, the
body's length) followed by the body. Prints its port, then serves until
stdin closes or it is terminated."""
import http.server
import socketserver
import sys
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self):
        length = self.headers.get("Content-Length")
        te = self.headers.get("Transfer-Encoding")
        body = b""
        if length is not None:
            body = self.rfile.read(int(length))
        summary = "method=%s cl=%s te=%s len=%d\n" % (
            self.command, length or "-", te or "-", len(body))
        out = summary.encode() + body
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = _answer

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
