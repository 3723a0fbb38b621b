"""The manual pages render without a warning."""

import os
import subprocess
import unittest

MANPAGES = os.environ["MANPAGES"].split(":")


class Render(unittest.TestCase):
    def test_no_warnings(self):
        for page in MANPAGES:
            with self.subTest(os.path.basename(page)):
                p = subprocess.run(["groff", "-man", "-ww", "-z", page],
                                   capture_output=True, text=True)
                self.assertEqual((p.stderr, p.returncode), ("", 0))

    def test_each_page_names_its_program(self):
        for page in MANPAGES:
            name = os.path.basename(page)[:-2]
            with self.subTest(name), open(page) as f:
                text = f.read()
            self.assertTrue(text.startswith(f".TH {name.upper()} 1 "), name)
            self.assertIn(f"\n.SH NAME\n{name} \\- ", text)
            for section in ("SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES",
                            "WHAT TO WATCH"):
                self.assertIn(f"\n.SH {section}\n", text)


if __name__ == "__main__":
    unittest.main()
