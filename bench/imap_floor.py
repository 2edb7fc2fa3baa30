#!/usr/bin/env python3
"""The floor for a header fetch: log in over TLS, EXAMINE, send one UID FETCH and
read the raw bytes until the tagged answer, parsing nothing.
Usage: imap_floor.py HOST PORT CAFILE USER PASS MAILBOX ITEMS
Prints: floor: BYTES bytes in MS ms"""
import socket
import ssl
import sys
import time


def quote(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    host, port, ca, user, pw, mbox, items = sys.argv[1:8]
    ctx = ssl.create_default_context(cafile=ca)
    s = ctx.wrap_socket(socket.create_connection((host, int(port))), server_hostname="localhost")
    buf = bytearray()

    def until(tag):
        nonlocal buf
        while True:
            i = buf.find(tag)
            if i >= 0:
                j = buf.find(b"\r\n", i)
                if j >= 0:
                    line = bytes(buf[i:j])
                    del buf[:j + 2]
                    return line
            chunk = s.recv(1 << 20)
            if not chunk:
                raise SystemExit("connection closed")
            buf += chunk

    until(b"* OK")
    s.sendall(f"a1 LOGIN {quote(user)} {quote(pw)}\r\n".encode())
    until(b"a1 ")
    s.sendall(f"a2 EXAMINE {quote(mbox)}\r\n".encode())
    until(b"a2 ")
    t = time.perf_counter()
    total = 0
    s.sendall(f"a3 UID FETCH 1:* ({items})\r\n".encode())
    tail = b""
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            raise SystemExit("connection closed")
        total += len(chunk)
        data = tail + chunk
        if b"\r\na3 OK" in data or data.startswith(b"a3 OK"):
            break
        if b"\r\na3 " in data:
            raise SystemExit("fetch failed")
        tail = data[-16:]
    dt = time.perf_counter() - t
    print(f"floor: {total} bytes in {dt * 1000:.1f} ms")


if __name__ == "__main__":
    main()
