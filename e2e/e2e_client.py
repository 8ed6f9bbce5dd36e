#!/usr/bin/env python3
"""The end-to-end test's HTTP client and its checks of the verdicts.

  e2e_client.py send URL PATHS [SECONDS]
      GETs every path of the file PATHS (one a line) below URL, eight at a
      time; with SECONDS, goes round the list again and again until that
      time has passed. Prints one line per request, in the order of the
      list for a single pass: "<status> <seconds> <index>" (status 0: no
      HTTP answer, the connection failed or timed out after 30 s).

  e2e_client.py slow URL CONNECTIONS SECONDS
      Holds CONNECTIONS slow clients on URL's server for SECONDS (half send
      their request's header lines, half their POST body, a little every
      5 s; one the server closes is opened again at once) while a benign
      client GETs "/" on a new connection every 0.2 s. Prints
      "<benign requests> <failed> <slowest seconds> <slow ones closed by
      the server> <median seconds> <99th percentile seconds>" (failed: no
      200 within 5 s).

  e2e_client.py flagged QMCHECK_OUTPUT RESULTS DB
      For each request the rules flagged (the output of qmcheck, run on the
      list in the same order), checks that it was answered 404 (RESULTS,
      the output of send) and that intrusion_log in the SQLite file DB holds
      a row with its parameters. Prints "<flagged> <checked>" and each miss;
      exit status 1 when one is missing.

  e2e_client.py flagged-paths QMCHECK_OUTPUT PATHS
      The paths of the list PATHS that qmcheck flagged, one a line.
"""
import concurrent.futures
import resource
import selectors
import socket
import http.client
import sqlite3
import sys
import threading
import time
import urllib.parse

WORKERS = 8
TIMEOUT = 30


def fetch(host, port, path):
    started = time.monotonic()
    try:
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            status = resp.status
        finally:
            conn.close()
    except (OSError, http.client.HTTPException):
        status = 0
    return status, time.monotonic() - started


def send(url, paths_file, seconds=None):
    parts = urllib.parse.urlsplit(url)
    with open(paths_file, encoding="latin-1") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    if seconds is None:
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = pool.map(lambda p: fetch(parts.hostname, parts.port, p), paths)
            for i, (status, took) in enumerate(results):
                print("%d %.3f %d" % (status, took, i))
        return 0
    deadline = time.monotonic() + seconds
    lock = threading.Lock()
    turn = [0]

    def worker():
        while time.monotonic() < deadline:
            with lock:
                i = turn[0] % len(paths)
                turn[0] += 1
            status, took = fetch(parts.hostname, parts.port, paths[i])
            with lock:
                print("%d %.3f %d" % (status, took, i), flush=True)

    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return 0


SLOW_PAUSE = 5.0


class SlowClient:
    """A connection that sends its request a little at a time."""

    def __init__(self, host, port, body):
        self.body = body
        self.sock = socket.create_connection((host, port), timeout=2)
        self.sock.setblocking(False)
        if body:
            head = ("POST /app/login HTTP/1.1\r\nHost: %s\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\n"
                    "Content-Length: 100000\r\n\r\nuser=" % host)
        else:
            head = "GET / HTTP/1.1\r\nHost: %s\r\n" % host
        self.sock.send(head.encode())
        self.lines = 0
        self.due = time.monotonic() + SLOW_PAUSE

    def trickle(self):
        self.lines += 1
        data = b"a" if self.body else b"X-Slow-%d: %d\r\n" % (self.lines, self.lines)
        try:
            self.sock.send(data)
        except OSError:
            pass
        self.due = time.monotonic() + SLOW_PAUSE


