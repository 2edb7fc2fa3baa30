"""What the page says when the server holds something back, in the real program under Xvfb driven
through WebKitWebDriver, against Dovecot behind the IMAP proxy (which keeps back two messages'
bodies, once armed refuses to open one folder, and can take the network down) and gnome-keyring.
With the account online: the reader says the server hasn't sent a body it never sends, also once
the page's own wait for a body has run out; that message deleted on the server meanwhile and asked
for again is said to be no longer on the server; a folder the server refuses to open is marked in
the sidebar, and opened, the main pane says it can't be opened now, that the server refused it and
what it said, the core's own text under Details, above the conversations stored of it, which still
read. Until then nowhere does the page call the account offline. Then, with the network down, the
other kept-back message opened reads that the account can't reach its server; once the account is
back the reader asks for the body again by itself and says the server hasn't sent it. Then the
network goes down once more and the server sends that body from then on: within 90 s of the account
being back the reader shows it, with no action of the user's. Last, with the folder refused again, a
conversation of it marked unread can't reach the server, and the sidebar says which change waits and
why. axe-core checks each screen; screenshots light and dark go to the build's artifacts."""
import json
import re
import shutil
import sys
import time
import pathlib
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, SOURCE, UiPageCase, web_app_built_in  # noqa: E402
import e2e_peers as peers  # noqa: E402

GRACE = "Grace Hopper <grace@navy.example>"
INBOX = ["Welcome aboard", "Quarterly numbers"]
PROJECTS = ["Bridge plans", "Tunnel survey"]
REPORTS = ["Weekly report", "Budget draft"]
# Saved into Reports after the others, so its UID (3) is one no other folder has: the proxy keeps
# back the answers carrying its body, and only those.
KEPT_BACK = "Site inspection notes"
KEPT_BACK_UID = 3
# Saved after it (UID 4), opened while the network is down.
OFFLINE_KEPT_BACK = "Pier load figures"
OFFLINE_KEPT_BACK_UID = 4
REPAIR_WORDS = "[UNAVAILABLE] Projects is being repaired"
# What the page makes of the refusal: the server's own words, without the code in brackets.
REPAIR_SAID = "The server refused it, saying “Projects is being repaired”."

NOT_SENT = "The server hasn't sent this message yet."
CANT_REACH = "Couldn't load this message: the account can't reach its server."
GONE = "This message is no longer on the server. Only its sender, recipients and preview are kept."
FOLDER_REFUSED = "This folder can't be opened now."
# Why a change to one of its conversations waits meanwhile, in the sidebar.
FOLDER_WAITS = "Its folder can't be opened on the server right now."
# What the page says of a body when it takes the account for offline or gives up waiting, and the
# account's own offline words: none of it may show while the server answers.
# How long the reader waits for a body before it gives up on it, as the page has it.
BODY_WAIT_S = int(re.search(r"BODY_WAIT_MS = ([\d_]+)", (SOURCE / "ui/src/screens/MessageCard.tsx").read_text())
                  .group(1).replace("_", "")) / 1000
ROWS = "[...document.querySelectorAll('[role=option] .row-subject')].map(e => e.textContent)"


def reader_says(text):
    return "document.getElementById('reader') && document.getElementById('reader').innerText.includes(%s)" % json.dumps(text)


