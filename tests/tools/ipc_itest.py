"""Drives the real tevra-ipc binary: one request per line in, one answer per line out."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("TEVRA_BUILD_DIR", "build")
BINARY = os.path.join(BUILD, "tevra-ipc")
UUID = "123e4567-e89b-42d3-a456-426614174000"


def run_host(requests, data_home, extra_env=None, raw_lines=None, timeout=60):
    """Sends the requests (dicts, or raw text lines) and answers the parsed output lines."""
    lines = raw_lines if raw_lines is not None else [json.dumps(r) for r in requests]
    env = dict(os.environ, XDG_DATA_HOME=data_home, TEVRA_IPC_DRAIN_SECONDS="10")
    env.update(extra_env or {})
    proc = subprocess.run([BINARY], input="\n".join(lines) + "\n", capture_output=True, text=True,
                          env=env, timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"tevra-ipc exited {proc.returncode}: {proc.stderr}")
    return [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]


def by_id(lines):
    return {line["id"]: line for line in lines if "id" in line}


class IpcHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_home = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_answers_with_the_tables_texts(self):
        cases = [
            ("Mail_counts", {}, {"err": "Command Mail_counts not found"}),
            ("mail_take_mailto", {}, {"ok": []}),
            ("mail_take_mailto", {}, {"ok": []}),
            ("mail_is_default_app", {}, {"ok": False}),
            ("di_runner_stop", {"runId": "nope"}, {"err": "The run id must be a UUID."}),
            ("di_runner_stop", {"runId": UUID}, {"ok": False}),
            ("di_runner_forget_key", {"diId": "x"}, {"err": "The D.I. id must be a UUID."}),
            ("di_runner_forget_key", {"diId": UUID}, {"ok": None}),
            ("di_terminal_resize", {"runId": "r", "cols": 80, "rows": 24}, {"err": "Take over needs macOS or Linux."}),
            ("di_terminal_close_all", {}, {"ok": None}),
            ("mail_get_thread", {},
             {"err": "invalid args `threadId` for command `mail_get_thread`: "
                     "command mail_get_thread missing required key threadId"}),
            ("notes_list", {"workspaceId": 3},
             {"err": "invalid args `workspaceId` for command `notes_list`: invalid type: integer `3`, expected a string"}),
        ]
        requests = [{"id": i, "cmd": cmd, "args": args} for i, (cmd, args, _) in enumerate(cases)]
        answers = by_id(run_host(requests, self.data_home))
        for i, (cmd, args, expected) in enumerate(cases):
            got = dict(answers[i])
            del got["id"]
            self.assertEqual(got, expected, f"{cmd} {args}")
        root = os.path.join(self.data_home, "com.tevra.desktop", "tevra")
        self.assertEqual(os.stat(root).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(root, "tevra_desktop.sqlite")))

    def test_bad_lines_get_an_error_and_the_host_carries_on(self):
        lines = ["not json", '{"id":1}', '{"id":2,"cmd":"mail_take_mailto","id":3}', "",
                 '{"id":"s","cmd":"mail_is_default_app"}']
        out = run_host(None, self.data_home, raw_lines=lines)
        self.assertEqual(out[0], {"id": None, "err": "invalid request: expected ident at line 1 column 2"})
        self.assertEqual(out[1], {"id": 1, "err": 'invalid request: missing "cmd"'})
        self.assertEqual(out[2], {"id": 3, "ok": []})  # the last "id" wins
        self.assertEqual(out[3], {"id": "s", "ok": False})

    def test_ids_are_numbers_or_short_strings(self):
        refused = {"id": None, "err": 'invalid request: "id" must be a number (an integer within 64 bits) or a '
                                      'string of at most 256 bytes'}
        cases = [
            ("7", {"id": 7, "ok": False}),
            ("-1.5", {"id": -1.5, "ok": False}),
            # Integers come back exactly, to the ends of the 64-bit ranges; past them they are refused
            # (2^64 came back as 1.8446744073709552e+19).
            ("18446744073709551615", {"id": 18446744073709551615, "ok": False}),
            ("-9223372036854775808", {"id": -9223372036854775808, "ok": False}),
            ("18446744073709551616", refused),
            ("-9223372036854775809", refused),
            ('"' + "s" * 256 + '"', {"id": "s" * 256, "ok": False}),
            ('"' + "s" * 257 + '"', refused),
            ("[1,2,3]", refused),  # a byte list
            ('["a"]', refused),
            ('{"n":1}', refused),
            ("true", refused),
            ("null", refused),
        ]
        lines = ['{"id":%s,"cmd":"mail_is_default_app"}' % raw for raw, _ in cases]
        out = run_host(None, self.data_home, raw_lines=lines)
        self.assertEqual(out, [expected for _, expected in cases])

    def peak_of(self, lines):
        """The host's answers to `lines` and its peak resident memory in KiB."""
        probe = ("import resource, subprocess, sys\n"
                 "p = subprocess.run(sys.argv[1:], stdin=sys.stdin, capture_output=True)\n"
                 "sys.stderr.write(p.stderr.decode(errors='replace'))\n"
                 "sys.stdout.write(p.stdout.decode())\n"
                 "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n")
        env = dict(os.environ, XDG_DATA_HOME=self.data_home, TEVRA_IPC_DRAIN_SECONDS="10")
        proc = subprocess.run([sys.executable, "-c", probe, BINARY], input="".join(l + "\n" for l in lines),
                              capture_output=True, text=True, env=env, timeout=120)
        *answers, peak_kib = proc.stdout.splitlines()
        return [json.loads(a) for a in answers], int(peak_kib), proc.stderr

    def test_a_huge_id_is_refused_without_being_expanded(self):
        # A 10 MB line whose id is a 5-million-element byte list: echoing it took about 488 MB.
        ones = ",".join(["1"] * 5_000_000)
        answers, peak, err = self.peak_of(['{"id":[' + ones + '],"cmd":"mail_is_default_app"}',
                                           '{"id":2,"cmd":"mail_is_default_app"}'])
        self.assertEqual(answers, [{"id": None, "err": 'invalid request: "id" must be a number (an integer within '
                                                       '64 bits) or a string of at most 256 bytes'},
                                   {"id": 2, "ok": False}], err)
        # Beside the same list read as arguments (which the host parses as well but never echoes), the huge id
        # costs little more; its expanded echo cost several times as much. Relative, so the sanitizer build's
        # larger heap holds too.
        _, control, _ = self.peak_of(['{"id":1,"cmd":"mail_is_default_app","args":{"pad":[' + ones + ']}}'])
        self.assertLess(peak, control * 1.5 + 20 * 1024, "peak %d KiB against %d KiB" % (peak, control))

    def test_an_unknown_command_name_comes_back_cut(self):
        # A 50 MB name was echoed whole in the error line.
        lines = ['{"id":1,"cmd":"' + "\u00e9" * 25_000_000 + '"}', json.dumps({"id": 2, "cmd": "x" * 100}),
                 json.dumps({"id": 3, "cmd": "x" * 101})]
        out = by_id(run_host(None, self.data_home, raw_lines=lines, timeout=120))
        self.assertEqual(out[1], {"id": 1, "err": "Command " + "\u00e9" * 50 + "\u2026 not found"})
        self.assertEqual(out[2], {"id": 2, "err": "Command " + "x" * 100 + " not found"})
        self.assertEqual(out[3], {"id": 3, "err": "Command " + "x" * 100 + "\u2026 not found"})

    def test_subscribe_then_channel_lines(self):
        out = run_host([{"id": 1, "cmd": "mail_subscribe", "args": {"onEvent": "__CHANNEL__:9"}},
                        {"id": 2, "cmd": "mail_subscribe", "args": {"onEvent": "9"}}], self.data_home)
        answers = by_id(out)
        self.assertEqual(answers[1], {"id": 1, "ok": None})
        self.assertEqual(answers[2]["err"],
                         "invalid args `onEvent` for command `mail_subscribe`: invalid channel value `9`")

    def test_project_folder_entry_is_cleared(self):
        root = os.path.join(self.data_home, "com.tevra.desktop", "tevra")
        os.makedirs(root, mode=0o700)
        other = "7c9e6679-7425-40de-944b-e07fc1f90ae7"
        with open(os.path.join(root, "di-runner.json"), "w") as f:
            json.dump({UUID: "/home/u/p", other: "/home/u/q"}, f)
        out = by_id(run_host([{"id": 1, "cmd": "di_runner_clear_folder", "args": {"diId": UUID}}], self.data_home))
        self.assertEqual(out[1], {"id": 1, "ok": None})
        with open(os.path.join(root, "di-runner.json")) as f:
            self.assertEqual(json.load(f), {other: "/home/u/q"})

    def test_folder_dialog_answers_come_from_the_script(self):
        project = os.path.realpath(os.path.join(self.data_home, "project"))
        os.makedirs(project)
        script = os.path.join(self.data_home, "dialogs.txt")
        with open(script, "w") as f:
            f.write("cancel\n" + project + "\n")
        requests = [{"id": 1, "cmd": "di_runner_pick_folder", "args": {"diId": UUID}},
                    {"id": 2, "cmd": "di_runner_pick_folder", "args": {"diId": UUID}},
                    {"id": 3, "cmd": "di_runner_folder", "args": {"diId": UUID}}]
        # One request per run, so the answers come in a known order.
        answers = {}
        for r in requests:
            answers.update(by_id(run_host([r], self.data_home, {"TEVRA_IPC_DIALOG_SCRIPT": script})))
            with open(script) as f:
                lines = f.read().splitlines()
            with open(script, "w") as f:
                f.write("\n".join(lines[1:]) + "\n")
        self.assertEqual(answers[1], {"id": 1, "ok": None})
        self.assertEqual(answers[2], {"id": 2, "ok": project})
        self.assertEqual(answers[3], {"id": 3, "ok": project})

    def test_a_large_byte_list_line_is_read(self):
        # 8 MiB of bytes as a JSON array (about 30 MB of text) in one request line.
        count = 8 * 1024 * 1024
        body = ",".join(["255"] * count)
        line = '{"id":1,"cmd":"mail_stage_attachment_bytes","args":{"bytes":[' + body + "]}}"
        out = by_id(run_host(None, self.data_home, raw_lines=[line, '{"id":2,"cmd":"mail_take_mailto"}'],
                             timeout=120))
        # The argument reads; the body is not wired here yet.
        self.assertIn(1, out)
        self.assertNotIn("invalid args", out[1].get("err", ""))
        self.assertEqual(out[2], {"id": 2, "ok": []})

    def test_a_request_of_many_distinct_keys_does_not_hold_up_the_next(self):
        # 160,000 distinct keys (about 1.8 MB): read in linear time, the ping after it answers at once.
        args = ",".join(f'"key{i}":{i}' for i in range(160000))
        line = '{"id":1,"cmd":"mail_take_mailto","args":{' + args + "}}"
        out = by_id(run_host(None, self.data_home, raw_lines=[line, '{"id":2,"cmd":"mail_is_default_app"}'],
                             timeout=60))
        self.assertEqual(out[1], {"id": 1, "ok": []})
        self.assertEqual(out[2], {"id": 2, "ok": False})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
