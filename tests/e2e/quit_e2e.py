"""Quitting the real desktop program from its window under Xvfb: Ctrl+Q runs the quit flow, which
ends the program at once (no tray to keep it in) or asks first when the page turned the
confirmation on."""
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
from window_e2e import x_tool  # noqa: E402


@unittest.skipUnless((BUILD / "tevra-e2e").exists(), "the test-only desktop program is not built")
@unittest.skipUnless(shutil.which("xdotool"), "xdotool is missing (scripts/install-deps installs it)")
class QuitEndToEnd(unittest.TestCase):
    def press_ctrl_q(self, confirm):
        """Starts the program, presses Ctrl+Q in its window once the page is up; answers
        (exit code or None while still running, whether a "Quit Tevra" dialog showed, stderr)."""
        home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-quit-e2e-"))
        self.addCleanup(shutil.rmtree, home, True)
        script = home / "quit_page_check.js"
        script.write_text((HERE / "quit_page_check.js").read_text().replace("@CONFIRM@", "true" if confirm else "false"))
        with Xvfb() as x:
            proc = subprocess.Popen(["dbus-run-session", "--", str(BUILD / "tevra-e2e")], env=program_env(x.display, home, script),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
            lines, err = queue.Queue(), []
            readers = [threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout], daemon=True),
                       threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)]
            for reader in readers:
                reader.start()
            code, dialog = None, False
            try:
                deadline, ready = time.monotonic() + 90, False
                while time.monotonic() < deadline and not ready:
                    try:
                        line = lines.get(timeout=0.2)
                    except queue.Empty:
                        continue
                    self.assertNotIn('"stage":"failed"', line)
                    ready = line.startswith("E2E-RESULT ") and '"stage":"ready"' in line
                self.assertTrue(ready, "the page never got ready")
                found = x_tool(x.display, "xdotool", "search", "--sync", "--onlyvisible", "--name", "^Tevra$")
                windows = found.stdout.split()
                self.assertTrue(windows, "no visible window")
                x_tool(x.display, "xdotool", "windowfocus", "--sync", windows[-1])
                x_tool(x.display, "xdotool", "key", "--clearmodifiers", "ctrl+q")
                if confirm:
                    asked = x_tool(x.display, "xdotool", "search", "--sync", "--name", "^Quit Tevra$")
                    dialog = bool(asked.stdout.split())
                    code = proc.poll()
                else:
                    code = proc.wait(timeout=30)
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
        return code, dialog, "".join(err)

    def test_ctrl_q_quits_at_once_without_a_tray(self):
        code, dialog, err = self.press_ctrl_q(confirm=False)
        self.assertEqual(code, 0, "Ctrl+Q did not end the program\n" + err)
        self.assertFalse(dialog)

    def test_ctrl_q_asks_first_when_the_confirmation_is_on(self):
        code, dialog, err = self.press_ctrl_q(confirm=True)
        self.assertTrue(dialog, "no confirmation dialog\n" + err)
        self.assertIsNone(code, "the program ended without asking\n" + err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
