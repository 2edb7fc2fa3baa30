"""Peers for the end-to-end tests of the page, on loopback, in temporary folders: a test CA,
Dovecot with a generated mailbox, the IMAP proxy in front of it, a private D-Bus with
gnome-keyring, an image server that counts requests, and a fake browser that records the links
the program opens.

Each peer's port is its own: one that can bind port 0 reports the port it got; one that needs its
port named beforehand is started on a candidate, proven by an answer only it gives, and started
again on another candidate when the port was taken. A port where nothing may answer is held bound
without listening (ClosedPort). Each peer names its logs (logs()), whose ends a failed test shows."""
import dataclasses
import email.utils
import http.server
import os
import pathlib
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


# How many candidate ports a peer that names its port beforehand tries before giving up.
PORT_ATTEMPTS = 5
# How much of each log a failed test shows.
TAIL_LINES = 200


def candidate_port():
    """A loopback port free a moment ago: anyone may take it before the peer binds it."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ClosedPort:
    """A loopback port bound but never listening: connections are refused, and no one else can bind
    it while this is open. Its socket can also be handed to a peer that is to listen there later."""

    def __init__(self):
        # No SO_REUSEADDR: another socket that asks for it still can't share the port.
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def __str__(self):
        return str(self.port)

    def stop(self):
        self.sock.close()


def read_greeting(port, timeout=5, tls=False):
    """The first line the server on 127.0.0.1:port sends (over TLS without checking its certificate
    when asked), or None."""
    conn = None
    try:
        conn = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            conn = ctx.wrap_socket(conn)
        line = b""
        while not line.endswith(b"\n"):
            chunk = conn.recv(512)
            if not chunk:
                return None
            line += chunk
        return line.decode(errors="replace").strip()
    except (OSError, ssl.SSLError):
        return None
    finally:
        if conn is not None:
            conn.close()


def wait_port_file(path, proc, timeout=30):
    """The port a peer wrote to `path` (whole, once it listens); None when `proc` ended first or
    `timeout` passed."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if path.exists():
            return int(path.read_text())
        if proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def start_radicale(config, log):
    """Radicale with `config`, whose hosts line is 127.0.0.1:0 and logging level info: it binds a port
    of its own and names it in its log. Answers (process, port)."""
    with open(log, "wb") as out:
        proc = subprocess.Popen(["/usr/bin/radicale", "--config", str(config)], stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)
    end = time.monotonic() + 30
    while time.monotonic() < end and proc.poll() is None:
        found = re.search(r"Listening on '\[?127\.0\.0\.1\]?:(\d+)'", pathlib.Path(log).read_text(errors="replace"))
        if found:
            return proc, int(found.group(1))
        time.sleep(0.05)
    stop_group(proc)
    raise RuntimeError("radicale did not listen: " + log_tail(log))


def wait_output(path, text, proc, timeout=30):
    """True once `text` shows in the file `path` (a peer's output) while `proc` runs."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        if path.exists() and text in path.read_text(errors="replace"):
            return True
        time.sleep(0.05)
    return False


def log_tail(path, lines=TAIL_LINES):
    try:
        text = pathlib.Path(path).read_text(errors="replace")
    except OSError:
        return "(no file %s)\n" % path
    kept = text.splitlines()[-lines:]
    return "\n".join(kept) + "\n" if kept else "(empty)\n"


def show_tails(logs, out):
    """Writes the end of each (label, path) in `logs` to `out`."""
    for label, path in logs:
        out.write("---- last %d lines of %s (%s) ----\n%s---- end of %s ----\n"
                  % (TAIL_LINES, label, path, log_tail(path), label))
    out.flush()


class LogsOnFailure:
    """For a unittest.TestCase whose class starts peers and the program: `logs` lists their (label,
    path); a failed test, or a failed class set-up through show_logs(), ends its output with the
    tails. The class's peers stop after its tests, so the logs are still there."""

    logs = []

    @classmethod
    def show_logs(cls):
        show_tails(cls.logs, sys.stderr)

    def run(self, result=None):
        result = result or self.defaultTestResult()
        before = len(result.failures) + len(result.errors)
        outcome = super().run(result)
        if len(result.failures) + len(result.errors) > before:
            self.show_logs()
        return outcome


def stop_group(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout)
    except (subprocess.TimeoutExpired, ProcessLookupError):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()


def world_readable(path):
    path.chmod(0o755)


