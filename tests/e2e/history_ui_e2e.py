"""Stopping a running history fetch, in the real program under Xvfb driven through WebKitWebDriver,
against Dovecot with gnome-keyring. The inbox is large enough that fetching its older mail still runs
when Stop is pressed, with nothing slowing the server: the line above the list says the fetch
stopped, nothing more is stored after it, the account doesn't claim its whole history, and Resume
fetches again and can be stopped again. axe-core checks each screen; screenshots under the build's
artifacts folder."""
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
