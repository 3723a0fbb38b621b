"""The programs need the C library alone and start as a C program does."""

import os
import re
import subprocess
import unittest

PROGRAMS = os.environ["PROGRAMS"].split(":")


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], capture_output=True,
                          text=True, check=True).stdout


class Linkage(unittest.TestCase):
    def test_only_the_c_library_is_needed(self):
        for program in PROGRAMS:
            with self.subTest(program):
                needed = re.findall(r"\(NEEDED\).*\[(.*)\]", readelf("-d", program))
                self.assertEqual(needed, ["libc.so.6"])

    def test_no_static_constructors(self):
        # The toolchain's start-up files put one entry of their own in
        # .init_array; a static constructor of the program would add more.
        for program in PROGRAMS:
            with self.subTest(program):
                sections = readelf("-S", program)
                size = re.search(r"\.init_array\s+\S+\s+\S+\s+\S+\s+(\S+)",
                                 sections)
                self.assertEqual(int(size.group(1), 16), 8)


if __name__ == "__main__":
    unittest.main()
