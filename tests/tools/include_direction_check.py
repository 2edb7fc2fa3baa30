"""The include-direction check holds on the tree, and does catch an include that runs upwards, two
folders that include each other, and a folder opened anywhere but behind its door, however the
include's path or the command is written: through "./" or "../", in angle brackets, or split by a
line continuation."""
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
            # Each way once: a cycle between two folders of one layer.
            "mail/sync/store_headers.cpp": '#include "mail/drafts/held_copies.h"\n',
            "mail/drafts/held_copies.cpp": '#include "mail/drafts/held_copies.h"\n#include "mail/sync/counts.h"\n',
            # A pair known before the check looked for pairs is not reported.
            "mail/host/host_state.h": '#include "mail/store/mail_store.h"\n',
            "mail/store/list_query.h": '#include "mail/host/host_state.h"\n',
            # One way only, and an include that names no folder of the tree.
            "mail/outbox/queue.cpp": '#include "mail/sync/counts.h"\n#include "fmt/format.h"\n',
            # A folder opened round its door, in any case; the door itself may.
            "mail/sync/poll.cpp": 'void f() {\n  imap::Command status("STATUS");\n}\n',
            "mail/sync/poll_lower.cpp": 'void f() {\n  imap::Command open{"select"};\n}\n',
            "mail/session/folder_door.cpp": 'imap::Command open("SELECT");\n#include "mail/session/session_wire.h"\n',
            # The session's connection reached from a driver, by its header or by its name.
            "mail/sync/raw.cpp": '#include "mail/session/session_wire.h"\n',
            "mail/bodies/raw.cpp": 'auto* c = SessionWire::client(session);\n',
            "mail/session/session_wire.h": "struct SessionWire {};\n",
            "app/setup.h": "",
            # The same, written so a line-by-line reading of the path as it stands would miss them.
            "mail/sync/dot.cpp": '#include "mail/session/./session_wire.h"\n',
            "mail/sync/up.cpp": '#include "../session/session_wire.h"\n',
            "mail/sync/angle.cpp": '#include <mail/session/session_wire.h>\n',
            "mail/sync/split.cpp": '// the wire\n#include "mail/session/sess\\\nion_wire.h"\n',
            "mail/bodies/split.cpp": 'auto* c = Session\\\nWire::client(session);\n',
            "mail/sync/open_split.cpp": 'void f() {\n  imap::Command open(\n      "EXAMINE");\n}\n',
            "mail/sync/open_joined.cpp": 'imap::Command open("SEL\\\nECT");\n',
            "calendar/beside.cpp": '#include "../app/setup.h"\n',
        }
        for rel, text in files.items():
            (src / rel).parent.mkdir(parents=True, exist_ok=True)
            (src / rel).write_text(text)
        bad = run(src)
        expected = [
            "src/app \u2194 src/calendar",
            "src/calendar/beside.cpp:1",
            "src/calendar/caldav.cpp:1",
            "src/mail/bodies/raw.cpp:1",
            "src/mail/bodies/split.cpp:1",
            "src/mail/drafts \u2194 src/mail/sync",
            "src/mail/store.cpp:1",
            "src/mail/sync/angle.cpp:1",
            "src/mail/sync/dot.cpp:1",
            "src/mail/sync/open_joined.cpp:1",
            "src/mail/sync/open_split.cpp:2",
            "src/mail/sync/poll.cpp:2",
            "src/mail/sync/poll_lower.cpp:2",
            "src/mail/sync/raw.cpp:1",
            "src/mail/sync/split.cpp:2",
            "src/mail/sync/up.cpp:1",
            "src/timetracking/tracker.cpp:1",
        ]
        found = sorted(line.split(": ")[0] for line in bad.stdout.splitlines() if line.startswith("src/"))
        if bad.returncode != 1 or found != expected:
            print(f"the check missed or misread upward includes or folder pairs: rc {bad.returncode}, {found}")
            print(bad.stdout, end="")
            return 1
        pair = next(line for line in bad.stdout.splitlines() if line.startswith("src/mail/drafts \u2194"))
        if "src/mail/sync/store_headers.cpp:1" not in pair or "src/mail/drafts/held_copies.cpp:2" not in pair:
            print(f"the pair does not name an include each way: {pair}")
            return 1
    print("the check catches upward includes, folders that include each other, a folder opened round its door"
          " and the session's connection reached from outside the session layer")
    return 0


if __name__ == "__main__":
    sys.exit(main())
