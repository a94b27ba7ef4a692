#!/usr/bin/env python3
"""Resident memory a server keeps after large request bodies.

By default it builds the ostrane program optimised (build/bench, as
bench/collector.sh does) and, for each kind of POST target anyone can reach,
starts it on a fresh home (scripts/make-home.sh, a free loopback port), posts
N bodies of SIZE MiB from N clients at once (on new connections), then N
more, and prints the server's resident memory (VmRSS) growth after each round
once it has settled. The targets:

  login          the login form (/y_security_check), with the session cookie
                 of a page asked for first, as a browser's would: the
                 password is checked and the error page forwarded to;
  admin          an administration form (/admin/settings/update) without a
                 session: refused 403 by the CSRF check, with its error page;
  admin-session  an administration form (/admin/alerts/create) with a session
                 cookie but no CSRF token: refused 403 the same way;
  admin-token    the same form with a session cookie and the large value as
                 its CSRF token: refused 403 as not matching;
  collector      the agents' collector (/collector) without credentials;
  login-fields   the login form, the body split into 9,990 fields (just
                 under the number a form may have) of some 350 bytes;
  admin-fields   the administration form without a session, the body split
                 the same way;
  uptime-token   a page that reads the form (the uptime report,
                 /reports/uptime/list) signed in as the administrator with
                 the default password, the session's CSRF token first in the
                 body: the form is read and the report answered.

Before the first round the same clients post small bodies to the target, so
that the server's threads are started and its caches filled: the growth is
what the large bodies left. Target: under 5 MiB for each; the exit status is
1 when a target grows by more.

  python3 bench/bodies.py [--targets login,admin,admin-session,admin-token,collector,...]
      [--posts N] [--size MiB] [--clients C] [--program PATH]

A running server is measured instead with --pid and --url (one target, the
URL's path; --session sends a session cookie asked for first, per post):

  python3 bench/bodies.py --pid PID --url URL [--posts N] [--size MiB]
      [--clients C] [--field NAME] [--session]

The body is "y_username=admin&<field>=" followed by the bytes; the answer's
status does not matter. A server that keeps what its requests took grows with
every round; one that does not stays within a few MiB of where it started,
after N posts as after 2N.
"""

import argparse
import concurrent.futures
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parent.parent
TARGET_MIB = 5

FORM = "application/x-www-form-urlencoded"
# The most fields of a many-field body: a form may have 10,000.
MANY_FIELDS = 9990
# name: (path, session cookie ("signed": of a signed-in session, with its
# CSRF token in the body), content type, field, many fields)
TARGETS = {
    "login": ("/y_security_check", True, FORM, "y_password", False),
    "admin": ("/admin/settings/update", False, FORM, "value", False),
    "admin-session": ("/admin/alerts/create", True, FORM, "name", False),
    "admin-token": ("/admin/alerts/create", True, FORM, "CSRFToken", False),
    "collector": ("/collector", False, "text/xml", "report", False),
    "login-fields": ("/y_security_check", True, FORM, "y_password", True),
    "admin-fields": ("/admin/settings/update", False, FORM, "value", True),
    "uptime-token": ("/reports/uptime/list", "signed", FORM, "note", False),
}
# The administrator's password in a new home.
ADMIN = ("admin", "plumtaver")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError(f"no VmRSS for pid {pid}")


def exchange(url, request):
    """Sends request on a new connection; the whole answer."""
    host, port = url.hostname, url.port or 80
    with socket.create_connection((host, port), timeout=120) as sock:
        for piece in request:
            sock.sendall(piece)
        answer = b""
        while chunk := sock.recv(65536):
            answer += chunk
    return answer


def session_cookie(url):
    """The session cookie a protected page hands out to anyone."""
    host, port = url.hostname, url.port or 80
    answer = exchange(url, [
        f"GET /index.csp HTTP/1.1\r\nHost: {host}:{port}\r\nConnection: close\r\n\r\n".encode()])
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(b"set-cookie:"):
            return line.split(b":", 1)[1].split(b";", 1)[0].strip().decode()
    raise RuntimeError("no session cookie")


def signed_cookie(url):
    """The session cookie of a session signed in as the administrator."""
    cookie = session_cookie(url)
    host, port = url.hostname, url.port or 80
    body = urllib.parse.urlencode({"y_username": ADMIN[0], "y_password": ADMIN[1]}).encode()
    answer = exchange(url, [
        (f"POST /y_security_check HTTP/1.1\r\nHost: {host}:{port}\r\nCookie: {cookie}\r\n"
         f"Content-Type: {FORM}\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n"
         ).encode(), body])
    for line in answer.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(b"set-cookie:"):
            cookie = line.split(b":", 1)[1].split(b";", 1)[0].strip().decode()
    return cookie


def post(url, path, body, cookie=None, content_type="application/x-www-form-urlencoded"):
    """One POST on a new connection; its status, after the whole answer."""
    host, port = url.hostname, url.port or 80
    head = (
        f"POST {path} HTTP/1.1\r\nHost: {host}:{port}\r\n"
        f"Content-Type: {content_type}\r\n"
        + (f"Cookie: {cookie}\r\n" if cookie else "")
        + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
    ).encode()
    line = exchange(url, [head, body]).split(b"\r\n", 1)[0].split()
    return int(line[1]) if len(line) > 1 else 0


