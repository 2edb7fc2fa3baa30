"""The keys of the page's dialogs as a user's keyboard sends them: real X key events (xdotool, through
the X server's own keyboard) to the real program's WebKitGTK window under Xvfb, driven otherwise
through WebKitWebDriver, against Dovecot and gnome-keyring. The palette, Help, Move, Snooze,
Follow-up, Recent actions and the sign-out question each keep focus inside through twelve Shift+Tabs
(which WebKitGTK hands the page as a key it doesn't name); Esc then closes each, and focus goes back
where it was."""
import json
import shutil
import sys
import time
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

SUBJECTS = ["Orbit figures", "Launch window", "Crew roster"]
ROWS = "[...document.querySelectorAll('[role=option] .row-subject')].map(e => e.textContent)"
PRESSES = 12
# Where focus is, said so that a failure shows it: the element, and whether the dialog on top holds it.
WHERE = ("(() => { const a = document.activeElement; const all = document.querySelectorAll('[role=dialog][aria-modal=true]');"
         " const top = all.length ? all[all.length - 1] : null;"
         " const name = a ? a.tagName.toLowerCase() + (a.id ? '#' + a.id : '') + (a.getAttribute('aria-label') ?"
         " '[' + a.getAttribute('aria-label') + ']' : '') : 'none';"
         " return {name, inside: !!(top && a && top.contains(a)), dialog: top ? top.getAttribute('aria-label') : null}; })()")


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class DialogKeys(UiPageCase):
    SHOT_PREFIX = "dialog-keys"

    @classmethod
    def _start_peers(cls):
        cls.start_mail_program("dialog-keys")

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i, subject in enumerate(SUBJECTS):
            when = now - (i + 1) * 3600
            cls.dovecot.add(peers.message(subject, "Katherine Johnson <kj@nasa.example>", "Body of %s." % subject, when),
                            seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def watch_keys(self, s):
        """From now on the page counts the Tab presses it is given and notes every focus that lands
        outside the dialog on top."""
        s.js("window.__tabs = []; window.__outside = [];"
             "if (!window.__keysWatched) { window.__keysWatched = true;"
             " addEventListener('keydown', (e) => { if (e.code === 'Tab' || e.key === 'Tab')"
             "  window.__tabs.push({key: e.key, code: e.code, shift: e.shiftKey}); }, true);"
             " document.addEventListener('focusin', (e) => { const all = document.querySelectorAll('[role=dialog][aria-modal=true]');"
             "  const top = all.length ? all[all.length - 1] : null;"
             "  if (top && !top.contains(e.target)) window.__outside.push(e.target.tagName.toLowerCase() +"
             "   (e.target.id ? '#' + e.target.id : '') + ' ' + (e.target.getAttribute('aria-label') || ''));"
             " }, true); }"
             "return true;")

    def list_focused(self, s):
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.wait("document.activeElement && document.activeElement.id === 'thread-list'", timeout=10,
               message="the thread list focused")

    def opened_by_keys(self, *keys):
        def open_it(s):
            self.list_focused(s)
            self.press(*keys)
            return "#thread-list"
        return open_it

    def open_recent_actions(self, s):
        # One action done from the keyboard, then the Recent actions button pressed from it.
        self.list_focused(s)
        self.press("e")
        s.wait("document.getElementById('recent-actions-button')", timeout=30, message="the Recent actions button")
        s.js("document.getElementById('recent-actions-button').focus(); return true;")
        self.press("Return")
        return "#recent-actions-button"

    def open_sign_out_question(self, s):
        # A message queued that can't go (nothing listens on the SMTP port): Sign out asks first.
        account = self.invoke(s, "mail_list_accounts")["ok"][0]["id"]
        doc = {"fromAddr": self.dovecot.user, "to": ["Bob <bob@example.org>"], "subject": "Waits", "text": "Hi"}
        draft = self.invoke(s, "mail_save_draft", {"input": {"accountId": account, "doc": doc}})["ok"]["draftId"]
        self.assertIn("ok", self.invoke(s, "mail_queue_send", {"input": {"draftId": draft, "undoSeconds": 5}}))
        s.js("history.pushState({}, '', '/settings/privacy'); dispatchEvent(new PopStateEvent('popstate')); return true;")
        s.wait("document.getElementById('sign-out')", timeout=30, message="Settings › Privacy")
        s.js("document.getElementById('sign-out').focus(); return true;")
        self.press("Return")
        return "#sign-out"

    # The flow ---------------------------------------------------------------------------------

    def test_shift_tab_stays_in_each_dialog_and_esc_closes_it(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            self.connect_local_account(s, self.closed_port())
            s.wait("%s.length === %d" % (ROWS, len(SUBJECTS)), timeout=120, message="the seeded conversations")
            self.focus_window()
            self.watch_keys(s)
            # What the page is given for Shift+Tab from the X keyboard: WebKitGTK names the ISO_Left_Tab
            # keysym nothing, so only its code says it is the Tab key.
            self.list_focused(s)
            self.press("shift+Tab")
            given = s.wait("window.__tabs.length === 1 && window.__tabs[0]", timeout=30, message="Shift+Tab reaches the page")
            print("Shift+Tab from X reaches the page as %r" % given)
            self.assertEqual((given["code"], given["shift"]), ("Tab", True), given)
            self.list_focused(s)
            s.js("window.__outside = []; return true;")
            self.press("j")
            s.wait("document.querySelector('[role=option].focused, [role=option][aria-selected=true]')", timeout=30,
                   message="a conversation under the cursor")

            # [dialog, how it is opened, what it opens on]
            dialogs = [
                ("the palette", self.opened_by_keys("ctrl+k"), "input"),
                ("Help", self.opened_by_keys("question"), None),
                ("Move", self.opened_by_keys("v"), "input"),
                ("Snooze", self.opened_by_keys("b"), None),
                ("Follow-up", self.opened_by_keys("shift+f"), None),
                ("Recent actions", self.open_recent_actions, None),
                ("the sign-out question", self.open_sign_out_question, None),
            ]
            failures = []
            for name, open_it, field in dialogs:
                problem = self.shift_tab_round(s, name, open_it, field)
                if problem:
                    failures.append("%s: %s" % (name, problem))
                    # The next dialog starts on a page without this one.
                    s.js("document.querySelectorAll('[role=dialog] .dialog-head button').forEach((b) => b.click());"
                         " return true;")
                    s.wait("!document.querySelector('[role=dialog]')", timeout=30, message="the dialogs closed")
            self.assertEqual(failures, [], "\n" + "\n".join(failures))
        finally:
            s.close()

    def shift_tab_round(self, s, name, open_it, field):
        """Opens the dialog, presses Shift+Tab twelve times and Esc once, as real keys; what went wrong,
        or None."""
        opener = open_it(s)
        try:
            s.wait("%s.inside" % WHERE, timeout=30, message="%s opens with focus inside" % name)
        except AssertionError as e:
            return str(e)
        if field:
            opened_on = s.js("return document.activeElement.tagName.toLowerCase();")
            if opened_on != field:
                return "opened on %r, not its %s" % (opened_on, field)
        s.js("window.__tabs = []; window.__outside = []; return true;")
        self.press(*["shift+Tab"] * PRESSES)
        try:
            s.wait("window.__tabs.length >= %d" % PRESSES, timeout=30, message="the page given %d Shift+Tabs" % PRESSES)
        except AssertionError as e:
            return str(e)
        where = s.js("return %s;" % WHERE)
        outside = s.js("return window.__outside;")
        if outside or not where["inside"]:
            return "Shift+Tab left the dialog: focus went to %r, ends on %r" % (outside, where)
        self.press("Escape")
        try:
            s.wait("!document.querySelector('[role=dialog]')", timeout=30, message="Esc closes %s" % name)
            s.wait("document.activeElement && document.activeElement.matches(%s)" % json.dumps(opener), timeout=10,
                   message="focus back on %s" % opener)
        except AssertionError as e:
            return "%s (focus on %r)" % (e, s.js("return %s;" % WHERE))
        return None


if __name__ == "__main__":
    unittest.main(verbosity=2)
