"""The mail page in the real program under Xvfb, driven through WebKitWebDriver, against Dovecot
with a generated mailbox and gnome-keyring: start and sign-in, connect, triage, reader safety,
search, and the cached session after a restart. axe-core checks every screen visited; each
screen is kept as a screenshot, light and dark, under the build's artifacts folder."""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, SOURCE, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

COMMANDS_TS = SOURCE / "ui" / "src" / "ipc" / "commands.ts"
DAY = 86400

PEOPLE = [("Grace Hopper", "grace@navy.example"), ("Alan Turing", "alan@bletchley.example"),
          ("Katherine Johnson", "kj@nasa.example"), ("Margaret Hamilton", "mh@apollo.example")]


def declared_commands():
    text = COMMANDS_TS.read_text()
    block = text[text.index("export const COMMAND_NAMES"):text.index("] as const")]
    return re.findall(r"'([a-z_:|]+)'", block)


class CommandTable(unittest.TestCase):
    """Every name the page declares is one the core knows (sent through the headless host)."""

    @unittest.skipUnless((BUILD / "tevra-ipc").exists(), "tevra-ipc is not built")
    def test_every_declared_command_is_known_to_the_core(self):
        names = declared_commands()
        self.assertEqual(len(names), 117)
        self.assertEqual(len(set(names)), 117)
        with tempfile.TemporaryDirectory() as data:
            lines = "\n".join(json.dumps({"id": i, "cmd": n, "args": {}}) for i, n in enumerate(names)) + "\n"
            env = dict(os.environ, XDG_DATA_HOME=data, TEVRA_IPC_DRAIN_SECONDS="5")
            proc = subprocess.run([str(BUILD / "tevra-ipc")], input=lines, capture_output=True, text=True, env=env,
                                  timeout=120)
        answers = {a["id"]: a for a in map(json.loads, filter(str.strip, proc.stdout.splitlines())) if "id" in a}
        self.assertEqual(len(answers), 117, proc.stderr[-2000:])
        unknown = [names[i] for i, a in answers.items() if "not found" in str(a.get("err", ""))
                   and str(a.get("err", "")).startswith("Command ")]
        self.assertEqual(unknown, [])


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class MailPage(UiPageCase):
    @classmethod
    def _start_peers(cls):
        cls.make_home("ui")
        cls.images = peers.ImageServer()
        cls.cleanups.append(cls.images.stop)
        cls.start_dovecot(cls.seed)
        cls.start_keyring()
        cls.opened = peers.install_fake_browser(cls.home)
        cls.start_program(XDG_DATA_DIRS="%s:/usr/share" % (cls.home / "data"))

    @classmethod
    def seed(cls):
        now = int(time.time())
        cls.unread = 0
        for i in range(14):
            name, addr = PEOPLE[i % len(PEOPLE)]
            seen = i % 3 != 0
            cls.unread += 0 if seen else 1
            cls.dovecot.add(peers.message("Seeded %02d %s" % (i, ["status", "plans", "numbers", "review"][i % 4]),
                                          "%s <%s>" % (name, addr), "Body of seeded message %d." % i,
                                          now - (i + 1) * 3600), seen=seen, when=now - (i + 1) * 3600)
        img = "http://127.0.0.1:%d" % cls.images.port
        html = ('<p>Quarterly chart below.</p><img src="%s/chart.png" width="240" height="120" alt="chart">'
                '<img src="%s/pixel.gif" width="1" height="1">'
                '<script>document.title = "pwned"; parent.document.title = "pwned";</script>'
                '<p><a id="real" href="https://example.org/landing">https://example.org/landing</a></p>' % (img, img))
        cls.dovecot.add(peers.message("Chart with images", "Katherine Johnson <kj@nasa.example>",
                                      "Quarterly chart below.", now - 60, html=html), seen=True, when=now - 60)
        cls.unread += 0
        cls.dovecot.add(peers.message("Ancient relic from the archive", "Alan Turing <alan@bletchley.example>",
                                      "Far older than the history window.", now - 400 * DAY), seen=True,
                        when=now - 400 * DAY)

    # Helpers ----------------------------------------------------------------------------------

    def wait_server(self, pred, message, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if pred():
                return
            time.sleep(0.5)
        self.fail(message)

    def rows(self, s):
        return s.js("return [...document.querySelectorAll('[role=option][data-thread-id]')]"
                    ".map(e => e.querySelector('.row-subject').textContent);")

    def press(self, s, keys):
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys(keys)

    # The flows, in order: one window for the first run, one for the restart -------------------

    def test_flows(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.start_flow(s)
            self.connect_flow(s)
            self.triage_flow(s)
            self.reader_safety_flow(s)
            self.search_flow(s)
        finally:
            s.close()
        self.wait_program_gone()
        s = self.driver.session(BUILD / "tevra")
        try:
            self.restart_flow(s)
        finally:
            s.close()
        if self.axe_source:
            self.assertGreaterEqual(len(self.axe_findings), 7, "axe-core ran on every screen")
        serious = {k: v for k, v in self.axe_findings.items() if v}
        self.assertEqual(serious, {}, "axe-core found serious violations")

    def start_flow(self, s):
        s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
        self.assertEqual(self.invoke(s, "plugin:window|is_visible"), {"ok": True})
        s.wait("document.getElementById('use-local')", message="sign-in screen without a cached session")
        self.assertIn("Use on this computer only", s.js("return document.body.innerText;"))
        self.screen(s, "signin")
        s.click("#use-local")
        s.wait("document.getElementById('connect-submit')", message="local profile leads to account connect")
        cached = self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"]
        self.assertEqual(cached["accessToken"], "local")
        self.assertTrue(cached["user"]["id"].startswith("local-"))
        self.screen(s, "connect")

    def fill_connect(self, s, password):
        s.js("""
          const set = (id, v) => { const el = document.getElementById(id);
            Object.getOwnPropertyDescriptor(el.constructor.prototype, 'value').set.call(el, v);
            el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };
          set('connect-email', arguments[0]); set('connect-password', arguments[1]);
          set('connect-imap-host', '127.0.0.1'); set('connect-imap-port', String(arguments[2]));
          set('connect-smtp-host', '127.0.0.1'); set('connect-smtp-port', String(arguments[3]));
          set('connect-depth', 'threeMonths'); return true;""",
             self.dovecot.user, password, self.dovecot.port, self.closed_port())
        s.click("#connect-submit")

    def connect_flow(self, s):
        self.fill_connect(s, "wrong password")
        text = s.wait("document.getElementById('connect-error') && document.getElementById('connect-error').innerText",
                      timeout=60, message="error text for a wrong password")
        self.assertIn("rejected", text)
        self.assertNotIn("auth_rejected", text, "no raw error code beside the friendly text")
        self.fill_connect(s, self.dovecot.password)
        s.wait("location.pathname === '/mail/u/inbox'", timeout=90, message="inbox after connecting")
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= 15", timeout=90,
               message="seeded threads in the inbox")
        subjects = self.rows(s)
        self.assertIn("Chart with images", subjects)
        self.assertNotIn("Ancient relic from the archive", subjects)
        s.wait("document.title === '(%d) Tevra'" % self.unread, timeout=60, message="badge in the window title")
        self.screen(s, "inbox")

    def triage_flow(self, s):
        before = self.rows(s)
        self.press(s, "j")
        first = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
        self.press(s, "e")
        s.wait("![...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(first),
               message="archived row leaves at once")
        s.wait("document.querySelector('.toast') && document.querySelector('.toast').innerText.includes('Archived')")
        self.press(s, "z")
        s.wait("[...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(first),
               timeout=30, message="undo brings the row back")
        self.press(s, "j#")
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length === %d" % (len(before) - 1),
               message="deleted row leaves")
        self.press(s, "s")
        s.wait("document.querySelector('.group-head') && document.querySelector('.group-head').textContent === 'Pinned'",
               timeout=30, message="pinned group")
        self.press(s, "b")
        s.wait("document.querySelector('[role=dialog] .menu-item')")
        self.screen(s, "snooze")
        count = len(self.rows(s))
        s.click("[role=dialog] .menu-item")
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length === %d" % (count - 1),
               message="snoozed row leaves the inbox")
        self.press(s, "jF")
        s.wait("document.querySelector('[role=dialog] .menu-item')")
        s.click("[role=dialog] .menu-item")
        s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes('Reminder set'))")
        # One conversation archived for good; with the deleted one, both reach the server once the
        # undo window has passed and the account replays its queue.
        self.press(s, "je")
        self.wait_server(lambda: self.dovecot.mailbox_count("Trash") >= 1 and self.dovecot.mailbox_count("Archive") >= 1,
                         "Dovecot shows the deleted message in Trash and the archived one in Archive")
        # Snoozed until the next full minute (the picker's precision): the row leaves, then comes back
        # on time marked "Snooze ended".
        self.press(s, "j")
        subject = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
        self.press(s, "b")
        s.wait("document.querySelector('[role=dialog] input[type=datetime-local]')")
        due = (int(time.time()) // 60 + 1) * 60
        if due - time.time() < 10:
            due += 60
        s.js("const el = document.querySelector('[role=dialog] input[type=datetime-local]');"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, arguments[0]);"
             "el.dispatchEvent(new Event('input', {bubbles: true})); return true;", time.strftime("%Y-%m-%dT%H:%M", time.localtime(due)))
        s.click("[role=dialog] .pick-time button")
        s.wait("![...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(subject),
               message="snoozed row leaves the inbox")
        s.wait("[...document.querySelectorAll('[role=option]')].some(e => e.querySelector('.row-subject').textContent === %s"
               " && e.innerText.includes('Snooze ended'))" % json.dumps(subject), timeout=150,
               message="the snoozed row comes back marked Snooze ended")
        s.js("document.querySelector('#failed-ops-button').click(); return true;")
        s.wait("document.querySelector('[role=dialog]')")
        self.screen(s, "failed-actions")
        s.keys("\ue00c")
        s.wait("!document.querySelector('[role=dialog]')")

    def reader_safety_flow(self, s):
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        s.js("[...document.querySelectorAll('[role=option]')].find(e => e.innerText.includes('Chart with images')).click();"
             "return true;")
        s.wait("document.querySelector('iframe.mail-frame')", timeout=60, message="the HTML body arrives")
        time.sleep(1.0)
        self.assertEqual(self.images.requests, [], "no image request before Show images")
        frame = s.js("const f = document.querySelector('iframe.mail-frame');"
                     "return {sandbox: f.getAttribute('sandbox'), title: f.contentDocument.title,"
                     " scripts: f.contentDocument.querySelectorAll('script').length,"
                     " csp: f.contentDocument.querySelector('meta[http-equiv]').content, page: document.title};")
        self.assertEqual(frame["sandbox"], "allow-same-origin")
        self.assertEqual(frame["scripts"], 0)
        self.assertNotEqual(frame["title"], "pwned")
        self.assertNotEqual(frame["page"], "pwned")
        self.assertNotIn("http:", frame["csp"])
        banner = s.js("return document.querySelector('.banner').innerText;")
        self.assertIn("Images hidden to protect your privacy", banner)
        trackers = s.js("return document.getElementById('tracker-count') ? document.getElementById('tracker-count').innerText : '';")
        self.screen(s, "reader")
        s.click("#show-images")
        end = time.monotonic() + 20
        while not self.images.requests and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(0.5)
        self.assertEqual(self.images.requests, ["/chart.png"], "one request, the 1x1 pixel dropped")
        self.last_trackers = trackers
        s.wait("document.querySelector('.link-overlay[data-href=\"https://example.org/landing\"]')")
        s.click('.link-overlay[data-href="https://example.org/landing"]')
        end = time.monotonic() + 20
        while time.monotonic() < end and not (self.opened.exists() and self.opened.read_text().strip()):
            time.sleep(0.1)
        opened = self.opened.read_text().split() if self.opened.exists() else []
        self.assertEqual(opened, ["https://example.org/landing"], self.driver.output()[-3000:])
        s.keys("u")

    def search_flow(self, s):
        s.js("const el = document.getElementById('search-input'); el.focus(); return true;")
        s.keys("from:grace is:unread")
        grace_unread = [i for i in range(14) if i % len(PEOPLE) == 0 and i % 3 == 0]
        # Results follow the typing, so the rows of a shorter query can be on screen first; wait for the
        # whole query's answer.
        s.wait("location.pathname === '/mail/search' && "
               f"document.querySelectorAll('[role=option][data-thread-id]').length === {len(grace_unread)}",
               timeout=30, message="local search results for the whole query")
        found = self.rows(s)
        self.assertEqual(len(found), len(grace_unread), found)
        self.screen(s, "search")
        s.js("const el = document.getElementById('search-input');"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '');"
             "el.dispatchEvent(new Event('input', {bubbles: true})); el.focus(); return true;")
        s.keys("relic")
        s.keys("\ue007")
        time.sleep(0.3)
        s.keys("\ue007")
        s.wait("document.querySelector('.server-results') && document.querySelector('.server-results').innerText.includes('Ancient relic')",
               timeout=60, message="server search finds the message that was never downloaded")
        self.assertIn("Not downloaded", s.js("return document.querySelector('.server-results').innerText;"))

    def restart_flow(self, s):
        s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
        self.assertFalse(s.js("return !!document.getElementById('use-local');"), "no sign-in after a restart")
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length > 0", timeout=60,
               message="the cached session reaches the inbox")
        self.assertEqual(s.js("return location.pathname;"), "/mail/u/inbox")


if __name__ == "__main__":
    unittest.main(verbosity=2)