def settle(pid, most=15):
    """The resident memory once the server has ended its last request: read
    until it holds still for a second."""
    last = resident_kib(pid)
    for _ in range(most):
        time.sleep(1)
        now = resident_kib(pid)
        if now == last:
            return now
        last = now
    return last


def rounds(pid, url, path, body, clients, posts, session, content_type, warm_up=True):
    """Posts the rounds; the figures (name, KiB) and the answers' statuses."""
    statuses = set()

    def one(payload):
        if session == "signed":
            cookie = signed_cookie(url)
            # The token is the session's id.
            payload = f"CSRFToken={cookie.split('=', 1)[1]}&".encode() + payload
        else:
            cookie = session_cookie(url) if session else None
        return post(url, path, payload, cookie, content_type)

    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        if warm_up:
            small = body[:body.index(b"=", body.index(b"&")) + 1] + b"a" * 1024
            list(pool.map(lambda _: one(small), range(max(posts, clients))))
        start = settle(pid)
        figures = [("start", start)]
        for round_ in (1, 2):
            statuses.update(pool.map(lambda _: one(body), range(posts)))
            figures.append((f"after {round_ * posts} posts", settle(pid)))
    return figures, statuses


def show(name, figures):
    start = figures[0][1]
    for label, kib in figures:
        print(f"{name:>14} {label:>16}: {kib / 1024:8.1f} MiB ({(kib - start) / 1024:+.1f})")


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def build():
    subprocess.run(["cmake", "-S", ROOT / "bench", "-B", ROOT / "build/bench", "-G", "Ninja"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", ROOT / "build/bench", "ostrane"], check=True,
                   stdout=subprocess.DEVNULL)
    return ROOT / "build/bench/ostrane/src/ostrane"


class Server:
    """The program on a fresh home below work, on a free loopback port."""

    def __init__(self, program, work, name):
        self.home = pathlib.Path(work) / name
        subprocess.run(["bash", ROOT / "scripts/make-home.sh", self.home], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.copy(program, self.home / "bin/ostrane")
        self.port = free_port()
        control = self.home / "conf/server.xml"
        text = control.read_text()
        if 'port="8080"' not in text:
            raise RuntimeError("no connector on port 8080 in the shipped server.xml")
        control.write_text(text.replace('port="8080"', f'port="{self.port}"'))
        self.out = open(self.home / "logs/ostrane.out", "wb")
        self.process = subprocess.Popen([self.home / "bin/ostrane", "-i", "start"],
                                        stdout=self.out, stderr=subprocess.STDOUT)
        self.url = urllib.parse.urlsplit(f"http://127.0.0.1:{self.port}/")
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                exchange(self.url, [b"GET /collector HTTP/1.1\r\nHost: x\r\n"
                                    b"Connection: close\r\n\r\n"])
                return
            except OSError:
                time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"the server did not start, see {self.home}/logs")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.out.close()


def body_of(field, size, many=False):
    total = int(size * (1 << 20))
    if not many:
        return f"y_username=admin&{field}=".encode() + b"a" * total
    each = max(1, total // MANY_FIELDS - len(field) - 7)
    return b"y_username=admin" + b"".join(
        f"&{field}{i}=".encode() + b"a" * each for i in range(MANY_FIELDS))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--targets", default=",".join(TARGETS))
    parser.add_argument("--posts", type=int, default=64)
    parser.add_argument("--size", type=float, default=3.5, help="MiB of each body")
    parser.add_argument("--clients", type=int, default=None, help="default: --posts")
    parser.add_argument("--program", help="the ostrane program to run (default: built here)")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--url")
    parser.add_argument("--field", default="y_password")
    parser.add_argument("--session", action="store_true")
    args = parser.parse_args()
    clients = args.clients or args.posts

    if args.pid or args.url:
        if not (args.pid and args.url):
            parser.error("--pid and --url go together")
        url = urllib.parse.urlsplit(args.url)
        figures, statuses = rounds(args.pid, url, url.path or "/", body_of(args.field, args.size),
                                   clients, args.posts, args.session,
                                   "application/x-www-form-urlencoded", warm_up=False)
        show("", figures)
        print(f"answers: {sorted(statuses)}", file=sys.stderr)
        return 0

    names = [name for name in args.targets.split(",") if name]
    unknown = [name for name in names if name not in TARGETS]
    if unknown:
        parser.error(f"unknown targets: {', '.join(unknown)}")
    program = args.program or build()
    print(f"{args.posts} posts of {args.size} MiB from {clients} clients at once, twice")
    summary = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="ostrane-bodies.") as work:
        for name in names:
            path, session, content_type, field, many = TARGETS[name]
            server = Server(program, work, name)
            try:
                figures, statuses = rounds(server.process.pid, server.url, path,
                                           body_of(field, args.size, many), clients, args.posts,
                                           session, content_type)
            finally:
                server.stop()
            show(name, figures)
            grown = (max(kib for _, kib in figures) - figures[0][1]) / 1024
            met = grown < TARGET_MIB
            failed |= not met
            summary.append(f"{name:>14}: grew {grown:+6.1f} MiB, answers {sorted(statuses)}"
                           f" -- {'met' if met else 'MISSED'} (< {TARGET_MIB} MiB)")
    print("\n== summary")
    print("\n".join(summary))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
