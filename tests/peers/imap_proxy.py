#!/usr/bin/python3
"""A TLS-terminating IMAP proxy for what a real server can't show: a network that
cuts every connection as soon as the client sends a command matching a pattern
(IDLE, say), or a slow one that holds each matching command for a while before
passing it on. It relays bytes unchanged in both directions.

Usage: imap_proxy.py --upstream-port N --port-file FILE --log FILE --cert C --key K [--drop REGEX]
                     [--slow REGEX --slow-seconds S]

Every client line is appended to the log as "<connection number> <line>", and a
dropped connection as "<connection number> !! dropped", so tests can tell which
connection sent what.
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


def relay(number, client, upstream, drop, log, slow=None, slow_seconds=0.0):
    def down():
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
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
    ap.add_argument("--slow")
    ap.add_argument("--slow-seconds", type=float, default=0.0)
    args = ap.parse_args()
    drop = re.compile(args.drop, re.IGNORECASE) if args.drop else None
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
                up = socket.create_connection(("127.0.0.1", args.upstream_port), timeout=10)
                up = upstream_ctx.wrap_socket(up, server_hostname="localhost")
                c.settimeout(None)
                up.settimeout(None)
            except (OSError, ssl.SSLError):
                c.close()
                return
            relay(n, c, up, drop, args.log, slow, args.slow_seconds)

        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
