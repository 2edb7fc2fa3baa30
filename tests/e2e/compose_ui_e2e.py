"""Writing mail in the real program under Xvfb, driven through WebKitWebDriver, against Dovecot,
gnome-keyring and an SMTP submission peer: suggestions from seeded mail, attach by drop, send
then Undo gives the draft back, send again and the peer receives the message with its
attachment; a send the server refuses comes back as a toast; settings (a custom tab and a rule
with dry run, apply and undo, storage figures, window options that survive a restart). axe-core
checks every screen visited; screenshots light and dark go to the build's artifacts folder."""
import base64
import ctypes
import ctypes.util
import email
import email.policy
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, SOURCE, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

SMTP_PEER = SOURCE / "tests" / "peers" / "smtp_peer.py"
ATTACHMENT = "Columns: q1, q2\n1, 2\n"


class SmtpPeer:
    """The aiosmtpd submission peer with STARTTLS on a loopback port of its own (or on the held
    peers.ClosedPort given, for a server that comes up after its clients were told of it); messages
    land in out/. With `silent_file`, a connection taken while that file exists is never greeted
    until it goes."""

    def __init__(self, root, ca, user, password, reserved=None, silent_file=None):
        self.out = root / "smtp-out"
        self.out.mkdir()
        self.log = root / "smtp-peer.log"
        where = ["--port-file", str(self.out / "port")] if reserved is None else [
            "--listen-fd", str(reserved.sock.fileno())]
        with open(self.log, "ab") as out:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", str(SMTP_PEER), *where, "--cert", str(ca.server_cert), "--key",
                 str(ca.server_key), "--out", str(self.out), "--user", user, "--password", password,
                 "--mechanisms", "PLAIN,LOGIN", *(["--silent-file", str(silent_file)] if silent_file else [])],
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                pass_fds=() if reserved is None else (reserved.sock.fileno(),))
        if reserved is None:
            self.port = peers.wait_port_file(self.out / "port", self.proc)
        else:
            self.port = reserved.port if peers.wait_output(self.log, "ready", self.proc) else None
        if self.port is None:
            text = peers.log_tail(self.log)
            self.stop()
            raise RuntimeError("the SMTP peer did not listen: " + text)

    def logs(self):
        return [("the SMTP peer's output", self.log), ("the SMTP peer's dialogue", self.out / "events.log")]

    def events(self):
        """What the peer logged of its dialogues ("silent" for a connection it took and never greeted)."""
        path = self.out / "events.log"
        return path.read_text().splitlines() if path.exists() else []

    def messages(self):
        out = []
        for p in sorted(self.out.glob("*.json"), key=lambda p: int(p.stem)):
            rec = json.loads(p.read_text())
            rec["message"] = email.message_from_bytes(base64.b64decode(rec["data"]), policy=email.policy.default)
            out.append(rec)
        return out

    def stop(self):
        peers.stop_group(self.proc)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def close_window(display, title):
    """Asks the top-level window named `title` to close (WM_DELETE_WINDOW), as a window manager's
    close button does; Xvfb runs no window manager to do it."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, timeout=20,
                          env=dict(os.environ, DISPLAY=":%d" % display)).stdout
    ids = [int(m.group(1), 16) for m in re.finditer(r"(0x[0-9a-f]+) \"%s\": .* (\d+)x(\d+)" % re.escape(title), tree)
           if int(m.group(2)) > 100]
    if not ids:
        raise AssertionError("no window %r: %s" % (title, tree))
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay((":%d" % display).encode())
    if not dpy:
        raise AssertionError("cannot open the X display")
    try:
        ev = _ClientMessage()
        ev.type = 33  # ClientMessage
        ev.send_event = 1
        ev.window = ids[0]
        ev.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x11.XSendEvent(dpy, ids[0], 0, 0, ctypes.byref(ev))
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class ComposePage(UiPageCase):
    SHOT_PREFIX = "compose"

    @classmethod
    def _start_peers(cls):
        cls.make_home("compose")
        cls.start_dovecot(cls.seed)
        cls.smtp = cls.kept(SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password))
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        now = int(time.time())
        senders = [("Grace Hopper", "grace@navy.example")] * 3 + [("Alan Turing", "alan@bletchley.example")] * 2
        for i, (name, addr) in enumerate(senders):
            cls.dovecot.add(peers.message("Letter %d from %s" % (i, name.split()[0]), "%s <%s>" % (name, addr),
                                          "Body %d." % i, now - (i + 1) * 3600), seen=True, when=now - (i + 1) * 3600)

    # Helpers ----------------------------------------------------------------------------------

    def page_focus(self, s):
        """Single-key shortcuts go to the page, not to a field."""
        s.js("const l = document.getElementById('thread-list'); if (l) l.focus(); else document.activeElement?.blur?.();"
             " return true;")

    def focus(self, s, css):
        s.js("document.querySelector(arguments[0]).focus(); return true;", css)

    def wait_toast(self, s, text, timeout=30):
        return s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes(%s))" % json.dumps(text),
                      timeout=timeout, message="toast %r" % text)

    def wait_peer(self, count, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.smtp.messages()
            if len(got) >= count:
                return got
            time.sleep(0.2)
        self.fail("the SMTP peer got %d messages, not %d\n%s" % (len(self.smtp.messages()), count,
                                                                  self.driver.output()[-3000:]))

    # The flows: one window for the first run, one after the restart ---------------------------

    def test_flows(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect(s)
            self.subject_typed_at_once(s)
            self.compose_and_send_flow(s)
            self.failure_flow(s)
            self.settings_flow(s)
        finally:
            s.close()
        self.wait_program_gone()
        s = self.driver.session(BUILD / "tevra")
        try:
            self.after_restart_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def connect(self, s):
        self.connect_local_account(s, self.smtp.port)
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= 5", timeout=90,
               message="seeded threads in the inbox")

    def subject_typed_at_once(self, s):
        # c opens a composer, and Subject is chosen in the same moment, before the window's next frame
        # (a quick hand, or a busy window): what is typed then stays in Subject.
        self.page_focus(s)
        s.js("document.getElementById('thread-list').dispatchEvent("
             " new KeyboardEvent('keydown', {key: 'c', bubbles: true, cancelable: true}));"
             "await new Promise((r) => queueMicrotask(r));"
             "const c = document.querySelector('[data-composer]');"
             "if (!c) throw new Error('no composer drawn at once');"
             "window.__toAtOnce = document.activeElement === c.querySelector('.recipient-input');"
             "c.querySelector(\"input[id$='-subject']\").focus(); return true;")
        s.keys("Quick subject")
        subject = "document.querySelector(\"[data-composer] input[id$='-subject']\")"
        s.wait("%s.value === 'Quick subject'" % subject, timeout=30, message="the words typed in Subject")
        # A moment more: nothing takes the focus back.
        time.sleep(1)
        self.assertTrue(s.js("return window.__toAtOnce;"), "the composer opened with To focused")
        self.assertTrue(s.js("return document.activeElement === %s;" % subject), "the focus stays in Subject")
        self.assertEqual(s.js("return document.querySelector('[data-composer] .recipient-input').value;"), "")
        self.assertEqual(s.js("return document.querySelectorAll('[data-composer] .chip.recipient').length;"), 0)
        s.chord("\ue009", "\ue008", "D")
        s.wait("document.querySelector('[role=dialog]')", message="discarding the composer asks")
        self.click_text(s, "[role=dialog] button", "Discard")
        s.wait("!document.querySelector('[data-composer]')", message="the composer discarded")

    def compose_and_send_flow(self, s):
        self.page_focus(s)
        s.keys("c")
        s.wait("document.querySelector('[data-composer] .recipient-input') === document.activeElement",
               message="c opens a composer with the To field focused")
        s.keys("gra")
        s.wait("[...document.querySelectorAll('.suggestions [role=option]')].some(e => e.innerText.includes('grace@navy.example'))",
               timeout=20, message="suggestion from seeded mail")
        s.keys("\ue007")
        s.wait("document.querySelector('.chip.recipient') && document.querySelector('.chip.recipient').innerText.includes('Grace Hopper <grace@navy.example>')",
               message="Enter accepts the suggestion")
        subject = "Numbers for Grace"
        self.focus(s, "[data-composer] input[id$='-subject']")
        s.keys(subject)
        self.focus(s, "[data-composer] textarea")
        s.keys("The table is attached.")
        # A drop of a file from outside the window, as the page receives it.
        s.js("const dt = new DataTransfer();"
             "dt.items.add(new File([arguments[0]], 'numbers.csv', {type: 'text/csv'}));"
             "const c = document.querySelector('[data-composer]');"
             "c.dispatchEvent(new DragEvent('dragover', {dataTransfer: dt, bubbles: true, cancelable: true}));"
             "c.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, bubbles: true, cancelable: true}));"
             "return true;", ATTACHMENT)
        s.wait("document.querySelector('.attachment') && document.querySelector('.attachment').innerText.includes('numbers.csv')",
               timeout=20, message="the dropped file is attached")
        s.wait("document.querySelector('.save-status').innerText.includes('Saved')", timeout=20, message="autosaved")
        self.screen(s, "composer")

        s.click("[data-composer] .button.primary")
        self.wait_toast(s, "Sending in")
        s.wait("!document.querySelector('[data-composer]')", message="the composer closes on send")
        self.click_text(s, ".toast button", "Undo")
        s.wait("document.querySelector('[data-composer] input[id$=\"-subject\"]') &&"
               " document.querySelector('[data-composer] input[id$=\"-subject\"]').value === %s" % json.dumps(subject),
               timeout=20, message="Undo gives the draft back")
        self.assertEqual(self.invoke(s, "mail_list_outbox"), {"ok": []})
        self.assertIn("numbers.csv", s.js("return document.querySelector('.attachment').innerText;"))

        s.click("[data-composer] .button.primary")
        self.wait_toast(s, "Sending in")
        got = self.wait_peer(1)
        msg = got[0]["message"]
        self.assertEqual(got[0]["rcpt_tos"], ["grace@navy.example"])
        self.assertEqual(msg["Subject"], subject)
        parts = {p.get_filename(): p.get_content() for p in msg.iter_attachments()}
        self.assertEqual(parts.get("numbers.csv", "").replace("\r\n", "\n"), ATTACHMENT)
        s.wait("!document.querySelector('[data-composer]')")
        end = time.monotonic() + 60
        while self.invoke(s, "mail_list_outbox") != {"ok": []} and time.monotonic() < end:
            time.sleep(0.3)
        self.assertEqual(self.invoke(s, "mail_list_outbox"), {"ok": []}, "the outbox empties once sent")
        self.page_focus(s)
        s.keys("go")
        s.wait("location.pathname === '/mail/outbox' && document.body.innerText.includes('Nothing waiting to be sent.')",
               message="outbox view is empty")
        self.screen(s, "outbox")

    def failure_flow(self, s):
        # The peer refuses this recipient with 550: the draft comes back with the reason.
        self.invoke(s, "plugin:window|set_focus")
        s.click("#compose-button")
        s.wait("document.querySelector('[data-composer] .recipient-input') === document.activeElement")
        s.keys("nobody@refused.example\ue007")
        self.focus(s, "[data-composer] input[id$='-subject']")
        s.keys("Refused one")
        # The earlier message's "Sent" notice sits over the composer's foot until it times out.
        s.wait("!document.querySelector('.toast')", timeout=60, message="earlier notices gone")
        s.click("[data-composer] .button.primary")
        self.wait_toast(s, 'Couldn\'t send "Refused one"', timeout=120)
        self.assertIn("The server refused the message", s.js(
            "return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' ');"))
        self.click_text(s, ".toast button", "Open draft")
        s.wait("document.querySelector('[data-composer] input[id$=\"-subject\"]') &&"
               " document.querySelector('[data-composer] input[id$=\"-subject\"]').value === 'Refused one'",
               message="the failed draft opens")
        self.focus(s, "[data-composer] textarea")
        s.chord("\ue009", "\ue008", "D")
        s.wait("document.querySelector('[role=dialog]')", message="discarding a non-empty draft asks")
        self.screen(s, "discard")
        self.click_text(s, "[role=dialog] button", "Discard")
        s.wait("!document.querySelector('[data-composer]')")
        self.page_focus(s)
        s.keys("gd")
        s.wait("document.getElementById('drafts-title') && document.body.innerText.includes('No drafts.')",
               message="drafts view is empty after the discard")
        self.screen(s, "drafts")

    def settings_flow(self, s):
        self.page_focus(s)
        s.keys("g,")
        s.wait("location.pathname === '/settings/accounts' && document.querySelector('.settings-card')")
        self.screen(s, "settings-accounts")

        self.click_text(s, ".settings-nav a", "Storage")
        s.wait("document.querySelector('.storage-figures')", timeout=30, message="storage figures")
        figures = s.js("return document.querySelector('.storage-figures').innerText;")
        self.assertRegex(figures, r"\d+ messages")
        stats = self.invoke(s, "mail_storage_stats")["ok"]
        self.assertEqual(len(stats), 1)
        self.assertGreaterEqual(stats[0]["messageCount"], 5)
        self.screen(s, "settings-storage")
        s.js("const el = document.querySelector('input[type=range][id^=cap-]');"
             "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, '104857600');"
             "el.dispatchEvent(new Event('input', {bubbles: true})); el.dispatchEvent(new Event('change', {bubbles: true}));"
             "return true;")
        end = time.monotonic() + 20
        while self.invoke(s, "mail_storage_stats")["ok"][0]["diskCapBytes"] != 104857600 and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual(self.invoke(s, "mail_storage_stats")["ok"][0]["diskCapBytes"], 104857600, "the disk cap is set")
        self.assertIn("Up to 100 MB", s.js("return document.querySelector('.settings-card').innerText;"))

        self.click_text(s, ".settings-nav a", "Window")
        s.wait("document.getElementById('win-confirm')")
        self.assertFalse(s.js("return document.getElementById('win-confirm').checked;"))
        s.click("#win-confirm")
        s.wait("document.getElementById('win-confirm').checked")
        self.screen(s, "settings-window")

        self.click_text(s, ".settings-nav a", "Tabs and rules")
        self.click_text(s, "button", "Add tab")
        s.wait("document.querySelector('input[id$=\"-name\"][id^=\"tab-\"]')")
        self.set_value(s, "input[id^='tab-'][id$='-name']", "Navy")
        self.set_value(s, "input[id^='tab-'][id$='-senders']", "grace@navy.example")
        self.click_text(s, "[data-item-id] button", "Save")
        self.click_text(s, "button", "Add rule")
        s.wait("document.querySelector('input[id^=\"rule-\"][id$=\"-name\"]')")
        self.set_value(s, "input[id^='rule-'][id$='-name']", "Alan to newsletters")
        self.set_value(s, ".rule-line input[aria-label='Value']", "alan@bletchley.example")
        self.set_value(s, ".rule-line select[aria-label='Argument']", "newsletters")
        s.click(".rule-dry-run")
        text = s.wait("(document.querySelector('.rule-matches') || document.querySelector('.inline-error'))?.innerText",
                      timeout=30, message="dry-run count")
        self.assertEqual(text, "Matches 2 conversations")
        self.screen(s, "settings-rules")
        s.click(".rule-apply")
        self.wait_toast(s, "Rule applied to 2 conversations")
        user = self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"]["user"]["id"]
        items = self.invoke(s, "local_store_get", {"namespace": "u:" + user, "key": "mail.classifyItems"})["ok"]
        self.assertEqual(sorted(i["kind"] for i in items), ["custom_tab", "rule"])
        self.click_text(s, ".toast button", "Undo")

        self.click_text(s, ".settings-nav button, .settings-nav .link-button", "Back to mail")
        s.wait("location.pathname === '/mail/u/inbox'")
        s.wait("[...document.querySelectorAll('[role=tab]')].some(t => t.innerText.startsWith('Navy'))",
               message="the custom tab in the tab strip")
        # After the undo the two conversations are back in Personal, none in Newsletters.
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= 5", timeout=30)
        self.click_text(s, "[role=tab]", "Newsletters")
        time.sleep(1.0)
        s.wait("!document.querySelector('[role=option][data-thread-id]') ||"
               " ![...document.querySelectorAll('.row-subject')].some(e => e.textContent.includes('from Alan'))",
               timeout=30, message="undo puts the rule's conversations back")

    def after_restart_flow(self, s):
        s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length > 0", timeout=60)
        self.page_focus(s)
        s.keys("g,")
        s.wait("location.pathname === '/settings/accounts'")
        self.click_text(s, ".settings-nav a", "Window")
        s.wait("document.getElementById('win-confirm')")
        self.assertTrue(s.js("return document.getElementById('win-confirm').checked;"),
                        "Ask before quitting survives a restart")
        # The page handed the setting to the new program: closing the window asks first (no tray
        # host runs under Xvfb, so the window does not hide in the tray).
        close_window(self.xvfb.display, "Tevra")
        end = time.monotonic() + 30
        tree = ""
        while time.monotonic() < end and "Quit Tevra" not in tree:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True, timeout=20,
                                  env=dict(os.environ, DISPLAY=":%d" % self.xvfb.display)).stdout
            time.sleep(0.3)
        self.assertIn("Quit Tevra", tree, "closing the window brings up the quit confirmation")


if __name__ == "__main__":
    unittest.main(verbosity=2)
