"""The draft and staging commands through the real tevra-ipc binary, before any mail engine runs:
argument errors come first, then "mail_not_started" (the discard and get id checks before it), and
a full-size byte list is read whole and answered without writing anything."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

BUILD = os.environ.get("TEVRA_BUILD_DIR", "build")
BINARY = os.path.join(BUILD, "tevra-ipc")
LIMIT = 52_428_800


def run_host(lines, data_home, extra_env=None, timeout=120):
    env = dict(os.environ, XDG_DATA_HOME=data_home, TEVRA_IPC_DRAIN_SECONDS="10")
    env.update(extra_env or {})
    proc = subprocess.run([BINARY], input="\n".join(lines) + "\n", capture_output=True, text=True, env=env,
                          timeout=timeout)
    if proc.returncode != 0:
        raise AssertionError(f"tevra-ipc exited {proc.returncode}: {proc.stderr}")
    out = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
    return {line["id"]: line for line in out if "id" in line}


def request(i, cmd, args):
    return json.dumps({"id": i, "cmd": cmd, "args": args})


class ComposeWithoutEngine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.data_home = self.tmp.name
        self.root = os.path.join(self.data_home, "com.tevra.desktop", "tevra")

    def tearDown(self):
        self.tmp.cleanup()

    def test_answers_in_check_order(self):
        doc = {"to": ["a@example.org"], "attachments": [["a.txt", "text/plain", "not-staged"]]}
        cases = [
            ("mail_save_draft", {"input": {"accountId": "acc"}},
             "invalid args `input` for command `mail_save_draft`: missing field `doc`"),
            ("mail_save_draft", {"input": {"draftId": "", "accountId": "acc", "doc": doc}}, "mail_not_started"),
            ("mail_discard_draft", {"draftId": ""}, "invalid_id"),
            ("mail_discard_draft", {"draftId": "d"}, "mail_not_started"),
            ("mail_get_draft", {"draftId": ""}, "invalid_id"),
            ("mail_list_drafts", {"accountId": ""}, "invalid_id"),
            ("mail_list_drafts", {"accountId": None}, "mail_not_started"),
            ("mail_stage_attachment_bytes", {"bytes": [1, 2, 256]},
             "invalid args `bytes` for command `mail_stage_attachment_bytes`: invalid value: integer `256`, "
             "expected u8"),
            ("mail_stage_attachment_bytes", {"bytes": [104, 105]}, "mail_not_started"),
            ("mail_unstage_attachment", {"id": "../../etc/passwd"}, "mail_not_started"),
            ("mail_pick_attachments", {}, "mail_not_started"),
        ]
        # The dialog would pick a real file if it were shown; without an engine it must not be.
        chosen = os.path.join(self.data_home, "chosen.txt")
        with open(chosen, "w") as f:
            f.write("content")
        script = os.path.join(self.data_home, "dialogs")
        with open(script, "w") as f:
            f.write(chosen + "\n")
        answers = run_host([request(i, c, a) for i, (c, a, _) in enumerate(cases)], self.data_home,
                           {"TEVRA_IPC_DIALOG_SCRIPT": script})
        for i, (cmd, args, expected) in enumerate(cases):
            self.assertEqual(answers[i], {"id": i, "err": expected}, f"{cmd} {args}")
        self.assertFalse(os.path.exists(os.path.join(self.root, "mail")))

    def test_a_list_one_past_the_limit_is_read_whole(self):
        body = ",".join(["0"] * (LIMIT + 1))
        line = '{"id":1,"cmd":"mail_stage_attachment_bytes","args":{"bytes":[' + body + "]}}"
        del body
        answers = run_host([line, request(2, "mail_discard_draft", {"draftId": ""})], self.data_home)
        self.assertEqual(answers[1], {"id": 1, "err": "mail_not_started"})
        self.assertEqual(answers[2], {"id": 2, "err": "invalid_id"})
        self.assertFalse(os.path.exists(os.path.join(self.root, "mail")))


class StagingWithEngine(unittest.TestCase):
    """A signed-in user's engine runs: the limit is inclusive and one byte more stages nothing."""

    def test_limit_is_inclusive(self):
        with tempfile.TemporaryDirectory() as data_home:
            env = dict(os.environ, XDG_DATA_HOME=data_home, TEVRA_IPC_DRAIN_SECONDS="10")
            proc = subprocess.Popen([BINARY], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, env=env)
            try:
                def call(i, line):
                    proc.stdin.write(line + "\n")
                    proc.stdin.flush()
                    while True:
                        answer = json.loads(proc.stdout.readline())
                        if answer.get("id") == i:
                            return answer

                session = {"accessToken": "t", "user": {"id": "user-1"}}
                self.assertEqual(call(1, request(1, "auth_set_cloud_session", {"session": session})),
                                 {"id": 1, "ok": None})
                exact = call(2, '{"id":2,"cmd":"mail_stage_attachment_bytes","args":{"bytes":['
                             + ",".join(["7"] * LIMIT) + "]}}")
                self.assertIn("ok", exact)
                staged = os.path.join(data_home, "com.tevra.desktop", "tevra", "mail", "user-1", "staging",
                                      exact["ok"])
                self.assertEqual(os.path.getsize(staged), LIMIT)
                over = call(3, '{"id":3,"cmd":"mail_stage_attachment_bytes","args":{"bytes":['
                            + ",".join(["7"] * (LIMIT + 1)) + "]}}")
                self.assertEqual(over, {"id": 3, "err": "attachment_too_large"})
                self.assertEqual(os.listdir(os.path.dirname(staged)), [exact["ok"]])
            finally:
                proc.stdin.close()
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
