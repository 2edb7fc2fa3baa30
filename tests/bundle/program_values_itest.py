"""The test bundle key and the loopback service stay in the test-only program: the program that
ships never contains them, so no build of it trusts the key the tests sign with."""
import os
import pathlib
import re
import unittest

BUILD = pathlib.Path(os.environ.get("TEVRA_BUILD_DIR", "build"))
KEY_HEADER = BUILD / "e2e" / "e2e_bundle_key.h"


@unittest.skipUnless((BUILD / "tevra").exists() and (BUILD / "tevra-e2e-bundles").exists() and KEY_HEADER.exists(),
                     "the desktop program and its test-only build are not built")
class ProgramValues(unittest.TestCase):
    def test_only_the_test_program_trusts_the_test_key(self):
        key = re.search(rb'TEVRA_E2E_BUNDLE_KEY "([A-Za-z0-9+/=]+)"', KEY_HEADER.read_bytes()).group(1)
        shipped = (BUILD / "tevra").read_bytes()
        test_only = (BUILD / "tevra-e2e-bundles").read_bytes()
        for marker in (key, b"TEVRA_E2E_BUNDLE_PORT"):
            self.assertIn(marker, test_only)
            self.assertNotIn(marker, shipped)


if __name__ == "__main__":
    unittest.main(verbosity=2)