@unittest.skipUnless((BUILD / "tevra").exists(), "the desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class ServerWordsPage(UiPageCase):
    SHOT_PREFIX = "server-words"

    @classmethod
    def _start_peers(cls):
        cls.make_home("server-words")
        cls.start_dovecot(cls.seed)
        cls.dovecot.doveadm("save", "-u", cls.dovecot.user, "-m", "Reports",
                            input=peers.message(KEPT_BACK, GRACE, "The east pier needs new bearings.",
                                                int(time.time()) - 1800, msgid="<inspection@navy.example>"))
        cls.dovecot.doveadm("save", "-u", cls.dovecot.user, "-m", "Reports",
                            input=peers.message(OFFLINE_KEPT_BACK, GRACE, "Each pier carries 400 tonnes.",
                                                int(time.time()) - 1700, msgid="<pier@navy.example>"))
        for uid in (KEPT_BACK_UID, OFFLINE_KEPT_BACK_UID):
            found = cls.dovecot.doveadm("search", "-u", cls.dovecot.user, "uid", str(uid)).split()
            if len(found) != 2:
                raise RuntimeError("UID %d is not in exactly one folder: %r" % (uid, found))
        cls.imap = cls.kept(peers.ImapProxy(cls.home, cls.ca, cls.dovecot.port, peers.ProxyOptions(
            withhold_fetch="%d|%d" % (KEPT_BACK_UID, OFFLINE_KEPT_BACK_UID), withhold_bodies_only=True,
            refuse=r'\S+ (SELECT|EXAMINE) "?Projects"?( .*)?', refuse_words=REPAIR_WORDS, refuse_armed=False)))
        cls.start_keyring()
        cls.start_program()

    @classmethod
    def seed(cls):
        now = int(time.time())
        for folder, subjects in (("INBOX", INBOX), ("Projects", PROJECTS), ("Reports", REPORTS)):
            for i, subject in enumerate(subjects):
                when = now - (i + 1) * 3600
                cls.dovecot.add(peers.message(subject, GRACE, "Body of %s." % subject, when), mailbox=folder,
                                seen=True, when=when)

    # Helpers ----------------------------------------------------------------------------------

    def assert_online(self, s):
        """The account is online, and the page has said nothing else since it was watched."""
        states = [a["syncState"] for a in self.invoke(s, "mail_list_accounts")["ok"]]
        self.assertTrue(states and not {"offline", "error"} & set(states), states)
        self.assertIsNone(s.js("return document.getElementById('offline-line');"), "no offline line above the list")
        self.assertEqual(s.js("return window.__offlineWords;"), [], "the page called the account offline")

    def wait_says(self, s, css, text, message, timeout=120):
        """Waits until the element `css` shows `text`; failing, says what it showed instead."""
        try:
            s.wait("document.querySelector(%s) && document.querySelector(%s).innerText.includes(%s)"
                   % (json.dumps(css), json.dumps(css), json.dumps(text)), timeout=timeout, message=message)
        except AssertionError:
            said = s.js("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)
            self.fail_with_log("%s: not within %d s; %s shows %r, offline words seen: %r"
                               % (message, timeout, css, said, s.js("return window.__offlineWords;")))

    def folder_mark(self, label):
        """The sidebar's mark on the folder's item ("!" with its words), as a script's value."""
        return ("(() => { const l = [...document.querySelectorAll('.sidebar .account .nav-item')].find(a =>"
                " a.querySelector('.nav-label').textContent === %s); const m = l && l.querySelector('.folder-error');"
                " return m ? m.getAttribute('aria-label') : null; })()" % json.dumps(label))

    def account_state(self, s):
        return [a["syncState"] for a in self.invoke(s, "mail_list_accounts")["ok"]][0]

    def wait_account(self, s, states, message, timeout):
        end = time.monotonic() + timeout
        while self.account_state(s) not in states:
            if time.monotonic() > end:
                self.fail_with_log("%s: not within %d s (the account is %s)" % (message, timeout, self.account_state(s)))
            time.sleep(0.2)

    def proxy_notes(self, pattern):
        return [line for _, line in self.imap.received() if re.search(pattern, line)]

    # The flow ---------------------------------------------------------------------------------

    def test_the_page_says_what_the_server_did(self):
        s = self.driver.session(BUILD / "tevra")
        try:
            # Nothing listens on the SMTP port: no message is sent here.
            self.connect_local_account(s, self.closed_port(), imap_port=self.imap.port)
            self.watch_offline_words(s)
            s.wait("%s.length === %d" % (ROWS, len(INBOX)), timeout=120, message="the inbox's conversations")
            self.body_not_sent_then_gone(s)
            self.folder_refused(s)
            self.body_offline_then_back(s)
            self.body_sent_once_the_server_returns(s)
            self.change_waits(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def body_not_sent_then_gone(self, s):
        self.open_folder(s, "Reports")
        self.open_row(s, KEPT_BACK)
        opened = time.monotonic()
        self.wait_says(s, "#reader", NOT_SENT, "the reader says the server hasn't sent the body")
        print("not sent: said %.1f s after opening" % (time.monotonic() - opened))
        self.assertTrue(self.proxy_notes(r"^!! withheld UID %d$" % KEPT_BACK_UID), "the proxy kept the body back")
        # The page's own wait for the body runs out: it still says why, not that it gave up.
        while time.monotonic() < opened + BODY_WAIT_S + 5:
            self.assertTrue(s.js("return %s;" % reader_says(NOT_SENT)), "the reader still says the server hasn't sent it")
            time.sleep(0.5)
        self.assertFalse(s.js("return %s;" % reader_says(GONE)))
        self.assertNotIn("The east pier", s.js("return document.getElementById('reader').innerText;"))
        self.assert_online(s)
        self.screen(s, "not-sent")

        # Deleted on the server: asked for again, the message is said to be gone from it, with what is
        # kept of it.
        self.dovecot.doveadm("expunge", "-u", self.dovecot.user, "mailbox", "Reports", "uid", str(KEPT_BACK_UID))
        s.js("document.querySelector('#reader .body-missing button').click(); return true;")
        self.wait_says(s, "#reader", GONE, "the reader says the message is no longer on the server")
        self.assertFalse(s.js("return %s;" % reader_says(NOT_SENT)), "it no longer says the server hasn't sent it")
        self.assertEqual(s.js("return document.getElementById('reader-subject').textContent;"), KEPT_BACK)
        self.assert_online(s)
        self.screen(s, "gone")

    def folder_refused(self, s):
        # Projects was stored by the first sync; from now on the server refuses to open it. A sync
        # asked for (R) opens every folder, and so meets the refusal.
        self.open_folder(s, "Projects")
        s.wait("%s.sort().join('|') === %s" % (ROWS, json.dumps("|".join(sorted(PROJECTS)))), timeout=120,
               message="the conversations stored of Projects")
        self.open_row(s, PROJECTS[0])
        self.wait_says(s, "#reader", "Body of %s." % PROJECTS[0], "the body of %r" % PROJECTS[0])
        self.open_folder(s, "Inbox")
        self.imap.arm_refusal(True)
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("R")
        s.wait("%s !== null" % self.folder_mark("Projects"), timeout=120, message="the sidebar marks Projects")
        mark = s.js("return %s;" % self.folder_mark("Projects"))
        self.assertEqual(mark, "This folder is not syncing. " + REPAIR_SAID)
        self.assertTrue(self.proxy_notes(r"^!! refused "), "the proxy refused a command")
        self.assertIsNone(s.js("return %s;" % self.folder_mark("Reports")), "only Projects is marked")

        self.open_folder(s, "Projects")
        self.wait_says(s, ".list-pane", FOLDER_REFUSED, "the main pane says the folder can't be opened now", timeout=60)
        said = s.js("return document.getElementById('folder-refused').innerText;")
        self.assertIn(REPAIR_SAID, said, "what the server said")
        self.assertNotIn(REPAIR_WORDS, said, "the core's text only under Details")
        self.click_text(s, "#folder-refused button", "Details")
        s.wait("document.querySelector('#folder-refused .detail')", timeout=10, message="the Details of the folder's fault")
        self.assertEqual(s.js("return document.querySelector('#folder-refused .detail').textContent;"),
                         "SELECT refused: " + REPAIR_WORDS)
        # What is stored of it is still listed below.
        s.wait("%s.sort().join('|') === %s" % (ROWS, json.dumps("|".join(sorted(PROJECTS)))), timeout=60,
               message="the stored conversations below")
        pane = s.js("return document.querySelector('.list-pane').innerText;")
        for empty in ("No conversations here.", "Nothing of this folder is stored on this computer yet."):
            self.assertNotIn(empty, pane)
        # A stored conversation of it still reads.
        self.open_row(s, PROJECTS[0])
        self.wait_says(s, "#reader", "Body of %s." % PROJECTS[0], "the stored body of %r" % PROJECTS[0], timeout=60)
        self.assert_online(s)
        # The sidebar's mark in the shot too.
        s.js("document.querySelector('.sidebar .account .nav-item[aria-current=page]').scrollIntoView({block: 'nearest'});"
             " return true;")
        self.screen(s, "folder-refused")

    def body_offline_then_back(self, s):
        # The account goes offline on purpose now: the page may say so.
        s.js("clearInterval(window.__offlineWatch); return true;")
        self.imap.arm_refusal(False)
        self.open_folder(s, "Reports")
        s.wait("%s.includes(%s)" % (ROWS, json.dumps(OFFLINE_KEPT_BACK)), timeout=120,
               message="Reports lists %r" % OFFLINE_KEPT_BACK)
        self.imap.network_down(True)
        self.wait_account(s, {"offline"}, "the account offline with the network down", timeout=120)
        self.open_row(s, OFFLINE_KEPT_BACK)
        self.wait_says(s, "#reader", CANT_REACH, "the reader says the account can't reach its server")
        self.screen(s, "body-offline")
        seen = len(self.imap.received())

        self.imap.network_down(False)
        # Back at the pace of the account's own reconnect, which waits longer after each failure.
        self.wait_account(s, {"first_sync", "syncing", "backfilling", "idle"}, "the account back online", timeout=420)
        back = time.monotonic()
        # Without Retry: the reader asks for the body again and says what is true now.
        self.wait_says(s, "#reader", NOT_SENT, "the reader says the server hasn't sent the body, once back", timeout=60)
        print("back online: the reader's words followed %.1f s later" % (time.monotonic() - back))
        self.assertFalse(s.js("return %s;" % reader_says(CANT_REACH)), "it no longer says the server can't be reached")
        self.assertNotIn("400 tonnes", s.js("return document.getElementById('reader').innerText;"))
        # It was asked for once back, and not again and again: the opening that found it not sent, and
        # the one of the re-read that shows it (which finds nothing new), each a fetch and its one retry.
        time.sleep(5)
        fetch = re.compile(r"^\S+ UID FETCH %d " % OFFLINE_KEPT_BACK_UID, re.I)
        asked = [line for _, line in self.imap.received()[seen:] if fetch.search(line)]
        self.assertTrue(1 <= len(asked) <= 4, "the body's fetches once back: %r" % asked)
        self.screen(s, "body-back")

    def change_waits(self, s):
        # The server refuses Projects again: a conversation of it marked unread can't reach the server,
        # and the sidebar says which change waits and why, under the count of changes still syncing,
        # with the core's text under Details.
        self.imap.arm_refusal(True)
        self.open_folder(s, "Projects")
        self.wait_says(s, ".list-pane", FOLDER_REFUSED, "the main pane says the folder can't be opened now", timeout=60)
        self.open_row(s, PROJECTS[1])
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("U")
        self.wait_says(s, "#waiting-ops", 'Waiting to mark unread "%s"' % PROJECTS[1],
                       "the sidebar names the change that waits")
        self.assertIn(FOLDER_WAITS, s.js("return document.getElementById('waiting-ops').innerText;"))
        self.assertIn("Syncing 1 change", s.js("return document.querySelector('.sidebar-foot').innerText;"))
        s.js("document.querySelector('#waiting-ops .link-button').click(); return true;")
        s.wait("document.querySelector('#waiting-ops code.detail')", timeout=10, message="the core's text under Details")
        self.assertRegex(s.js("return document.querySelector('#waiting-ops code.detail').textContent;"),
                         r"can't be opened now|\[UNAVAILABLE\]")
        self.screen(s, "change-waiting")


    def body_sent_once_the_server_returns(self, s):
        # The reader still shows the kept-back message, saying the server hasn't sent it. The server
        # goes away and, back, sends the body.
        self.assertTrue(s.js("return %s;" % reader_says(NOT_SENT)))
        self.imap.network_down(True)
        self.wait_account(s, {"offline"}, "the account offline with the network down again", timeout=120)
        self.imap.arm(False)
        seen = len(self.imap.received())
        self.imap.network_down(False)
        self.wait_account(s, {"first_sync", "syncing", "backfilling", "idle"}, "the account back online again",
                          timeout=420)
        back = time.monotonic()
        # No Retry: the reader asks for the body again as the account comes back.
        self.wait_says(s, "#reader", "Each pier carries 400 tonnes.", "the body shows once the server sends it",
                       timeout=90)
        print("back online: the body showed %.1f s later" % (time.monotonic() - back))
        self.assertFalse(s.js("return %s;" % reader_says(NOT_SENT)), "it no longer says the server hasn't sent it")
        # Asked for once as the account came back, not again and again.
        time.sleep(5)
        fetch = re.compile(r"^\S+ UID FETCH %d " % OFFLINE_KEPT_BACK_UID, re.I)
        asked = [line for _, line in self.imap.received()[seen:] if fetch.search(line)]
        self.assertTrue(1 <= len(asked) <= 2, "the body's fetches once back: %r" % asked)
        self.screen(s, "body-sent")


if __name__ == "__main__":
    unittest.main(verbosity=2)