class TestCa:
    def __init__(self, root):
        self.dir = root / "ca"
        self.dir.mkdir()
        world_readable(self.dir)
        self.cert = self.dir / "ca.crt"
        key = self.dir / "ca.key"
        run = lambda *a: subprocess.run(a, check=True, capture_output=True, timeout=60)
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            str(key), "-out", str(self.cert), "-days", "2", "-subj", "/CN=Tevra Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.server_key = self.dir / "server.key"
        self.server_cert = self.dir / "server.crt"
        csr = self.dir / "server.csr"
        ext = self.dir / "server.ext"
        ext.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            str(self.server_key), "-out", str(csr), "-subj", "/CN=localhost")
        run("openssl", "x509", "-req", "-in", str(csr), "-CA", str(self.cert), "-CAkey", str(key), "-CAcreateserial",
            "-out", str(self.server_cert), "-days", "2", "-extfile", str(ext))
        for f in self.dir.iterdir():
            f.chmod(0o644)


class Dovecot:
    """IMAP over implicit TLS on a free loopback port; one user with a Maildir we fill directly."""

    user = "ada@example.test"
    password = "correct horse"

    def __init__(self, root, ca):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tevra-dovecot-", dir="/tmp" if os.geteuid() == 0 else None))
        self.dir.chmod(0o755)
        self.port = None
        # The greeting names this instance, so the readiness check tells its answer from another
        # server's on the same port.
        self.token = "tevra-ui-" + self.dir.name
        root_user = os.geteuid() == 0
        self.uid = 65534 if root_user else os.getuid()
        self.gid = 65534 if root_user else os.getgid()
        me = "root" if root_user else os.environ.get("USER", "nobody")
        d = self.dir
        for sub in ("run", "state", "home/" + self.user):
            (d / sub).mkdir(parents=True, exist_ok=True)
        (d / "users").write_text("%s:{PLAIN}%s\n" % (self.user, self.password))
        conf = [
            "base_dir = %s" % (d / "run"), "state_dir = %s" % (d / "state"),
            "instance_name = %s" % self.token, "login_greeting = %s" % self.token,
            "log_path = %s" % (d / "dovecot.log"),
            "protocols = imap", "listen = 127.0.0.1", "ssl = required", "ssl_min_protocol = TLSv1.2",
            "ssl_cert = <%s" % ca.server_cert, "ssl_key = <%s" % ca.server_key,
            "default_internal_user = %s" % me, "default_login_user = %s" % ("dovenull" if root_user else me),
        ]
        if root_user:
            conf.append("default_internal_group = root")
        conf += [
            "first_valid_uid = 1", "auth_mechanisms = plain login", "disable_plaintext_auth = no",
            "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%%u %s\n}" % (d / "users"),
            "userdb {\n  driver = static\n  args = uid=%d gid=%d home=%s/%%u\n}" % (self.uid, self.gid, d / "home"),
            "mail_location = maildir:~/Maildir",
            "!include %s" % (d / "listener.conf"),
            "service anvil {\n  chroot =\n}",
            "namespace inbox {\n  inbox = yes\n  separator = /\n" + "".join(
                "  mailbox %s {\n    special_use = %s\n    auto = subscribe\n  }\n" % (n, u)
                for n, u in [("Sent", "\\Sent"), ("Drafts", "\\Drafts"), ("Trash", "\\Trash"), ("Junk", "\\Junk"),
                             ("Archive", "\\Archive")]) + "}",
        ]
        (d / "dovecot.conf").write_text("\n".join(conf) + "\n")
        self.counter = 0
        self.proc = None

    def add(self, raw, mailbox="INBOX", seen=False, when=None):
        box = self.dir / "home" / self.user / "Maildir"
        if mailbox != "INBOX":
            box = box / ("." + mailbox)
        for sub in ("cur", "new", "tmp"):
            (box / sub).mkdir(parents=True, exist_ok=True)
        self.counter += 1
        name = "%d.T%d.%d.tevra" % (int(time.time()), self.counter, os.getpid())
        path = box / ("cur" if seen else "new") / (name + (":2,S" if seen else ""))
        path.write_bytes(raw.encode() if isinstance(raw, str) else raw)
        if when:
            os.utime(path, (when, when))

    def logs(self):
        return [("Dovecot's log", self.dir / "dovecot.log")]

    def start(self):
        if os.geteuid() == 0:
            for p in [self.dir / "home", *(self.dir / "home").rglob("*")]:
                os.lchown(p, self.uid, self.gid)
        # Dovecot can't report a port it chose: a candidate is named, and another when someone took
        # it before Dovecot bound it (Dovecot then ends at once, saying so in its log). Started again,
        # it comes back where its clients know it.
        log = self.dir / "dovecot.log"
        restart = self.port is not None
        for _ in range(1 if restart else PORT_ATTEMPTS):
            port = self.port if restart else candidate_port()
            log_from = log.stat().st_size if log.exists() else 0
            (self.dir / "listener.conf").write_text(
                "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
                "  inet_listener imaps {\n    port = %d\n    ssl = yes\n  }\n}\n" % port)
            with open(self.dir / "dovecot.stdout", "ab") as out:
                self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(self.dir / "dovecot.conf")],
                                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            end = time.monotonic() + 30
            while time.monotonic() < end and self.proc.poll() is None:
                greeting = read_greeting(port, tls=True)
                if greeting and self.token in greeting and self.proc.poll() is None:
                    self.port = port
                    return
                time.sleep(0.05)
            stop_group(self.proc)
            taken = log.exists() and "Address already in use" in log.read_bytes()[log_from:].decode(errors="replace")
            if not taken:
                break
        text = log_tail(log)
        self.stop()
        raise RuntimeError("dovecot did not listen: " + text)

    def doveadm(self, *args, input=None):
        """Runs doveadm on this instance's configuration, `input` on its standard input; its output."""
        done = subprocess.run(["/usr/bin/doveadm", "-c", str(self.dir / "dovecot.conf"), *args], input=input,
                              capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            raise RuntimeError("doveadm %s: %s" % (" ".join(args), done.stderr.strip()))
        return done.stdout

    def mailbox_count(self, mailbox):
        box = self.dir / "home" / self.user / "Maildir"
        if mailbox != "INBOX":
            box = box / ("." + mailbox)
        return sum(len(list((box / s).glob("*"))) for s in ("cur", "new") if (box / s).exists())

    def stop(self):
        stop_group(self.proc)
        shutil.rmtree(self.dir, ignore_errors=True)


@dataclasses.dataclass
class ProxyOptions:
    """What tests/peers/imap_proxy.py does to the traffic it relays, as the C++ tests' ProxyOptions."""
    drop: str = ""           # a client line matching it cuts its connection
    refuse_from: int = 0     # from this connection number on, a BYE greeting
    spoil: str = ""          # server lines beginning with a match get " !" appended
    slow: str = ""           # a client line matching it waits slow_seconds on its way
    slow_seconds: float = 0.0
    withhold_fetch: str = ""     # FETCH answers whose UID matches it wholly are not passed on
    withhold_bodies_only: bool = False  # of those, only answers without FLAGS: bodies, not headers
    drop_fetch_uids: str = ""    # a UID FETCH reading one of these messages ("2,3") cuts its connection
    drop_fetch_bodies_only: bool = False  # of those, only fetches without FLAGS: bodies, not headers
    armed: bool = True       # whether spoiling and keeping back act from the start (ImapProxy.arm)
    refuse: str = ""         # client commands matching it wholly are answered NO
    refuse_words: str = "[UNAVAILABLE] Refused by the proxy"
    refuse_after: int = 0    # the first matching commands (of every connection) go on as they are
    refuse_armed: bool = True  # whether refusing acts from the start (ImapProxy.arm_refusal)

    def argv(self, folder):
        """The proxy's arguments; its switch files live in `folder`."""
        out = []
        if self.drop:
            out += ["--drop", self.drop]
        if self.refuse_from > 0:
            out += ["--refuse-from", str(self.refuse_from)]
        if self.spoil:
            out += ["--spoil", self.spoil]
        if self.slow:
            out += ["--slow", self.slow, "--slow-seconds", str(self.slow_seconds)]
        if self.withhold_fetch:
            out += ["--withhold-fetch", self.withhold_fetch]
        if self.withhold_bodies_only:
            out.append("--withhold-bodies-only")
        if self.drop_fetch_uids:
            out += ["--drop-fetch-uid", self.drop_fetch_uids]
        if self.drop_fetch_bodies_only:
            out.append("--drop-fetch-bodies-only")
        out += ["--armed-file", str(folder / "armed"), "--down-file", str(folder / "down")]
        if self.refuse:
            out += ["--refuse", self.refuse, "--refuse-words", self.refuse_words, "--refuse-after",
                    str(self.refuse_after), "--refuse-armed-file", str(folder / "refusing")]
        return out


class ImapProxy:
    """tests/peers/imap_proxy.py in front of an IMAP server on this machine, with the test CA's
    certificate; port is where the program connects."""

    SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "peers" / "imap_proxy.py"

    def __init__(self, root, ca, upstream_port, options):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="imap-proxy-", dir=root))
        self.arm(options.armed)
        self.arm_refusal(options.refuse_armed)
        with open(self.dir / "proxy.log", "wb") as out:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", str(self.SCRIPT), "--upstream-port", str(upstream_port), "--port-file",
                 str(self.dir / "port"), "--log", str(self.dir / "received.log"), "--cert", str(ca.server_cert),
                 "--key", str(ca.server_key), *options.argv(self.dir)],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.port = wait_port_file(self.dir / "port", self.proc)
        if self.port is None:
            text = log_tail(self.dir / "proxy.log")
            self.stop()
            raise RuntimeError("the IMAP proxy did not start: " + text)

    def received(self):
        """The client lines relayed so far, and the proxy's notes ("!! withheld UID 3"), each as
        (connection number, line)."""
        try:
            text = (self.dir / "received.log").read_text(errors="replace")
        except FileNotFoundError:
            return []
        return [(int(n), line) for n, _, line in (l.partition(" ") for l in text.splitlines()) if n.isdigit()]

    def arm(self, on):
        """Spoiling and keeping back act from the next server line on, or stop."""
        self._switch("armed", on)

    def arm_refusal(self, on):
        """Refusing acts from the next client command on, or stops."""
        self._switch("refusing", on)

    def network_down(self, on):
        """The network goes down (every connection cut, none taken) or comes back."""
        self._switch("down", on)

    def _switch(self, name, on):
        path = self.dir / name
        if on:
            path.touch()
        else:
            path.unlink(missing_ok=True)

    def logs(self):
        return [("the IMAP proxy's output", self.dir / "proxy.log"),
                ("the lines the IMAP proxy relayed from the client", self.dir / "received.log")]

    def stop(self):
        stop_group(self.proc)


