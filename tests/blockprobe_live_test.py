"""blockprobe in real time, watched from outside during its pause: a large
request and a small one side by side."""

import os
import subprocess
import threading
import time
import unittest

import harness

BLOCKPROBE = os.environ["BLOCKPROBE"]
GIB = 1 << 30


def shape(entries):
    """A process's mappings without their addresses."""
    return sorted((end - start, perms, name) for start, end, perms, name in entries)


class RealTime(unittest.TestCase):
    def test_large_request_costs_address_space_not_memory(self):
        # 1 GiB with standard output on a terminal, 100 bytes on a pipe.
        with harness.Terminal([BLOCKPROBE, str(GIB)]) as big:
            small = subprocess.Popen([BLOCKPROBE, "100"], stdout=subprocess.PIPE)
            small_out = []
            reader = threading.Thread(
                target=lambda: small_out.append((small.stdout.read(), time.monotonic())))
            reader.start()
            big_chunks = []
            big_reader = threading.Thread(target=lambda: big_chunks.extend(big.chunks(20)))
            big_reader.start()

            time.sleep(5)
            views = {}
            for name, pid in (("big", big.proc.pid), ("small", small.pid)):
                views[name] = (harness.maps(pid), harness.status_kb(pid, "VmSize"),
                               harness.status_kb(pid, "VmRSS"))
            extra = [m for m in views["big"][0] if m[1] - m[0] >= GIB]
            self.assertEqual(len(extra), 1, extra)
            block_resident = harness.resident_pages(big.proc.pid, *extra[0][:2])

            status, err = big.finish()
            big_end = time.monotonic()
            big_reader.join()
            reader.join()
            small.wait()
            small.stdout.close()

        # The large block is a mapping of its own: 1 GiB and a page for the
        # allocator's header, read-write and anonymous (the kernel may merge
        # it with an anonymous neighbour), and but for a page or so not
        # resident.  Otherwise the two processes have the same mappings: the
        # small block came from the heap that was already there.
        big_maps, big_size, big_rss = views["big"]
        small_maps, small_size, small_rss = views["small"]
        start, end, perms, name = extra[0]
        block = GIB + 4096
        self.assertEqual((perms, name), ("rw-p", ""))
        self.assertLess(end - start - block, GIB)
        self.assertLessEqual(block_resident, 4)
        self.assertEqual(big_size - small_size, block // 1024)
        self.assertLess(abs(big_rss - small_rss), 256)
        rest = shape(big_maps)
        rest.remove((end - start, perms, name))
        if end - start > block:
            rest = sorted(rest + [(end - start - block, perms, name)])
        self.assertEqual(rest, shape(small_maps))
        self.assertIn("[heap]", [m[3] for m in small_maps])

        # The terminal shows the line at once; the pipe gets it at exit.
        # Both end after the 10-second pause, with status 0.
        lines = harness.lines_with_times(big_chunks)
        self.assertEqual([line for _, line in lines], [f"Allocating {GIB} bytes"])
        self.assertLess(lines[0][0], 1)
        self.assertEqual((status, err), (0, ""))
        self.assertAlmostEqual(big_end - big.start, 10, delta=0.5)
        out, when = small_out[0]
        self.assertEqual(out, b"Allocating 100 bytes\n")
        self.assertAlmostEqual(when - big.start, 10, delta=0.5)
        self.assertEqual(small.returncode, 0)


if __name__ == "__main__":
    unittest.main()
