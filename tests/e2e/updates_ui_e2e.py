"""Web-bundle updates and failed actions in the real program under Xvfb, driven through
WebKitWebDriver, against Dovecot, gnome-keyring and a loopback bundle service.

The program is `tevra-e2e-bundles`, a test-only build that trusts the loopback service and a key
made for this build folder. Failures: a move to a folder deleted on Dovecot shows in the failed
actions panel; Retry (with the folder back) and Discard (the conversation back in the inbox) work.
Updates: the service offers the next build of the page signed with the test key: banner, apply,
reload into the new build, acknowledgement; then a build that never acknowledges is rolled back
and the page says so. axe-core checks every screen visited; screenshots light and dark go to the
build's artifacts folder."""
import imaplib
import json
import os
import pathlib
import shutil
import ssl
import subprocess
import sys
import time
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import bundle_peer  # noqa: E402
import e2e_peers as peers  # noqa: E402
from ui_case import BUILD, SOURCE, UiPageCase, web_app_built_in  # noqa: E402

PROGRAM = BUILD / "tevra-e2e-bundles"
UI = SOURCE / "ui"
VITE = UI / "node_modules" / ".bin" / "vite"
# The program rolls back a build that has not acknowledged 30 s after it was switched to.
ROLLBACK_S = 30


def build_next_page(out, build, version):
    """The web app built again as the next release would be: the same sources with the next build
    number and version in its manifest."""
    manifest = out.parent / ("manifest-%d.json" % build)
    manifest.write_text(json.dumps({"version": version, "build": build}))
    env = dict(os.environ, TEVRA_BUNDLE_MANIFEST=str(manifest))
    subprocess.run([str(VITE), "build", "--outDir", str(out), "--emptyOutDir", "--logLevel", "error"], cwd=UI,
                   env=env, check=True, capture_output=True, timeout=300)
    (out / "bundle-manifest.json").write_text(manifest.read_text())
    return bundle_peer.site_files(out)


