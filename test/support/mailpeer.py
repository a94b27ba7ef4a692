#!/usr/bin/python3
"""A mail server on loopback for the mail client's tests, on aiosmtpd.

Listens on 127.0.0.1 (or --address) at a free port (or --port) and prints
"port N" on standard output once it accepts connections. Every delivered mail is written to the mail
directory as N.eml (the data as received, dot-stuffing undone) with N.json
beside it (sender, recipients, and the AUTH mechanism used), and as a reader
decodes it: N.subject (the Subject unfolded, encoded words decoded, in UTF-8),
N.sender (the display name of From, decoded alike) and N.part1, N.part2, ... (each part's content with its transfer encoding
undone). All appear before N.json, before the server answers the end of data.

It keeps the line limit of RFC 5321 (998 octets and CRLF): a longer line of
the data is answered "500 Line too long" at the end of data.

Modes:
  smtp     a mail server (the default)
  drop     closes each connection right after accepting it
  silent   accepts and never answers
  babble   answers the greeting with an endless multi-line reply
  longline answers with one line that never ends

--stall-after N makes a mail server that takes N mails and then holds the
next one, never answering its end of data, as a server stopped in the middle
of a batch would; it writes the file "stalled" to the mail directory first.

--data-delay MS makes a mail server that answers each end of data that many
milliseconds late, as a slow one would; it writes the file "delaying" to the
mail directory when the first such wait begins.

--cut TEXT makes a mail server whose first reply line that begins with TEXT
goes out only that far: the rest of it, and whatever it says after, follows
once the client sends anything more, as a reply held up past the client's
deadline would.
"""

import argparse
import asyncio
import email
import email.policy
import json
import os
import signal
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Recorder:
    def __init__(self, directory, refused, deferred, data_reply=None, stall_after=None,
                 data_delay=0):
        self.directory = directory
        self.data_delay = data_delay
        self.data_reply = data_reply
        self.stall_after = stall_after
        self.refused = {a.lower() for a in refused}
        self.deferred = {a.lower() for a in deferred}
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.lower() in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        if address.lower() in self.deferred:
            return "451 4.3.0 <%s>: Try again later" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.data_reply:
            return self.data_reply
        if self.stall_after is not None and self.count >= self.stall_after:
            # Never answers this mail's end of data; the file tells the test
            # that the client waits for it.
            write(os.path.join(self.directory, "stalled"), b"")
            await asyncio.Event().wait()
        if self.data_delay:
            write(os.path.join(self.directory, "delaying"), b"")
            await asyncio.sleep(self.data_delay / 1000)
        self.count += 1
        base = os.path.join(self.directory, str(self.count))
        auth = session.auth_data
        record = {
            "from": envelope.mail_from,
            "to": envelope.rcpt_tos,
            "mechanism": auth[0] if isinstance(auth, tuple) else None,
        }
        write(base + ".eml", envelope.original_content)
        try:
            decoded = email.message_from_bytes(envelope.original_content,
                                               policy=email.policy.default)
            write(base + ".subject", str(decoded.get("subject", "")).encode())
            sender = decoded.get("from")
            name = sender.addresses[0].display_name if sender and sender.addresses else ""
            write(base + ".sender", name.encode())
            parts = [p for p in decoded.walk() if not p.is_multipart()]
            for n, part in enumerate(parts, 1):
                write("%s.part%d" % (base, n), part.get_payload(decode=True) or b"")
        except Exception as e:  # the mail as received is kept all the same
            print("cannot decode mail %d: %s" % (self.count, e), file=sys.stderr)
        write(base + ".json", json.dumps(record).encode())
        return "250 OK queued as %d" % self.count


def write(path, data):
    # Written aside and renamed, so that a reader never sees half a file.
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.rename(path + ".part", path)


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login == self.user
              and data.password == self.password)
        if not ok:
            # Not handled: aiosmtpd answers 535 itself.
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=(mechanism, data.login))


