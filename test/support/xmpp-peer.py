#!/usr/bin/python3
"""A throw-away chat server for the tests of the instant-message client.

Starts prosody on a free loopback port with a configuration, data directory
and certificates of its own (made now under a new directory in /tmp), the
accounts below, a persistent room, and a receiving client that records every
message with a body it gets in received.txt, one a line: its type, its sender
and the hexadecimal UTF-8 bytes of its body, separated by tabs.

Virtual hosts: "localhost" offers STARTTLS and requires it; "plain.localhost"
has no certificate and accepts PLAIN in plain text. Both accounts of
"localhost" share a roster group, so each may discover the other.

Prints one line when ready: "ready", the port, the certificate to trust and
the record, separated by blanks. Stops everything and removes the directory when its
standard input ends (also when the test that started it dies) or on SIGTERM.
Needs the Debian packages prosody and python3-slixmpp.
"""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ACCOUNTS = [
    ("ostrane", "localhost", "secret"),
    ("receiver", "localhost", "receiver-secret"),
    ("ostrane", "plain.localhost", "secret"),
]
ROOM = "alerts@conference.localhost"
START_LIMIT = 30  # seconds


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_certificates(d):
    ca, ca_key = os.path.join(d, "ca.pem"), os.path.join(d, "ca.key")
    cert, key = os.path.join(d, "server.pem"), os.path.join(d, "server.key")
    base = ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2"]
    run(*base, "-subj", "/CN=Test CA", "-keyout", ca_key, "-out", ca)
    run(*base, "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
        "-CA", ca, "-CAkey", ca_key, "-keyout", key, "-out", cert)
    return ca, cert, key


def write_config(d, port, cert, key):
    root = os.geteuid() == 0
    config = f"""
{'prosody_user = "root"; prosody_group = "root"; run_as_root = true' if root else ''}
pidfile = "{d}/prosody.pid"
data_path = "{d}/data"
certificates = "{d}/certs"
admin_socket = "{d}/admin.sock"
daemonize = false
log = {{ info = "{d}/prosody.log" }}
interfaces = {{ "127.0.0.1" }}
c2s_ports = {{ {port} }}
c2s_direct_tls_ports = {{ }}
s2s_ports = {{ }}
component_ports = {{ }}
http_ports = {{ }}
https_ports = {{ }}
plugin_paths = {{ }}
modules_enabled = {{ "roster"; "saslauth"; "tls"; "disco"; "groups"; "admin_shell"; "posix" }}
modules_disabled = {{ "s2s"; "offline" }}
authentication = "internal_plain"
groups_file = "{d}/groups.txt"
c2s_require_encryption = true

VirtualHost "localhost"
  ssl = {{ key = "{key}"; certificate = "{cert}" }}

VirtualHost "plain.localhost"
  modules_disabled = {{ "tls" }}
  c2s_require_encryption = false
  allow_unencrypted_plain_auth = true

Component "conference.localhost" "muc"
"""
    path = os.path.join(d, "prosody.cfg.lua")
    with open(path, "w") as f:
        f.write(config)
    with open(os.path.join(d, "groups.txt"), "w") as f:
        f.write("[Alerts]\nostrane@localhost\nreceiver@localhost\n")
    os.makedirs(os.path.join(d, "data"))
    os.makedirs(os.path.join(d, "certs"))
    return path


def wait_for_port(port, server, end):
    while time.monotonic() < end:
        if server.poll() is not None:
            raise RuntimeError("prosody ended at start")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("prosody did not listen in time")


def create_room(config, server, end):
    """Makes the room through the admin socket, which prosody opens after its
    client port: tried again until the start limit. A room an attempt made
    before its answer was lost counts as made."""
    command = ["prosodyctl", "--config", config, "shell",
               f"muc:create('{ROOM}', {{ persistent = true }})"]
    while True:
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, timeout=max(end - time.monotonic(), 1))
            if done.returncode == 0 or "Room exists already" in done.stdout:
                return
            reason = done.stdout.strip().splitlines()[-1:]
        except subprocess.TimeoutExpired:
            reason = ["no answer"]
        if server.poll() is not None:
            raise RuntimeError("prosody ended at start")
        if time.monotonic() >= end:
            raise RuntimeError(f"the room could not be made in time: {' '.join(reason)}")
        time.sleep(0.2)


async def receive(port, ca, record, ready):
    import slixmpp

    client = slixmpp.ClientXMPP("receiver@localhost", "receiver-secret")
    client.register_plugin("xep_0045")
    client.ssl_context.load_verify_locations(ca)
    out = open(record, "a", buffering=1)

    def on_message(msg):
        if msg["body"]:
            body = msg["body"].encode("utf-8").hex()
            out.write(f"{msg['type']}\t{msg['from']}\t{body}\n")

    async def on_start(_):
        client.send_presence()
        await client.get_roster()
        await client.plugin["xep_0045"].join_muc_wait(ROOM, "listener", maxstanzas=0)
        ready.set_result(True)

    client.add_event_handler("message", on_message)
    client.add_event_handler("session_start", on_start)
    client.connect(("127.0.0.1", port))
    return client


async def main():
    d = tempfile.mkdtemp(prefix="ostrane-xmpp.")
    server = None
    try:
        port = free_port()
        ca, cert, key = make_certificates(d)
        config = write_config(d, port, cert, key)
        for user, host, password in ACCOUNTS:
            run("prosodyctl", "--config", config, "register", user, host, password)
        end = time.monotonic() + START_LIMIT
        server = subprocess.Popen(["prosody", "--config", config], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port, server, end)
        create_room(config, server, end)
        record = os.path.join(d, "received.txt")
        open(record, "w").close()
        loop = asyncio.get_running_loop()
        ready = loop.create_future()
        client = await receive(port, ca, record, ready)
        await asyncio.wait_for(ready, START_LIMIT)

        done = loop.create_future()

        def on_input():
            if not os.read(sys.stdin.fileno(), 4096) and not done.done():
                done.set_result(True)

        loop.add_reader(sys.stdin.fileno(), on_input)
        loop.add_signal_handler(signal.SIGTERM, lambda: done.done() or done.set_result(True))
        print(f"ready {port} {ca} {record}", flush=True)
        await done
        client.disconnect()
    finally:
        if server:
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Exception as e:  # the test sees the reason on standard error
        print(f"xmpp-peer: {e}", file=sys.stderr, flush=True)
        sys.exit(1)
