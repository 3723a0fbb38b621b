"""memwatch: its command line, exit statuses, interrupts, reports of short
states, and its cost."""

import fcntl
import os
import re
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest


MEMWATCH = os.environ["MEMWATCH"]
USAGE = ("usage: memwatch [-i seconds] command [arg ...]\n"
         "       memwatch [-i seconds] -p pid\n")
FIRST = re.compile(r"memwatch: pid (\d+): VmSize \d+ kB, VmRSS \d+ kB, \d+ mappings\n")


def memwatch(*args, **kw):
    return subprocess.run([MEMWATCH, *args], capture_output=True, text=True,
                          timeout=20, **kw)


def last_report(err):
    return err.splitlines()[-1]


def unused_pid():
    pid = os.getpid()
    while os.path.exists(f"/proc/{pid}"):
        pid += 997
    return pid


class CommandLine(unittest.TestCase):
    def test_wrong_command_lines_get_the_usage(self):
        # arguments, what is said before the usage
        cases = [
            ([], ""),
            (["-i", "abc", "true"], ""),
            (["-i", "0", "true"], ""),
            (["-i", "-1", "true"], ""),
            (["-i", "inf", "true"], ""),
            (["-i", "0.1x", "true"], ""),
            (["-p", "x"], ""),
            (["-p", "0"], ""),
            (["-p", "1", "true"], ""),
            (["-i"], f"{MEMWATCH}: option requires an argument -- 'i'\n"),
            (["-p"], f"{MEMWATCH}: option requires an argument -- 'p'\n"),
            (["-x", "true"], f"{MEMWATCH}: invalid option -- 'x'\n"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                p = memwatch(*args)
                self.assertEqual((p.stdout, p.stderr, p.returncode),
                                 ("", said + USAGE, 2))

    def test_help_goes_to_standard_output(self):
        p = memwatch("-h")
        self.assertEqual((p.stdout, p.stderr, p.returncode), (USAGE, "", 0))

    def test_options_end_at_the_command(self):
        # The command's own options are not memwatch's.
        p = memwatch("-i", "0.05", "sh", "-c", "sleep 0.2; echo $0 $1", "-p", "-i")
        self.assertEqual(p.stdout, "-p -i\n")
        self.assertEqual(p.returncode, 0)


class ExitStatus(unittest.TestCase):
    def test_statuses_are_passed_on(self):
        # command, its status, memwatch's status, the last report
        cases = [
            ("sleep 0.2; echo out; exit 0", 0, r"pid \d+ exited with status 0"),
            ("sleep 0.2; exit 3", 3, r"pid \d+ exited with status 3"),
            ("sleep 0.2; exit 255", 255, r"pid \d+ exited with status 255"),
            ("sleep 0.2; kill -TERM $$", 143,
             r"pid \d+ was killed by signal 15 \(Terminated\)"),
            ("sleep 0.2; kill -KILL $$", 137,
             r"pid \d+ was killed by signal 9 \(Killed\)"),
        ]
        for script, status, last in cases:
            with self.subTest(script=script):
                p = memwatch("sh", "-c", script)
                self.assertEqual(p.returncode, status)
                self.assertRegex(p.stderr, "^" + FIRST.pattern)
                self.assertRegex(last_report(p.stderr),
                                 r"^memwatch: \d+\.\d\d s: " + last + "$")
                self.assertEqual(p.stdout, "out\n" if "echo" in script else "")

    def test_commands_that_cannot_be_run(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "mw-script")
            with open(script, "w") as f:
                f.write("#!/bin/sh\necho found\n")
            plain = os.path.join(d, "plain")
            open(plain, "w").close()
            env = dict(os.environ, PATH=d + ":" + os.environ["PATH"])
            os.chmod(script, 0o755)
            cases = [
                # command, exit status, standard error (None: watched)
                (["mw-script"], 0, None),              # found in PATH
                (["mw-no-such-command"], 127,
                 "memwatch: mw-no-such-command: command not found\n"),
                ([os.path.join(d, "missing")], 127,
                 f"memwatch: {d}/missing: command not found\n"),
                ([plain], 126, f"memwatch: {plain}: Permission denied\n"),
                ([d], 126, f"memwatch: {d}: Permission denied\n"),
            ]
            for argv, status, err in cases:
                with self.subTest(argv=argv):
                    p = memwatch(*argv, env=env)
                    self.assertEqual(p.returncode, status)
                    if err is None:
                        self.assertEqual(p.stdout, "found\n")
                        self.assertRegex(last_report(p.stderr), "exited with status 0$")
                    else:
                        self.assertEqual((p.stdout, p.stderr), ("", err))

    def test_missing_process(self):
        pid = unused_pid()
        p = memwatch("-p", str(pid))
        self.assertEqual(p.stderr,
                         f"memwatch: cannot read the memory of pid {pid}: no such process\n")
        self.assertEqual((p.stdout, p.returncode), ("", 1))


class Interrupts(unittest.TestCase):
    def wait_for_first_report(self, read):
        text = ""
        while not FIRST.search(text):
            got = read()
            if not got:
                self.fail(f"no first report: {text!r}")
            text += got
        return text

    def test_interrupt_ends_the_command_and_says_how(self):
        # how the interrupt comes, the command, the status it ends with
        cases = [
            ("ctrl-c", ["sleep", "30"], 130, r"killed by signal 2 \(Interrupt\)"),
            ("kill", ["sleep", "30"], 130, r"killed by signal 2 \(Interrupt\)"),
            # A command that ignores interrupts is killed by the second.
            ("kill twice", ["sh", "-c", "trap '' INT; exec sleep 30"], 137,
             r"killed by signal 9 \(Killed\)"),
        ]
        for how, argv, status, last in cases:
            with self.subTest(how):
                start = time.monotonic()
                code, text = self.interrupt(how, argv)
                self.assertLess(time.monotonic() - start, 10)
                self.assertEqual(code, status)
                self.assertRegex(text.splitlines()[-1],
                                 r"^memwatch: \d+\.\d\d s: pid \d+ was " + last + "$")

    def interrupt(self, how, argv):
        """Run memwatch on argv, interrupt it, and return its status and
        output.  ctrl-c: on a terminal of its own, as the terminal's
        interrupt character; kill: SIGINT to memwatch alone."""
        if how == "ctrl-c":
            master, slave = os.openpty()

            def take_terminal():
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

            p = subprocess.Popen([MEMWATCH, *argv], stdin=slave, stdout=slave,
                                 stderr=slave, preexec_fn=take_terminal)
            os.close(slave)
            text = self.wait_for_first_report(
                lambda: os.read(master, 4096).decode().replace("\r\n", "\n"))
            os.write(master, b"\x03")
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                text += chunk.decode()
            os.close(master)
            return p.wait(10), text.replace("\r\n", "\n").replace("^C", "")
        with subprocess.Popen([MEMWATCH, *argv], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True,
                              start_new_session=True) as p:
            text = self.wait_for_first_report(p.stderr.readline)
            for _ in range(2 if how == "kill twice" else 1):
                time.sleep(0.3)
                p.send_signal(signal.SIGINT)
            text += p.stderr.read()
            return p.wait(10), text

    def test_interrupt_while_watching_a_running_process(self):
        # memwatch stops watching; the process goes on.
        target = subprocess.Popen(["sleep", "30"])
        try:
            with subprocess.Popen([MEMWATCH, "-p", str(target.pid)],
                                  stderr=subprocess.PIPE, text=True) as p:
                self.assertRegex(p.stderr.readline(), FIRST)
                p.send_signal(signal.SIGINT)
                err = p.stderr.read()
                self.assertEqual(p.wait(10), 130)
            self.assertRegex(err, rf"^memwatch: \d+\.\d\d s: interrupted; "
                                  rf"pid {target.pid} goes on\n$")
            time.sleep(0.2)
            self.assertIsNone(target.poll())
        finally:
            target.kill()
            target.wait()


class Watching(unittest.TestCase):
    def test_a_one_second_mapping_is_seen_coming_and_going(self):
        program = ("import mmap, sys, time\n"
                   "time.sleep(0.5)\n"
                   "m = mmap.mmap(-1, 1 << 20, flags=mmap.MAP_PRIVATE)\n"
                   "print('mapped', flush=True)\n"
                   "time.sleep(1)\n"
                   "m.close()\n"
                   "print('unmapped', flush=True)\n"
                   "time.sleep(1)\n")
        p = memwatch(sys.executable, "-c", program)
        self.assertEqual(p.returncode, 0)
        appeared = re.findall(r"appeared +([0-9a-f]+-[0-9a-f]+) rw-p +1024 kB anonymous",
                              p.stderr)
        gone = re.findall(r"went away +([0-9a-f]+-[0-9a-f]+) rw-p +1024 kB anonymous",
                          p.stderr)
        self.assertEqual(len(appeared), 1, p.stderr)
        self.assertIn(appeared[0], gone, p.stderr)

    def test_last_change_before_exit_is_reported_once(self):
        # The mapping goes just before the exit; sampling fast, memwatch
        # must still report it once, from the last sample at the exit.
        program = ("import mmap, os, time\n"
                   "m = mmap.mmap(-1, 1 << 20, flags=mmap.MAP_PRIVATE)\n"
                   "time.sleep(0.3)\n"
                   "m.close()\n"
                   "os._exit(0)\n")
        for _ in range(5):
            p = memwatch("-i", "0.001", sys.executable, "-c", program)
            self.assertEqual(p.returncode, 0)
            gone = re.findall(r"went away +[0-9a-f-]+ rw-p +1024 kB anonymous", p.stderr)
            self.assertEqual(len(gone), 1, p.stderr)
            self.assertRegex(last_report(p.stderr), r"exited with status 0$")

    def test_nothing_is_reported_while_nothing_changes(self):
        p = memwatch("-i", "0.05", "sleep", "1")
        lines = p.stderr.splitlines()
        # The first report, the changes while sleep starts up (all within
        # its first moments), and how it ended.
        stamps = [float(s) for s in re.findall(r"^memwatch: (\d+\.\d\d) s: VmSize",
                                                p.stderr, re.M)]
        self.assertTrue(all(s < 0.5 for s in stamps), p.stderr)
        self.assertRegex(lines[-1], r"exited with status 0$")
        self.assertEqual(p.returncode, 0)

    def test_sampling_costs_under_one_percent_of_a_core(self):
        start = time.monotonic()
        p = subprocess.Popen([MEMWATCH, "-i", "0.1", "sleep", "3"],
                             stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.monotonic() - start
        p.returncode = os.waitstatus_to_exitcode(status)
        cpu = usage.ru_utime + usage.ru_stime
        self.assertEqual(p.returncode, 0)
        self.assertLess(cpu / elapsed, 0.01, f"{cpu:.3f} s of CPU in {elapsed:.2f} s")


if __name__ == "__main__":
    unittest.main()
