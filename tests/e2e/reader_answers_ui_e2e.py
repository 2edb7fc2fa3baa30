"""What the reader answers back, in the real program under Xvfb driven through WebKitWebDriver, against
Dovecot (behind a proxy that slows each header fetch, so a backfill takes long enough to stop), the SMTP
submission peer and gnome-keyring: the older-mail backfill is stopped from its progress line and resumed
from "Load older mail", which goes once the whole window is held; an accepted invitation says
"Accepted" at once and after reopening; with sender logos on the core is asked for the sender's
picture (and never with them off); saves open in the user's download folder, then in the last one
used; the reader toolbar is one row at 1280 px and the sidebar folds away at 800 px. The test build
of the program answers its save dialog from a script, where a bare file name is the name typed into
the folder the dialog opened in."""
import json
import os
import pathlib
import shutil
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
from compose_ui_e2e import SmtpPeer  # noqa: E402
from reader_ui_e2e import invitation, with_file, ATTACHMENT  # noqa: E402
import e2e_peers as peers  # noqa: E402

PROGRAM = BUILD / "tevra-e2e-bundles"
DAY = 86400
BULK = 1500
# Each header fetch of 100 messages waits this long on the way to Dovecot: the backfill of the
# older 1300 takes 13 of them.
FETCH_DELAY = 1.5


