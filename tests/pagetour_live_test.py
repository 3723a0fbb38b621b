"""One real-time run of pagetour on a terminal, watched from outside through
/proc while it pauses in each state."""

import os
import threading
import time
import unittest

import harness
from pagetour_test import LINES

PAGETOUR = os.environ["PAGETOUR"]


def sample(pid):
    """What the process looks like from outside while it pauses."""
    return {
        "sp": harness.syscall_sp(pid),
        "vmsize": harness.status_kb(pid, "VmSize"),
        "maps": harness.maps(pid),
    }


class RealTime(unittest.TestCase):
    def test_six_lines_five_seconds_apart_watched_from_outside(self):
        with harness.Terminal([PAGETOUR]) as t:
            pid = t.proc.pid
            chunks = []
            reader = threading.Thread(target=lambda: chunks.extend(t.chunks(40)))
            reader.start()
            # One sample in the middle of each 5-second state: before the
            # first line and after each of the first five.
            samples = []
            for n in range(6):
                time.sleep(max(0, t.start + 5 * n + 2.5 - time.monotonic()))
                samples.append(sample(pid))
                if n == 1:
                    # The block lies above the frames of the calls made
                    # from stack_allocation, which take less than a page.
                    # Its top pages lie where the code that ran before main
                    # had its frames (seen to reach some 8 KiB below main's
                    # frame), and may be resident from then; leaving out the
                    # top 16 KiB, none of it may be.
                    sp = samples[1]["sp"]
                    stack_block_resident = harness.resident_pages(
                        pid, sp + 4096, sp + 65536 - 16384)
                if n == 5:
                    mapped_ranges = harness.ranges_added(samples[4]["maps"],
                                                         samples[5]["maps"])
                    mapped_resident = sum(harness.resident_pages(pid, *r)
                                          for r in mapped_ranges)
            reader.join()
            status, err = t.finish()
        lines = harness.lines_with_times(chunks)

        self.assertEqual([line for _, line in lines], LINES)
        for n, (when, _) in enumerate(lines, 1):
            self.assertAlmostEqual(when, 5 * n, delta=0.5)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(len(samples), 6)
        stack_held, stack_freed, heap_held, heap_freed, mapped = samples[1:6]

        # The stack phase pauses 64 KiB deeper than the heap phase: the block
        # lies in its frame, and is gone once it has returned.
        depth = heap_held["sp"] - stack_held["sp"]
        self.assertGreaterEqual(depth, 65536)
        self.assertLess(depth, 65536 + 4096)
        self.assertEqual(samples[0]["sp"], stack_held["sp"])
        self.assertEqual(stack_freed["sp"], heap_held["sp"])
        self.assertEqual(stack_block_resident, 0)

        # The mapping phase adds exactly one 64 KiB range of address space,
        # read-write and private, and none of it resident.
        self.assertEqual(len(mapped_ranges), 1, mapped_ranges)
        start, end = mapped_ranges[0]
        self.assertEqual(end - start, 65536)
        self.assertEqual(harness.ranges_added(mapped["maps"], heap_freed["maps"]), [])
        self.assertEqual(mapped["vmsize"] - heap_freed["vmsize"], 64)
        holder = [m for m in mapped["maps"] if m[0] <= start and end <= m[1]]
        self.assertEqual(holder[0][2], "rw-p")
        self.assertEqual(mapped_resident, 0)


if __name__ == "__main__":
    unittest.main()
