"""A private SMTP submission server for integration tests, built on aiosmtpd.

Every accepted message is written to OUT/<n>.json with its envelope, the mechanism used to
log in and its bytes. Faults are chosen by the address used, so one server serves a whole
test table:
  RCPT TO full@...    -> 452       RCPT TO nobody@... -> 550
--hold-after-data keeps each message, then waits before answering (a submission caught mid-way)
--read-rate N reads what clients send at N bytes a second (a slow uplink); replies go at full speed
--hold-quit N logs "quit" and waits N seconds before answering QUIT (a client stopped after delivery)
--silent-file F: while F exists a connection is taken and never greeted (logged "silent"); once F
  is gone the server greets it, late, and serves it as any other
  MAIL FROM busy@...  -> 451 after the data    MAIL FROM drop@... -> connection dropped after the data
  MAIL FROM basicauth@... -> 550 5.7.139 (a provider that wants Microsoft Graph instead)
"""
import argparse
import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import threading
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword, SMTP


def listening_socket(fd=None, receive_buffer=0):
    """A listening loopback socket: the bound one inherited as `fd`, else one on a port of its own."""
    sock = socket.socket(fileno=fd) if fd is not None else socket.socket()
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    if fd is None:
        sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock


def relay(listener, inner_port, rate, silent_file=None, log=None):
    """Accepts on `listener` and forwards each connection to inner_port, client bytes at `rate`
    (0: as they come); while `silent_file` exists, a connection waits without a word first."""
    step = max(1, rate // 10)

    def pump(src, dst, limited):
        try:
            while True:
                data = src.recv(step if limited else 65536)
                if not data:
                    break
                dst.sendall(data)
                if limited:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        finally:
            # Either side gone: the other is cut too, as a dropped link would be.
            for sock in (src, dst):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def serve(client):
        if silent_file is not None and os.path.exists(silent_file):
            log("silent")
            while os.path.exists(silent_file):
                time.sleep(0.05)
        try:
            server = socket.create_connection(("127.0.0.1", inner_port))
        except OSError:
            client.close()
            return
        threading.Thread(target=pump, args=(client, server, rate > 0), daemon=True).start()
        threading.Thread(target=pump, args=(server, client, False), daemon=True).start()

    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    where = ap.add_mutually_exclusive_group(required=True)
    where.add_argument("--port-file", help="listen on a port of its own and write its number here")
    where.add_argument("--listen-fd", type=int, help="listen on this inherited socket, bound beforehand")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--implicit-tls", action="store_true")
    ap.add_argument("--no-starttls", action="store_true")
    ap.add_argument("--mechanisms", default="PLAIN,LOGIN,XOAUTH2")
    ap.add_argument("--no-smtputf8", action="store_true")
    ap.add_argument("--no-8bitmime", action="store_true")
    ap.add_argument("--user", default="me@example.com")
    ap.add_argument("--password", default="secret-pw")
    ap.add_argument("--token", default="token-123")
    ap.add_argument("--hold-after-data", type=float, default=0,
                    help="seconds to wait after keeping a message before answering its DATA")
    ap.add_argument("--read-rate", type=int, default=0,
                    help="bytes a second read from each client (0: as fast as they come)")
    ap.add_argument("--hold-quit", type=float, default=0,
                    help="seconds to wait before answering QUIT")
    ap.add_argument("--silent-file", help="while this file exists, connections are taken and never greeted")
    a = ap.parse_args()

    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(a.cert, a.key)
    allowed = set(a.mechanisms.split(",")) if a.mechanisms else set()
    counter = [0]

    def log(line):
        with open(os.path.join(a.out, "events.log"), "a") as f:
            f.write(line + "\n")

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == a.user \
            and auth_data.password.decode() == a.password
        log(f"auth {mechanism} {'ok' if ok else 'refused'}")
        # handled=False lets the server answer the refusal itself (535)
        return AuthResult(success=ok, handled=False, auth_data=mechanism)

    class Handler:
        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            tls = server._tls_protocol or server.transport.get_extra_info("ssl_object") is not None
            log(f"ehlo tls={'yes' if tls else 'no'}")
            out = []
            for r in responses:
                if a.no_starttls and r.startswith("250-STARTTLS"):
                    continue
                if a.no_8bitmime and r.startswith("250-8BITMIME"):
                    continue
                if r.startswith("250-AUTH "):
                    mechs = [m for m in r[9:].split() if m in allowed]
                    if not mechs:
                        continue
                    r = "250-AUTH " + " ".join(mechs)
                out.append(r)
            return out

        async def auth_XOAUTH2(self, server, args):
            if "XOAUTH2" not in allowed:
                return AuthResult(success=False, message="504 5.5.4 Unrecognized authentication type")
            try:
                raw = base64.b64decode(args[1]).decode()
            except Exception:
                return AuthResult(success=False, message="501 5.5.2 Bad initial response")
            ok = raw == f"user={a.user}\x01auth=Bearer {a.token}\x01\x01"
            log(f"auth XOAUTH2 {'ok' if ok else 'refused'}")
            return AuthResult(success=ok, handled=False, auth_data="XOAUTH2")

        async def handle_MAIL(self, server, session, envelope, address, options):
            if not session.authenticated:
                return "530 5.7.0 Authentication required"
            log(f"mail {address} {' '.join(options)}")
            if address.startswith("basicauth@"):
                return "550 5.7.139 Authentication unsuccessful, basic authentication is disabled"
            envelope.mail_from = address
            envelope.mail_options.extend(options)
            return "250 OK"

        async def handle_RCPT(self, server, session, envelope, address, options):
            if address.startswith("full@"):
                return "452 4.2.2 Mailbox full"
            if address.startswith("nobody@"):
                return "550 5.1.1 <" + address + ">: Recipient address rejected"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            if envelope.mail_from.startswith("busy@"):
                return "451 4.3.0 Try again later"
            if envelope.mail_from.startswith("drop@"):
                server.transport.abort()
                return "250 OK"
            counter[0] += 1
            record = {
                "mail_from": envelope.mail_from,
                "rcpt_tos": envelope.rcpt_tos,
                "mail_options": envelope.mail_options,
                "auth": session.auth_data,
                "data": base64.b64encode(envelope.original_content).decode(),
            }
            path = os.path.join(a.out, f"{counter[0]}.json")
            with open(path + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            if a.hold_after_data > 0:
                await asyncio.sleep(a.hold_after_data)
            return "250 2.0.0 Queued"

        async def handle_QUIT(self, server, session, envelope):
            log("quit")
            if a.hold_quit > 0:
                await asyncio.sleep(a.hold_quit)
            return "221 Bye"

    class Quiet(Controller):
        """Serves on a socket made beforehand, whose port no one else can have taken meanwhile."""

        def __init__(self, handler, sock, **kw):
            super().__init__(handler, hostname="127.0.0.1", port=sock.getsockname()[1], **kw)
            self.sock = sock

        def _create_server(self):
            return self.loop.create_server(self._factory_invoker, sock=self.sock, ssl=self.ssl_context)

        def factory(self):
            return SMTP(self.handler, **self.SMTP_kwargs)

    kwargs = dict(
        authenticator=authenticator,
        # An implicit-TLS connection is encrypted, but the server only knows of STARTTLS.
        auth_require_tls=not a.implicit_tls,
        enable_SMTPUTF8=not a.no_smtputf8,
        auth_exclude_mechanism=[m for m in ("PLAIN", "LOGIN") if m not in allowed],
    )
    # A slow uplink or a silent server: the server listens inside, and the public port relays to it
    # at the rate (with a small receive window, so the client's bytes wait on its side rather than
    # in ours), or once the server may speak.
    relayed = a.read_rate > 0 or a.silent_file is not None
    public = listening_socket(a.listen_fd, receive_buffer=32768 if a.read_rate > 0 else 0)
    inner = listening_socket() if relayed else public
    if a.implicit_tls:
        controller = Quiet(Handler(), inner, ssl_context=ctx, **kwargs)
    else:
        controller = Quiet(Handler(), inner, tls_context=ctx, require_starttls=True, **kwargs)
    controller.start()
    if relayed:
        threading.Thread(target=relay, args=(public, inner.getsockname()[1], a.read_rate, a.silent_file, log),
                         daemon=True).start()
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(public.getsockname()[1]))
        os.rename(a.port_file + ".tmp", a.port_file)
    print("ready", flush=True)
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    sys.exit(main())
