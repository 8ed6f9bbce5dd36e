"""A loopback HTTP peer for the tests of the WinINet layer and the HTTP client.

Usage: http_peer.py <folder>. Listens on 127.0.0.1 at two free ports, plain
HTTP and HTTPS (a self-signed certificate made in <folder> with the openssl
program), prints "PORT <n>" and "TLSPORT <n>" (0 when no certificate could
be made) on lines of their own and serves until its standard input closes
or it is sent SIGTERM:
  GET  /hello     200 "hello world", echoing Accept, User-Agent, X-Test and
                  the request's HTTP version as X-Echo-* response headers,
                  and two X-Multi headers
  POST /echo      200 with the request's method, Content-Type,
                  Content-Length and body ("CT=...\\nCL=...\\nBODY=<bytes>")
  POST /chain     302 to /redirect (which redirects on to /hello)
  POST /fail      500 "gateway failed"
  POST /stall     the head only after 20 seconds
  GET  /big       200 with 150000 bytes ('a' + i % 26)
  GET  /empty     200 without a body
  GET  /missing   404 "no such page"
  GET  /stall     the head only after 20 seconds
  GET  /redirect  302 to /hello
  GET  /auth      401 unless the request carries Basic "user:secret"
  GET  /short     promises 100 body bytes, sends 10 and closes
  GET  /hugehead  400 header lines of 1000 bytes each
  GET  <other>    404 with the request target as received
"""
import base64
import os
import signal
import ssl
import subprocess
import sys
import threading
import time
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
                    ("X-Echo-Version", self.request_version),
                    ("X-Multi", "first"), ("X-Multi", "second")]
            self.reply(200, b"hello world", echo)
        elif self.path == "/big":
            self.reply(200, bytes(ord("a") + i % 26 for i in range(150000)))
        elif self.path == "/empty":
            self.reply(200, b"")
        elif self.path == "/missing":
            self.reply(404, b"no such page")
        elif self.path == "/stall":
            time.sleep(20)
            self.reply(200, b"late")
        elif self.path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/hello")
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif self.path == "/auth":
            wanted = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization", "") == wanted:
                self.reply(200, b"welcome")
            else:
                self.reply(401, b"who are you", [("WWW-Authenticate", 'Basic realm="qm"')])
        elif self.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
        elif self.path == "/hugehead":
            try:
                self.reply(200, b"never seen",
                           [("X-Big-%d" % i, "x" * 1000) for i in range(400)])
            except OSError:
                pass  # the client gave up on the head
        else:
            self.reply(404, self.path.encode("latin-1"))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.path == "/chain":
            self.send_response(302)
            self.send_header("Location", "/redirect")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path == "/fail":
            self.reply(500, b"gateway failed")
            return
        if self.path == "/stall":
            time.sleep(20)
            self.reply(200, b"late")
            return
        text = ("METHOD=%s\nCT=%s\nCL=%s\nBODY=" % (
            self.command, self.headers.get("Content-Type", ""),
            self.headers.get("Content-Length", ""))).encode() + body
        self.reply(200 if self.path == "/echo" else 404, text)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def tls_server(folder):
    cert = os.path.join(folder, "peer-cert.pem")
    key = os.path.join(folder, "peer-key.pem")
    try:
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except (OSError, subprocess.CalledProcessError):
        return None
    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    return server


def main():
    servers = [Server(("127.0.0.1", 0), Handler)]
    secure = tls_server(sys.argv[1] if len(sys.argv) > 1 else ".")
    if secure is not None:
        servers.append(secure)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORT %d" % servers[0].server_address[1], flush=True)
    print("TLSPORT %d" % (secure.server_address[1] if secure else 0), flush=True)
    done.wait()
    for s in servers:
        s.shutdown()


if __name__ == "__main__":
    main()
