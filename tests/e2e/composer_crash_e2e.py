"""The real desktop program under Xvfb, against Dovecot and gnome-keyring, when the page's web process
dies while the user writes a message: the page is loaded again, the composer comes back with its To,
Subject and body, and the focus is back where it was, in the field and at the caret the user left it,
so the next keys typed (real X key events, through the X server's keyboard) land there. Done twice:
with the caret inside Subject, then inside the body."""
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import e2e_peers as peers  # noqa: E402
from page_crash_e2e import web_processes  # noqa: E402
from shell_e2e import ReportingProgram, Xvfb, program_env, web_app_built_in  # noqa: E402

TO = "grace@navy.example"
SUBJECT = "Telemetry for Friday"
BODY = "The first figures are in.\nMore come on Thursday."
# How long a report may take: a page load on a busy machine, or a sync before the composer is back.
REPORT_S = 120


@unittest.skipUnless((BUILD / "tevra-e2e").exists(), "the test-only desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class ComposerAfterCrash(unittest.TestCase):
    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-composer-crash-e2e-"))
        self.addCleanup(shutil.rmtree, self.home, True)
        ca = peers.TestCa(self.home)
        self.dovecot = peers.Dovecot(self.home, ca)
        self.addCleanup(self.dovecot.stop)
        when = int(time.time()) - 3600
        self.dovecot.add(peers.message("Orbit figures", "Katherine Johnson <kj@nasa.example>", "Body.", when),
                         seen=True, when=when)
        self.dovecot.start()
        self.keyring = peers.Keyring(self.home)
        self.addCleanup(self.keyring.stop)
        self.smtp_port = peers.ClosedPort()
        self.addCleanup(self.smtp_port.stop)
        script = self.home / "composer_crash_page_check.js"
        text = (HERE / "composer_crash_page_check.js").read_text()
        for key, value in {"@EMAIL@": self.dovecot.user, "@PASSWORD@": self.dovecot.password,
                           "@IMAP_PORT@": str(self.dovecot.port), "@SMTP_PORT@": str(self.smtp_port.port),
                           "@TO@": TO, "@SUBJECT@": SUBJECT, "@BODY@": BODY.replace("\n", "\\n")}.items():
            text = text.replace(key, value)
        script.write_text(text)
        xvfb = Xvfb().__enter__()
        self.addCleanup(xvfb.__exit__, None, None, None)
        self.display = xvfb.display
        env = program_env(xvfb.display, self.home, script, DBUS_SESSION_BUS_ADDRESS=self.keyring.address,
                          SSL_CERT_FILE=str(ca.cert))
        self.program = ReportingProgram([str(BUILD / "tevra-e2e")], env)
        self.addCleanup(self.program.stop, peers.stop_group)
        self.proc, self.reports, self.err = self.program.proc, self.program.reports, self.program.err

    def report_where(self, what, pred, seconds=REPORT_S):
        """The first report for which `pred` holds; fails with the last one and the program's errors."""
        end = time.monotonic() + seconds
        last = None
        while time.monotonic() < end:
            try:
                report = self.reports.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                break
            if report.get("stage") == "failed":
                self.fail("%s: the page check failed: %r" % (what, report))
            last = report
            if pred(report):
                return report
        self.fail("%s: not within %d s (last report %r)\nstderr:\n%s" % (what, seconds, last, "".join(self.err)[-3000:]))

    def x_tool(self, *args):
        env = dict(os.environ, DISPLAY=":%d" % self.display)
        done = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, "%s: %s" % (" ".join(args), done.stderr))
        return done.stdout

    def press(self, *keys):
        """Real key presses through the X server's keyboard, to the window that has the focus."""
        self.x_tool("xdotool", "key", "--delay", "40", *keys)

    def kill_page(self):
        pids = web_processes(self.home)
        self.assertTrue(pids, "no web process of the program")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def crash_and_come_back(self, load, field, caret, subject, body):
        """Kills the web process; the next page load reports the composer back, whole, with the focus in
        `field` at `caret`."""
        self.kill_page()
        back = self.report_where("the composer back after the crash, focused",
                                 lambda r: r["load"] == load and r["composers"] == 1 and r["focus"] is not None)
        self.assertEqual((back["to"], back["subject"], back["body"]), ([TO], subject, body), back)
        self.assertEqual((back["focus"], back["start"], back["end"]), (field, caret, caret), back)
        return back

    def test_the_composer_has_the_keyboard_again_after_its_web_process_dies(self):
        ready = self.report_where("the composer filled, Subject focused",
                                  lambda r: r["load"] == 1 and r["focus"] == "subject" and r["body"] == BODY)
        self.assertEqual((ready["to"], ready["subject"]), ([TO], SUBJECT))
        windows = self.x_tool("xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tevra").split()
        self.assertTrue(windows, "no visible window")
        self.x_tool("xdotool", "windowfocus", "--sync", windows[-1])

        # The caret three letters before the end of Subject, from the keyboard.
        self.press("End", "Left", "Left", "Left")
        at = len(SUBJECT) - 3
        self.report_where("the caret inside Subject", lambda r: (r["focus"], r["start"], r["end"]) == ("subject", at, at))
        self.crash_and_come_back(2, "subject", at, SUBJECT, BODY)
        self.press("x", "y", "z")
        subject = SUBJECT[:at] + "xyz" + SUBJECT[at:]
        self.report_where("the keys typed after the crash in Subject, at the caret", lambda r: r["subject"] == subject)

        # Tab to the body, the caret at the start of its second line; the page goes again.
        self.press("Tab", "ctrl+End", "Home")
        at = BODY.index("\n") + 1
        self.report_where("the caret at the body's second line", lambda r: (r["focus"], r["start"], r["end"]) == ("body", at, at))
        self.crash_and_come_back(3, "body", at, subject, BODY)
        self.press("x", "y", "z")
        body = BODY[:at] + "xyz" + BODY[at:]
        typed = self.report_where("the keys typed after the crash in the body, at the caret", lambda r: r["body"] == body)
        self.assertEqual(typed["subject"], subject, "nothing else changed")
        self.assertIsNone(self.proc.poll(), "the program is still running")


if __name__ == "__main__":
    unittest.main(verbosity=2)
