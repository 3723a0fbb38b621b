"""Running the built programs as a user does: on a pipe or on a terminal,
with their pauses fast-forwarded by the interpose preload library or in real
time, and looking at the process from outside while it runs."""

import os
import pty
import select
import subprocess
import tempfile
import time
import tty

INTERPOSE = os.environ.get("INTERPOSE", "")


def report_line(path, check):
    """The line that a failure report names for the check in path: the line
    holding __LINE__ at or after the one line that contains check."""
    with open(path) as f:
        lines = f.read().split("\n")
    hits = [n for n, line in enumerate(lines) if check in line]
    if len(hits) != 1:
        raise AssertionError(f"{check!r} is on lines {hits} of {path}")
    return next(n + 1 for n in range(hits[0], len(lines))
                if "__LINE__" in lines[n])


def report(path, line, what, errno):
    """The failure report a program writes for a failed call."""
    return f"({path}, {line}): {what}: {os.strerror(errno)}\n"


def fake_env(**settings):
    """Environment for a fast-forwarded run: the preload library and its
    INTERPOSE_* settings, given here without the prefix."""
    env = dict(os.environ)
    env["LD_PRELOAD"] = INTERPOSE
    for key, value in settings.items():
        env["INTERPOSE_" + key.upper()] = str(value)
    return env


class Result:
    def __init__(self, status, out, err, log=""):
        self.status, self.out, self.err, self.log = status, out, err, log


def run(argv, env=None, stdout=None, timeout=20):
    """Run with standard output and error on pipes (or stdout on the file
    given, an open file or a path) and the preload library's call log on a
    file of its own."""
    if isinstance(stdout, str):
        with open(stdout, "w") as f:
            return run(argv, env, f, timeout)
    env = dict(env if env is not None else fake_env())
    with tempfile.TemporaryFile() as log:
        env["INTERPOSE_LOG_FD"] = str(log.fileno())
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                           stdout=stdout if stdout is not None else subprocess.PIPE,
                           stderr=subprocess.PIPE, pass_fds=(log.fileno(),),
                           timeout=timeout)
        log.seek(0)
        return Result(p.returncode, (p.stdout or b"").decode(),
                      p.stderr.decode(), log.read().decode())


def transcript(argv, env=None, terminal=False, timeout=20):
    """Run with the call log written to standard output itself, on a pipe or
    on a terminal, so that the output shows when each line left the
    program's buffer relative to its calls."""
    env = dict(env if env is not None else fake_env())
    env["INTERPOSE_LOG_FD"] = "1"
    if not terminal:
        p = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout)
        return Result(p.returncode, p.stdout.decode(), p.stderr.decode())
    with Terminal(argv, env) as t:
        out = b"".join(chunk for _, chunk in t.chunks(timeout))
        status, err = t.finish()
    return Result(status, out.decode(), err)


class Terminal:
    """A program with standard output on a pseudo-terminal in raw mode (no
    newline translation) and standard error on a pipe, or on the same
    terminal (stderr="terminal")."""

    def __init__(self, argv, env=None, stderr="pipe"):
        master, slave = pty.openpty()
        tty.setraw(slave)
        self.master = master
        self.start = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                     stdout=slave,
                                     stderr=slave if stderr == "terminal"
                                     else subprocess.PIPE,
                                     pass_fds=_log_fds(env))
        os.close(slave)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        if self.proc.stderr:
            self.proc.stderr.close()

    def read(self, deadline):
        """The next output as (seconds since start, bytes); None at the end
        of output, or when nothing comes before the deadline."""
        wait = deadline - time.monotonic()
        if wait <= 0 or not select.select([self.master], [], [], wait)[0]:
            return None
        try:
            chunk = os.read(self.master, 4096)
        except OSError:  # EIO: the program has closed the terminal
            return None
        return (time.monotonic() - self.start, chunk) if chunk else None

    def chunks(self, timeout):
        deadline = time.monotonic() + timeout
        while (got := self.read(deadline)) is not None:
            yield got

    def finish(self, timeout=20):
        status = self.proc.wait(timeout)
        return status, self.proc.stderr.read().decode() if self.proc.stderr else ""


def _log_fds(env):
    fd = (env or {}).get("INTERPOSE_LOG_FD")
    return (int(fd),) if fd and int(fd) > 2 else ()


# Looking at a process from outside.

def status_kb(pid, field):
    """A figure of /proc/PID/status, in kB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def maps(pid):
    """The mappings of a process as (start, end, perms, name)."""
    out = []
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            start, end = (int(x, 16) for x in parts[0].split("-"))
            name = parts[5].strip() if len(parts) > 5 else ""
            out.append((start, end, parts[1], name))
    return out


def ranges_added(before, after):
    """The address ranges covered in after but not in before."""
    added = []
    for start, end, _, _ in after:
        pieces = [(start, end)]
        for bstart, bend, _, _ in before:
            pieces = [p for s, e in pieces for p in
                      ((s, min(e, bstart)), (max(s, bend), e)) if p[0] < p[1]]
        added.extend(pieces)
    return added


def resident_pages(pid, start, end):
    """How many of the pages in [start, end) are present in memory."""
    page = os.sysconf("SC_PAGESIZE")
    first, last = start // page, (end + page - 1) // page
    with open(f"/proc/{pid}/pagemap", "rb") as f:
        f.seek(first * 8)
        data = f.read((last - first) * 8)
    entries = (int.from_bytes(data[i:i + 8], "little")
               for i in range(0, len(data), 8))
    return sum(1 for e in entries if e >> 63)


def syscall_sp(pid):
    """The stack pointer of a process blocked in a system call."""
    with open(f"/proc/{pid}/syscall") as f:
        fields = f.read().split()
    if len(fields) < 9:
        raise AssertionError(f"process {pid} is not in a system call: {fields}")
    return int(fields[7], 16)


def lines_with_times(chunks):
    """Split timed output chunks into (seconds, line) pairs, each line timed
    by the chunk that completed it."""
    lines, partial = [], b""
    for when, chunk in chunks:
        partial += chunk
        while b"\n" in partial:
            line, partial = partial.split(b"\n", 1)
            lines.append((when, line.decode()))
    if partial:
        lines.append((None, partial.decode()))
    return lines

