"""Stopping a running history fetch, in the real program under Xvfb driven through WebKitWebDriver,
against Dovecot with gnome-keyring. The inbox is large enough that fetching its older mail still runs
when Stop is pressed, with nothing slowing the server: the line above the list says the fetch
stopped, nothing more is stored after it, the account doesn't claim its whole history, and Resume
fetches again and can be stopped again. Sync now pressed twice in the middle of a fetch over three
folders neither hides the line nor takes its figure back. axe-core checks each screen; screenshots
under the build's artifacts folder."""
import re
import shutil
import sys
import time
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

DAY = 86400
# The first sync takes the newest 200; the rest is the backfill Stop interrupts. Against an unloaded
# Dovecot the program stores some thousands a second, so this many keep it busy well over ten times
# longer than pressing Stop takes.
BULK = 60000
# A running fetch stores hundreds of messages a second: this long without one more shows it stopped.
QUIET = 10


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class HistoryStop(UiPageCase):
    SHOT_PREFIX = "history"

    @classmethod
    def _start_peers(cls):
        cls.start_mail_program("history")

    @classmethod
    def seed(cls):
        now = int(time.time())
        step = (300 * DAY) // BULK
        for i in range(BULK):
            when = now - 3600 - i * step
            cls.dovecot.add(peers.message("Report %05d" % i, "Alan Turing <alan@bletchley.example>", "Body %d." % i, when,
                                          msgid="<report-%d@example.test>" % i), seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def stored(self, s):
        """The inbox's stored conversations and the account, as the core answers them."""
        account = self.invoke(s, "mail_list_accounts")["ok"][0]
        boxes = self.invoke(s, "mail_list_mailboxes", {"accountId": account["id"]})["ok"]
        return next(b for b in boxes if b["role"] == "inbox")["total"], account

    def line(self, s):
        return s.js("const e = document.getElementById('list-sync'); return e && e.textContent;")

    def stop_running_fetch(self, s):
        """Presses Stop while the fetch runs; answers what was stored then and once it stopped."""
        s.wait("document.getElementById('stop-backfill') && !document.getElementById('stop-backfill').disabled",
               timeout=180, message="Stop on the older-mail progress line")
        pressed_at, _ = self.stored(s)
        self.assertLess(pressed_at, BULK, "the fetch still runs when Stop is pressed")
        self.assertRegex(self.line(s), r"^Fetching older mail · \d+ %$")
        pressed = time.monotonic()
        s.click("#stop-backfill")
        s.wait("document.getElementById('list-sync') && document.getElementById('list-sync').textContent"
               " === 'Stopped fetching older mail.'", timeout=60, message="the line says the fetch stopped")
        said = time.monotonic() - pressed
        self.assertIsNone(s.js("return document.getElementById('stop-backfill');"))
        stopped, account = self.stored(s)
        self.assertLess(stopped, BULK, "the fetch stopped before the whole inbox was stored")
        self.assertFalse(account["historyHeld"])
        self.assertEqual(account["syncState"], "idle")
        time.sleep(QUIET)
        self.assertEqual(self.stored(s)[0], stopped, "nothing more is stored after Stop")
        self.assertEqual(self.line(s), "Stopped fetching older mail.", "the line still says so")
        print("history: Stop pressed at %d stored, said stopped %.1f s later at %d" % (pressed_at, said, stopped))
        return stopped

    # The flow, in one window -------------------------------------------------------------------

    def test_stop_running_fetch(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.closed_port(), depth="twelveMonths")
            stopped = self.stop_running_fetch(s)
            self.screen(s, "stopped")
            # Resume asks again: the fetch goes on below what it holds, and Stop stops it again.
            s.click("#resume-backfill")
            s.wait("document.getElementById('stop-backfill')", timeout=120, message="the resumed fetch can be stopped")
            self.screen(s, "resumed")
            again = self.stop_running_fetch(s)
            self.assertGreater(again, stopped, "the resumed fetch stored more before it was stopped")
        finally:
            s.close()
        self.assert_axe_clean()


# Three folders of older mail behind a proxy that holds each header fetch a moment, so Sync now comes
# in the middle of the fetch.
FOLDERS = ("INBOX", "Archive", "Work")
PER_FOLDER = 1500
HEADER_FETCH = r"\S+ UID FETCH \S+ \(UID FLAGS INTERNALDATE RFC822\.SIZE BODYSTRUCTURE .*"
# Every text the line above the list takes, and its absence as null, in order.
RECORD_LINE = """
window.__lines = [];
let last;
const note = () => {
  const e = document.getElementById('list-sync');
  const text = e ? e.textContent : null;
  if (text !== last) { last = text; window.__lines.push(text); }
};
new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});
note();
"""


def shown_at_least(pct):
    return ("(() => { const e = document.getElementById('list-sync');"
            " const m = e && /Fetching older mail \u00b7 (\\d+) %%/.exec(e.textContent); return m && +m[1] >= %d; })()" % pct)


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class HistoryRestart(UiPageCase):
    """Sync now pressed twice while the older mail of three folders is fetched: each press restarts the
    account's task, which takes the fetch up again. The line above the list keeps saying the fetch,
    its figure never goes back, and it ends once the whole history is held."""
    SHOT_PREFIX = "history-restart"

    @classmethod
    def _start_peers(cls):
        cls.make_home("history-restart")
        cls.start_dovecot(cls.seed)
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port,
                                            peers.ProxyOptions(slow=HEADER_FETCH, slow_seconds=0.3)))
        cls.start_keyring()
        cls.start_program(TEVRA_E2E_BUNDLE_PORT=str(cls.closed_port()))

    @classmethod
    def seed(cls):
        now = int(time.time())
        step = (300 * DAY) // PER_FOLDER
        for folder in FOLDERS:
            for i in range(PER_FOLDER):
                when = now - 3600 - i * step
                cls.dovecot.add(peers.message("%s %04d" % (folder, i), "Alan Turing <alan@bletchley.example>",
                                              "Body %d." % i, when, msgid="<%s-%d@example.test>" % (folder, i)),
                                mailbox=folder, seen=True, when=when)

    def connections(self):
        return max([n for n, _ in self.imap.received()] or [0])

    def sync_now(self, s):
        """Presses Sync now (R) and waits for the restarted task to connect."""
        before = self.connections()
        s.keys("R")
        self.wait_dovecot(lambda: self.connections() > before, "no new connection after Sync now")

    def test_sync_now_twice_keeps_the_line_and_its_figure(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.closed_port(), depth="twelveMonths", imap_port=self.imap.port)
            s.js(RECORD_LINE)
            for pct in (20, 50):
                s.wait(shown_at_least(pct), timeout=180, message="the fetch at %d %%" % pct)
                self.sync_now(s)
            self.screen(s, "restarted")
            s.wait("(async () => (await window.__TEVRA__.invoke('mail_list_accounts', {}))[0].historyHeld)()",
                   timeout=180, message="the whole history held")
            s.wait("document.getElementById('list-sync') === null", timeout=60, message="the line gone at the end")
            lines = s.js("return window.__lines;")
        finally:
            s.close()
        print("history: the line said %s" % lines)
        figures = [int(re.search(r"(\d+) %", t).group(1)) if t and re.search(r"(\d+) %", t) else None for t in lines]
        first = next(i for i, f in enumerate(figures) if f is not None)
        last = max(i for i, f in enumerate(figures) if f is not None)
        shown = figures[first:last + 1]
        self.assertNotIn(None, shown, "the line went away in the middle of the fetch")
        self.assertEqual(shown, sorted(shown), "the figure went back")
        self.assertIsNone(lines[-1])
        self.assert_axe_clean()


if __name__ == "__main__":
    unittest.main(verbosity=2)
