"""The session's connection header refuses to compile outside the session layer however it is reached,
where the layout check cannot read the include: through "./" or "../", a macro, or a line
continuation. A source of the session layer including it the plain way still compiles.

The compiler and its flags are the core's own, read from the build's compile_commands.json."""
import json
import os
import pathlib
import shlex
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(__file__).resolve().parent.parent.parent
GUARD = "session_wire.h is the session layer's own"


def compiler_flags(build: pathlib.Path):
    """The compiler and the defines, include folders and language flags of a session-layer source."""
    entries = json.loads((build / "compile_commands.json").read_text())
    entry = next(e for e in entries if e["file"].endswith("src/mail/session/imap_session.cpp"))
    words = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
    # The compiler follows any launcher (ccache) CMake put in front of it.
    at = next(i for i, w in enumerate(words) if w.endswith(("c++", "g++", "clang++")) or "g++-" in w or "clang++-" in w)
    flags, keep_next = [], False
    for word in words[at + 1:]:
        if keep_next:
            flags.append(word)
            keep_next = False
        elif word in ("-isystem", "-I", "-D"):
            flags.append(word)
            keep_next = True
        elif word.startswith(("-D", "-I", "-std=", "-pthread", "-fsanitize")):
            flags.append(word)
    return words[at], flags


def compile_alone(compiler, flags, source: pathlib.Path):
    return subprocess.run([compiler, *flags, "-fsyntax-only", str(source)], capture_output=True, text=True,
                          timeout=600)


def main():
    build = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", SOURCE / "build"))
    if not (build / "compile_commands.json").is_file():
        print(f"no compile_commands.json in {build}: configure the build first")
        return 1
    compiler, flags = compiler_flags(build)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        # A scratch tree beside the real one: its session folder is the real folder, so a path
        # relative to a driver's folder reaches the real header.
        (root / "src" / "mail").mkdir(parents=True)
        (root / "src" / "mail" / "session").symlink_to(SOURCE / "src" / "mail" / "session")
        flags = [*flags, f"-I{root / 'src'}"]
        bypasses = {
            "src/mail/sync/dot.cpp": '#include "mail/session/./session_wire.h"\n',
            "src/mail/sync/up.cpp": '#include "../session/session_wire.h"\n',
            "src/mail/sync/macro.cpp": '#define WIRE "mail/session/session_wire.h"\n#include WIRE\n',
            "src/mail/sync/split.cpp": '#include "mail/session/sess\\\nion_wire.h"\n',
            "src/mail/sync/angle.cpp": "#include <mail/session/session_wire.h>\n",
            # A folder whose path only ends like the layer's.
            "src/mail/sync/xsrc/mail/session/near.cpp": '#include "mail/session/session_wire.h"\n',
        }
        inside = root / "other" / "src" / "mail" / "session" / "door.cpp"
        files = {**{root / rel: text for rel, text in bypasses.items()},
                 inside: '#include "mail/session/session_wire.h"\nint door = 0;\n'}
        for path, text in files.items():
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)

        failures = []
        for rel in bypasses:
            r = compile_alone(compiler, flags, root / rel)
            if r.returncode == 0 or GUARD not in r.stderr:
                failures.append(f"{rel} reached the header: rc {r.returncode}\n{r.stderr[-2000:]}")
        r = compile_alone(compiler, flags, inside)
        if r.returncode != 0:
            failures.append(f"a session-layer source could not include the header:\n{r.stderr[-2000:]}")
        if failures:
            print("\n".join(failures))
            return 1
    print(f"the header refuses all {len(bypasses)} ways round the layout check, and the session layer still has it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
