"""What the page says about the core's state, in the real program under Xvfb driven through
WebKitWebDriver, against Dovecot, gnome-keyring and the SMTP submission peer: a message sent while
the SMTP server is down is listed once in the Outbox with its cause in words and leaves the view
once the server is up and has it; recent actions after Done and Snooze say what they did to which
conversations and keep Undo after the window, and the archive, older than 20 s and on the server, is
undone from there and moves back on the server; the Move picker in the Archive folder names the inbox
"Inbox" and leaves Archive out; a right-click leaves the reader as it was;
Ctrl+click selects; an account's inbox is headed "Inbox"; a toast never lies over the docked
composer, at the default window size or smaller; with Dovecot stopped the offline line appears,
and it goes when Dovecot is back. axe-core checks every screen visited, and finds nothing at all on
Recent actions, the Move picker, the reader and the row menu."""
import json
import pathlib
import re
import shutil
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
from compose_ui_e2e import SmtpPeer  # noqa: E402
import e2e_peers as peers  # noqa: E402

SUBJECTS = ["Orbit figures", "Launch window", "Telemetry review", "Budget for Q3", "Parts list", "Crew roster"]
SENT = "Numbers while the server is down"
SAYS_DOWN = "Couldn't reach the mail server; Tevra will retry."


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class MailStatePage(UiPageCase):
    SHOT_PREFIX = "state"

    @classmethod
    def _start_peers(cls):
        cls.make_home("state")
        cls.start_dovecot(cls.seed)
        # The account is told of an SMTP port on which nothing listens yet; the server comes up later.
        cls.smtp_port = cls.kept(peers.ClosedPort())
        cls.smtp = None
        cls.cleanups.append(lambda: cls.smtp and cls.smtp.stop())
        cls.start_keyring()
        cls.start_program(TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()))

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(SUBJECTS):
            cls.dovecot.add(peers.message(subject, "Katherine Johnson <kj@nasa.example>", "Body %d." % i,
                                          now - (i + 1) * 3600), seen=i % 2 == 0, when=now - (i + 1) * 3600)

    # Helpers ----------------------------------------------------------------------------------

    def nav(self, s, label):
        self.click_text(s, ".sidebar .nav-item .nav-label", label)

    def subjects_in_list(self, s):
        return s.js("return [...document.querySelectorAll('[role=option][data-thread-id] .row-subject')].map(e => e.textContent);")

    def pointer(self, s, css, button=0, keys=()):
        """A real click of `button` on the element (0 primary, 2 secondary), with `keys` held."""
        box = s.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                   "return {x: Math.round(r.left + Math.min(r.width / 2, 60)), y: Math.round(r.top + r.height / 2)};", css)
        pointer = [{"type": "pointerMove", "origin": "viewport", "x": box["x"], "y": box["y"]},
                   {"type": "pointerDown", "button": button}, {"type": "pointerUp", "button": button}]
        key_down = [{"type": "keyDown", "value": k} for k in keys]
        key_up = [{"type": "keyUp", "value": k} for k in keys]
        # Keys and pointer advance tick by tick together: the keys are held around the click.
        pad = lambda n: [{"type": "pause"}] * n
        s._call("POST", "/actions", {"actions": [
            {"type": "key", "id": "kbd", "actions": key_down + pad(len(pointer)) + key_up},
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
             "actions": pad(len(key_down)) + pointer + pad(len(key_up))},
        ]})
        s._call("DELETE", "/actions")

    # The flows, in order, in one window ------------------------------------------------------

    def test_flows(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.smtp_port.port)
            s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= %d" % len(SUBJECTS), timeout=90,
                   message="the seeded conversations in the inbox")
            self.outbox_flow(s)
            self.recent_actions_flow(s)
            self.mouse_flow(s)
            self.toast_flow(s)
            self.offline_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def outbox_flow(self, s):
        s.click("#compose-button")
        s.wait("document.querySelector('[data-composer] .recipient-input') === document.activeElement")
        s.keys("grace@navy.example\ue007")
        s.js("document.querySelector(\"[data-composer] input[id$='-subject']\").focus(); return true;")
        s.keys(SENT)
        s.js("document.querySelector('[data-composer] textarea').focus(); return true;")
        s.keys("The table follows.")
        s.wait("document.querySelector('.save-status').innerText.includes('Saved')", timeout=30, message="autosaved")
        sent_at = time.monotonic()
        self.pointer(s, "[data-composer] .button.primary")
        s.wait("!document.querySelector('[data-composer]')", timeout=30, message="the composer closes on send")
        self.nav(s, "Outbox")
        s.wait("location.pathname === '/mail/outbox'")
        # The first attempt meets a closed port: the one entry says why, in words, within 90 s.
        entry = ("[...document.querySelectorAll('[data-outbox-id]')].find(e => e.querySelector('.outbox-subject')"
                 ".textContent === %s)" % json.dumps(SENT))
        s.wait("(%s)?.querySelector('.outbox-cause')?.innerText.includes(%s)" % (entry, json.dumps(SAYS_DOWN)),
               timeout=90, message="the outbox entry's cause in words")
        shown = round(time.monotonic() - sent_at, 1)
        state = s.js("const e = %s; return {entries: document.querySelectorAll('[data-outbox-id]').length,"
                     " mentions: document.querySelector('.list-pane').innerText.split(%s).length - 1,"
                     " rows: document.querySelectorAll('[role=option][data-thread-id]').length,"
                     " line: e.querySelector('.outbox-state').innerText, text: e.innerText};" % (entry, json.dumps(SENT)))
        self.assertEqual((state["entries"], state["mentions"], state["rows"]), (1, 1, 0), state)
        self.assertRegex(state["line"], r"^Not sent yet · \d+ attempts? · (next try at|trying again now)")
        self.assertNotIn("Something went wrong", state["text"])
        self.assertNotIn("Connection error", state["text"], "the core's text only under Details")
        self.click_text(s, "[data-outbox-id] .outbox-cause button", "Details")
        self.assertIn("Connection error", s.js("return document.querySelector('[data-outbox-id] code.detail').innerText;"))
        self.screen(s, "outbox-failing")

        type(self).smtp = SmtpPeer(self.home, self.ca, self.dovecot.user, self.dovecot.password, reserved=self.smtp_port)
        self.logs.extend(self.smtp.logs())
        up_at = time.monotonic()
        # When the next try comes is the core's back-off; the page's part starts once the peer has it.
        end = time.monotonic() + 240
        while not self.smtp.messages() and time.monotonic() < end:
            time.sleep(0.2)
        got = self.smtp.messages()
        if not got:
            self.fail_with_log("the SMTP peer never got the message")
        delivered = time.monotonic()
        self.assertEqual(got[0]["message"]["Subject"], SENT)
        s.wait("!document.querySelector('[data-outbox-id]') && document.querySelector('.list-pane').innerText"
               ".includes('Nothing waiting to be sent.')", timeout=30, message="the sent message leaves the view")
        left = round(time.monotonic() - delivered, 1)
        self.assertEqual(s.js("return location.pathname;"), "/mail/outbox", "the user never left the view")
        print("outbox: cause shown %.1f s after send; peer had it %.1f s after it came up; entry gone %.1f s later"
              % (shown, delivered - up_at, left))
        self.screen(s, "outbox-empty")

    def recent_actions_flow(self, s):
        self.nav(s, "Inbox")
        s.wait("location.pathname === '/mail/u/inbox' && document.querySelectorAll('[role=option][data-thread-id]').length > 2",
               timeout=30)
        in_inbox = self.dovecot.mailbox_count("INBOX")
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("j")
        archived = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
        s.keys("e")
        archived_at = time.monotonic()
        s.wait("![...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(archived))
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("j")
        snoozed = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
        s.keys("b")
        s.wait("document.querySelector('[role=dialog] .menu-item')")
        s.click("[role=dialog] .menu-item")
        s.wait("![...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(snoozed))
        s.click("#recent-actions-button")
        s.wait("document.querySelectorAll('#recent-actions [data-op-id]').length === 2", timeout=30)
        read = ("return [...document.querySelectorAll('#recent-actions [data-op-id]')].map(r => ({"
                " words: r.querySelector('.recent-words').textContent, subjects: r.querySelector('.recent-subjects').textContent,"
                " undo: [...r.querySelectorAll('button')].some(b => b.textContent === 'Undo'),"
                " left: Number(r.dataset.undoUntil) - Date.now(), when: r.querySelector('.recent-when').textContent,"
                " text: r.innerText}));")
        rows = s.js(read)
        self.screen(s, "recent-actions", least="minor")
        self.assertRegex(rows[0]["words"], r"^Snoozed until \S")
        self.assertEqual(rows[0]["subjects"], snoozed)
        self.assertEqual(rows[1]["words"], "Archived")
        self.assertEqual(rows[1]["subjects"], archived)
        for r in rows:
            self.assertNotIn("(no subject)", r["text"])
            self.assertTrue(r["undo"], r)
            # Within the window Undo keeps the action off the server (a second's slack around its end).
            if r["left"] > 1000:
                self.assertRegex(r["when"], r"^Undo before .* and it never reaches the server$")
        # Every window closes (8 s each); Undo stays, now saying it reverses the action on the server.
        s.wait("[...document.querySelectorAll('#recent-actions .recent-when')].every(e => e.textContent.endsWith("
               "'Undo now reverses it on the server'))", timeout=60, message="each entry says Undo now reverses it on the server")
        self.assertTrue(all(r["undo"] for r in s.js(read)), "Undo stays after the window")
        self.screen(s, "recent-actions-after-window")
        s.keys("\ue00c")
        s.wait("!document.querySelector('[role=dialog]')")
        self.wait_dovecot(lambda: self.dovecot.mailbox_count("Archive") == 1 and self.dovecot.mailbox_count("INBOX") == in_inbox - 1,
                          "Dovecot has the archived message in Archive")
        self.move_picker_flow(s, archived)
        # Older than 20 s and on the server: Undo from the panel moves it back there.
        while time.monotonic() - archived_at < 21:
            time.sleep(0.5)
        self.nav(s, "Inbox")
        s.wait("location.pathname === '/mail/u/inbox'", timeout=30)
        s.click("#recent-actions-button")
        entry = ("[...document.querySelectorAll('#recent-actions [data-op-id]')].find(r =>"
                 " r.querySelector('.recent-words').textContent === 'Archived')")
        s.wait(entry, timeout=30, message="the archive in Recent actions")
        s.js("(%s).querySelector('.recent-undo').click(); return true;" % entry)
        s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes('Undone · Tevra reverses it on the server'))",
               timeout=30, message="the undo says it reverses the action on the server")
        self.screen(s, "undone-on-server")
        s.keys("\ue00c")
        s.wait("!document.querySelector('[role=dialog]')")
        self.wait_dovecot(lambda: self.dovecot.mailbox_count("Archive") == 0 and self.dovecot.mailbox_count("INBOX") == in_inbox,
                          "Dovecot has the message back in INBOX and none in Archive")
        s.wait("[...document.querySelectorAll('[role=option] .row-subject')].some(e => e.textContent === %s)" % json.dumps(archived),
               timeout=60, message="the conversation is back in the inbox")

    def move_picker_flow(self, s, subject):
        """From the account's Archive folder, the picker names the inbox "Inbox" and leaves out Archive."""
        self.click_text(s, ".sidebar .account .nav-item .nav-label", "Archive")
        s.wait("(document.querySelector('#thread-list') || {}).dataset?.viewKey?.startsWith('mailbox:') &&"
               " [...document.querySelectorAll('[role=option] .row-subject')].some(e => e.textContent === %s)" % json.dumps(subject),
               timeout=60, message="the archived conversation in the account's Archive folder")
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("jv")
        s.wait("document.querySelectorAll('#move-folders .menu-item').length > 0", timeout=30, message="the Move picker")
        folders = s.js("return [...document.querySelectorAll('#move-folders .menu-item')].map(e => e.textContent);")
        self.assertEqual(folders[0], "Inbox", folders)
        self.assertNotIn("INBOX", folders)
        self.assertNotIn("Archive", folders, "the folder shown is not offered")
        self.assertNotIn("Drafts", folders)
        self.assertIn("Trash", folders)
        self.screen(s, "move-picker", least="minor")
        s.keys("\ue00c")
        s.wait("!document.querySelector('[role=dialog]')")

    def mouse_flow(self, s):
        subjects = self.subjects_in_list(s)
        first, second, third = subjects[0], subjects[1], subjects[2]
        row = lambda subject: ("[...document.querySelectorAll('[role=option][data-thread-id]')].find(e =>"
                               " e.querySelector('.row-subject').textContent === %s)" % json.dumps(subject))
        css = lambda subject: "[data-thread-id=%s]" % json.dumps(s.js("return (%s).dataset.threadId;" % row(subject)))
        self.pointer(s, css(first))
        s.wait("document.getElementById('reader-subject') && document.getElementById('reader-subject').textContent === %s"
               % json.dumps(first), timeout=30, message="a click opens the conversation")
        self.screen(s, "reader", least="minor")
        before = s.js("return location.search;")
        self.pointer(s, css(second), button=2)
        s.wait("document.querySelector('.row-menu [role=menuitem]')", timeout=10, message="the row menu")
        time.sleep(1.0)
        self.assertEqual(s.js("return location.search;"), before, "a right-click leaves the reader as it was")
        self.assertEqual(s.js("return document.getElementById('reader-subject').textContent;"), first)
        self.screen(s, "row-menu", least="minor")
        s.keys("\ue00c")
        s.wait("!document.querySelector('.row-menu')")
        self.assertEqual(s.js("return location.search;"), before)
        # Ctrl+click picks rows without opening them; the bar counts them.
        self.pointer(s, css(second), keys=("\ue009",))
        self.pointer(s, css(third), keys=("\ue009",))
        s.wait("document.querySelector('.selection-count') && document.querySelector('.selection-count').textContent === '2 selected'",
               timeout=10, message="two rows selected")
        self.assertEqual(s.js("return location.search;"), before)
        self.screen(s, "selection")
        self.click_text(s, "#selection-bar button", "Clear selection")
        s.wait("!document.getElementById('selection-bar')")
        # The account's own inbox, which the server names INBOX, is headed as people call it.
        self.click_text(s, ".sidebar .account .nav-item .nav-label", "Inbox")
        s.wait("(document.querySelector('#thread-list') || {}).dataset?.viewKey?.startsWith('mailbox:')", timeout=30,
               message="the account's inbox")
        self.assertEqual(s.js("return document.querySelector('.pane-title').textContent;"), "Inbox")

    def toast_flow(self, s):
        """A toast shown while a composer is docked lies beside or above it, never over it, at the
        default window size and smaller ones: every action of the composer takes a click."""
        default = s.js("return [innerWidth, innerHeight];")
        if s.js("return !!document.getElementById('reader-subject');"):
            s.js("document.getElementById('thread-list').focus(); return true;")
            s.keys("u")
            s.wait("!document.getElementById('reader-subject')", message="back to the list")
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("jc")
        s.wait("document.querySelector('[data-composer] .recipient-input') === document.activeElement",
               message="c opens a composer")
        # Filled by script: keys typed at this point of the session arrive without Shift ("@" as "2").
        self.set_value(s, "[data-composer] .recipient-input", "grace@navy.example")
        s.keys("\ue007")
        s.wait("document.querySelector('[data-composer] .chip.recipient:not(.invalid)')", timeout=30,
               message="the recipient taken")
        self.set_value(s, "[data-composer] input[id$='-subject']", "Sent past a toast")
        clear = ("const c = document.querySelector('[data-composer]'); const cr = c.getBoundingClientRect();"
                 "const toasts = [...document.querySelectorAll('.toast')]; if (!toasts.length) return 'no toast';"
                 "const name = (n) => n.tagName.toLowerCase() + (typeof n.className === 'string' && n.className.trim() ?"
                 " '.' + n.className.trim().split(/\\s+/).join('.') : '');"
                 "const over = toasts.map((t) => t.getBoundingClientRect()).filter((r) => r.left < cr.right && cr.left < r.right"
                 " && r.top < cr.bottom && cr.top < r.bottom).map((r) => 'a toast at ' + [r.left, r.top, r.right, r.bottom].map(Math.round));"
                 "const blocked = [...c.querySelectorAll('.composer-head button, .composer-foot button')].map((b) => {"
                 " const r = b.getBoundingClientRect(); const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                 " return top && b.contains(top) ? null : (b.textContent || b.getAttribute('aria-label')) + ' under ' + (top ? name(top) : 'nothing');"
                 "}).filter(Boolean);"
                 "return over.length || blocked.length ? over.concat(blocked).join('; ') + ' over the composer at ' +"
                 " [cr.left, cr.top, cr.right, cr.bottom].map(Math.round) + ' of ' + innerWidth + 'x' + innerHeight : null;")
        for width, height in [(980, 700), (800, 600), (640, 480), tuple(default)]:
            self.resize(s, width, height)
            s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
            s.js("document.getElementById('thread-list').focus(); return true;")
            s.keys("s")
            s.wait("[...document.querySelectorAll('.toast')].some(t => /Pinned|Unpinned/.test(t.innerText))", timeout=30,
                   message="the pin's toast at %dx%d" % (width, height))
            # Placed as the toast is drawn, or at the latest on the next frame.
            problem = s.js(clear)
            end = time.monotonic() + 3
            while problem and problem != "no toast" and time.monotonic() < end:
                time.sleep(0.1)
                problem = s.js(clear)
            self.assertIsNone(problem, "at %dx%d" % (width, height))
        # At the default size, WebDriver's own click on Send reaches it with the toast shown.
        s.click("[data-composer] .button.primary")
        s.wait("!document.querySelector('[data-composer]')", timeout=30, message="the composer closes on send")
        # Sent before the next flow takes the server away.
        end = time.monotonic() + 120
        while len(self.smtp.messages()) < 2 and time.monotonic() < end:
            time.sleep(0.2)
        self.assertEqual([m["message"]["Subject"] for m in self.smtp.messages()], [SENT, "Sent past a toast"])

    def offline_flow(self, s):
        self.assertIsNone(s.js("return document.getElementById('offline-line') && document.getElementById('offline-line').innerText;"))
        peers.stop_group(self.dovecot.proc)
        stopped = time.monotonic()
        text = s.wait("document.getElementById('offline-line') && document.getElementById('offline-line').innerText",
                      timeout=30, message="the offline line within 30 s of Dovecot stopping")
        appeared = round(time.monotonic() - stopped, 1)
        self.assertRegex(text, r"%s\)? is offline since \d" % re.escape(self.dovecot.user))
        self.assertIn("Retry now", text)
        self.assertNotIn("Connect(", text, "the core's text only under Details")
        # Reconnecting fails while the server is away: the words follow the latest failure.
        s.wait("document.getElementById('offline-line').innerText.includes(%s)" % json.dumps("Couldn't reach the mail server."),
               timeout=120, message="the cause of the failed reconnects in words")
        self.screen(s, "offline")
        self.dovecot.start()
        back = time.monotonic()
        self.click_text(s, "#offline-line button", "Retry now")
        s.wait("!document.getElementById('offline-line')", timeout=60, message="the offline line goes when the account is back")
        print("offline: line shown %.1f s after Dovecot stopped; gone %.1f s after it was back"
              % (appeared, time.monotonic() - back))


if __name__ == "__main__":
    unittest.main(verbosity=2)