class Keyring:
    """A private session bus (nothing activatable) with gnome-keyring's secret service, unlocked."""

    def __init__(self, home):
        self.home = home
        self.bus = home / "bus"
        conf = home / "bus.conf"
        conf.write_text(
            '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
            '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
            "<busconfig><type>session</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
            '<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>'
            '<allow own="*"/></policy></busconfig>\n' % self.bus)
        self.address = "unix:path=%s" % self.bus
        self.dbus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=%s" % conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        self.keyring = None
        run_dir = home / "run"
        run_dir.mkdir(mode=0o700, exist_ok=True)
        end = time.monotonic() + 10
        while not self.bus.exists() and time.monotonic() < end:
            time.sleep(0.05)
        env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"), XDG_RUNTIME_DIR=str(run_dir),
                   XDG_CONFIG_HOME=str(home / "config"), DBUS_SESSION_BUS_ADDRESS=self.address)
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self.keyring.stdin.write(b"tevra-test")
        self.keyring.stdin.close()
        end = time.monotonic() + 10
        while time.monotonic() < end:
            out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                  "string:org.freedesktop.secrets"], capture_output=True, text=True, timeout=5)
            if "boolean true" in out.stdout:
                return
            time.sleep(0.1)
        self.stop()
        raise RuntimeError("gnome-keyring did not start")

    def stop(self):
        stop_group(self.keyring)
        stop_group(self.dbus)


