"""The frame the WebDriver page tests share: peers started in setUpClass with cleanups run in
reverse on any failure, the real program on its own Xvfb with a keyring and the test CA, and each
screen checked by axe-core and kept as a screenshot, light and dark, in the build's artifacts. A
failed test's output ends with the last lines of the program's output and of every kept peer's
logs."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from shell_e2e import Xvfb  # noqa: E402
from webdriver import Driver  # noqa: E402
import e2e_peers as peers  # noqa: E402

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
SOURCE = pathlib.Path(os.environ.get("TEVRA_SOURCE_DIR", HERE.parent.parent))
AXE = SOURCE / "ui" / "node_modules" / "axe-core" / "axe.min.js"
IMPACTS = ["minor", "moderate", "serious", "critical"]


# Words a page says only when it takes the account for unreachable, or a message for lost.
OFFLINE_WORDS = r"offline|can't reach its server|couldn't load this message|hasn't arrived yet"


def web_app_built_in():
    source = BUILD / "generated" / "builtin_assets.source"
    return source.exists() and not source.read_text().strip().endswith("fallback")


class UiPageCase(peers.LogsOnFailure, unittest.TestCase):
    SHOT_PREFIX = "ui"
    # The theme a screen goes back to after its shots, as a JavaScript expression.
    RESTORED_THEME = "matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'"

    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        cls.logs = []
        try:
            cls._start_peers()
        except BaseException:
            cls.show_logs()
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for fn in reversed(cls.cleanups):
            try:
                fn()
            except Exception:
                pass

    @classmethod
    def make_home(cls, name):
        """The class's temporary home, removed after it, with the test CA in it."""
        cls.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-%s-e2e-" % name))
        cls.cleanups.append(lambda: shutil.rmtree(cls.home, ignore_errors=True))
        cls.ca = peers.TestCa(cls.home)

    @classmethod
    def kept(cls, peer):
        """A started peer, stopped with the class; its logs show when a test fails."""
        cls.cleanups.append(peer.stop)
        if hasattr(peer, "logs"):
            cls.logs.extend(peer.logs())
        return peer

    @classmethod
    def closed_port(cls):
        """A loopback port where nothing listens, held for the class so no one else takes it."""
        return cls.kept(peers.ClosedPort()).port

    @classmethod
    def start_dovecot(cls, seed=None):
        """Dovecot in the home, given its mail by `seed` (which fills cls.dovecot) before it starts."""
        cls.dovecot = cls.kept(peers.Dovecot(cls.home, cls.ca))
        if seed:
            seed()
        cls.dovecot.start()

    @classmethod
    def start_keyring(cls):
        cls.keyring = cls.kept(peers.Keyring(cls.home))

    @classmethod
    def start_program(cls, **extra_env):
        """Starts Xvfb and the program under WebDriver; needs cls.home, cls.keyring and cls.ca."""
        cls.xvfb = Xvfb().__enter__()
        cls.cleanups.append(lambda: cls.xvfb.__exit__(None, None, None))
        env = dict(os.environ)
        env.pop("WAYLAND_DISPLAY", None)
        env.update({
            "DISPLAY": ":%d" % cls.xvfb.display, "HOME": str(cls.home), "XDG_DATA_HOME": str(cls.home / "data"),
            "XDG_CONFIG_HOME": str(cls.home / "config"), "XDG_CACHE_HOME": str(cls.home / "cache"),
            "DBUS_SESSION_BUS_ADDRESS": cls.keyring.address, "SSL_CERT_FILE": str(cls.ca.cert),
            "NO_AT_BRIDGE": "1", "GTK_A11Y": "none",
        })
        env.update(extra_env)
        cls.logs.append(("the program's output", cls.home / "program.log"))
        cls.driver = Driver(env, cls.home / "program.log")
        cls.cleanups.append(cls.driver.stop)
        cls.artifacts = BUILD / "artifacts"
        cls.artifacts.mkdir(parents=True, exist_ok=True)
        cls.axe_source = AXE.read_text() if AXE.exists() else None
        cls.axe_findings = {}

    @classmethod
    def start_mail_program(cls, name):
        """A home, Dovecot given its mail by cls.seed, the keyring and the program, whose bundle service
        points at a port where nothing listens."""
        cls.make_home(name)
        cls.start_dovecot(cls.seed)
        cls.start_keyring()
        cls.start_program(TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()))

    def screen(self, s, name, least="serious"):
        """Checks the screen with axe-core, keeping violations of impact `least` and above, and keeps
        its screenshots."""
        if self.axe_source:
            s.js(self.axe_source + "; window.__axe = axe; return true;")
            impacts = IMPACTS[IMPACTS.index(least):]
            self.axe_findings[name] = s.js(
                "const r = await window.__axe.run(document, {iframes: false, resultTypes: ['violations']});"
                "return r.violations.filter(v => arguments[0].includes(v.impact))"
                ".map(v => v.id + ': ' + v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(' | '));", impacts,
                timeout=120)
        for theme in ("light", "dark"):
            s.js("document.documentElement.dataset.theme = arguments[0];", theme)
            time.sleep(0.15)
            s.screenshot(str(self.artifacts / ("%s-%s-%s.png" % (self.SHOT_PREFIX, name, theme))))
        s.js("document.documentElement.dataset.theme = %s;" % self.RESTORED_THEME)

    def set_value(self, s, css, value):
        s.js("const el = document.querySelector(arguments[0]);"
             "Object.getOwnPropertyDescriptor(el.constructor.prototype, 'value').set.call(el, arguments[1]);"
             "el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); return true;",
             css, value)

    def click_text(self, s, css, text):
        s.js("const el = [...document.querySelectorAll(arguments[0])].find(e => e.textContent.trim() === arguments[1]);"
             "if (!el) throw new Error('no ' + arguments[1]); el.click(); return true;", css, text)

    def resize(self, s, width, height):
        """Sets the page's viewport to width x height (the window's frame around it has no size here)."""
        s._call("POST", "/window/rect", {"width": width, "height": height})
        s.wait("window.innerWidth === %d && window.innerHeight === %d" % (width, height), timeout=30,
               message="the window at %dx%d" % (width, height))

    def open_row(self, s, subject, timeout=120):
        """Opens the list's row with this subject in the reader, with the toasts over the list closed
        first. The list may redraw under the click as a sync's events arrive: the row as it is now is
        clicked again until the reader shows it."""
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        s.wait("[...document.querySelectorAll('[role=option] .row-subject')].some(e => e.textContent === %s)"
               % json.dumps(subject), timeout=timeout, message="the list shows %r" % subject)
        shown = ("document.getElementById('reader-subject') && document.getElementById('reader-subject').textContent"
                 " === %s" % json.dumps(subject))
        end = time.monotonic() + timeout
        while True:
            s.js("const row = [...document.querySelectorAll('[role=option]')].find(e => e.querySelector('.row-subject') &&"
                 " e.querySelector('.row-subject').textContent === arguments[0]); if (row) row.click(); return true;",
                 subject)
            try:
                s.wait(shown, timeout=10, message="the reader shows %r" % subject)
                return
            except AssertionError:
                if time.monotonic() > end:
                    raise

    def connect_local_account(self, s, smtp_port, depth="threeMonths", imap_port=None):
        """Signs in with the local profile and connects the Dovecot account (or the IMAP port given, a
        proxy in front of it); ends in its inbox."""
        s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
        s.wait("document.getElementById('use-local')", message="sign-in screen")
        s.click("#use-local")
        s.wait("document.getElementById('connect-submit')")
        for css, value in [("#connect-email", self.dovecot.user), ("#connect-password", self.dovecot.password),
                           ("#connect-imap-host", "127.0.0.1"), ("#connect-imap-port", str(imap_port or self.dovecot.port)),
                           ("#connect-smtp-host", "127.0.0.1"), ("#connect-smtp-port", str(smtp_port)),
                           ("#connect-depth", depth)]:
            self.set_value(s, css, value)
        s.click("#connect-submit")
        s.wait("location.pathname === '/mail/u/inbox'", timeout=90, message="inbox after connecting")

    def wait_program_gone(self, timeout=60):
        """Waits until the program of a closed session has exited: one started on the same home beside
        it would find its stores in use."""
        data = ("XDG_DATA_HOME=%s" % (self.home / "data")).encode()

        def running():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    if os.path.basename(os.readlink("/proc/%s/exe" % pid)) != "tevra":
                        continue
                    with open("/proc/%s/environ" % pid, "rb") as f:
                        if data in f.read().split(b"\0"):
                            return True
                except OSError:
                    continue  # gone meanwhile, or not ours
            return False

        end = time.monotonic() + timeout
        while running():
            if time.monotonic() > end:
                self.fail_with_log("the program still runs %d s after its session closed" % timeout)
            time.sleep(0.1)

    def fail_with_log(self, message):
        self.fail("%s\n%s" % (message, self.driver.output()[-3000:]))

    def wait_dovecot(self, pred, message, timeout=120):
        """Polls `pred` over Dovecot's mail until it holds; fails with the program's output after `timeout`."""
        end = time.monotonic() + timeout
        while not pred():
            if time.monotonic() > end:
                self.fail_with_log(message)
            time.sleep(0.5)

    def assert_axe_clean(self):
        serious = {k: v for k, v in self.axe_findings.items() if v}
        self.assertEqual(serious, {}, "axe-core found serious violations")

    def open_folder(self, s, label):
        """Opens the folder the sidebar names `label`, by a click as the user would."""
        items = ".sidebar .account .nav-item .nav-label"
        s.wait("[...document.querySelectorAll(%s)].some(e => e.textContent.trim() === %s)"
               % (json.dumps(items), json.dumps(label)), timeout=120, message="the sidebar lists %s" % label)
        self.click_text(s, items, label)
        s.wait("location.pathname === '/mail/m'", timeout=30, message="the folder %s open" % label)

    def x_tool(self, *args):
        env = dict(os.environ, DISPLAY=":%d" % self.xvfb.display)
        done = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, "%s: %s" % (" ".join(args), done.stderr))
        return done.stdout

    def focus_window(self):
        """Gives the program's window the X keyboard focus: what xdotool types goes to it."""
        windows = self.x_tool("xdotool", "search", "--sync", "--onlyvisible", "--name", "Tevra").split()
        self.assertTrue(windows, "no visible window")
        self.x_tool("xdotool", "windowfocus", "--sync", windows[-1])

    def press(self, *keys):
        """Real key presses through the X server's keyboard, to the window that has the focus."""
        self.x_tool("xdotool", "key", "--delay", "40", *keys)

    def watch_offline_words(self, s):
        """From now on the page notes, five times a second, any offline words it shows anywhere."""
        s.js("window.__offlineWords = []; const words = new RegExp(arguments[0], 'i');"
             "window.__offlineWatch = setInterval(() => { const m = document.body.innerText.match(words);"
             " if (m && window.__offlineWords.length < 20) window.__offlineWords.push(m[0] + ' on ' + location.pathname); },"
             " 200); return true;", OFFLINE_WORDS)

    def invoke(self, s, cmd, args=None):
        return s.js("try { return {ok: await window.__TEVRA__.invoke(arguments[0], arguments[1])}; }"
                    " catch (e) { return {err: String(e)}; }", cmd, args or {})
