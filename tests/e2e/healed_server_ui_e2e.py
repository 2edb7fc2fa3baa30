"""What the page shows once the server heals, in the real program under Xvfb driven through
WebKitWebDriver, against Dovecot behind the IMAP proxy (which cuts every connection whose body FETCH
reads one of two INBOX messages, and once armed refuses to open one folder) and gnome-keyring.
A one-message conversation whose body fetch closes the connection is open, the reader saying the
server hasn't sent it: once the fault is removed its body shows in the still-open reader with no
click or key. The same for the second message of a conversation whose first body is shown: the
second shows, the first stays. Then a folder the server refuses to open is shown with its words:
Try now, pressed with real X key events, tells in the banner that the folder still can't be opened
while the server refuses, and once the server heals clears the words at once, for one more SELECT.
axe-core checks each screen; screenshots light and dark go to the build's artifacts."""
import json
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

GRACE = "Grace Hopper <grace@navy.example>"
# The first message of a conversation, stored whole from the start (UID 1).
SURVEY = "Tunnel survey"
SURVEY_BODY = "Survey the north bank first."
SURVEY_ID = "<survey@navy.example>"
# A conversation of one message whose body fetch closes the connection (UID 2).
PIER = "Pier load figures"
PIER_BODY = "Each pier carries 400 tonnes."
PIER_UID = 2
# The survey's answer, saved later (UID 3): its body fetch closes the connection too.
REPLY_BODY = "The north bank is surveyed; the south bank follows."
REPLY_UID = 3
# A folder the server refuses to open once the proxy's refusal is armed.
HELD = "Projects"
HELD_SUBJECT = "Bridge plans"
HELD_WORDS = "[UNAVAILABLE] Projects is being repaired"

NOT_SENT = "The server hasn't sent this message yet."
FOLDER_REFUSED = "This folder can't be opened now."
STILL_HELD = "Tried now: it still can't be opened."
# The account's own offline words: none may show while the server answers.
ROWS = "[...document.querySelectorAll('[role=option] .row-subject')].map(e => e.textContent)"
# A body whose fetch closed the connection is asked for again 30 s after that break, and shows in the
# reader as it is stored: about half a minute here, bounded at ten times that.
BODY_SHOWN_S = 300
# Try now runs the folder's sync at once: well under a second here.
TRY_ANSWERED_S = 10


