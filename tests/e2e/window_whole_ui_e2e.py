"""Leaving and coming back, in the real program under Xvfb driven through WebKitWebDriver, against
Dovecot (behind the IMAP proxy, which logs every line the program sends) and gnome-keyring: the
palette, from the keyboard alone, opens Settings and signs out; Sign out, from Settings or the
palette, asks first while a message waits in the Outbox, and keeps the mail, and "Use on this
computer only" comes back to the same profile showing the same conversations at once, with no
message downloaded again and the message still queued; the page loaded again while a reply is
being written (as the program loads it after its web process crashed) brings the reply back below
its conversation with every word typed, and a new message back in the dock; removing the user's
mail ends on the sign-in screen saying what was removed. axe-core checks each screen; screenshots
light and dark go to the build's artifacts."""
import json
import re
import shutil
import os
import sys
import time
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

SUBJECTS = ["Orbit figures", "Launch window", "Lunch plans", "Crew roster"]
REPLY_TO = "Lunch plans"
ROWS = "[...document.querySelectorAll('[role=option] .row-subject')].map(e => e.textContent)"
# A fetch that downloads a message's headers or body, as a first sync or a body fetch does (a flag
# check fetches "(UID FLAGS)" only).
DOWNLOAD = re.compile(r"FETCH .*(BODY\.PEEK\[|BODYSTRUCTURE|BINARY)", re.I)


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class WindowWholePage(UiPageCase):
    SHOT_PREFIX = "window-whole"

    @classmethod
    def _start_peers(cls):
        cls.make_home("window-whole")
        cls.start_dovecot(cls.seed)
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port, peers.ProxyOptions()))
        cls.logs.extend(cls.imap.logs())
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(SUBJECTS):
            when = now - (i + 1) * 3600
            cls.dovecot.add(peers.message(subject, "Katherine Johnson <kj@nasa.example>", "Body of %s." % subject, when,
                                          msgid="<m%d@nasa.example>" % i), seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def proxy_lines(self):
        path = self.imap.dir / "received.log"
        return path.read_text(errors="replace").splitlines() if path.exists() else []

    def downloads(self, lines):
        return [l for l in lines if DOWNLOAD.search(l)]

    def all_rows(self, s):
        s.wait("%s.length === %d" % (ROWS, len(SUBJECTS)), timeout=120, message="the seeded conversations")
        return sorted(s.js("return %s;" % ROWS))

    def idle(self, s, timeout=120):
        """The account's sync spinner gone for a moment: its pass has ended."""
        s.wait("document.querySelector('.account') && !document.querySelector('.account .acct-state .mini-spinner')",
               timeout=timeout, message="the account idle")

    def open_body(self, s, subject):
        """Opens the conversation and waits for its message's words, so its body is stored."""
        self.open_row(s, subject)
        s.wait("document.getElementById('reader').innerText.includes(%s)" % json.dumps("Body of %s." % subject),
               timeout=90, message="the body of %r" % subject)

    def load_again(self, s):
        """Loads the page again in the same window, as the program does once its web process has
        crashed. A killed web process also ends WebDriver's session, so the kill itself, and the
        program loading the page again after it, are page_crash_e2e's; what comes back after the
        load is checked here."""
        # The old page is marked on its own window object, which a new page never has: WebDriver may
        # run the next script only once the new page has loaded, and by then it can be ready already.
        s.js("window.tevraOldPage = true; setTimeout(() => location.reload(), 0); return true;")
        s.wait("window.tevraOldPage !== true", timeout=30, message="the old page gone")

    def palette(self, s, words, choice):
        """Ctrl+K from the page; the palette opens on its text field, the close button one Shift+Tab
        before it and, Tab going round inside the palette, one Tab after it; `words` typed, which
        highlight `choice`, and Enter pressed, as real keys."""
        s.js("const l = document.getElementById('thread-list'); if (l) l.focus(); else document.activeElement?.blur?.();"
             " return true;")
        s.chord("\ue009", "k")
        field = "document.activeElement && document.activeElement.classList.contains('palette-input')"
        s.wait(field, timeout=30, message="Ctrl+K opens the palette with its text field focused")
        s.chord("\ue008", "\ue004")
        s.wait("document.activeElement && document.activeElement.matches('[role=dialog] .dialog-head button')", timeout=10,
               message="the close button one Shift+Tab before the field")
        s.keys("\ue004")
        s.wait(field, timeout=10, message="Tab back to the text field")
        # The page behind the backdrop is never reached: from the last control Tab goes round.
        s.keys("\ue004")
        s.wait("document.activeElement && document.activeElement.matches('[role=dialog] .dialog-head button')", timeout=10,
               message="Tab from the text field, the palette's last control, goes round to its close button")
        s.keys("\ue004")
        s.wait(field, timeout=10, message="Tab round to the text field again")
        s.keys(words)
        s.wait("document.querySelector('.palette-input').value === %s && document.querySelector("
               "'.palette-list [role=option].active span').textContent === %s" % (json.dumps(words), json.dumps(choice)),
               timeout=30, message="%r typed into the palette highlights %r" % (words, choice))
        s.keys("\ue007")
        s.wait("!document.querySelector('.palette-input')", timeout=30, message="the palette closed by Enter")

    def wait_unsent_question(self, s):
        s.wait("document.querySelector('[role=dialog]') && document.querySelector('[role=dialog]').innerText.includes("
               "\"1 message in the Outbox hasn't been sent yet. It stays on this computer and is sent when you sign in again.\")",
               timeout=30, message="the sign-out asks first about the unsent message")

    # The flow ---------------------------------------------------------------------------------

    def test_sign_out_and_the_page_loaded_again_with_composers_open(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.closed_port(), imap_port=self.imap.port)
            rows = self.all_rows(s)
            self.idle(s)
            self.sign_out_and_in(s, rows)
            self.composers_after_a_new_load(s)
            self.remove_the_mail(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def sign_out_and_in(self, s, rows):
        user = self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"]["user"]["id"]
        # Every message's body is here before leaving (the reader fetches what it opens).
        for subject in SUBJECTS:
            self.open_body(s, subject)
        before = self.proxy_lines()
        self.assertTrue(self.downloads(before), "the first sync downloaded the mail through the proxy")

        # A message queued that can't go (nothing listens on the SMTP port): Sign out says it waits.
        account = self.invoke(s, "mail_list_accounts")["ok"][0]["id"]
        doc = {"fromAddr": self.dovecot.user, "to": ["Bob <bob@example.org>"], "subject": "Waits for the sign-in",
               "text": "Hi"}
        draft = self.invoke(s, "mail_save_draft", {"input": {"accountId": account, "doc": doc}})["ok"]["draftId"]
        self.assertIn("ok", self.invoke(s, "mail_queue_send", {"input": {"draftId": draft, "undoSeconds": 5}}))

        # Settings from the keyboard: Ctrl+K, the words typed, Enter.
        self.palette(s, "settings", "Settings")
        s.wait("location.pathname === '/settings/accounts' && document.querySelector('.settings-card')", timeout=30,
               message="the palette opens Settings")
        s.js("history.pushState({}, '', '/settings/privacy'); dispatchEvent(new PopStateEvent('popstate')); return true;")
        s.wait("document.getElementById('sign-out')", timeout=30, message="Settings › Privacy")
        self.screen(s, "privacy")
        s.click("#sign-out")
        self.wait_unsent_question(s)
        self.screen(s, "sign-out-unsent")
        self.click_text(s, "[role=dialog] button", "Cancel")
        s.wait("!document.querySelector('[role=dialog]')", timeout=30, message="the question answered Cancel")
        # The palette's Sign out asks the same, opening on Cancel.
        self.palette(s, "sign out", "Sign out (keeps mail on this computer)")
        self.wait_unsent_question(s)
        self.assertEqual(s.js("return document.activeElement.textContent;"), "Cancel")
        self.assertEqual(self.invoke(s, "mail_list_accounts").get("err"), None, "still signed in while it asks")
        # Signing out shows the sign-in screen and then loads the page again: the old page is marked,
        # so neither the check below nor the click after it can meet the page the reload cancels.
        s.js("window.tevraOldPage = true; return true;")
        self.click_text(s, "[role=dialog] button", "Sign out")
        s.wait("window.tevraOldPage !== true && document.documentElement.dataset.ready === '1' && "
               "document.getElementById('use-local')", timeout=60, message="the sign-in screen loaded after signing out")
        # The session ended in the core too: no user's mail answers.
        self.assertIn("mail_not_started", str(self.invoke(s, "mail_list_accounts").get("err")))
        self.assertIsNone(self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"])
        after_out = len(self.proxy_lines())

        s.click("#use-local")
        s.wait("location.pathname === '/mail/u/inbox'", timeout=60, message="the inbox after signing in again")
        again = self.invoke(s, "local_store_get", {"namespace": "auth", "key": "session-cache"})["ok"]["user"]["id"]
        self.assertEqual(again, user, "the same local profile")
        # At once: the stored conversations, before any pass could have fetched a thing.
        self.assertEqual(self.all_rows(s), rows)
        # The unsent message is still queued.
        waiting = [o["subject"] for o in self.invoke(s, "mail_list_outbox")["ok"] if o["state"] != "sent"]
        self.assertEqual(waiting, ["Waits for the sign-in"])
        # The account runs again: it reconnects and checks the server, and downloads nothing it has.
        end = time.monotonic() + 120
        while not any(re.search(r" (SELECT|EXAMINE) ", l, re.I) for l in self.proxy_lines()[after_out:]):
            if time.monotonic() > end:
                self.fail_with_log("the account did not check the server again after signing in")
            time.sleep(0.2)
        self.idle(s)
        for subject in SUBJECTS:
            self.open_body(s, subject)
        later = self.proxy_lines()[len(before):]
        self.assertEqual(self.downloads(later), [], "nothing downloaded again after signing in")

    def composers_after_a_new_load(self, s):
        # A reply below its conversation, saved once, then more words typed just before the page goes.
        self.open_row(s, REPLY_TO)
        s.js("document.getElementById('reader').focus(); return true;")
        s.keys("r")
        s.wait("document.querySelector('#reader [data-composer] textarea')", timeout=30, message="the reply")
        self.set_value(s, "#reader [data-composer] textarea", "Noon works.")
        s.wait("[...document.querySelectorAll('#reader [data-composer] .save-status')].some(e => e.textContent === 'Saved')",
               timeout=60, message="the reply saved")
        self.set_value(s, "#reader [data-composer] textarea", "Noon works. See you at the canteen.")
        # A new message in the dock, never saved.
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("c")
        s.wait("document.querySelector('.compose-dock [data-composer] input')", timeout=30, message="a new message")
        subject = s.js("const c = document.querySelector('.compose-dock [data-composer]');"
                       "const l = [...c.querySelectorAll('label')].find(l => l.textContent === 'Subject');"
                       "return '#' + l.getAttribute('for');")
        self.set_value(s, subject, "Telemetry notes")
        where = s.js("return location.pathname + location.search;")

        self.load_again(s)
        s.wait("document.documentElement.dataset.ready === '1'", timeout=90, message="the page loaded again")
        s.wait("document.querySelector('#reader [data-composer] textarea')", timeout=60,
               message="the reply back below its conversation")
        self.assertEqual(s.js("return location.pathname + location.search;"), where)
        self.assertEqual(s.js("return document.querySelector('#reader [data-composer] textarea').value;"),
                         "Noon works. See you at the canteen.")
        s.wait("document.querySelector('.compose-dock [data-composer]')", timeout=30, message="the new message in the dock")
        self.assertEqual(s.js("return document.querySelector(%s).value;" % json.dumps(subject)), "Telemetry notes")
        self.screen(s, "composers-back")
        # The words typed last reach the draft.
        s.wait("[...document.querySelectorAll('#reader [data-composer] .save-status')].some(e => e.textContent === 'Saved')",
               timeout=60, message="the reply saved again")
        drafts = self.invoke(s, "mail_list_drafts")["ok"]
        texts = sorted((d["doc"]["subject"], d["doc"]["text"].split("\n")[0]) for d in drafts)
        self.assertIn(("Re: " + REPLY_TO, "Noon works. See you at the canteen."), texts)
        self.assertEqual(len([t for t in texts if t[0] == "Re: " + REPLY_TO]), 1, texts)

    def remove_the_mail(self, s):
        # Removing the user's mail signs out; the sign-in screen the page loads again on says how much
        # was removed (the core counts the accounts whose mail it removed), and only this once.
        accounts = len(self.invoke(s, "mail_list_accounts")["ok"])
        s.js("history.pushState({}, '', '/settings/privacy'); dispatchEvent(new PopStateEvent('popstate')); return true;")
        s.wait("document.getElementById('sign-out')", timeout=30, message="Settings › Privacy")
        self.click_text(s, ".settings-card button", "Remove this user's mail from this computer")
        s.wait("document.querySelector('[role=dialog]')", timeout=30, message="removing the mail asks first")
        self.assertEqual(s.js("return document.activeElement.textContent;"), "Cancel")
        self.click_text(s, "[role=dialog] button", "Remove this user's mail from this computer")
        s.wait("document.getElementById('use-local')", timeout=60, message="the sign-in screen after removing the mail")
        said = "Removed %d item%s." % (accounts, "" if accounts == 1 else "s")
        s.wait("document.querySelector('.signin [role=status]') && document.querySelector('.signin [role=status]')"
               ".textContent === %s" % json.dumps(said), timeout=30, message="the sign-in screen says %r" % said)
        self.screen(s, "mail-removed")
        self.load_again(s)
        s.wait("document.documentElement.dataset.ready === '1' && document.getElementById('use-local')", timeout=90,
               message="the sign-in screen loaded again")
        self.assertIsNone(s.js("return document.querySelector('.signin [role=status]');"), "said only once")


if __name__ == "__main__":
    unittest.main(verbosity=2)
