#!/usr/bin/python3
"""A TLS-terminating IMAP proxy for what a real server can't show: a network that
cuts every connection as soon as the client sends a command matching a pattern
(IDLE, say), a server that refuses every connection after the first few (a
limit on connections per user), a server whose answers of one kind can't be
read, or a slow one that holds each matching command for a while before passing
it on. It relays bytes unchanged in both directions, except for the lines --spoil
names.

Usage: imap_proxy.py --upstream-port N --port-file FILE --log FILE --cert C --key K [--drop REGEX]
                     [--refuse-from NUMBER] [--spoil REGEX] [--slow REGEX --slow-seconds S]

--spoil: every server line that begins with a match of REGEX gets " !" appended
before its line end, which no IMAP reader can take as a number or an item.

Every client line is appended to the log as "<connection number> <line>", a
dropped connection as "<connection number> !! dropped" and a refused one as
"<connection number> !! refused", so tests can tell which connection sent what.
"""
import argparse
import os
import re
import socket
import ssl
import sys
import threading
import time

log_lock = threading.Lock()


def record(log, number, text):
    with log_lock:
        with open(log, "ab") as f:
            f.write(b"%d " % number + text + b"\n")


def close_all(*socks):
    for s in socks:
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            s.close()
        except OSError:
            pass


def spoiled(data, spoil, state):
    """The server's bytes with the lines `spoil` matches spoiled. `state` carries a
    line that has not ended yet: its bytes, or once judged (a long line is judged
    by its first bytes and passed on as it comes) whether it is spoiled."""
    if spoil is None:
        return data
    out = []
    buf = state.pop("rest", b"") + data
    while True:
        end = buf.find(b"\n")
        if end < 0:
            break
        line, buf = buf[:end], buf[end + 1:]
        judged = state.pop("spoil", None)
        if judged is None:
            judged = spoil.match(line.decode("utf-8", "replace")) is not None
        if judged:
            line = line.rstrip(b"\r") + b" !\r"
        out.append(line + b"\n")
    if "spoil" not in state and len(buf) > 256:
        state["spoil"] = spoil.match(buf.decode("utf-8", "replace")) is not None
    if "spoil" in state:
        # The line end's CR waits for its LF, so " !" can still go before it.
        held = b"\r" if buf.endswith(b"\r") else b""
        out.append(buf[:len(buf) - len(held)])
        buf = held
    state["rest"] = buf
    return b"".join(out)


def relay(number, client, upstream, drop, spoil, log, slow=None, slow_seconds=0.0):
    def down():
        state = {}
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(spoiled(data, spoil, state))
        except (OSError, ssl.SSLError):
            pass
        close_all(client, upstream)

    threading.Thread(target=down, daemon=True).start()
    pending = b""
    try:
        while True:
            data = client.recv(65536)
            if not data:
                break
            pending += data
            lines = pending.split(b"\n")
            pending = lines.pop()
            if len(pending) > 1 << 16:
                pending = pending[-(1 << 16):]  # literal data: only lines matter here
            held = 0
            for line in lines:
                line = line.rstrip(b"\r")
                record(log, number, line[:4096])
                text = line.decode("utf-8", "replace")
                if drop is not None and drop.fullmatch(text):
                    record(log, number, b"!! dropped")
                    close_all(client, upstream)
                    return
                if slow is not None and slow.fullmatch(text):
                    held += 1
            if held:
                time.sleep(held * slow_seconds)
            upstream.sendall(data)
    except (OSError, ssl.SSLError):
        pass
    close_all(client, upstream)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream-port", type=int, required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--drop")
    ap.add_argument("--refuse-from", type=int, default=0)
    ap.add_argument("--spoil")
    ap.add_argument("--slow")
    ap.add_argument("--slow-seconds", type=float, default=0.0)
    args = ap.parse_args()
    drop = re.compile(args.drop, re.IGNORECASE) if args.drop else None
    spoil = re.compile(args.spoil, re.IGNORECASE) if args.spoil else None
    slow = re.compile(args.slow, re.IGNORECASE) if args.slow else None
    server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_ctx.load_cert_chain(args.cert, args.key)
    upstream_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    upstream_ctx.check_hostname = False
    upstream_ctx.verify_mode = ssl.CERT_NONE
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    number = 0
    while True:
        conn, _ = listener.accept()
        number += 1

        def run(c=conn, n=number):
            try:
                c.settimeout(10)
                c = server_ctx.wrap_socket(c, server_side=True)
                if args.refuse_from and n >= args.refuse_from:
                    # As a server at its limit of connections per user answers: a BYE greeting.
                    record(args.log, n, b"!! refused")
                    c.sendall(b"* BYE [UNAVAILABLE] Maximum number of connections exceeded\r\n")
                    close_all(c)
                    return
                up = socket.create_connection(("127.0.0.1", args.upstream_port), timeout=10)
                up = upstream_ctx.wrap_socket(up, server_hostname="localhost")
                c.settimeout(None)
                up.settimeout(None)
            except (OSError, ssl.SSLError):
                c.close()
                return
            relay(n, c, up, drop, spoil, args.log, slow, args.slow_seconds)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
