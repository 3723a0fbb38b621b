"""hostgauge: its figures against the C library's, with the queries' answers
injected, the order of queries and lines, and a failed write."""

import errno
import os
import subprocess
import unittest

import harness

HOSTGAUGE = os.environ["HOSTGAUGE"]
SOURCE = os.environ["HOSTGAUGE_SOURCE"]
U64 = 1 << 64


def getconf(name):
    return int(subprocess.run(["getconf", name], capture_output=True,
                              text=True, check=True).stdout)


def injected(page, phys, dcache, icache):
    return harness.fake_env(sysconf=f"_SC_PAGESIZE={page},_SC_PHYS_PAGES={phys},"
                            f"_SC_LEVEL1_DCACHE_SIZE={dcache},"
                            f"_SC_LEVEL1_ICACHE_SIZE={icache}")


def lines(page, phys, dcache, icache):
    """The two lines for the queries' raw answers, each read as unsigned."""
    p, n, d, i = (v % U64 for v in (page, phys, dcache, icache))
    return (f"page size: {p}, physical pages: {n}, memory: {p * n % U64}\n"
            f"data cache L1 size: {d}, instruction cache L1 size: {i}\n")


class Figures(unittest.TestCase):
    def test_figures_are_the_c_library_s(self):
        # Arguments are ignored.
        expected = lines(getconf("PAGESIZE"), getconf("_PHYS_PAGES"),
                         getconf("LEVEL1_DCACHE_SIZE"),
                         getconf("LEVEL1_ICACHE_SIZE"))
        for args in ([], ["-a"], ["x", "y"]):
            with self.subTest(args=args):
                p = subprocess.run([HOSTGAUGE, *args], capture_output=True,
                                   text=True, timeout=5)
                self.assertEqual(p.stdout, expected)
                self.assertEqual((p.stderr, p.returncode), ("", 0))

    def test_injected_answers(self):
        # page size, physical pages, L1 data, L1 instruction: the queries'
        # raw answers; -1 is what a failed or unsupported query gives.
        cases = [
            (4096, 6170164, 32768, 32768),
            (4096, 262144, 49152, 32768),      # caches differ
            (65536, 131072, 32768, 65536),
            (4096, 1024, 0, 0),                # not known
            (4096, 1024, -1, -1),              # not supported
            (4096, 1024, 0, -1),
            (4096, 1024, -1, 0),
            (-1, 1024, 32768, 32768),          # failed page size query
            (4096, -1, 32768, 32768),          # failed page count query
            (-1, -1, 32768, 32768),
            (1 << 32, 1 << 32, 32768, 32768),  # product wraps to 0
        ]
        for case in cases:
            with self.subTest(case=case):
                r = harness.run([HOSTGAUGE], injected(*case))
                self.assertEqual(r.out, lines(*case))
                self.assertEqual((r.err, r.status), ("", 0))

    def test_page_queries_before_first_line_cache_queries_after(self):
        env = injected(4096, 1024, 49152, 32768)
        first, second = lines(4096, 1024, 49152, 32768).splitlines(True)
        calls = [
            "sysconf(_SC_PAGESIZE) = 4096\n",
            "sysconf(_SC_PHYS_PAGES) = 1024\n",
            "sysconf(_SC_LEVEL1_DCACHE_SIZE) = 49152\n",
            "sysconf(_SC_LEVEL1_ICACHE_SIZE) = 32768\n",
        ]
        on_terminal = harness.transcript([HOSTGAUGE], env, terminal=True)
        self.assertEqual(on_terminal.out,
                         "".join(calls[:2] + [first] + calls[2:] + [second]))
        on_pipe = harness.transcript([HOSTGAUGE], env)
        self.assertEqual(on_pipe.out, "".join(calls + [first, second]))
        for r in (on_terminal, on_pipe):
            self.assertEqual((r.err, r.status), ("", 0))


class FailedWrite(unittest.TestCase):
    def test_full_disk_is_reported(self):
        cases = [
            # settings, the check that reports
            ({}, "if (fflush(stdout) == EOF)"),
            (dict(line_buffered=1), 'if (printf("page size'),
        ]
        for settings, check in cases:
            with self.subTest(settings=settings):
                r = harness.run([HOSTGAUGE], harness.fake_env(**settings),
                                stdout="/dev/full")
                self.assertEqual(r.err, harness.report(
                    SOURCE, harness.report_line(SOURCE, check), "stdout",
                    errno.ENOSPC))
                self.assertEqual(r.status, 1)


if __name__ == "__main__":
    unittest.main()
