"""The real desktop program under Xvfb when the page's web process crashes: the page is loaded
again and answers, twice in a row, and the program says why on its standard error; killed again
and again, the window shows a page that says so, whose link loads the page again."""
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from e2e_peers import stop_group  # noqa: E402
from shell_e2e import ReportingProgram, Xvfb, program_env, web_app_built_in  # noqa: E402


def web_processes(home):
    """The pids of WebKit web processes started for the program living in `home`."""
    marker = ("HOME=%s" % home).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if not os.readlink("/proc/%s/exe" % pid).endswith("/WebKitWebProcess"):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            continue  # gone meanwhile, or not ours
    return found


@unittest.skipUnless((BUILD / "tevra-e2e").exists(), "the test-only desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
class PageCrash(unittest.TestCase):
    def setUp(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-crash-e2e-"))
        self.addCleanup(shutil.rmtree, self.home, True)
        xvfb = Xvfb().__enter__()
        self.addCleanup(xvfb.__exit__, None, None, None)
        self.display = xvfb.display
        env = program_env(xvfb.display, self.home, HERE / "page_crash_page_check.js")
        self.program = ReportingProgram(["dbus-run-session", "--", str(BUILD / "tevra-e2e")], env)
        self.addCleanup(self.program.stop, stop_group)
        self.proc, self.reports, self.err = self.program.proc, self.program.reports, self.program.err

    def next_report(self, what, seconds=90, stage="loaded"):
        try:
            report = self.reports.get(timeout=seconds)
        except queue.Empty:
            self.fail("%s: no report in %ss\nstderr:\n%s" % (what, seconds, "".join(self.err)[-4000:]))
        self.assertEqual(report.get("stage"), stage, report)
        if stage != "loaded":
            return report
        self.assertTrue(report["ready"], report)
        self.assertTrue(report["version"], "the bridge answers: %r" % report)
        return report

    def crash_page(self):
        pids = web_processes(self.home)
        self.assertTrue(pids, "no web process of the program")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)

    def test_the_page_comes_back_after_its_web_process_crashes_again_and_again(self):
        first = self.next_report("the first load")
        for n in (1, 2):
            self.crash_page()
            again = self.next_report("the load after crash %d" % n)
            self.assertEqual(again["href"], first["href"], "loaded again where it was")
        self.assertIsNone(self.proc.poll(), "the program is still running")
        said = [l for l in "".join(self.err).splitlines() if l.startswith("[window] the page's web process crashed")]
        self.assertEqual(len(said), 2, said)

    def x_tool(self, *args):
        env = dict(os.environ, DISPLAY=":%d" % self.display)
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)

    @unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
    def test_a_page_that_keeps_crashing_gives_way_to_a_page_that_says_so_and_loads_it_again(self):
        first = self.next_report("the first load")
        # Each kill as soon as the window shows something again: a page that crashes at every load.
        stages = []
        for n in range(1, 6):
            self.crash_page()
            try:
                report = self.reports.get(timeout=90)
            except queue.Empty:
                self.fail("no report after kill %d\nstderr:\n%s" % (n, "".join(self.err)[-4000:]))
            stages.append(report.get("stage"))
            if report["stage"] == "gave_up":
                self.assertEqual(report["href"], first["href"], "shown in the page's place")
                self.assertEqual(report["reload"], first["href"], "the link loads the page where it was")
                self.assertIn("stopped working", report["heading"])
                self.assertEqual(report["scripts"], 0, "none of the page's own script is loaded")
            else:
                self.assertEqual(report["stage"], "loaded", report)
        self.assertEqual(stages, ["loaded", "loaded", "gave_up", "gave_up", "gave_up"],
                         "".join(self.err)[-4000:])
        self.assertIsNone(self.proc.poll(), "the program is still running")
        # The user follows the link (keyboard: the link is the page's one control).
        windows = self.x_tool("xdotool", "search", "--onlyvisible", "--name", "^Tevra").stdout.split()
        self.assertTrue(windows, "no visible window")
        self.x_tool("xdotool", "windowfocus", "--sync", windows[0])
        self.x_tool("xdotool", "key", "--clearmodifiers", "Tab")
        self.x_tool("xdotool", "key", "--clearmodifiers", "Return")
        again = self.next_report("the page loaded from the link")
        self.assertEqual(again["href"], first["href"])
        self.assertIsNone(self.proc.poll(), "the program is still running")


if __name__ == "__main__":
    unittest.main(verbosity=2)
