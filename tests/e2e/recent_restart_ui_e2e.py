"""Recent actions across a restart, in the real program under Xvfb driven through WebKitWebDriver,
against Dovecot with gnome-keyring: a conversation archived in one run, on the server once its undo
window closed, is still listed in Recent actions after the program is started again on the same data,
with Undo; Undo there moves the message back on Dovecot and the conversation returns to the inbox,
and the action is no longer offered. axe-core checks each screen; screenshots under the build's
artifacts folder."""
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

SUBJECTS = ["Orbit figures", "Launch window", "Telemetry review", "Parts list"]


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class RecentAfterRestart(UiPageCase):
    SHOT_PREFIX = "recent"

    @classmethod
    def _start_peers(cls):
        cls.start_mail_program("recent")

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(SUBJECTS):
            cls.dovecot.add(peers.message(subject, "Katherine Johnson <kj@nasa.example>", "Body %d." % i,
                                          now - (i + 1) * 3600), seen=True, when=now - (i + 1) * 3600)

    def has_row(self, subject):
        return "[...document.querySelectorAll('[role=option] .row-subject')].some(e => e.textContent === %s)" % json.dumps(subject)

    def test_recent_actions_outlive_a_restart(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            # Nothing listens on the SMTP port: this test sends nothing.
            self.connect_local_account(s, self.closed_port())
            s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= %d" % len(SUBJECTS), timeout=90,
                   message="the seeded conversations in the inbox")
            in_inbox = self.dovecot.mailbox_count("INBOX")
            s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
            s.js("document.getElementById('thread-list').focus(); return true;")
            s.keys("j")
            archived = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
            s.keys("e")
            s.wait("!(%s)" % self.has_row(archived), timeout=30, message="the archived row leaves the list")
            # The undo window (8 s) closes and the core moves the message on the server.
            self.wait_dovecot(lambda: self.dovecot.mailbox_count("Archive") == 1
                              and self.dovecot.mailbox_count("INBOX") == in_inbox - 1,
                              "Dovecot has the archived message in Archive")
        finally:
            s.close()
        self.wait_program_gone()

        s = self.driver.session(BUILD / "tevra")
        try:
            s.wait("document.documentElement.dataset.ready === '1'", timeout=60)
            s.wait("location.pathname === '/mail/u/inbox' && document.querySelectorAll('[role=option][data-thread-id]').length > 0",
                   timeout=90, message="the inbox after the restart")
            self.assertFalse(s.js("return %s;" % self.has_row(archived)), "the archived conversation stays archived")
            s.click("#recent-actions-button")
            rows = "[...document.querySelectorAll('#recent-actions [data-op-id]')]"
            s.wait("%s.length > 0" % rows, timeout=60, message="the archive kept in Recent actions after the restart")
            listed = s.js("return %s.map(r => ({words: r.querySelector('.recent-words').textContent,"
                          " subjects: r.querySelector('.recent-subjects').textContent,"
                          " when: r.querySelector('.recent-when').textContent, undo: !!r.querySelector('.recent-undo')}));" % rows)
            self.assertEqual(len(listed), 1, listed)
            self.assertEqual((listed[0]["words"], listed[0]["subjects"], listed[0]["undo"]), ("Archived", archived, True), listed)
            self.assertRegex(listed[0]["when"], r"^Undo window ended at .* · Undo now reverses it on the server$")
            self.screen(s, "after-restart")
            s.click("#recent-actions .recent-undo")
            s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes('Undone · Tevra reverses it on the server'))",
                   timeout=30, message="the undo says it reverses the action on the server")
            s.wait("document.querySelector('#recent-actions') === null && document.querySelector('[role=dialog] .empty')",
                   timeout=30, message="the undone action is no longer offered")
            self.screen(s, "undone-after-restart")
            s.keys("\ue00c")
            s.wait("!document.querySelector('[role=dialog]')")
            self.wait_dovecot(lambda: self.dovecot.mailbox_count("Archive") == 0 and self.dovecot.mailbox_count("INBOX") == in_inbox,
                              "Dovecot has the message back in INBOX and none in Archive")
            s.wait(self.has_row(archived), timeout=90, message="the conversation is back in the inbox")
        finally:
            s.close()
        self.assert_axe_clean()


if __name__ == "__main__":
    unittest.main(verbosity=2)