class DroppingSMTP(SMTP):
    """Closes the connection when the command named in drop_at arrives,
    answers EHLO as an old server without extended SMTP when no_ehlo is set,
    and cuts the first reply line that begins with cut (see --cut)."""

    drop_at = None
    no_ehlo = False
    cut = None
    held = None  # what waits for the client's next bytes, once cut
    # 998 octets and CRLF, a stuffed dot counted as some servers count it;
    # aiosmtpd's own limit takes one octet more.
    line_length_limit = 1000

    async def push(self, status):
        line = status.encode() if isinstance(status, str) else status
        if self.held is not None:
            self.held += line + b"\r\n"
            return
        if self.cut and line.startswith(self.cut):
            cut, self.cut = self.cut, None
            self._writer.write(cut)
            self.held = line[len(cut):] + b"\r\n"
            await self._writer.drain()
            return
        await super().push(status)

    def data_received(self, data):
        if self.held is not None:
            self._writer.write(self.held)
            self.held = None
        super().data_received(data)

    async def smtp_EHLO(self, hostname):
        if self.drop_at == "EHLO":
            self.transport.close()
            return
        if self.no_ehlo:
            await self.push("500 Error: command \"EHLO\" not recognized")
            return
        await super().smtp_EHLO(hostname)

    async def smtp_HELO(self, hostname):
        if self.drop_at == "HELO":
            self.transport.close()
            return
        await super().smtp_HELO(hostname)

    async def smtp_MAIL(self, arg):
        if self.drop_at == "MAIL":
            self.transport.close()
            return
        await super().smtp_MAIL(arg)

    async def smtp_DATA(self, arg):
        if self.drop_at == "DATA":
            self.transport.close()
            return
        await super().smtp_DATA(arg)


async def hostile(mode, reader, writer):
    try:
        if mode == "drop":
            writer.close()
            return
        if mode == "babble":
            while True:
                writer.write(b"220-Hello, still greeting you\r\n")
                await writer.drain()
        if mode == "longline":
            writer.write(b"220 ")
            while True:
                writer.write(b"x" * 1024)
                await writer.drain()
        await reader.read()  # silent: waits for the client to give up
    except (ConnectionError, asyncio.CancelledError):
        pass
    finally:
        writer.close()


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", default="smtp",
                   choices=["smtp", "drop", "silent", "babble", "longline"])
    p.add_argument("--maildir", default=".")
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert", help="PEM certificate: offers STARTTLS")
    p.add_argument("--key")
    p.add_argument("--implicit-tls", action="store_true",
                   help="TLS from the first byte instead of STARTTLS")
    p.add_argument("--user", help="requires AUTH with this user")
    p.add_argument("--password", default="")
    p.add_argument("--mechanisms", default="PLAIN,LOGIN")
    p.add_argument("--refuse", action="append", default=[],
                   help="recipient answered with 550")
    p.add_argument("--defer", action="append", default=[],
                   help="recipient answered with 451")
    p.add_argument("--data-reply",
                   help="the reply to the end of each mail's data, which is not kept")
    p.add_argument("--stall-after", type=int,
                   help="takes this many mails, then never answers the end of data")
    p.add_argument("--data-delay", type=int, default=0,
                   help="milliseconds each end of data waits for its answer")
    p.add_argument("--drop-at", choices=["EHLO", "HELO", "MAIL", "DATA"])
    p.add_argument("--no-ehlo", action="store_true",
                   help="refuses EHLO: only HELO is known")
    p.add_argument("--cut", help="the first reply line beginning with this stops there")
    args = p.parse_args()

    loop = asyncio.get_running_loop()
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    if args.mode != "smtp":
        server = await asyncio.start_server(
            lambda r, w: hostile(args.mode, r, w), args.address, args.port)
    else:
        handler = Recorder(args.maildir, args.refuse, args.defer, args.data_reply,
                           args.stall_after, args.data_delay)
        options = dict(hostname="mailpeer.test", timeout=30)
        if context and not args.implicit_tls:
            options.update(tls_context=context, require_starttls=True)
        if args.user:
            excluded = [m for m in ("PLAIN", "LOGIN")
                        if m not in args.mechanisms.split(",")]
            options.update(authenticator=Authenticator(args.user, args.password),
                           auth_required=True, auth_require_tls=False,
                           auth_exclude_mechanism=excluded)

        def factory():
            smtp = DroppingSMTP(handler, **options)
            smtp.drop_at = args.drop_at
            smtp.no_ehlo = args.no_ehlo
            smtp.cut = args.cut.encode() if args.cut else None
            return smtp

        server = await loop.create_server(
            factory, args.address, args.port,
            ssl=context if args.implicit_tls else None)

    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    print("port %d" % server.sockets[0].getsockname()[1], flush=True)
    await stop.wait()
    server.close()


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
