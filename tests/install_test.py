"""cmake --install puts the programs in bin/ under the chosen prefix."""

import os
import subprocess
import tempfile
import unittest

BUILD_DIR = os.environ["BUILD_DIR"]
PROGRAMS = os.environ["PROGRAMS"].split(":")


class Install(unittest.TestCase):
    def test_programs_go_to_bin_under_the_prefix(self):
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix],
                           check=True, capture_output=True)
            for program in PROGRAMS:
                name = os.path.basename(program)
                with self.subTest(name):
                    path = os.path.join(prefix, "bin", name)
                    self.assertTrue(os.access(path, os.X_OK), path)
                    with open(path, "rb") as a, open(program, "rb") as b:
                        self.assertEqual(a.read(), b.read())


if __name__ == "__main__":
    unittest.main()