class ImageServer:
    """Plain HTTP on loopback; records every path requested."""

    PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000100000001008060000001ff3ff61"
                        "0000001549444154789c63fccfc0f09f814c2046cd0a0e1402005a5f1fe1f5a1f60f0000000049454e44ae426082")

    def __init__(self):
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                server.requests.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(server.PNG)))
                self.end_headers()
                self.wfile.write(server.PNG)

            def log_message(self, *a):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def install_fake_browser(home):
    """Makes a recording script the default handler of http(s) links for GIO in this HOME."""
    log = home / "opened-urls.txt"
    script = home / "fake-browser.sh"
    script.write_text("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> '%s'\n" % log)
    script.chmod(0o755)
    apps = home / "data" / "applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "tevra-fake-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=%s %%u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n" % script)
    config = home / "config"
    config.mkdir(parents=True, exist_ok=True)
    (config / "mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=tevra-fake-browser.desktop\n"
        "x-scheme-handler/https=tevra-fake-browser.desktop\n")
    return log


def message(subject, sender, body, when, to="Ada <ada@example.test>", html=None, msgid=None, extra=""):
    date = email.utils.formatdate(when, localtime=False)
    mid = msgid or "<%s.%d@example.test>" % (abs(hash(subject)), int(when))
    head = "From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: %s\r\nMIME-Version: 1.0\r\n%s" % (
        sender, to, subject, date, mid, extra)
    if html is None:
        return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body.replace("\n", "\r\n") + "\r\n"
    return (head + 'Content-Type: multipart/alternative; boundary="b1"\r\n\r\n'
            "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n"
            "--b1\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--b1--\r\n")
