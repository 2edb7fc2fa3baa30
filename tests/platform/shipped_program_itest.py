"""The program that ships carries no test hook: the page-script hook and its variables live only in
the test-only program `tevra-e2e`, so no environment can run a script inside the privileged page."""
import os
import pathlib
import unittest

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
MARKERS = (b"TEVRA_E2E_SCRIPT", b"TEVRA_E2E_SCREENSHOT", b"tevraE2e", b"E2E-RESULT")


@unittest.skipUnless((BUILD / "tevra").exists() and (BUILD / "tevra-e2e").exists(),
                     "the desktop program and its test-only build are not built")
class ShippedProgram(unittest.TestCase):
    def test_only_the_test_program_has_the_page_script_hook(self):
        shipped = (BUILD / "tevra").read_bytes()
        test_only = (BUILD / "tevra-e2e").read_bytes()
        for marker in MARKERS:
            self.assertIn(marker, test_only)
            self.assertNotIn(marker, shipped, marker)


if __name__ == "__main__":
    unittest.main(verbosity=2)
