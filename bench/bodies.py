#!/usr/bin/env python3
"""Resident memory a server keeps after large request bodies.

Posts N form bodies of SIZE MiB each on new connections, from C clients at
once (one after another by default), to an http:// URL (by default the form login's target, which anyone may
reach), then N more, and prints the server's resident memory (VmRSS of
--pid) before, after the first N and after all 2N posts:

  python3 bench/bodies.py --pid PID --url URL [--posts N] [--size MiB]
      [--clients C] [--field NAME] [--session]

The body is "y_username=admin&<field>=" followed by the bytes; the answer's
status does not matter (the login target answers 401, or with --session, where
each post carries the session cookie of a page asked for first, as a browser's
would, the error page after checking the password). A server that keeps
what its requests took grows with every post; one that does not stays
within a few MiB of where it started, after N posts as after 2N.
"""

import argparse
import concurrent.futures
import socket
import sys
import time
import urllib.parse


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def session_cookie(url):
    """The session cookie a protected page hands out to anyone."""
    host, port = url.hostname, url.port or 80
    with socket.create_connection((host, port), timeout=60) as sock:
        sock.sendall(f"GET /index.csp HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode())
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(b"set-cookie:"):
            return line.split(b":", 1)[1].split(b";", 1)[0].strip().decode()
    raise RuntimeError("no session cookie")


def post(url, body, cookie=None):
    """One POST on a new connection; its status, after the whole answer."""
    host, port = url.hostname, url.port or 80
    head = (
        f"POST {url.path or '/'} HTTP/1.1\r\nHost: {host}:{port}\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\n"
        + (f"Cookie: {cookie}\r\n" if cookie else "")
        + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    with socket.create_connection((host, port), timeout=60) as sock:
        sock.sendall(head)
        sock.sendall(body)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    line = answer.split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else 0


def settle(pid):
    """The resident memory once the server has ended its last request."""
    time.sleep(1)
    return resident_kib(pid)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--url", required=True)
    parser.add_argument("--posts", type=int, default=24)
    parser.add_argument("--size", type=float, default=32, help="MiB of each body")
    parser.add_argument("--clients", type=int, default=1)
    parser.add_argument("--field", default="y_password")
    parser.add_argument("--session", action="store_true")
    args = parser.parse_args()
    url = urllib.parse.urlsplit(args.url)
    body = (f"y_username=admin&{args.field}=").encode() + b"a" * int(args.size * (1 << 20))
    start = settle(args.pid)
    figures = [("start", start)]
    statuses = set()
    with concurrent.futures.ThreadPoolExecutor(args.clients) as clients:
        for round_ in (1, 2):
            statuses.update(clients.map(
                lambda _: post(url, body, session_cookie(url) if args.session else None),
                range(args.posts)))
            figures.append((f"after {round_ * args.posts} posts", settle(args.pid)))
    for name, kib in figures:
        print(f"{name:>16}: {kib / 1024:8.1f} MiB ({(kib - start) / 1024:+.1f})")
    print(f"answers: {sorted(statuses)}", file=sys.stderr)


if __name__ == "__main__":
    main()
