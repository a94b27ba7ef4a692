#!/usr/bin/env python3
"""Resident memory that idle keep-alive connections cost a server.

Opens N connections to an http:// URL, makes one request on each and reads
the whole answer, keeps them all open and idle, and prints how much the
server's resident memory (VmRSS, summed over every --pid) grew, divided by N:

  python3 bench/idle.py --pid PID [--pid PID ...] --url URL --connections N

prints "KiB-per-connection <float>" on standard output; the totals go to
standard error. Fails when the server closed any of the connections before
the memory was read, since the figure would then be too low.
"""

import argparse
import os
import resource
import selectors
import socket
import sys
import time
import urllib.parse

# Connections being opened or answered at one time: more would overflow the
# server's listen backlog and wait out SYN retransmissions.
IN_FLIGHT = 256
WARM_UP_ROUNDS = 4


def resident_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
    return total


def threads(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    total += int(line.split()[1])
    return total


class Exchange:
    """One connection's request and the reading of its answer."""

    def __init__(self, address, request):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setblocking(False)
        self.sock.connect_ex(address)
        self.request = request
        self.received = b""
        self.wanted = None  # bytes of head and body, once the head is in
        self.chunked = False

    def answered(self):
        if self.wanted is None:
            end = self.received.find(b"\r\n\r\n")
            if end < 0:
                return False
            head = self.received[:end].decode("latin-1").lower().split("\r\n")
            if not head[0].startswith("http/1.1 2"):
                raise RuntimeError(f"unexpected answer: {head[0]}")
            length = 0
            for line in head[1:]:
                name, _, value = line.partition(":")
                if name == "content-length":
                    length = int(value)
                elif name == "transfer-encoding" and "chunked" in value:
                    self.chunked = True
                elif name == "connection" and "close" in value:
                    raise RuntimeError("the server closes the connection after the answer")
            self.wanted = end + 4 + length
        if self.chunked:
            return self.received.endswith(b"0\r\n\r\n")
        return len(self.received) >= self.wanted


def open_idle(address, request, count, deadline):
    selector = selectors.DefaultSelector()
    idle = []
    started = 0
    active = 0
    while len(idle) < count:
        while active < IN_FLIGHT and started < count:
            exchange = Exchange(address, request)
            selector.register(exchange.sock, selectors.EVENT_WRITE, exchange)
            started += 1
            active += 1
        if time.monotonic() > deadline:
            raise RuntimeError(f"only {len(idle)} of {count} connections answered in time")
        for key, events in selector.select(timeout=1.0):
            exchange = key.data
            if events & selectors.EVENT_WRITE:
                error = exchange.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if error:
                    raise RuntimeError(f"connect: {os.strerror(error)}")
                exchange.sock.sendall(exchange.request)
                selector.modify(exchange.sock, selectors.EVENT_READ, exchange)
                continue
            data = exchange.sock.recv(65536)
            if not data:
                raise RuntimeError("the server closed a connection before answering")
            exchange.received += data
            if exchange.answered():
                selector.unregister(exchange.sock)
                exchange.received = b""
                idle.append(exchange.sock)
                active -= 1
    selector.close()
    return idle


def still_open(sock):
    try:
        return sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--pid", type=int, action="append", required=True,
                        help="a server process whose resident memory counts; repeatable")
    parser.add_argument("--url", required=True, help="an http:// URL answered with 200")
    parser.add_argument("--connections", type=int, default=10000)
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds to wait before reading the memory")
    parser.add_argument("--timeout", type=float, default=60.0)
    options = parser.parse_args()

    url = urllib.parse.urlsplit(options.url)
    if url.scheme != "http":
        parser.error("only http:// URLs")
    address = (socket.gethostbyname(url.hostname), url.port or 80)
    request = (f"GET {url.path or '/'} HTTP/1.1\r\nHost: {url.netloc}\r\n\r\n").encode()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = options.connections + 64
    if hard != resource.RLIM_INFINITY and hard < wanted:
        sys.exit(f"idle.py: {options.connections} connections need {wanted} descriptors; "
                 f"the limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))

    # What the server sets up under this load once (threads, their stacks and
    # heaps, pools) is not per connection: a few rounds of as many connections
    # as are opened at a time let it grow first. The memory of their
    # connections is reused afterwards, which hides at most that many of N.
    for _ in range(WARM_UP_ROUNDS):
        open_idle(address, request, min(IN_FLIGHT, options.connections),
                  time.monotonic() + options.timeout)
    time.sleep(options.settle)
    before = resident_kib(options.pid)
    threads_before = threads(options.pid)
    start = time.monotonic()
    idle = open_idle(address, request, options.connections,
                     time.monotonic() + options.timeout)
    opened = time.monotonic()
    time.sleep(options.settle)
    after = resident_kib(options.pid)
    closed = sum(1 for sock in idle if not still_open(sock))
    if closed:
        sys.exit(f"idle.py: the server closed {closed} of {len(idle)} idle connections")
    print(f"{len(idle)} idle connections opened in {opened - start:.1f} s: resident {before} KiB "
          f"before, {after} KiB after; threads {threads_before} before, "
          f"{threads(options.pid)} after", file=sys.stderr)
    print(f"KiB-per-connection {(after - before) / len(idle):.3f}")
    for sock in idle:
        sock.close()


if __name__ == "__main__":
    main()