@unittest.skipUnless(PROGRAM.exists(), "the test build of the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class ReaderAnswers(UiPageCase):
    SHOT_PREFIX = "answers"

    @classmethod
    def _start_peers(cls):
        cls.make_home("answers")
        cls.start_dovecot(cls.seed)
        # Every UID FETCH is held FETCH_DELAY seconds on its way to Dovecot.
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port,
                                            peers.ProxyOptions(slow=r"\S+ UID FETCH .*", slow_seconds=FETCH_DELAY)))
        cls.smtp = cls.kept(SmtpPeer(cls.home, cls.ca, cls.dovecot.user, cls.dovecot.password))
        cls.start_keyring()
        # The desktop names its download folder; saves start there.
        cls.downloads = cls.home / "Fetched"
        cls.elsewhere = cls.home / "Elsewhere"
        for d in (cls.downloads, cls.elsewhere, cls.home / "config"):
            d.mkdir(parents=True, exist_ok=True)
        (cls.home / "config" / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Fetched"\n')
        script = cls.home / "dialog-answers.txt"
        script.write_text("q3-figures.bin\n%s\nagain.bin\n" % (cls.elsewhere / "moved.bin"))
        cls.start_program(TEVRA_IPC_DIALOG_SCRIPT=str(script), TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()))

    @classmethod
    def seed(cls):
        now = int(time.time())
        step = (300 * DAY) // BULK
        for i in range(BULK):
            when = now - DAY - i * step
            cls.dovecot.add(peers.message("Old report %04d" % i, "Alan Turing <alan@bletchley.example>",
                                          "Body %d." % i, when, msgid="<old-%d@example.test>" % i), seen=True, when=when)
        cls.dovecot.add(invitation(now - 600), seen=False, when=now - 600)
        cls.dovecot.add(with_file(now - 300), seen=False, when=now - 300)
        cls.in_window = BULK + 2

    # Helpers ----------------------------------------------------------------------------------

    def inbox_total(self, s):
        account = self.invoke(s, "mail_list_accounts")["ok"][0]
        boxes = self.invoke(s, "mail_list_mailboxes", {"accountId": account["id"]})["ok"]
        return next(b for b in boxes if b["role"] == "inbox")["total"], account

    def go(self, s, path):
        s.js("history.pushState({}, '', arguments[0]); dispatchEvent(new PopStateEvent('popstate')); return true;", path)

    # The flows, in one window ------------------------------------------------------------------

    def test_flows(self):
        s = self.driver.session(PROGRAM)
        try:
            # Every IPC command the page sends, by name (the bridge posts each one with fetch).
            s.wait("document.documentElement.dataset.ready === '1'", timeout=30)
            self.record_commands(s)
            self.connect_local_account(s, self.smtp.port, depth="twelveMonths", imap_port=self.imap.port)
            self.backfill_flow(s)
            self.invitation_flow(s)
            self.logos_flow(s)
            self.save_flow(s)
            self.layout_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def record_commands(self, s):
        s.js("window.__commands = []; const f = window.fetch.bind(window);"
             "window.fetch = (url, opts) => { const u = String(url);"
             " if (u.startsWith('ipc://localhost/')) window.__commands.push({cmd: decodeURIComponent(u.slice(16)),"
             " args: opts && opts.body ? JSON.parse(opts.body) : {}}); return f(url, opts); }; return true;")

    def commands(self, s, name):
        return s.js("return window.__commands.filter(c => c.cmd === arguments[0]).map(c => c.args);", name)

    def backfill_flow(self, s):
        s.wait("document.getElementById('stop-backfill')", timeout=180, message="Stop on the older-mail progress line")
        s.click("#stop-backfill")
        s.wait("document.getElementById('list-sync') && document.getElementById('list-sync').textContent"
               " === 'Stopped fetching older mail.' && !document.getElementById('stop-backfill')", timeout=60,
               message="the progress line says the fetch stopped")
        stopped, account = self.inbox_total(s)
        self.assertLess(stopped, self.in_window, "the backfill stopped before the whole window was held")
        self.assertFalse(account["historyHeld"])
        time.sleep(3 * FETCH_DELAY)
        self.assertEqual(self.inbox_total(s)[0], stopped, "nothing more is fetched after Stop")
        self.assertEqual(self.commands(s, "mail_cancel_backfill"), [{"accountId": account["id"]}])
        # Older mail is still there to load; the footer at the list's end asks for it (each scroll to the
        # end brings the next page, until there is none).
        s.wait("(document.querySelector('#thread-list').scrollTop = 1e9, document.getElementById('load-older'))",
               timeout=120, interval=0.5, message="Load older mail at the end of the list")
        s.js("document.getElementById('load-older').click(); return true;")
        s.wait("document.getElementById('stop-backfill')", timeout=120, message="the resumed backfill can be stopped too")
        self.screen(s, "backfill")
        end = time.monotonic() + 300
        while time.monotonic() < end and self.inbox_total(s)[0] < self.in_window:
            time.sleep(1)
        total, account = self.inbox_total(s)
        self.assertEqual(total, self.in_window, "the resumed backfill holds the whole window")
        s.wait("!document.getElementById('list-sync')", timeout=120, message="no progress line once held")
        end = time.monotonic() + 60
        while time.monotonic() < end and not self.inbox_total(s)[1]["historyHeld"]:
            time.sleep(0.5)
        self.assertTrue(self.inbox_total(s)[1]["historyHeld"])
        oldest = json.dumps("Old report %04d" % (BULK - 1))
        s.wait("(document.querySelector('#thread-list').scrollTop = 1e9, [...document.querySelectorAll("
               "'[role=option] .row-subject')].some(e => e.textContent === %s))" % oldest,
               timeout=180, interval=0.5, message="the list's end, with the oldest message")
        self.assertIsNone(s.js("return document.getElementById('load-older');"), "no Load older mail once all is held")

    def invitation_flow(self, s):
        s.js("document.querySelector('#thread-list').scrollTop = 0; return true;")
        self.open_row(s, "Design review Thursday")
        s.wait("document.querySelector('.invite [data-rsvp=accept]')", timeout=60, message="the invitation card")
        s.click(".invite [data-rsvp=accept]")
        # At once: from the page's own record, before the reply has left.
        s.wait("document.querySelector('.invite-answer') && document.querySelector('.invite-answer').textContent"
               " === 'Your answer: Accepted'", timeout=10, message="the card says Accepted at once")
        self.assertEqual(s.js("return document.querySelector('.invite [data-rsvp=accept]').getAttribute('aria-pressed');"),
                         "true")
        self.screen(s, "invitation-accepted")
        self.open_row(s, "Q3 figures")
        self.open_row(s, "Design review Thursday")
        s.wait("document.querySelector('.invite-answer') && document.querySelector('.invite-answer').textContent"
               " === 'Your answer: Accepted'", timeout=60, message="the card says Accepted after reopening")
        def replies():
            return [p.get_content().replace("\r\n ", "") for m in self.smtp.messages() for p in m["message"].walk()
                    if p.get_content_type() == "text/calendar"]
        end = time.monotonic() + 180
        while time.monotonic() < end and not replies():
            time.sleep(0.5)
        self.assertTrue(replies() and "PARTSTAT=ACCEPTED" in replies()[0], "the acceptance reaches the SMTP peer")

    def logos_flow(self, s):
        # Logos are off by default: reading asks the core for no pictures.
        self.assertEqual(self.commands(s, "mail_avatar"), [])
        self.go(s, "/settings/reading")
        s.wait("document.getElementById('pref-logos')", timeout=30, message="the reading settings")
        s.click("#pref-logos")
        s.wait("document.getElementById('pref-logos').checked", timeout=30)
        self.go(s, "/mail/u/inbox")
        self.open_row(s, "Design review Thursday")
        s.wait("window.__commands.some(c => c.cmd === 'mail_avatar')", timeout=30, message="the core is asked")
        self.assertIn({"email": "grace@navy.example", "name": "Grace Hopper"}, self.commands(s, "mail_avatar"))
        # The core answers (navy.example has no reachable logo: its initials).
        s.wait("document.querySelector('.message .avatar') && document.querySelector('.message .avatar').dataset.avatar"
               " !== 'local'", timeout=120, message="the core's answer is drawn")

    def save_flow(self, s):
        self.open_row(s, "Q3 figures")
        s.wait("document.querySelector('.attachment-save')", timeout=60, message="the attachment's save button")
        for expected in (self.downloads / "q3-figures.bin", self.elsewhere / "moved.bin", self.elsewhere / "again.bin"):
            s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click());"
                 "document.querySelector('.attachment-save').click(); return true;")
            s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes(%s))"
                   % json.dumps("Saved to %s" % expected), timeout=120, message="saved to %s" % expected)
            self.assertEqual(expected.read_bytes(), ATTACHMENT)
        self.assertFalse(any(p.name == "q3-figures.bin" for p in pathlib.Path(os.getcwd()).iterdir()),
                         "nothing lands in the program's working folder")
        # Once the file is held, its chip gives its own size, no longer an estimate.
        self.open_row(s, "Design review Thursday")
        self.open_row(s, "Q3 figures")
        s.wait("document.querySelector('.attachment-chip') && document.querySelector('.attachment-chip').innerText"
               ".includes('39.1 KB') && !document.querySelector('.attachment-chip .size-estimate')", timeout=60,
               message="the held file's own size")

    def layout_flow(self, s):
        self.resize(s, 1280, 800)
        s.wait("document.querySelector('.reader-actions')", timeout=30)
        tops = s.js("return [...document.querySelectorAll('.reader-actions > button, .reader-actions > .more-wrap')]"
                    ".map(e => Math.round(e.getBoundingClientRect().top));")
        self.assertEqual(len(set(tops)), 1, "the reader toolbar is one row: %r" % tops)
        self.resize(s, 800, 600)
        s.wait("document.getElementById('sidebar').getBoundingClientRect().right <= 0", timeout=30,
               message="the sidebar folds away")
        s.click("#sidebar-toggle")
        s.wait("document.getElementById('sidebar').getBoundingClientRect().left >= 0", timeout=30,
               message="the sidebar comes over the page")
        self.screen(s, "narrow-sidebar")
        s.js("document.querySelector('.sidebar-scrim').click(); return true;")
        s.wait("document.getElementById('sidebar').getBoundingClientRect().right <= 0", timeout=30)


if __name__ == "__main__":
    unittest.main(verbosity=2)
