"""print_page in the real program under Xvfb, driven through WebKitWebDriver: a print that fails is
answered "print_failed: …", one that works answers null and leaves its file, a cancelled one answers
null. The test build of the program answers the print dialog from its dialog script: the path of a
PDF file to print to, or "cancel"."""
import os
import pathlib
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from ui_case import BUILD, UiPageCase  # noqa: E402
import e2e_peers as peers  # noqa: E402

PROGRAM = BUILD / "tevra-e2e-bundles"


@unittest.skipUnless(PROGRAM.exists(), "the test build of the desktop program is not built")
@unittest.skipUnless(shutil.which("WebKitWebDriver"), "WebKitWebDriver is not installed")
class PrintPage(UiPageCase):
    SHOT_PREFIX = "print"

    @classmethod
    def _start_peers(cls):
        cls.make_home("print")
        cls.start_keyring()
        cls.unwritable = cls.home / "no-such-folder" / "page.pdf"
        cls.written = cls.home / "page.pdf"
        script = cls.home / "dialogs.txt"
        script.write_text("%s\n%s\ncancel\n" % (cls.unwritable, cls.written))
        cls.start_program(TEVRA_IPC_DIALOG_SCRIPT=str(script))

    def test_print_outcomes_reach_the_page(self):
        s = self.driver.session(PROGRAM)
        try:
            s.wait("window.__TEVRA__ && document.readyState === 'complete'", timeout=60, message="the page")
            failed = self.invoke(s, "print_page")
            printed = self.invoke(s, "print_page")
            cancelled = self.invoke(s, "print_page")
        finally:
            s.close()
        log = self.driver.output()[-3000:]
        self.assertIn("err", failed, log)
        self.assertTrue(failed["err"].startswith("print_failed: "), failed)
        self.assertFalse(self.unwritable.exists())
        self.assertEqual(printed, {"ok": None}, log)
        self.assertEqual(self.written.read_bytes()[:5], b"%PDF-")
        self.assertEqual(cancelled, {"ok": None})


if __name__ == "__main__":
    unittest.main(verbosity=2)
