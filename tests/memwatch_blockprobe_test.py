"""memwatch in real time on blockprobe, started by it or already running."""

import os
import re
import subprocess
import time
import unittest


MEMWATCH = os.environ["MEMWATCH"]
BLOCKPROBE = os.environ["BLOCKPROBE"]
STAMP = r"memwatch: (\d+\.\d\d) s: "


class Blockprobe(unittest.TestCase):
    def test_a_gigabyte_costs_address_space_not_memory(self):
        p = subprocess.run([MEMWATCH, BLOCKPROBE, str(1 << 30)], capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, f"Allocating {1 << 30} bytes\n")
        reports = re.split(r"\n(?=memwatch: \d)", p.stderr)
        # About a gigabyte: the block, a page for the allocator's header,
        # and maybe a small anonymous neighbour made at the same time.
        big = [r for r in reports
               if any(1 << 20 <= int(kb) < (1 << 20) + 1024 for kb in
                      re.findall(r"appeared +[0-9a-f-]+ rw-p +(\d+) kB anonymous", r))]
        self.assertEqual(len(big), 1, p.stderr)
        size, rss = (int(x) for x in re.search(
            r"VmSize \d+ kB \(\+(\d+) kB\), VmRSS \d+ kB \(\+(\d+) kB\)", big[0]).groups())
        self.assertGreaterEqual(size, 1 << 20)
        # What the C library and the program's start take, no more.
        self.assertLess(rss, 4096)
        self.assertRegex(reports[-1], STAMP + r"pid \d+ exited with status 0\n$")

    def test_watching_a_running_process(self):
        probe = subprocess.Popen([BLOCKPROBE, "100"], stdout=subprocess.DEVNULL)
        try:
            time.sleep(0.5)
            p = subprocess.run([MEMWATCH, "-p", str(probe.pid)], capture_output=True,
                               text=True, timeout=20)
        finally:
            probe.wait(20)
        # Its mappings do not change during the pause: the first report,
        # at most a change of VmRSS as it exits, then the end.
        lines = p.stderr.splitlines()
        self.assertIn(len(lines), (2, 3), lines)
        if len(lines) == 3:
            self.assertRegex(lines[1], "^" + STAMP + r"VmSize \d+ kB \(\+0 kB\), ")
        self.assertRegex(lines[0], rf"^memwatch: pid {probe.pid}: VmSize \d+ kB, ")
        self.assertRegex(lines[-1], "^" + STAMP + rf"pid {probe.pid} exited with status 0$")
        self.assertAlmostEqual(float(re.match(STAMP, lines[-1]).group(1)), 9.5, delta=0.5)
        self.assertEqual((p.stdout, p.returncode, probe.returncode), ("", 0, 0))


if __name__ == "__main__":
    unittest.main()
