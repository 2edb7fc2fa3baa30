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
    # One receive buffer, reused: a fresh buffer per receive would cost more
    # than the reading itself and overstate the floor. Only the last bytes are
    # examined, since the tagged answer is the last line the server sends.
    rbuf = bytearray(1 << 20)
    view = memoryview(rbuf)
    tail = b""
    while True:
        n = s.recv_into(view)
        if not n:
            raise SystemExit("connection closed")
        total += n
        data = tail + bytes(view[max(0, n - 256):n])
        if b"\r\na3 OK" in data or data.startswith(b"a3 OK"):
            break
        if b"\r\na3 " in data or data.startswith(b"a3 "):
            raise SystemExit("fetch failed: " + data.decode("utf-8", "replace").strip())
        tail = data[-16:]
    dt = time.perf_counter() - t
    print(f"floor: {total} bytes in {dt * 1000:.1f} ms")


if __name__ == "__main__":
    main()
