"""A reply discarded after its server copy came back into its conversation, in the real program under
Xvfb driven through WebKitWebDriver, against Dovecot and gnome-keyring: the reply written below the
conversation is saved, its copy reaches Dovecot's Drafts and a sync brings it in as a message from
the user, with the conversation's row on top and "me" among its senders; Discard then leaves the
conversation and every list row as they were before the reply, at once, through a sync asked for
right after, and after the copy has left the server. axe-core checks each screen; screenshots light
and dark go to the build's artifacts."""
import json
import pathlib
import shutil
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

SUBJECT = "Lunch plans"
ALAN = "Alan Turing <alan@bletchley.example>"
# Newer than the conversation answered, so its row sits below them until the reply's copy lands.
NEWER = ["Orbit figures", "Launch window"]
REPLY = "Noon works for me."

# What the user sees of the list (each row's words, in order) and of the open conversation. A row's
# date is taken as the moment it stands for, not its words: those change at midnight ("10:59 PM"
# becomes "Dec 16") and a run may cross it.
LIST_STATE = ("[...document.querySelectorAll('[role=option][data-thread-id]')].map(r => {"
              " const c = r.cloneNode(true); c.querySelectorAll('time.row-date').forEach(t => t.textContent = t.dateTime);"
              " return r.dataset.threadId + ' | ' + c.textContent.replace(/\\s+/g, ' ').trim(); })")
READER_STATE = ("({from: [...document.querySelectorAll('#reader .message .message-from')].map(e => e.innerText.trim()),"
                " composers: document.querySelectorAll('#reader [data-composer]').length})")


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class DiscardedReplyPage(UiPageCase):
    SHOT_PREFIX = "discarded-reply"

    @classmethod
    def _start_peers(cls):
        cls.make_home("discarded-reply")
        cls.start_dovecot(cls.seed)
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(NEWER):
            when = now - (i + 1) * 3600
            cls.dovecot.add(peers.message(subject, "Katherine Johnson <kj@nasa.example>", "Body %d." % i, when),
                            seen=True, when=when)
        when = now - 3 * 3600
        cls.dovecot.add(peers.message(SUBJECT, ALAN, "Shall we meet at noon on Friday?", when,
                                      msgid="<lunch-plans@bletchley.example>"), seen=True, when=when)
        when = now - 4 * 3600
        cls.dovecot.add(peers.message("Crew roster", "Katherine Johnson <kj@nasa.example>", "Body 3.", when),
                        seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def list_state(self, s):
        return s.js("return %s;" % LIST_STATE)

    def reader_state(self, s):
        return s.js("return %s;" % READER_STATE)

    def sync_now(self, s):
        """R from the page (not from a field), as a user asks for a sync; the account's spinner
        comes and goes once it has run, counted by window.__syncsEnded."""
        s.js("if (window.__syncsEnded === undefined) { window.__syncsEnded = 0; let on = false;"
             " new MutationObserver(() => { const now = !!document.querySelector('.account .acct-state .mini-spinner');"
             "  if (on && !now) window.__syncsEnded++; on = now; })"
             " .observe(document.body, {subtree: true, childList: true}); }"
             "document.getElementById('reader').focus(); return window.__syncsEnded;")
        ended = s.js("return window.__syncsEnded;")
        s.keys("R")
        return ended

    # The flow ---------------------------------------------------------------------------------

    def test_discarded_reply(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            # Nothing listens on the SMTP port: no message is sent here.
            self.connect_local_account(s, self.closed_port())
            s.wait("document.querySelectorAll('[role=option][data-thread-id]').length === %d" % (len(NEWER) + 2),
                   timeout=120, message="the seeded conversations in the inbox")
            self.discard_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def discard_flow(self, s):
        self.open_row(s, SUBJECT)
        s.wait("%s.from.length === 1" % READER_STATE, timeout=60, message="the conversation's one message")
        thread = s.js("return new URLSearchParams(location.search).get('t');")
        self.assertTrue(thread)
        before_list = self.list_state(s)
        before_reader = self.reader_state(s)
        self.assertEqual([r.split(" | ")[0] for r in before_list].index(thread), len(NEWER), before_list)

        # The reply, written below the conversation, saved and copied to the server's Drafts.
        s.click("#reader .reader-actions [data-action=reply]")
        s.wait("document.querySelector('#reader [data-composer] textarea') === document.activeElement", timeout=30,
               message="the reply below the conversation, its body focused")
        s.keys(REPLY)
        s.wait("document.querySelector('#reader [data-composer] .save-status').innerText.includes('Saved')", timeout=30,
               message="the reply is saved")
        self.wait_dovecot(lambda: self.dovecot.mailbox_count("Drafts") == 1, "the reply's copy in Dovecot's Drafts")

        # A sync brings the copy into the conversation: it shows as the user's message, and the row
        # rises to the top with "me" among its senders. This is what the discard must take back.
        self.sync_now(s)
        row = "document.querySelector('[role=option][data-thread-id]')"
        s.wait("%s.from.length === 2 && %s.from[1].includes(%s) && %s.dataset.threadId === %s &&"
               " %s.querySelector('.row-senders').textContent.split(', ').includes('me')"
               % (READER_STATE, READER_STATE, json.dumps(self.dovecot.user), row, json.dumps(thread), row),
               timeout=120, message="the reply's copy in the conversation and its row on top with me")
        self.screen(s, "copy-synced")

        # Discard, confirmed: at once the conversation and the list are as they were.
        self.click_text(s, "#reader [data-composer] .composer-foot button", "Discard")
        s.wait("document.querySelector('[role=dialog]')", timeout=30, message="the discard asks first")
        self.click_text(s, "[role=dialog] button", "Discard")
        discarded = time.monotonic()
        before = (before_list, before_reader)
        end = time.monotonic() + 30
        while (self.list_state(s), self.reader_state(s)) != before and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual((self.list_state(s), self.reader_state(s)), before,
                         "the conversation and the list as before the reply, within 30 s")
        print("discard: conversation and list as before %.2f s after confirming" % (time.monotonic() - discarded))
        self.screen(s, "discarded")

        # They stay so: through a sync asked for at once, and until the copy has left the server.
        ended = self.sync_now(s)
        watched = []

        def still_same():
            state = (self.list_state(s), self.reader_state(s))
            watched.append(state)
            self.assertEqual(state, before, "the discarded reply came back")

        end = time.monotonic() + 120
        while s.js("return window.__syncsEnded;") <= ended:
            if time.monotonic() > end:
                self.fail_with_log("the sync asked for after the discard never ended")
            still_same()
            time.sleep(0.5)
        end = time.monotonic() + 60
        while self.dovecot.mailbox_count("Drafts") != 0:
            if time.monotonic() > end:
                self.fail_with_log("the reply's copy is still in Dovecot's Drafts a minute after the discard")
            still_same()
            time.sleep(0.5)
        still_same()
        print("discard: %d looks over %.1f s, each as before" % (len(watched), time.monotonic() - discarded))


if __name__ == "__main__":
    unittest.main(verbosity=2)
