"""blockprobe with its pause fast-forwarded: how it reads its argument, the
request it makes, what it writes where, and how it fails."""

import errno
import os
import subprocess
import time
import unittest

import harness

BLOCKPROBE = os.environ["BLOCKPROBE"]
SOURCE = os.environ["BLOCKPROBE_SOURCE"]
USAGE = "Usage: $0 allocation-size\n\n"

# argument                 size it is read as       granted by malloc
SIZES = [
    ("100",                    100,                  True),
    ("0",                      0,                    True),
    ("1073741824",             1073741824,           True),
    ("12abc",                  12,                   True),
    ("abc",                    0,                    True),
    ("",                       0,                    True),
    ("   42",                  42,                   True),
    ("\t\n 9",                 9,                    True),
    ("+7",                     7,                    True),
    ("007",                    7,                    True),
    ("1e3",                    1,                    True),
    ("0x1000",                 0,                    True),
    ("- 5",                    0,                    True),
    ("-1",                     18446744073709551615, False),
    ("-9223372036854775808",   9223372036854775808,  False),
    ("99999999999999999999",   9223372036854775807,  False),
    ("-99999999999999999999",  9223372036854775808,  False),
]


def report_line(check):
    return harness.report_line(SOURCE, check)


class Request(unittest.TestCase):
    def test_argument_is_read_as_the_size_requested(self):
        refused = harness.report(SOURCE, report_line("if (ptr == nullptr)"),
                                 "malloc", errno.ENOMEM)
        for arg, size, granted in SIZES:
            with self.subTest(arg=arg):
                r = harness.run([BLOCKPROBE, arg])
                self.assertEqual(r.out, f"Allocating {size} bytes\n")
                if granted:
                    self.assertEqual(r.log, f"malloc({size}) = block\nsleep(10)\n")
                    self.assertEqual((r.err, r.status), ("", 0))
                else:
                    # Refused: reported at once, without the pause.
                    self.assertEqual(r.log, f"malloc({size}) = NULL\n")
                    self.assertEqual((r.err, r.status), (refused, 1))

    def test_out_of_memory_is_reported(self):
        r = harness.run([BLOCKPROBE, "100"], harness.fake_env(fail="malloc"))
        self.assertEqual(r.out, "Allocating 100 bytes\n")
        self.assertEqual(r.log, "malloc(100) = NULL\n")
        self.assertEqual(r.err, harness.report(
            SOURCE, report_line("if (ptr == nullptr)"), "malloc", errno.ENOMEM))
        self.assertEqual(r.status, 1)

    def test_terminal_shows_the_line_before_the_request(self):
        r = harness.transcript([BLOCKPROBE, "100"], terminal=True)
        self.assertEqual(r.out, "Allocating 100 bytes\nmalloc(100) = block\nsleep(10)\n")
        self.assertEqual((r.err, r.status), ("", 0))

    def test_pipe_holds_the_line_until_exit(self):
        r = harness.transcript([BLOCKPROBE, "100"])
        self.assertEqual(r.out, "malloc(100) = block\nsleep(10)\nAllocating 100 bytes\n")
        self.assertEqual((r.err, r.status), ("", 0))


class CommandLine(unittest.TestCase):
    def test_wrong_argument_count_gets_the_usage_at_once(self):
        # The real program, without the preload library: it must end at
        # once, having made no request.
        for args in ([], ["1", "2"], ["", ""], ["100", "100", "100"]):
            with self.subTest(args=args):
                start = time.monotonic()
                p = subprocess.run([BLOCKPROBE, *args], capture_output=True,
                                   timeout=5)
                self.assertLess(time.monotonic() - start, 1)
                self.assertEqual(p.stderr, USAGE.encode())
                self.assertEqual(len(p.stderr), 27)
                self.assertEqual(p.stdout, b"")
                self.assertEqual(p.returncode, 1)
                r = harness.run([BLOCKPROBE, *args])
                self.assertEqual((r.log, r.out, r.err), ("", "", USAGE))


class FailedWrite(unittest.TestCase):
    def test_full_disk_is_reported(self):
        cases = [
            # settings, the check that reports, the calls made
            ({}, "if (fflush(stdout) == EOF)", "malloc(100) = block\nsleep(10)\n"),
            (dict(line_buffered=1), "if (printf(", ""),
        ]
        for settings, check, log in cases:
            with self.subTest(settings=settings):
                r = harness.run([BLOCKPROBE, "100"], harness.fake_env(**settings),
                                stdout="/dev/full")
                self.assertEqual(r.err, harness.report(
                    SOURCE, report_line(check), "stdout", errno.ENOSPC))
                self.assertEqual(r.log, log)
                self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main()