def reader_says(text):
    return "document.getElementById('reader') && document.getElementById('reader').innerText.includes(%s)" % json.dumps(text)


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class HealedServerPage(UiPageCase):
    SHOT_PREFIX = "healed"

    @classmethod
    def _start_peers(cls):
        cls.make_home("healed")
        cls.start_dovecot(cls.seed)
        cls.save("INBOX", peers.message(PIER, GRACE, PIER_BODY, int(time.time()) - 1800, msgid="<pier@navy.example>"),
                 PIER_UID)
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port, peers.ProxyOptions(
            drop_fetch_uids="%d,%d" % (PIER_UID, REPLY_UID), drop_fetch_bodies_only=True,
            refuse=r'\S+ (SELECT|EXAMINE) "?%s"?( .*)?' % HELD, refuse_words=HELD_WORDS, refuse_armed=False)))
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        when = int(time.time()) - 7200
        cls.dovecot.add(peers.message(SURVEY, GRACE, SURVEY_BODY, when, msgid=SURVEY_ID), seen=True, when=when)
        cls.dovecot.add(peers.message(HELD_SUBJECT, GRACE, "Body of %s." % HELD_SUBJECT, when), mailbox=HELD,
                        seen=True, when=when)

    @classmethod
    def save(cls, folder, message, uid):
        """Saves the message into the folder, where the server must give it `uid`."""
        cls.dovecot.doveadm("save", "-u", cls.dovecot.user, "-m", folder, input=message)
        found = cls.dovecot.doveadm("search", "-u", cls.dovecot.user, "mailbox", folder, "uid", str(uid)).split()
        if len(found) != 2:
            raise RuntimeError("UID %d is not the message saved into %s: %r" % (uid, folder, found))

    # Helpers ----------------------------------------------------------------------------------

    def press(self, *keys):
        """Real key presses through the X server's keyboard, to the program's window."""
        self.focus_window()
        super().press(*keys)

    def watch_input(self, s):
        """From now on the page counts the user's clicks and keys (none may be needed)."""
        s.js("window.__input = 0; if (!window.__inputWatched) { window.__inputWatched = true;"
             " for (const k of ['pointerdown', 'keydown', 'click']) addEventListener(k, (e) => { if (e.isTrusted) window.__input++; }, true); }"
             " return true;")

    def assert_online(self, s):
        states = [a["syncState"] for a in self.invoke(s, "mail_list_accounts")["ok"]]
        self.assertTrue(states and not {"offline", "error"} & set(states), states)
        self.assertEqual(s.js("return window.__offlineWords;"), [], "the page called the account offline")

    def wait_shown(self, s, text, message, timeout):
        """Waits until the reader shows `text`; failing, says what it showed instead. Answers the seconds taken."""
        began = time.monotonic()
        try:
            s.wait(reader_says(text), timeout=timeout, interval=0.5, message=message)
        except AssertionError:
            self.fail_with_log("%s: not within %d s; the reader shows %r" % (
                message, timeout, s.js("const r = document.getElementById('reader'); return r ? r.innerText : null;")))
        return time.monotonic() - began

    def cuts(self):
        return sum(1 for _, line in self.imap.received() if line == "!! dropped")

    def sent(self, pattern):
        """How many client lines the proxy relayed that match `pattern`."""
        found = re.compile(pattern, re.I)
        return sum(1 for _, line in self.imap.received() if found.search(line))

    def selects_of(self, folder):
        return self.sent(r'^\S+ (SELECT|EXAMINE) "?%s"?( |$)' % folder)

    # The flows, in one window ------------------------------------------------------------------

    def test_what_the_healed_server_sends_shows(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            # Nothing listens on the SMTP port: no message is sent here.
            self.connect_local_account(s, self.closed_port(), imap_port=self.imap.port)
            self.watch_offline_words(s)
            s.wait("%s.length === 2" % ROWS, timeout=120, message="the inbox's conversations")
            self.body_of_one_message(s)
            self.body_of_the_second_message(s)
            self.try_now(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def body_of_one_message(self, s):
        self.open_row(s, PIER)
        self.wait_shown(s, NOT_SENT, "the reader says the server hasn't sent the body", timeout=120)
        self.assertGreaterEqual(self.cuts(), 1, "the proxy never closed a body fetch")
        self.assert_online(s)
        self.screen(s, "not-sent")
        self.watch_input(s)
        self.imap.arm(False)
        took = self.wait_shown(s, PIER_BODY, "the body shows in the still-open reader", timeout=BODY_SHOWN_S)
        print("one message: the body showed %.1f s after the fault was removed" % took)
        self.assertFalse(s.js("return %s;" % reader_says(NOT_SENT)), "it no longer says the server hasn't sent it")
        self.assertEqual(s.js("return document.getElementById('reader-subject').textContent;"), PIER)
        self.assertEqual(s.js("return window.__input;"), 0, "the user clicked or pressed a key")
        self.assert_online(s)
        self.screen(s, "body-shown")

    def body_of_the_second_message(self, s):
        self.imap.arm(True)
        self.save("INBOX", peers.message(SURVEY, GRACE, REPLY_BODY, int(time.time()) - 60, msgid="<reply@navy.example>",
                                         extra="In-Reply-To: %s\r\nReferences: %s\r\n" % (SURVEY_ID, SURVEY_ID)),
                  REPLY_UID)
        self.open_row(s, SURVEY)
        s.wait("document.querySelectorAll('#reader .message').length === 2", timeout=180, interval=0.5,
               message="the conversation's two messages in the reader")
        self.wait_shown(s, NOT_SENT, "the reader says the server hasn't sent the second body", timeout=120)
        # The first message, folded to its preview line, opened.
        s.click("#reader .message .message-head")
        self.wait_shown(s, SURVEY_BODY, "the first body", timeout=30)
        self.assert_online(s)
        self.screen(s, "second-not-sent")
        self.watch_input(s)
        self.imap.arm(False)
        took = self.wait_shown(s, REPLY_BODY, "the second body shows in the still-open reader", timeout=BODY_SHOWN_S)
        print("second message: its body showed %.1f s after the fault was removed" % took)
        self.assertTrue(s.js("return %s;" % reader_says(SURVEY_BODY)), "the first body is still shown")
        self.assertFalse(s.js("return %s;" % reader_says(NOT_SENT)))
        self.assertEqual(s.js("return window.__input;"), 0, "the user clicked or pressed a key")
        self.assert_online(s)
        self.screen(s, "second-shown")

    def banner(self, s):
        return s.js("const b = document.getElementById('folder-refused'); return b ? b.innerText : null;")

    def press_try_now(self, s):
        s.js("document.getElementById('folder-try-now').focus(); return true;")
        s.wait("document.activeElement && document.activeElement.id === 'folder-try-now'", timeout=10,
               message="Try now focused")
        self.press("Return")

    def try_now(self, s):
        # The server refuses Projects from now on; a sync asked for (R) meets the refusal.
        self.imap.arm_refusal(True)
        s.js("document.getElementById('thread-list').focus(); return true;")
        self.press("R")
        self.open_folder(s, HELD)
        s.wait("document.getElementById('folder-refused') && document.getElementById('folder-try-now')", timeout=120,
               interval=0.5, message="the folder's banner with Try now")
        self.assertIn(FOLDER_REFUSED, self.banner(s))
        # Opening the folder tried it once: its answer is in before Try now is pressed.
        s.wait("document.querySelector('#folder-refused .folder-try').dataset.try === 'none'", timeout=60,
               message="no try of the folder waits")
        # Still refused: the banner says so, once the try has run; it cost one SELECT, on the session
        # the account has.
        before, logins = self.selects_of(HELD), self.sent(r"^\S+ LOGIN ")
        self.press_try_now(s)
        s.wait("document.querySelector('#folder-refused .folder-try') &&"
               " document.querySelector('#folder-refused .folder-try').innerText.includes(%s)" % json.dumps(STILL_HELD),
               timeout=60, interval=0.2, message="the banner says the folder still can't be opened")
        self.assertEqual(self.selects_of(HELD), before + 1, "Try now asked for the folder once")
        self.assertEqual(self.sent(r"^\S+ LOGIN "), logins, "Try now logged in again")
        self.screen(s, "try-now-still-held")

        # The server heals: Try now clears the words.
        self.imap.arm_refusal(False)
        logins = self.sent(r"^\S+ LOGIN ")
        pressed = time.monotonic()
        self.press_try_now(s)
        try:
            s.wait("!document.getElementById('folder-refused')", timeout=TRY_ANSWERED_S, interval=0.1,
                   message="the folder's words cleared")
        except AssertionError:
            self.fail_with_log("the words stayed %d s after Try now: %r" % (TRY_ANSWERED_S, self.banner(s)))
        print("Try now: the words cleared %.1f s after the key" % (time.monotonic() - pressed))
        self.assertEqual(self.sent(r"^\S+ LOGIN "), logins, "Try now logged in again")
        s.wait("%s.includes(%s)" % (ROWS, json.dumps(HELD_SUBJECT)), timeout=30, message="the folder's conversation")
        mark = s.js("const l = [...document.querySelectorAll('.sidebar .account .nav-item')].find(a =>"
                    " a.querySelector('.nav-label').textContent === arguments[0]);"
                    " return l && l.querySelector('.folder-error') ? 'marked' : null;", HELD)
        self.assertIsNone(mark, "the sidebar still marks the folder")
        self.assert_online(s)
        self.screen(s, "try-now-cleared")


if __name__ == "__main__":
    unittest.main(verbosity=2)
