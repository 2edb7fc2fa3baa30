"""Peers for the end-to-end tests of the page, on loopback, in temporary folders: a test CA,
Dovecot with a generated mailbox, the IMAP proxy in front of it, a private D-Bus with
gnome-keyring, an image server that counts requests, and a fake browser that records the links
the program opens."""
import dataclasses
import email.utils
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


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
        self.port = free_port()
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
            "instance_name = tevra-ui-%d" % self.port, "log_path = %s" % (d / "dovecot.log"),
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
            "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
            "  inet_listener imaps {\n    port = %d\n    ssl = yes\n  }\n}" % self.port,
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

    def start(self):
        if os.geteuid() == 0:
            for p in [self.dir / "home", *(self.dir / "home").rglob("*")]:
                os.lchown(p, self.uid, self.gid)
        self.proc = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(self.dir / "dovecot.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        if not wait_port(self.port):
            log = (self.dir / "dovecot.log").read_text() if (self.dir / "dovecot.log").exists() else ""
            self.stop()
            raise RuntimeError("dovecot did not listen: " + log)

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

    def argv(self):
        out = []
        if self.drop:
            out += ["--drop", self.drop]
        if self.refuse_from > 0:
            out += ["--refuse-from", str(self.refuse_from)]
        if self.spoil:
            out += ["--spoil", self.spoil]
        if self.slow:
            out += ["--slow", self.slow, "--slow-seconds", str(self.slow_seconds)]
        return out


class ImapProxy:
    """tests/peers/imap_proxy.py in front of an IMAP server on this machine, with the test CA's
    certificate; port is where the program connects."""

    SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "peers" / "imap_proxy.py"

    def __init__(self, root, ca, upstream_port, options):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="imap-proxy-", dir=root))
        port_file = self.dir / "port"
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(self.SCRIPT), "--upstream-port", str(upstream_port), "--port-file", str(port_file),
             "--log", str(self.dir / "received.log"), "--cert", str(ca.server_cert), "--key", str(ca.server_key),
             *options.argv()],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        end = time.monotonic() + 20
        while not port_file.exists():
            if time.monotonic() > end or self.proc.poll() is not None:
                self.stop()
                raise RuntimeError("the IMAP proxy did not start")
            time.sleep(0.05)
        self.port = int(port_file.read_text())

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
