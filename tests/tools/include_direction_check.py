"""The include-direction check holds on the tree, and does catch an include that runs upwards."""
import pathlib
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
CHECK = SOURCE / "scripts" / "check-include-direction"


def run(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True, timeout=120)


def main():
    tree = run(SOURCE / "src")
    print(tree.stdout, end="")
    if tree.returncode != 0:
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp)
        files = {
            "app/setup.cpp": '#include "shared/runtime.h"\n#include "calendar/caldav.h"\n',
            "commands/mail.cpp": '#include "app/setup.h"\n',
            "calendar/caldav.cpp": '#include "app/app_state.h"\n',
            "timetracking/tracker.cpp": '#include "platform/linux/x11_foreground.h"\n',
            "mail/store.cpp": '#  include "commands/mail.h"\n',
            "platform/headless/app.cpp": '#include "platform/linux/libsecret_backend.h"\n',
        }
        for rel, text in files.items():
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_text(text)
        bad = run(src)
        expected = ["src/calendar/caldav.cpp:1", "src/mail/store.cpp:1", "src/timetracking/tracker.cpp:1"]
        found = sorted(line.split(": ")[0] for line in bad.stdout.splitlines() if line.startswith("src/"))
        if bad.returncode != 1 or found != expected:
            print(f"the check missed or misread upward includes: rc {bad.returncode}, {found}")
            return 1
    print("the check catches upward includes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
