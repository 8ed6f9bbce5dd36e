"""A loopback SMTP server for the mail sender's end-to-end test.

Usage: smtp_sink.py OUT_DIR
Listens on 127.0.0.1 at a free port, prints "PORT <n>" on a line of its own,
and stores each accepted message as OUT_DIR/msg-<n>.eml (the DATA bytes with
the dot-stuffing removed) and its envelope as OUT_DIR/msg-<n>.env. Runs until
its standard input closes or it is sent SIGTERM.
"""
import os
import signal
import socket
import sys
import threading

from aiosmtpd.controller import Controller


class Sink:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.out_dir, "msg-%d" % self.count)
        with open(base + ".env.tmp", "w") as f:
            f.write("FROM %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("TO %s\n" % rcpt)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".env.tmp", base + ".env")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted for delivery"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    out_dir = sys.argv[1]
    port = free_port()
    controller = Controller(Sink(out_dir), hostname="127.0.0.1", port=port)
    controller.start()
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    print("PORT %d" % port, flush=True)
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
