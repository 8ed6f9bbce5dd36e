"""A loopback HTTP/HTTPS peer for the file-download dialog's tests.

Usage: download_peer.py <cert.pem> <key.pem>. Listens on 127.0.0.1 at two
free ports, plain HTTP and HTTPS with the given certificate, prints
"PORT <n>" and "TLSPORT <n>" on lines of their own and serves until its
standard input closes or it is sent SIGTERM. Bodies of n bytes are
bytes(i % 251 for i in range(n)).
  /file/<n>      200 with Content-Length
  /nolength/<n>  200 without Content-Length, the end of the body closes
  /missing       404 with a page
  /auth          401 (realm "updates") unless Basic "user:secret", then 200
                 "secret rules"
  /redirect      302 to /file/3000
  /loop          302 to /loop, for ever
  /slow          200 promising 1,000,000 bytes, 1 KB every 50 ms (for 30 s
                 at most)
  /die           200 promising 100,000 bytes; after 20,000 the whole peer
                 is killed (SIGKILL)
  /huge          200 promising 2^63-1 bytes, sends 5,000 and closes
  /toolong       200 with a Content-Length past 64 bits
"""
import base64
import os
import signal
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def body(n):
    return bytes(i % 251 for i in range(n))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def head(self, status, length=None, extra=()):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if length is not None:
            self.send_header("Content-Length", str(length))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()

    def do_GET(self):
        try:
            self.serve()
        except OSError:
            pass  # the client went

    def serve(self):
        path = self.path
        if path.startswith("/file/"):
            data = body(int(path[6:]))
            self.head(200, len(data))
            self.wfile.write(data)
        elif path.startswith("/nolength/"):
            self.head(200)
            self.wfile.write(body(int(path[10:])))
        elif path == "/missing":
            page = b"<html>no such file</html>"
            self.head(404, len(page))
            self.wfile.write(page)
        elif path == "/auth":
            wanted = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization", "") == wanted:
                self.head(200, 12)
                self.wfile.write(b"secret rules")
            else:
                page = b"who are you"
                self.head(401, len(page), [("WWW-Authenticate", 'Basic realm="updates"')])
                self.wfile.write(page)
        elif path == "/redirect":
            self.head(302, 0, [("Location", "/file/3000")])
        elif path == "/loop":
            self.head(302, 0, [("Location", "/loop")])
        elif path == "/slow":
            self.head(200, 1000000)
            end = time.monotonic() + 30
            while time.monotonic() < end:
                self.wfile.write(body(1024))
                self.wfile.flush()
                time.sleep(0.05)
        elif path == "/die":
            self.head(200, 100000)
            self.wfile.write(body(20000))
            self.wfile.flush()
            time.sleep(0.2)
            os.kill(os.getpid(), signal.SIGKILL)
        elif path == "/huge":
            self.head(200, 2**63 - 1)
            self.wfile.write(body(5000))
        elif path == "/toolong":
            self.head(200, 10**30)
            self.wfile.write(body(5000))
        else:
            self.head(404, 0)


class Server(ThreadingHTTPServer):
    daemon_threads = True


def main():
    plain = Server(("127.0.0.1", 0), Handler)
    secure = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[1], sys.argv[2])
    secure.socket = context.wrap_socket(secure.socket, server_side=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    for s in (plain, secure):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print("PORT %d" % plain.server_address[1], flush=True)
    print("TLSPORT %d" % secure.server_address[1], flush=True)
    done.wait()


if __name__ == "__main__":
    main()
