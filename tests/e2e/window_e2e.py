"""The real desktop program's window under Xvfb: it carries the program's icon (_NET_WM_ICON),
its save dialog answers the path chosen in it (typed with xdotool), and a restart starts the
AppImage the program runs from ($APPIMAGE), which an update replaces in place."""
import json
import os
import pathlib
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from shell_e2e import Xvfb, program_env  # noqa: E402


def x_tool(display, *args, timeout=30):
    env = dict(os.environ, DISPLAY=":%d" % display)
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=timeout)


@unittest.skipUnless((BUILD / "tevra-e2e").exists(), "the test-only desktop program is not built")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class WindowEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-window-e2e-"))
        cls.reports, cls.icon, cls.err, cls.code = {}, "", "", None
        save_dir = cls.home / "documents"
        save_dir.mkdir()
        script = cls.home / "window_page_check.js"
        script.write_text((HERE / "window_page_check.js").read_text().replace("@SAVE_DIR@", str(save_dir)))
        # The AppImage the program "runs from": a restart must start this file.
        cls.marker = cls.home / "restarted"
        cls.appimage = cls.home / "Tevra.AppImage"
        cls.appimage.write_text("#!/bin/sh\necho \"restarted $APPIMAGE_TEST_TAG\" > '%s'\n" % cls.marker)
        cls.appimage.chmod(0o755)
        with Xvfb() as x:
            cls.run_program(x.display, script)

    @classmethod
    def run_program(cls, display, script):
        env = program_env(display, cls.home, script, APPIMAGE=str(cls.appimage),
                          APPIMAGE_TEST_TAG="after-restart")
        proc = subprocess.Popen(["dbus-run-session", "--", str(BUILD / "tevra-e2e")], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        lines = queue.Queue()
        err = []
        readers = [threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout], daemon=True),
                   threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)]
        for reader in readers:
            reader.start()

        def wait_for(stage, seconds):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.2)
                except queue.Empty:
                    continue
                if line.startswith("E2E-RESULT "):
                    report = json.loads(line[len("E2E-RESULT "):])
                    cls.reports[report.get("stage")] = report
                    if report.get("stage") in (stage, "failed"):
                        return report
            return None

        try:
            if wait_for("shown", 90):
                # The toolkit keeps a hidden leader window of the same name beside the visible one.
                for window in x_tool(display, "xdotool", "search", "--onlyvisible", "--name", "^Tevra$").stdout.split():
                    # The first two numbers are the first image's width and height.
                    cls.icon += x_tool(display, "xprop", "-id", window, "-len", "16", "-f", "_NET_WM_ICON", "32c",
                                       "_NET_WM_ICON").stdout
                found = x_tool(display, "xdotool", "search", "--sync", "--name", "^Save the draft$", timeout=60)
                dialog = found.stdout.split()
                if dialog:
                    x_tool(display, "xdotool", "windowfocus", "--sync", dialog[0])
                    x_tool(display, "xdotool", "key", "--clearmodifiers", "ctrl+a")
                    x_tool(display, "xdotool", "type", "--delay", "20", "chosen.txt")
                    x_tool(display, "xdotool", "key", "Return")
                wait_for("saved", 60)
            cls.code = proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
            for reader in readers:
                reader.join(10)
            proc.stdout.close()
            proc.stderr.close()
        cls.err = "".join(err)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def test_window_has_the_program_icon(self):
        self.assertEqual(self.reports.get("shown", {}).get("shown"), {"ok": None}, self.err)
        self.assertIn("_NET_WM_ICON(CARDINAL)", self.icon, self.err)
        self.assertRegex(self.icon, r"_NET_WM_ICON\(CARDINAL\) = 256, 256\b")

    def test_package_version_is_reported(self):
        self.assertEqual(self.reports.get("shown", {}).get("version"), {"ok": "1.10.0"})

    def test_updater_commands_reach_the_updater_set_up_at_start(self):
        shown = self.reports.get("shown", {})
        self.assertEqual(shown.get("updaterInstall"), {"err": "no update with id 99; check for updates first"})
        cache = (BUILD / "CMakeCache.txt").read_text()
        if "TEVRA_BUILTIN_UPDATER_ENDPOINTS:STRING=\n" in cache:
            self.assertEqual(shown.get("updaterCheck"), {"err": "no update endpoint is configured"})

    def test_save_dialog_answers_the_chosen_path(self):
        saved = self.reports.get("saved")
        self.assertIsNotNone(saved, "no answer from the save dialog\n%s\n%s" % (self.reports, self.err))
        self.assertEqual(saved["saved"], {"ok": str(self.home / "documents" / "chosen.txt")})

    def test_restart_starts_the_appimage(self):
        self.assertTrue(self.marker.exists(), "the AppImage was not started\n%s\n%s" % (self.reports, self.err))
        self.assertEqual(self.marker.read_text(), "restarted after-restart\n")
        self.assertEqual(self.code, 0, self.err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
