"""memwatch in real time on pagetour, on one terminal with it."""

import os
import re
import unittest

import harness

MEMWATCH = os.environ["MEMWATCH"]
PAGETOUR = os.environ["PAGETOUR"]
STAMP = r"memwatch: (\d+\.\d\d) s: "
RANGE = r"([0-9a-f]+-[0-9a-f]+)"


def on_terminal(argv, timeout):
    """Run argv with standard output and error on one terminal: the lines
    of both in the order they were written."""
    with harness.Terminal(argv, stderr="terminal") as t:
        out = b"".join(chunk for _, chunk in t.chunks(timeout))
        status, _ = t.finish()
    return status, out.decode().splitlines()


def reports_between(lines, after, before):
    """The memwatch lines after the line after and before the line before."""
    start = lines.index(after)
    end = lines.index(before, start) if before else len(lines)
    return [line for line in lines[start + 1:end] if line.startswith("memwatch:")]


class Pagetour(unittest.TestCase):
    def test_mapping_is_seen_coming_and_going(self):
        status, lines = on_terminal([MEMWATCH, PAGETOUR], 45)
        self.assertEqual(status, 0, lines)
        self.assertRegex(lines[0], r"^memwatch: pid \d+: VmSize \d+ kB, VmRSS \d+ kB, "
                                   r"\d+ mappings$")
        mapped = "Allocate 16 pages of mapped memory."
        freed = "Free 16 pages of mpped memory."
        held = reports_between(lines, mapped, freed)
        after = reports_between(lines, freed, None)

        appeared = [m for line in held for m in
                    re.findall(r"appeared +" + RANGE + r" rw-p +64 kB anonymous$", line)]
        self.assertEqual(len(appeared), 1, held)
        # 64 kB more address space, and none of it resident.
        rss = re.match("^" + STAMP + r"VmSize \d+ kB \(\+64 kB\), "
                       r"VmRSS \d+ kB \(([+-]\d+) kB\)$", held[0])
        self.assertIsNotNone(rss, held)
        self.assertLess(abs(int(rss.group(2))), 16)
        self.assertAlmostEqual(float(re.match(STAMP, held[0]).group(1)), 25, delta=0.5)

        self.assertRegex(after[0], "^" + STAMP + r"VmSize \d+ kB \(-64 kB\), ")
        self.assertEqual(after[1], f"memwatch:   went away {appeared[0]} rw-p"
                                   f"       64 kB anonymous")
        self.assertRegex(after[-1], "^" + STAMP + r"pid \d+ exited with status 0$")
        self.assertEqual(len(after), 3, after)


if __name__ == "__main__":
    unittest.main()
