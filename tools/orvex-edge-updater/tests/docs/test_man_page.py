"""A program's man page is in step with its --help: every option and every
setting --help lists has an entry in the page's OPTIONS or ENVIRONMENT
section, and the page has no entry --help does not list.

CTest gives the program and its page's scdoc source:
  ORVEX_PROGRAM    the executable (ORVEX_EMULATOR runs it in a cross build)
  ORVEX_MAN_PAGE   debian/<program>.1.scd
  ORVEX_SCDOC      scdoc, when installed: the page must also convert
"""
import os
import pathlib
import subprocess
import unittest

import manual


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.help = manual.help_text(os.environ["ORVEX_PROGRAM"])
        cls.page = pathlib.Path(os.environ["ORVEX_MAN_PAGE"]).read_text(encoding="utf-8")

    def test_options_match_the_help(self):
        options = manual.help_options(self.help)
        self.assertIn("--help", options)
        self.assertEqual(manual.man_options(self.page), options,
                         "OPTIONS of the man page against the options of --help")

    def test_settings_match_the_help(self):
        self.assertEqual(manual.man_settings(self.page), manual.help_settings(self.help),
                         "ENVIRONMENT of the man page against the settings of --help")

    def test_the_page_converts(self):
        scdoc = os.environ.get("ORVEX_SCDOC")
        if not scdoc:
            reason = "scdoc not found (package scdoc)"
            if "1" in (os.environ.get("ORVEX_TEST_ALLOW_SKIPS"), os.environ.get("ORVEX_ALLOW_SKIPS")):
                self.skipTest(reason)
            self.fail(f"cannot run here: {reason} (ORVEX_ALLOW_SKIPS=1 lets a run skip it)")
        with open(os.environ["ORVEX_MAN_PAGE"], "rb") as source:
            done = subprocess.run([scdoc], stdin=source, capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))


class Parsing(unittest.TestCase):
    """How the two texts are read, on small samples."""

    def test_help(self):
        text = ("Usage: p [OPTIONS] DIR\n\nPositionals:\n  DIR TEXT  tree\n\nOptions:\n"
                "  -h,--help   Print this help\n  --key SECRET_KEY_FILE  key\n  --keep N\n\n"
                "Environment:\n  ORVEX_A_B  one\n      default: X_Y\n  https_proxy  no\n")
        self.assertEqual(manual.help_options(text), {"-h", "--help", "--key", "--keep"})
        self.assertEqual(manual.help_settings(text), {"ORVEX_A_B"})

    def test_man_page(self):
        page = ("# OPTIONS\n\n*--all*\n\tUpdate all; see *--binary*.\n\n*-h*, *--help*\n\tHelp.\n\n"
                "# ENVIRONMENT\n\n*ORVEX_A*, *ORVEX_B_C*\n\tSee *ORVEX_D_E*.\n\n*https_proxy*\n\tLibcurl's.\n\n"
                "# EXIT STATUS\n\n*--not-an-option*\n")
        self.assertEqual(manual.man_options(page), {"--all", "-h", "--help"})
        self.assertEqual(manual.man_settings(page), {"ORVEX_A", "ORVEX_B_C"})


if __name__ == "__main__":
    unittest.main()
