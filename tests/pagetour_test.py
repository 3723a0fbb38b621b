"""pagetour with its pauses fast-forwarded: what it calls in which order,
what it writes where, and how it fails."""

import errno
import mmap
import os
import re
import tempfile
import unittest

import harness

PAGETOUR = os.environ["PAGETOUR"]
SOURCE = os.environ["PAGETOUR_SOURCE"]

LINES = [
    "Allocate 16 pages of stack memory.",
    "Free 16 pages of stack memory.",
    "Allocate 16 pages of heap memory.",
    "Free 16 pages of heap memory.",
    "Allocate 16 pages of mapped memory.",
    "Free 16 pages of mpped memory.",
]

MMAP = (f"mmap(0, 65536, {mmap.PROT_READ | mmap.PROT_WRITE:#x}, "
        f"{mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS:#x}, -1, 0) = map")

# Every call and line of a complete run, in the order the program makes them.
RUN = [
    "sleep(5)", LINES[0],
    "sleep(5)", LINES[1],
    "sleep(5)", LINES[2], "malloc(65536) = block",
    "sleep(5)", LINES[3], "free(block)",
    "sleep(5)", LINES[4], MMAP,
    "sleep(5)", LINES[5], "munmap(map, 65536)",
]
CALLS = [c for c in RUN if c not in LINES]


def text(lines):
    return "".join(line + "\n" for line in lines)


def check_line(check):
    return harness.report_line(SOURCE, check)


class CompleteRun(unittest.TestCase):
    def test_terminal_shows_each_line_as_it_is_written(self):
        # Arguments are ignored.
        for args in ([], ["x"], ["--help", "-1", ""]):
            with self.subTest(args=args):
                r = harness.transcript([PAGETOUR, *args], terminal=True)
                self.assertEqual(r.out, text(RUN))
                self.assertEqual(r.err, "")
                self.assertEqual(r.status, 0)

    def test_pipe_holds_all_lines_until_exit(self):
        r = harness.transcript([PAGETOUR])
        self.assertEqual(r.out, text(CALLS + LINES))
        self.assertEqual(r.err, "")
        self.assertEqual(r.status, 0)

    def test_file_gets_the_six_lines(self):
        with tempfile.TemporaryFile("w+") as out:
            r = harness.run([PAGETOUR], stdout=out)
            out.seek(0)
            self.assertEqual(out.read(), text(LINES))
        self.assertEqual(r.log, text(CALLS))
        self.assertEqual((r.err, r.status), ("", 0))

    def test_stack_block_is_in_the_stack_phase_frame_only(self):
        r = harness.run([PAGETOUR], harness.fake_env(log_sp=1))
        sps = [int(sp, 16) for sp in re.findall(r"^sleep\(5\) sp=(0x[0-9a-f]+)$",
                                                r.log, re.M)]
        self.assertEqual(len(sps), 6, r.log)
        stack_phase, later = sps[:2], sps[2:]
        self.assertEqual(stack_phase[0], stack_phase[1])
        for sp in later:
            # The stack phase pauses 64 KiB (and a few words of its own
            # frame) deeper than the phases after it: the block is in its
            # frame while it pauses, and gone once it has returned.
            depth = sp - stack_phase[0]
            self.assertGreaterEqual(depth, 65536)
            self.assertLess(depth, 65536 + 1024)


class Failures(unittest.TestCase):
    def test_refusals_and_failed_writes(self):
        # Each case: settings of the preload library, stdout ("full" for /dev/full), expected stdout,
        # expected stderr, expected call log; the exit status is 1.
        malloc_check = check_line("if (ptr == nullptr)")
        mmap_check = check_line("if (ptr == MAP_FAILED)")
        puts_check = check_line("if (puts(line) == EOF)")
        flush_check = check_line("if (fflush(stdout) == EOF)")
        nomem = harness.report(SOURCE, mmap_check, "mmap", errno.ENOMEM)
        cases = [
            ("heap refused", dict(fail="malloc"), "pipe", text(LINES[:3]),
             harness.report(SOURCE, malloc_check, "malloc", errno.ENOMEM),
             CALLS[:3] + ["malloc(65536) = NULL"]),
            ("mapping refused", dict(fail="mmap"), "pipe", text(LINES[:5]),
             harness.report(SOURCE, mmap_check, "mmap", errno.EAGAIN),
             CALLS[:7] + [MMAP.replace("= map", "= MAP_FAILED")]),
            ("mapping over RLIMIT_AS", dict(limit_as_at=5), "pipe",
             text(LINES[:5]), nomem,
             CALLS[:7] + [MMAP.replace("= map", "= MAP_FAILED")]),
            ("full disk, buffered", {}, "full", None,
             harness.report(SOURCE, flush_check, "stdout", errno.ENOSPC), CALLS),
            ("full disk, line buffered", dict(line_buffered=1), "full", None,
             harness.report(SOURCE, puts_check, "stdout", errno.ENOSPC),
             CALLS[:1]),
        ]
        for name, settings, where, out, err, log in cases:
            with self.subTest(name):
                argv = [PAGETOUR]
                env = harness.fake_env(**settings)
                if where == "full":
                    r = harness.run(argv, env, stdout="/dev/full")
                else:
                    r = harness.run(argv, env)
                    self.assertEqual(r.out, out)
                self.assertEqual(r.err, err)
                self.assertEqual(r.log, text(log))
                self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main()
