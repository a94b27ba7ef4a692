#!/usr/bin/env python3
"""Resident memory of idle keep-alive connections in a running server.

    python3 bench/idle.py URL PID[,PID...] [-n 10000] [--procs 4] [--batch 100]
                          [--settle 1] [--hold SECONDS]

Opens N connections to URL (http:// or https://; certificates are not
checked), sends one GET on each and reads its answer, keeps them all open and
prints the growth of the server's resident memory (VmRSS from
/proc/PID/status, summed over the processes given: a server of several
processes is measured whole) per connection, in KiB, against what it was
after a warm-up request on a connection of its own. The last line is the
figure alone:

    KiB per idle connection: 0.91

PROCS client processes share the connections, each opening BATCH at a time
with their requests in flight together. Measure a freshly started server:
memory that earlier connections freed stays resident and hides what new ones
cost. The server must keep a connection alive longer than the run takes (a
few seconds for 10,000 over HTTP, more over TLS: the warning line says when
connections were lost) and may have N open descriptors besides its own: raise
its descriptor limit (ulimit -n, and the server's own setting) before starting
it. This script raises its own limit up to the hard one. With --hold it keeps
the connections open that many seconds after printing, for a look at the
server from outside.
"""

import argparse
import asyncio
import multiprocessing
import os
import resource
import ssl
import sys
import time
import urllib.parse


def rss_kib(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as status:
            rss = [line for line in status if line.startswith("VmRSS:")]
        if not rss:
            raise RuntimeError(f"no VmRSS for process {pid}")
        total += int(rss[0].split()[1])
    return total


def descriptors(pids):
    try:
        return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in pids)
    except OSError:
        return -1


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = lines[0]
    length = None
    chunked = False
    for line in lines[1:]:
        name, _, value = line.partition(":")
        name = name.strip().lower()
        if name == "content-length":
            length = int(value.strip())
        elif name == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if chunked:
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            await reader.readexactly(size + 2)
            if size == 0:
                break
    elif length:
        await reader.readexactly(length)
    if " 200 " not in status + " ":
        raise RuntimeError(f"answer: {status}")


class Target:
    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.host = parts.hostname
        self.secure = parts.scheme == "https"
        self.port = parts.port or (443 if self.secure else 80)
        path = parts.path or "/"
        if parts.query:
            path += "?" + parts.query
        self.request = (
            f"GET {path} HTTP/1.1\r\nHost: {parts.netloc}\r\n"
            "User-Agent: idle.py\r\n\r\n"
        ).encode()
        self.context = None
        if self.secure:
            self.context = ssl.create_default_context()
            self.context.check_hostname = False
            self.context.verify_mode = ssl.CERT_NONE

    async def open(self):
        reader, writer = await asyncio.open_connection(
            self.host, self.port, ssl=self.context,
            server_hostname=self.host if self.secure else None)
        writer.write(self.request)
        await writer.drain()
        await read_answer(reader)
        return reader, writer


async def hold_share(target, count, batch, report, release):
    """Opens count connections, reports how many, keeps them until release."""
    held = []
    for first in range(0, count, batch):
        n = min(batch, count - first)
        held += await asyncio.gather(*(target.open() for _ in range(n)))
    report.send(len(held))
    report.close()
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, release.recv)
    for _, writer in held:
        writer.close()


def child(url, count, batch, report, release):
    try:
        asyncio.run(hold_share(Target(url), count, batch, report, release))
    except Exception as error:  # the parent sees a short count
        print(f"client: {error}", file=sys.stderr)
        report.send(0)


def warm_up(url):
    async def once():
        reader, writer = await Target(url).open()
        writer.close()

    asyncio.run(once())


def run(args):
    warm_up(args.url)
    time.sleep(0.5)
    before = rss_kib(args.pid)
    fds_before = descriptors(args.pid)
    started = time.monotonic()
    clients = []
    releases = []
    context = multiprocessing.get_context("fork")
    for i in range(args.procs):
        count = args.n // args.procs + (1 if i < args.n % args.procs else 0)
        report_read, report_write = context.Pipe(duplex=False)
        release_read, release_write = context.Pipe(duplex=False)
        process = context.Process(target=child, args=(args.url, count, args.batch,
                                                       report_write, release_read))
        process.start()
        report_write.close()
        clients.append((process, report_read))
        releases.append(release_write)
    opened = sum(report.recv() for _, report in clients)
    took = time.monotonic() - started
    # Let the server finish what follows the last answers.
    time.sleep(args.settle)
    after = rss_kib(args.pid)
    fds_after = descriptors(args.pid)
    open_now = fds_after - fds_before
    print(f"connections opened:      {opened} in {took:.1f} s")
    print(f"server descriptors:      {fds_before} -> {fds_after} (+{open_now})")
    print(f"server VmRSS (KiB):      {before} -> {after} (+{after - before})")
    if opened < args.n or open_now < opened * 0.99:
        print("warning: connections failed or were closed before the measurement",
              file=sys.stderr)
    print(f"KiB per idle connection: {(after - before) / max(opened, 1):.2f}")
    sys.stdout.flush()
    if args.hold > 0:
        time.sleep(args.hold)
    for release in releases:
        release.send(True)
    for process, _ in clients:
        process.join()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("url")
    parser.add_argument("pid", type=lambda text: [int(p) for p in text.split(",")],
                        help="the server's process ids, comma-separated")
    parser.add_argument("-n", type=int, default=10000, help="connections (10000)")
    parser.add_argument("--batch", type=int, default=100,
                        help="connections opened together (100)")
    parser.add_argument("--procs", type=int, default=4,
                        help="client processes sharing the connections (4)")
    parser.add_argument("--settle", type=float, default=1.0,
                        help="seconds between the last answer and the reading (1)")
    parser.add_argument("--hold", type=float, default=0,
                        help="seconds to keep the connections after printing (0)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.n // max(args.procs, 1) + 64 > hard:
        parser.error(f"{args.n} connections need more than the descriptor limit {hard}")
    if args.procs < 1 or args.batch < 1:
        parser.error("--procs and --batch take a count of at least 1")
    run(args)


if __name__ == "__main__":
    main()