@unittest.skipUnless(PROGRAM.exists(), "the test-only program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(VITE.exists(), "the web app's packages are not installed (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class UpdatesPage(UiPageCase):
    SHOT_PREFIX = "updates"

    @classmethod
    def _start_peers(cls):
        cls.make_home("updates")
        cls.start_dovecot(cls.seed)

        base = json.loads((UI / "public" / "bundle-manifest.json").read_text())
        cls.base_build = base["build"]
        major, minor, patch = (base["version"].split(".") + ["0", "0"])[:3]
        cls.next_version = "%s.%s.%d" % (major, minor, int(patch) + 1)
        secret = bundle_peer.load_secret(BUILD)
        files = build_next_page(cls.home / "next-site", cls.base_build + 1, cls.next_version)
        cls.next_build = bundle_peer.SignedBuild(secret, cls.base_build + 1, cls.next_version, files)
        # A build whose page never acknowledges: it shows a heading and runs nothing.
        cls.mute_build = bundle_peer.SignedBuild(secret, cls.base_build + 2, cls.next_version + "-mute", {
            "index.html": b"<!doctype html><html lang='en'><title>Tevra</title><main><h1>Mute build</h1></main></html>"})
        cls.bundles = bundle_peer.BundleService(cls.ca)
        cls.cleanups.append(cls.bundles.stop)

        cls.start_keyring()
        cls.start_program(TEVRA_E2E_BUNDLE_PORT=str(cls.bundles.port))

    @classmethod
    def seed(cls):
        now = int(time.time())
        for i in range(6):
            cls.dovecot.add(peers.message("Report %d" % i, "Grace Hopper <grace@navy.example>", "Body %d." % i,
                                          now - (i + 1) * 3600), seen=True, when=now - (i + 1) * 3600)
        cls.dovecot.add(peers.message("Project kickoff", "Alan Turing <alan@bletchley.example>", "Plans.",
                                      now - 86400), mailbox="Projects", seen=True, when=now - 86400)

    # Helpers ----------------------------------------------------------------------------------


    def press(self, s, keys):
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys(keys)

    def wait_toast(self, s, text, timeout=30):
        try:
            return s.wait("[...document.querySelectorAll('.toast')].some(t => t.innerText.includes(%s))"
                          % json.dumps(text), timeout=timeout, message="toast %r" % text)
        except AssertionError as e:
            self.fail("%s\n%s" % (e, self.driver.output()[-3000:]))

    def check_now(self, s):
        """Presses "Check for updates" once the button takes a press: the page's own check a
        minute after it loads disables it while it runs."""
        s.wait("(() => { const b = [...document.querySelectorAll('.settings-card button')]"
               ".find(e => e.textContent.trim() === 'Check for updates' && !e.disabled);"
               " if (b) b.click(); return !!b; })()", timeout=60, message="Check for updates pressed")

    def wait_for(self, pred, message, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            value = pred()
            if value:
                return value
            time.sleep(0.2)
        self.fail("%s\n%s" % (message, self.driver.output()[-3000:]))

    def imap(self, *commands):
        """Changes the mailbox on the server side, as another client would."""
        context = ssl.create_default_context(cafile=str(self.ca.cert))
        with imaplib.IMAP4_SSL("127.0.0.1", self.dovecot.port, ssl_context=context, timeout=30) as c:
            c.login(self.dovecot.user, self.dovecot.password)
            for name, arg in commands:
                typ, data = getattr(c, name)(arg)
                self.assertEqual(typ, "OK", "%s %s: %r" % (name, arg, data))

    def bundle_files(self):
        found = list((self.home / "data").rglob("ota/production/state.json"))
        if not found:
            return None, []
        root = found[0].parent
        state = json.loads(found[0].read_text())
        bad_file = root / "bad-builds.json"
        bad = json.loads(bad_file.read_text()) if bad_file.exists() else []
        return state, bad

    def ui_build(self, s):
        """The version line of the updates settings, where every reload here comes back to."""
        return s.wait("location.pathname === '/settings/updates' && document.querySelector('.settings-card p')"
                      " && document.querySelector('.settings-card p').innerText", timeout=60,
                      message="back on the updates settings")

    # The flows, in one window ----------------------------------------------------------------

    def test_flows(self):
        s = self.driver.session(PROGRAM)
        try:
            self.connect(s)
            self.failures_flow(s)
            self.updates_flow(s)
        finally:
            s.close()
        self.assert_axe_clean()

    def connect(self, s):
        self.connect_local_account(s, self.closed_port())
        s.wait("document.querySelectorAll('[role=option][data-thread-id]').length >= 6", timeout=90,
               message="seeded threads in the inbox")

    def move_to_deleted_folder(self, s):
        """Moves the focused conversation to Projects and deletes Projects on the server inside
        the undo window, before the account replays the move; answers the subject."""
        self.press(s, "j")
        subject = s.js("return document.querySelector('.row.focused .row-subject').textContent;")
        self.press(s, "v")
        s.wait("document.querySelector('[role=dialog] .palette-input')", message="the move picker")
        s.wait("[...document.querySelectorAll('[role=dialog] .menu-item')].some(b => b.textContent === 'Projects')",
               message="Projects among the folders")
        # What the list and the toasts show is noted as it changes: the row may come back soon after,
        # once a sync finds the folder gone and the message still in the inbox, and one toast shows at
        # a time, so a later one may replace the failure's before a busy machine looks again.
        s.js("const subject = arguments[0]; window.__rowLeft = false; window.__toastsSeen = [];"
             "const check = () => {"
             "  if (![...document.querySelectorAll('.row-subject')].some(e => e.textContent === subject))"
             "    window.__rowLeft = true;"
             "  for (const t of document.querySelectorAll('.toast'))"
             "    if (!window.__toastsSeen.includes(t.innerText)) window.__toastsSeen.push(t.innerText); };"
             "if (window.__listObserver) window.__listObserver.disconnect();"
             "window.__listObserver = new MutationObserver(check);"
             "window.__listObserver.observe(document.body, {subtree: true, childList: true, characterData: true});"
             "return true;", subject)
        self.click_text(s, "[role=dialog] .menu-item", "Projects")
        self.imap(("delete", "Projects"))
        s.wait("window.__rowLeft === true", message="the moved row leaves at once")
        failed = 'Couldn\'t move "%s" on the server.' % subject
        s.wait("window.__toastsSeen.some(t => t.includes(%s))" % json.dumps(failed), timeout=120,
               message="toast %r" % failed)
        s.js("window.__listObserver.disconnect(); return true;")
        return subject

    def failures_flow(self, s):
        inbox_before = self.dovecot.mailbox_count("INBOX")
        first = self.move_to_deleted_folder(s)
        self.click_text(s, ".toast button", "Failed actions")
        s.wait("document.querySelectorAll('.failed-row').length === 1", message="the failed move in the panel")
        row = s.js("return document.querySelector('.failed-row').innerText;")
        self.assertIn(first, row)
        self.assertIn("move", row)
        self.assertIn("That folder doesn't exist on the server any more.", row)
        self.screen(s, "failed-panel")
        # With the folder back, Retry replays the move: the message reaches it on the server.
        self.imap(("create", "Projects"))
        self.click_text(s, ".failed-row button", "Retry")
        s.wait("document.querySelector('[role=dialog] .empty')", message="the panel empties on Retry")
        # Dovecot links the message into the folder before it unlinks it from the inbox, so the two
        # counts are read together until both show the move.
        self.wait_for(lambda: (self.dovecot.mailbox_count("Projects"), self.dovecot.mailbox_count("INBOX"))
                      == (1, inbox_before - 1), "the retried move reaches Dovecot", 120)
        s.keys("\ue00c")
        s.wait("!document.querySelector('[role=dialog]')")
        # The account lists its folders as a sync starts: a user who made a folder elsewhere asks for
        # a sync (R) to see it. Until the account has found Projects again, a move there is refused
        # as a move to a folder it doesn't know.
        self.press(s, "R")
        account = self.invoke(s, "mail_list_accounts")["ok"][0]["id"]
        self.wait_for(lambda: any(b["path"] == "Projects"
                                  for b in self.invoke(s, "mail_list_mailboxes", {"accountId": account})["ok"]),
                      "the account lists Projects again after Sync now", 120)

        # Discard: the conversation comes back to the inbox and stays there on the server.
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        second = self.move_to_deleted_folder(s)
        s.js("document.querySelector('#failed-ops-button').click(); return true;")
        s.wait("document.querySelectorAll('.failed-row').length === 1 &&"
               " document.querySelector('.failed-row').innerText.includes(%s)" % json.dumps(second),
               message="the second failed move in the panel")
        self.click_text(s, ".failed-row button", "Discard")
        s.wait("document.querySelector('[role=dialog] .empty')", message="the panel empties on Discard")
        s.keys("\ue00c")
        s.wait("[...document.querySelectorAll('.row-subject')].some(e => e.textContent === %s)" % json.dumps(second),
               timeout=30, message="the discarded move's conversation is back in the inbox")
        self.assertEqual(self.dovecot.mailbox_count("INBOX"), inbox_before - 1)
        self.assertEqual(self.invoke(s, "mail_list_failed_ops"), {"ok": []})

    def check_for_update(self, s):
        self.check_now(s)
        s.wait("document.getElementById('update-banner') && document.getElementById('update-apply')", timeout=60,
               message="the update banner")

    def updates_flow(self, s):
        s.js("document.querySelectorAll('.toast .icon-button').forEach((b) => b.click()); return true;")
        s.js("document.getElementById('thread-list').focus(); return true;")
        s.keys("g,")
        s.wait("location.pathname === '/settings/accounts'")
        self.click_text(s, ".settings-nav a", "Updates and about")
        self.assertIn("UI build %d" % self.base_build, self.ui_build(s))
        self.check_now(s)
        s.wait("document.getElementById('update-status').innerText.includes('up to date')", timeout=60,
               message="nothing offered yet")

        # The next build: offered, downloaded and checked, applied; the page reloads into it.
        self.bundles.publish(self.next_build)
        self.check_for_update(s)
        self.assertIn(self.next_version, s.js("return document.getElementById('update-status').innerText;"))
        self.screen(s, "banner")
        s.click("#update-apply")
        self.wait_toast(s, "Tevra was updated to %s" % self.next_version, timeout=60)
        self.assertIn("UI build %d" % self.next_build.build, self.ui_build(s))
        state, bad = self.wait_for(lambda: (lambda st: st[0] and self.next_build.build in st[0]["acked"] and st)(
            self.bundle_files()), "state.json lists the new build as acknowledged", 10 * ROLLBACK_S)
        self.assertEqual(state["active"], self.next_build.build)
        self.assertEqual(bad, [])
        self.screen(s, "updated")

        # A build that never acknowledges: applied, then rolled back to the acknowledged one.
        self.bundles.publish(self.mute_build)
        self.check_for_update(s)
        s.click("#update-apply")
        s.wait("document.querySelector('h1') && document.querySelector('h1').innerText === 'Mute build'", timeout=60,
               message="the mute build is served")
        self.wait_toast(s, "went back to the previous version", timeout=10 * ROLLBACK_S)
        self.assertIn("UI build %d" % self.next_build.build, self.ui_build(s))
        state, bad = self.bundle_files()
        self.assertEqual(state["active"], self.next_build.build)
        self.assertIn(self.mute_build.build, bad)
        self.screen(s, "rolled-back")

        # The page also checks by itself a minute after it loads: count builds, not requests.
        checks = self.bundles.checks()
        self.assertEqual({tuple(q.get("build", [])) for _, q, _ in checks},
                         {(str(self.base_build),), (str(self.next_build.build),)})
        self.assertTrue(all(install for _, _, install in checks), "every check names the installation")
        self.assertEqual(len({install for _, _, install in checks}), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
