#!/usr/bin/env python3
"""Start-up time of the desktop program under Xvfb: from exec to the page's first
"plugin:window|show", median of 10 runs (after one warm-up run that creates the data root).
Then where the time goes: the median moment of each start-up mark the program writes before the
window shows (its set-up stages, the page's load, the page's requests and first IPC calls).
Usage: bench/startup_bench.py [build folder] [runs]"""
import os
import pathlib
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "e2e"))
from shell_e2e import Xvfb  # noqa: E402

RUNS = 10


def marks_of(text, start):
    """Each mark's first moment, in milliseconds after exec, up to the window's show."""
    marks = {}
    for line in text.splitlines():
        parts = line.split(" ")
        if len(parts) < 3 or parts[0] != "STARTUP":
            continue
        what = " ".join(parts[1:-1])
        try:
            at = (float(parts[-1]) - start) * 1000
        except ValueError:
            continue
        marks.setdefault(what, at)
        if what == "window-show":
            break
    return marks


def one_run(binary, display, home):
    env = dict(os.environ)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.update({"DISPLAY": ":%d" % display, "HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CACHE_HOME": str(home / "cache"), "XDG_CONFIG_HOME": str(home / "config"),
                "TEVRA_STARTUP_TRACE": "1", "NO_AT_BRIDGE": "1"})
    start = time.monotonic()
    proc = subprocess.Popen(["dbus-run-session", "--", str(binary)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        buf = b""
        deadline = start + 30
        while b"STARTUP window-show" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("no window-show within 30 s")
            ready, _, _ = select.select([proc.stdout], [], [], left)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 4096)
                if not chunk:
                    raise RuntimeError("tevra ended before showing its window")
                buf += chunk
        return time.monotonic() - start, marks_of(buf.decode(errors="replace"), start)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TEVRA_BUILD_DIR", "build"))
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else RUNS
    binary = build / "tevra"
    home = pathlib.Path(tempfile.mkdtemp(prefix="tevra-bench-"))
    try:
        with Xvfb() as x:
            one_run(binary, x.display, home)
            results = [one_run(binary, x.display, home) for _ in range(runs)]
    finally:
        shutil.rmtree(home, ignore_errors=True)
    times = [t for t, _ in results]
    seen = {}
    for _, marks in results:
        for what, at in marks.items():
            seen.setdefault(what, []).append(at)
    # Marks every run reached, in the order of their median moment; the figure itself comes last.
    for what, ats in sorted(((w, a) for w, a in seen.items() if len(a) == runs), key=lambda x: statistics.median(x[1])):
        print("  %-40s median %6.0f ms after exec" % (what, statistics.median(ats)))
    print("startup to first window show: median %.0f ms (min %.0f, max %.0f, %d runs)" %
          (statistics.median(times) * 1000, min(times) * 1000, max(times) * 1000, runs))


if __name__ == "__main__":
    main()
