"""cmake --install puts the programs in bin/ and their manual pages in
share/man/man1/ under the chosen prefix."""

import os
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["BUILD_DIR"]
EXECUTABLES = os.environ["EXECUTABLES"].split(":")
MANPAGES = os.environ["MANPAGES"].split(":")


class Install(unittest.TestCase):
    def test_files_go_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, capture_output=True)
            wanted = [(f, os.path.join("bin", os.path.basename(f))) for f in EXECUTABLES]
            wanted += [(f, os.path.join("share", "man", "man1", os.path.basename(f)))
                       for f in MANPAGES]
            for built, place in wanted:
                with self.subTest(place):
                    path = os.path.join(prefix, place)
                    with open(path, "rb") as a, open(built, "rb") as b:
                        self.assertEqual(a.read(), b.read())
                    if place.startswith("bin"):
                        self.assertTrue(os.access(path, os.X_OK), path)


if __name__ == "__main__":
    unittest.main()
