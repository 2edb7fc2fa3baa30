"""The real desktop program under Xvfb: the page loads from the built-in table, the bridge
answers commands and refuses foreign origins, events reach a channel, the navigation guard holds,
and a screenshot of the window is kept as an artifact."""
import json
import os
import select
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


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd), so parallel tests never share one. It
    never resets: by default Xvfb starts over when its last client leaves, and a program started
    again right after the first one ended could meet it mid-reset and find no display."""

    def __enter__(self):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1400x1000x24", "-nolisten", "tcp", "-noreset"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], 0.1)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip():
            self.__exit__(None, None, None)
            raise RuntimeError("Xvfb did not start")
        self.display = int(number.strip())
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def program_env(display, home, script, **extra):
    """The program's environment on Xvfb `display` (a number), with its own home and page check script."""
    env = dict(os.environ)
    for k in ("WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(k, None)
    env.update({
        "DISPLAY": ":%d" % display,
        "HOME": str(home),
        "XDG_DATA_HOME": str(home / "data"),
        "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_CACHE_HOME": str(home / "cache"),
        "TEVRA_E2E_SCRIPT": str(script),
        "GTK_A11Y": "none",
        "NO_AT_BRIDGE": "1",
    })
    env.update(extra)
    return env


def run_program(display, home, script, screenshot, timeout=90):
    env = program_env(display, home, script, TEVRA_E2E_SCREENSHOT=str(screenshot), TEVRA_STARTUP_TRACE="1")
    proc = subprocess.Popen(["dbus-run-session", "--", str(BUILD / "tevra-e2e")], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError("tevra did not finish in %ds\nstdout:\n%s\nstderr:\n%s" % (timeout, out, err))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
    return proc.returncode, out, err


class ReportingProgram:
    """The test-only desktop program run with a page check: the check's "E2E-RESULT" lines become
    reports in a queue, and the program's standard error is kept for a failure to show."""

    def __init__(self, argv, env):
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        self.reports = queue.Queue()
        self.err = []
        self.readers = [threading.Thread(target=self._read_reports, daemon=True),
                        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_reports(self):
        for line in self.proc.stdout:
            if line.startswith("E2E-RESULT "):
                self.reports.put(json.loads(line[len("E2E-RESULT "):]))

    def stop(self, stop_group):
        stop_group(self.proc, 20)
        for reader in self.readers:
            reader.join(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def web_app_built_in():
    source = BUILD / "generated" / "builtin_assets.source"
    return source.exists() and not source.read_text().strip().endswith("fallback")


@unittest.skipUnless((BUILD / "tevra-e2e").exists(), "the test-only desktop program is not built")
@unittest.skipUnless(web_app_built_in(), "only the fallback page is built in (run scripts/build-ui)")
class ShellEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-e2e-"))
        cls.screenshot = cls.home / "shell_e2e.png"
        with Xvfb() as x:
            cls.code, cls.out, cls.err = run_program(x.display, cls.home, HERE / "shell_page_check.js",
                                                      cls.screenshot)
        if cls.screenshot.exists():
            artifacts = BUILD / "artifacts"
            artifacts.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(cls.screenshot, artifacts / "shell_e2e.png")
        results = [l[len("E2E-RESULT "):] for l in cls.out.splitlines() if l.startswith("E2E-RESULT ")]
        cls.report = json.loads(results[-1]) if results else None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.home, ignore_errors=True)

    def setUp(self):
        self.assertIsNotNone(self.report, "no report from the page\nstdout:\n%s\nstderr:\n%s" % (self.out, self.err))
        self.assertNotIn("exception", self.report, self.report.get("exception"))

    def test_program_ends_cleanly_after_the_check(self):
        self.assertEqual(self.code, 0, self.err)

    def test_page_is_served_from_the_built_in_table(self):
        r = self.report
        self.assertEqual(r["href"], "tevra://localhost/index.html")
        self.assertEqual(r["title"], "Tevra")
        self.assertTrue(r["bridge"])
        self.assertTrue(r["ready"])
        self.assertTrue(r["entryHasTitle"])
        self.assertEqual(r["entryType"], "text/html")
        self.assertEqual(r["manifestVersion"], "1.10.0")
        self.assertIn("Tevra 1.10.0", r["versionText"])
        self.assertEqual(r["routeStatus"], 200)
        self.assertEqual(r["missingScriptStatus"], 404)

    def test_page_showed_its_window_and_reads_the_app(self):
        self.assertEqual(self.report["visible"], {"ok": True})
        self.assertEqual(self.report["appName"], {"ok": "Tevra"})

    def test_window_shows_before_the_app_script_asks_anything(self):
        # The page itself asks for its window first, from the themed page, ahead of its app's script.
        asked = [l.split(" ")[2] for l in self.out.splitlines() if l.startswith("STARTUP ipc ")]
        self.assertGreater(len(asked), 1, self.out)
        self.assertEqual(asked[0], "plugin:window|show", asked[:5])

    def test_commands_answer_through_the_bridge(self):
        r = self.report
        self.assertEqual(r["mailto"], {"ok": []})
        self.assertEqual(r["unknown"], {"err": "Command x not found"})
        self.assertEqual(r["setTitle"], {"err": "Command plugin:window|set_title not allowed by ACL"})
        self.assertEqual(r["getCall"], {"err": "IPC calls must use POST"})
        # Without a cached session the page asks the user to sign in before any mail call.
        self.assertTrue(r["signIn"])

    def test_a_channel_receives_the_event(self):
        r = self.report
        self.assertEqual(r["emit"], {"ok": None})
        self.assertEqual(len(r["channelEvents"]), 1)
        self.assertEqual(r["channelEvents"][0]["event"], "tevra://e2e-ping")
        self.assertEqual(r["channelEvents"][0]["payload"], {"n": 1})

    def test_a_foreign_origin_is_refused(self):
        self.assertIn("[ipc] refused mail_counts from origin null", self.err)
        # The sandboxed frame gets no bridge and can't read an answer either.
        self.assertFalse(str(self.report["foreignFrame"]).startswith("read:{\"ok\""), self.report["foreignFrame"])
        self.assertNotEqual(self.report["frameHasBridge"], True)

    def test_navigation_guard_keeps_the_page_and_logs_no_query(self):
        # The page's own route (/signin here) stays; the foreign address is never reached.
        self.assertEqual(self.report["hrefAfterNavigation"], self.report["hrefBeforeNavigation"])
        self.assertTrue(self.report["hrefAfterNavigation"].startswith("tevra://localhost/"))
        self.assertIn("[navigation-guard] blocked https://example.com/x\n", self.err)
        self.assertNotIn("hunter2", self.err)

    def test_missing_tray_host_is_reported(self):
        self.assertIn("[tray] not available: ", self.err)

    def test_setup_wrote_the_data_root(self):
        root = self.home / "data" / "com.tevra.desktop" / "tevra"
        self.assertTrue((root / "migrations" / "auth_v3_full_reset.done").is_file())
        self.assertTrue((root / "install-id").is_file())
        self.assertTrue((root / "tevra_desktop.sqlite").is_file())
        for folder in (root, root.parent):
            self.assertEqual(folder.stat().st_mode & 0o777, 0o700, folder)
        self.assertEqual((root / "tevra_desktop.sqlite").stat().st_mode & 0o777, 0o600)

    def test_screenshot_is_saved(self):
        self.assertIn("E2E-SCREENSHOT ok", self.out)
        data = self.screenshot.read_bytes()
        self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"))
        self.assertGreater(len(data), 2000)


if __name__ == "__main__":
    unittest.main(verbosity=2)