def slow(url, connections, seconds):
    parts = urllib.parse.urlsplit(url)
    host, port = parts.hostname, parts.port
    # One descriptor per slow client, and the benign client's besides.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = connections + 256
    if hard != resource.RLIM_INFINITY:
        want = min(want, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, 1024), hard))
    def connect(body):
        try:
            return SlowClient(host, port, body)
        except OSError:
            return None  # the server takes no more: tried again on the next turn

    bodies = [i % 2 == 1 for i in range(connections)]
    clients = [connect(body) for body in bodies]
    closed = [0]
    stop = threading.Event()

    def attack():
        while not stop.is_set():
            for i, c in enumerate(clients):
                if c is None:
                    clients[i] = connect(bodies[i])
            # poll has no descriptor limit (select stops at 1024).
            watch = selectors.DefaultSelector()
            for c in clients:
                if c is not None:
                    watch.register(c.sock, selectors.EVENT_READ)
            ready = {key.fileobj for key, _ in watch.select(0.2)}
            watch.close()
            now = time.monotonic()
            for i, c in enumerate(clients):
                if c is None:
                    continue
                gone = False
                if c.sock in ready:
                    # An answer (408) or the close: the server let it go.
                    try:
                        c.sock.recv(65536)
                        gone = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        gone = True
                if gone:
                    closed[0] += 1
                    c.sock.close()
                    clients[i] = connect(c.body)
                elif now >= c.due:
                    c.trickle()

    attacker = threading.Thread(target=attack)
    attacker.start()
    time.sleep(1)  # the slow clients take their places
    count = failed = 0
    slowest = 0.0
    times = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        started = time.monotonic()
        try:
            conn = http.client.HTTPConnection(host, port, timeout=5)
            try:
                conn.request("GET", "/")
                resp = conn.getresponse()
                resp.read()
                ok = resp.status == 200
            finally:
                conn.close()
        except (OSError, http.client.HTTPException):
            ok = False
        took = time.monotonic() - started
        count += 1
        failed += 0 if ok else 1
        slowest = max(slowest, took)
        times.append(took)
        time.sleep(max(0.0, 0.2 - took))
    stop.set()
    attacker.join()
    for c in clients:
        if c is not None:
            c.sock.close()
    times.sort()
    median = times[len(times) // 2] if times else 0.0
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else 0.0
    print("%d %d %.3f %d %.3f %.3f" % (count, failed, slowest, closed[0], median, p99))
    return 0


def printable(text):
    """The request bytes as qmcheck shows them: other bytes as \\xHH."""
    return "".join(chr(b) if 0x20 <= b < 0x7F else "\\x%02X" % b
                   for b in text.encode("latin-1", "replace"))


def qmcheck_verdicts(path):
    """(flagged, parameters) per request, in qmcheck's order."""
    verdicts = []
    with open(path, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith(" "):
                verdicts.append([False, ""])
            elif line.startswith("  parameters: "):
                verdicts[-1][1] = line[len("  parameters: "):]
            elif line.startswith("  FLAGGED"):
                verdicts[-1][0] = True
    return verdicts


def flagged(qmcheck_output, results_file, db):
    verdicts = qmcheck_verdicts(qmcheck_output)
    status = {}
    with open(results_file) as f:
        for line in f:
            code, _, index = line.split()
            status[int(index)] = int(code)
    con = sqlite3.connect(db)
    logged = {printable(row[0] or "") for row in con.execute("SELECT Parameters FROM intrusion_log")}
    con.close()
    misses = 0
    count = 0
    for i, (hit, parameters) in enumerate(verdicts):
        if not hit:
            continue
        count += 1
        if status.get(i) != 404:
            print("flagged request %d (%s) answered %s" % (i, parameters, status.get(i)))
            misses += 1
        elif parameters not in logged:
            print("flagged request %d (%s) not in intrusion_log" % (i, parameters))
            misses += 1
    print("%d %d" % (count, count - misses))
    return 1 if misses else 0


def flagged_paths(qmcheck_output, paths_file):
    with open(paths_file, encoding="latin-1") as f:
        paths = [line.rstrip("\n") for line in f if line.strip()]
    for (hit, _), path in zip(qmcheck_verdicts(qmcheck_output), paths):
        if hit:
            print(path)
    return 0


def main(argv):
    if len(argv) in (4, 5) and argv[1] == "send":
        return send(argv[2], argv[3], float(argv[4]) if len(argv) == 5 else None)
    if len(argv) == 5 and argv[1] == "slow":
        return slow(argv[2], int(argv[3]), float(argv[4]))
    if len(argv) == 4 and argv[1] == "flagged-paths":
        return flagged_paths(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "flagged":
        return flagged(argv[2], argv[3], argv[4])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
