#!/usr/bin/python3
"""A bounded concurrent HTTP stress against the program on loopback: 8 clients for 15 seconds,
each on a keep-alive connection, over a mix of routes (health and status, search and treatment,
the page and its files, tiles, guidance documents, unknown paths, refused tokens), with a bad
request or a pipelined pair now and then. Fails when a request goes unanswered, an answer has an
unexpected status, or the server dies. The server's standard error passes through, for
scripts/sanitize.sh to read.

    http_stress.py PROGRAM
"""

import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

TOKEN = "stress-token"
CLIENTS = 8
SECONDS = 15
ANSWER_TIMEOUT = 60  # sanitized builds are slow

ROUTES = [
    ("/health", 200),
    ("/emergency/status", 200),
    ("/search?" + urllib.parse.urlencode({"need": "stroke", "kind": "hospital",
                                          "location": "Fresno"}), 200),
    ("/search?" + urllib.parse.urlencode({"need": "I got shot near Fresno"}), 200),
    ("/search?" + urllib.parse.urlencode({"need": "flood shelter", "location": "36.7, -119.8"}),
     200),
    ("/treatment?" + urllib.parse.urlencode({"need": "severe bleeding"}), 200),
    ("/treatment?" + urllib.parse.urlencode({"need": "my kid swallowed bleach", "k": "3"}), 200),
    ("/treatment?need=" + "q" * 3000, 200),
    ("/emergency/guides", 200),
    ("/", 200),
    ("/static/app/main.js", 200),
    ("/favicon.ico", 404),
    ("/tiles/meta", 200),
    ("/tiles/3/1/2.mvt", 204),
    ("/emergency/doc/first-aid/seizures.html", 200),
    ("/emergency/doc/../../etc/passwd", 403),
    ("/no/such/route", 404),
]


def receive_until(s, data, done):
    """`data` grown from the socket until done(data) holds; None if the stream ends first."""
    while not done(data):
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def read_answer(s, buffered):
    """(status, rest) for one answer framed by Content-Length or chunks; None if none came."""
    data = receive_until(s, buffered, lambda d: b"\r\n\r\n" in d)
    if data is None:
        return None
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    headers = {k.strip().lower(): v.strip() for k, _, v in (l.partition(":") for l in lines[1:])}
    if headers.get("transfer-encoding") == "chunked":
        while True:
            rest = receive_until(s, rest, lambda d: b"\r\n" in d)
            if rest is None:
                return None
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            rest = receive_until(s, rest, lambda d: len(d) >= size + 2)
            if rest is None:
                return None
            rest = rest[size + 2:]
            if size == 0:
                return status, rest
    length = int(headers.get("content-length", "0"))
    rest = receive_until(s, rest, lambda d: len(d) >= length)
    if rest is None:
        return None
    return status, rest[length:]


def request(path, token=True):
    headers = "Host: 127.0.0.1\r\n"
    if token:
        headers += f"X-Calvadi-Token: {TOKEN}\r\n"
    return f"GET {path} HTTP/1.1\r\n{headers}\r\n".encode()


class Client(threading.Thread):
    def __init__(self, port, seed):
        super().__init__()
        self.port = port
        self.random = random.Random(seed)
        self.answers = 0
        self.problems = []

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=ANSWER_TIMEOUT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def exchange(self, s, buffered, sent, expected):
        s.sendall(sent)
        rest = buffered
        for status in expected:
            answer = read_answer(s, rest)
            if answer is None:
                return None
            if answer[0] != status:
                self.problems.append(f"{sent[:60]!r}: answered {answer[0]}, expected {status}")
            rest = answer[1]
            self.answers += 1
        return rest

    def run(self):
        end = time.monotonic() + SECONDS
        s, rest = self.connect(), b""
        while time.monotonic() < end and len(self.problems) < 10:
            roll = self.random.random()
            try:
                if roll < 0.05:
                    # A malformed request ends its connection with 400.
                    with self.connect() as bad:
                        self.exchange(bad, b"", b"GET /health HTTP/1.1\r\nContent-Length: x\r\n"
                                      b"Host: 127.0.0.1\r\n\r\n", [400])
                    continue
                if roll < 0.10:
                    path, status = self.random.choice(ROUTES)
                    sent, expected = request(path) + request("/health"), [status, 200]
                elif roll < 0.15:
                    sent, expected = request("/health", token=False), [401]
                else:
                    path, status = self.random.choice(ROUTES)
                    sent, expected = request(path), [status]
                rest = self.exchange(s, rest, sent, expected)
                if rest is None:
                    s.close()
                    s, rest = self.connect(), b""
            except OSError as error:
                self.problems.append(f"connection failed: {error}")
                s.close()
                s, rest = self.connect(), b""
        s.close()


def main():
    program = sys.argv[1]
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with tempfile.TemporaryDirectory() as scratch:
        env = dict(os.environ, CALVADI_API_TOKEN=TOKEN, CALVADI_NO_REEXEC="1",
                   CALVADI_DATA_DIR=os.path.join(scratch, "user"),
                   CALVADI_RATE_BURST="1000000", CALVADI_RATE_PER_SEC="1000000")
        server = subprocess.Popen([program, "--server-only", "--port", str(port)], env=env,
                                  stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 120
            while True:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                        s.sendall(request("/health"))
                        if read_answer(s, b"") is not None:
                            break
                except OSError:
                    pass
                if time.monotonic() > deadline or server.poll() is not None:
                    print("the server did not start", file=sys.stderr)
                    return 1
                time.sleep(0.2)
            clients = [Client(port, seed) for seed in range(CLIENTS)]
            for client in clients:
                client.start()
            for client in clients:
                client.join()
            alive = server.poll() is None
        finally:
            server.terminate()
            server.wait(30)
    problems = [p for client in clients for p in client.problems]
    answers = sum(client.answers for client in clients)
    print(f"http stress: {answers} answers from {CLIENTS} clients in {SECONDS} s; "
          f"{len(problems)} problems; server {'alive' if alive else 'DIED'}", file=sys.stderr)
    for problem in problems[:20]:
        print("  " + problem, file=sys.stderr)
    return 0 if alive and not problems else 1


if __name__ == "__main__":
    sys.exit(main())
