/*
 * memwatch: start a command, or take a running process, and report on
 * standard error how its memory changes while it runs: VmSize and VmRSS,
 * and each mapping that appears, goes away, grows or shrinks.  It samples
 * /proc/PID/status and /proc/PID/maps at a fixed interval and prints only
 * what changed since the previous sample.
 */

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct mapping {
	unsigned long start, end;
	std::string perms, name;
};

struct sample {
	long vmsize_kb = -1, vmrss_kb = -1;
	std::vector<mapping> maps;
};

const char usage_text[] =
    "usage: memwatch [-i seconds] command [arg ...]\n"
    "       memwatch [-i seconds] -p pid\n";

double start_time;

double
now(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

/*
 * Reports go out with one write each, so that on a terminal they never
 * break into the watched program's own lines.
 */
void
say(const std::string &text)
{
	std::string line = "memwatch: " + text + "\n";
	size_t done = 0;

	while (done < line.size()) {
		ssize_t n = write(STDERR_FILENO, line.data() + done,
		    line.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		done += n;
	}
}

std::string
format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

std::string
format(const char *fmt, ...)
{
	va_list ap, again;
	int n;

	va_start(ap, fmt);
	va_copy(again, ap);
	n = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	std::string out(n > 0 ? n : 0, '\0');
	vsnprintf(&out[0], out.size() + 1, fmt, again);
	va_end(again);
	return out;
}

[[noreturn]] void
usage(void)
{
	fputs(usage_text, stderr);
	exit(2);
}

bool
read_file(const std::string &path, std::string &out)
{
	char buf[8192];
	ssize_t n;
	int fd;

	out.clear();
	if ((fd = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
		return false;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		out.append(buf, n);
	int saved_errno = errno;
	close(fd);
	errno = saved_errno;
	return n == 0;
}

std::vector<std::string>
lines_of(const std::string &text)
{
	std::vector<std::string> lines;

	for (size_t at = 0; at < text.size(); ) {
		size_t eol = text.find('\n', at);

		if (eol == std::string::npos)
			eol = text.size();
		lines.push_back(text.substr(at, eol - at));
		at = eol + 1;
	}
	return lines;
}

/*
 * Take one sample of pid.  False, with errno set, if its figures cannot be
 * read; a process that has ended (or a kernel thread) has no VmSize and
 * gives ESRCH.
 */
bool
take_sample(pid_t pid, sample &s)
{
	std::string dir = "/proc/" + std::to_string(pid), text;

	if (!read_file(dir + "/status", text))
		return false;
	s.vmsize_kb = s.vmrss_kb = -1;
	for (const std::string &line : lines_of(text)) {
		if (line.compare(0, 7, "VmSize:") == 0)
			s.vmsize_kb = strtol(line.c_str() + 7, nullptr, 10);
		else if (line.compare(0, 6, "VmRSS:") == 0)
			s.vmrss_kb = strtol(line.c_str() + 6, nullptr, 10);
	}
	if (s.vmsize_kb < 0 || s.vmrss_kb < 0) {
		errno = ESRCH;
		return false;
	}

	if (!read_file(dir + "/maps", text))
		return false;
	s.maps.clear();
	for (const std::string &line : lines_of(text)) {
		char perms[8];
		int name_at = 0;
		mapping m;

		if (sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n",
		    &m.start, &m.end, perms, &name_at) >= 3) {
			m.perms = perms;
			if (name_at > 0)
				m.name = line.substr(name_at);
			s.maps.push_back(m);
		}
	}
	if (s.maps.empty()) {
		errno = ESRCH;
		return false;
	}
	return true;
}

std::string
what(const mapping &m)
{
	return m.name.empty() ? "anonymous" : m.name;
}

std::string
describe(const char *change, unsigned long start, unsigned long end,
    const mapping &m, const std::string &extra = "")
{
	return format("  %-9s %012lx-%012lx %s %8lu kB%s %s", change, start,
	    end, m.perms.c_str(), (end - start) / 1024, extra.c_str(),
	    what(m).c_str());
}

bool
same_kind(const mapping &a, const mapping &b)
{
	return a.perms == b.perms && a.name == b.name;
}

bool
overlap(const mapping &a, const mapping &b)
{
	return a.start < b.end && b.start < a.end;
}

/*
 * The lines that tell how the mappings changed from old to cur, in address
 * order.  A mapping of the same kind that overlaps its old self grew or
 * shrank.  An anonymous one is the exception: the kernel joins a new
 * anonymous mapping to a neighbour with the same permissions, so what
 * looks like growth is a mapping that appeared beside it, and the ranges
 * gained and lost are reported as such.
 */
std::vector<std::string>
compare_maps(const std::vector<mapping> &old, const std::vector<mapping> &cur)
{
	std::vector<std::pair<unsigned long, std::string>> found;
	std::vector<bool> old_seen(old.size()), cur_seen(cur.size());
	auto note = [&found](const char *change, unsigned long start,
	    unsigned long end, const mapping &m, const std::string &extra = "") {
		found.emplace_back(start, describe(change, start, end, m, extra));
	};

	for (size_t i = 0; i < old.size(); i++) {
		for (size_t j = 0; j < cur.size(); j++) {
			const mapping &o = old[i], &c = cur[j];

			if (cur_seen[j] || !same_kind(o, c) || !overlap(o, c))
				continue;
			old_seen[i] = cur_seen[j] = true;
			if (o.start == c.start && o.end == c.end)
				break;
			if (!o.name.empty()) {
				long delta = ((long)(c.end - c.start) -
				    (long)(o.end - o.start)) / 1024;
				note(delta > 0 ? "grew" : "shrank", c.start, c.end, c,
				    format(" (%+ld kB)", delta));
				break;
			}
			if (c.start < o.start)
				note("appeared", c.start, o.start, c);
			if (c.end > o.end)
				note("appeared", o.end, c.end, c);
			if (o.start < c.start)
				note("went away", o.start, c.start, o);
			if (o.end > c.end)
				note("went away", c.end, o.end, o);
			break;
		}
	}
	for (size_t i = 0; i < old.size(); i++)
		if (!old_seen[i])
			note("went away", old[i].start, old[i].end, old[i]);
	for (size_t j = 0; j < cur.size(); j++)
		if (!cur_seen[j])
			note("appeared", cur[j].start, cur[j].end, cur[j]);

	std::stable_sort(found.begin(), found.end(),
	    [](const auto &a, const auto &b) { return a.first < b.first; });
	std::vector<std::string> lines;
	for (auto &f : found)
		lines.push_back(std::move(f.second));
	return lines;
}

bool
same_maps(const std::vector<mapping> &a, const std::vector<mapping> &b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (a[i].start != b[i].start || a[i].end != b[i].end ||
		    !same_kind(a[i], b[i]))
			return false;
	return true;
}

void
report_first(pid_t pid, const sample &s)
{
	say(format("pid %ld: VmSize %ld kB, VmRSS %ld kB, %zu mappings",
	    (long)pid, s.vmsize_kb, s.vmrss_kb, s.maps.size()));
}

void
report_changes(const sample &old, const sample &cur)
{
	if (old.vmsize_kb == cur.vmsize_kb && old.vmrss_kb == cur.vmrss_kb &&
	    same_maps(old.maps, cur.maps))
		return;

	std::string text = format("%.2f s: VmSize %ld kB (%+ld kB), "
	    "VmRSS %ld kB (%+ld kB)", now() - start_time, cur.vmsize_kb,
	    cur.vmsize_kb - old.vmsize_kb, cur.vmrss_kb,
	    cur.vmrss_kb - old.vmrss_kb);
	for (const std::string &line : compare_maps(old.maps, cur.maps))
		text += "\nmemwatch: " + line;
	say(text);
}

/* How a process ended, and the exit status that passes it on. */
int
report_end(pid_t pid, int status)
{
	std::string stamp = format("%.2f s: pid %ld", now() - start_time,
	    (long)pid);

	if (WIFSIGNALED(status)) {
		int sig = WTERMSIG(status);

		say(format("%s was killed by signal %d (%s)%s", stamp.c_str(),
		    sig, strsignal(sig), WCOREDUMP(status) ? ", core dumped" :
		    ""));
		return 128 + sig;
	}
	say(format("%s exited with status %d", stamp.c_str(),
	    WEXITSTATUS(status)));
	return WEXITSTATUS(status);
}

/*
 * The exit status of a process that is not our child, while it is still a
 * zombie that its parent has not collected: the last field of
 * /proc/PID/stat.  False once it is gone.
 */
bool
zombie_status(pid_t pid, int *status)
{
	std::string text;
	size_t paren;

	if (!read_file("/proc/" + std::to_string(pid) + "/stat", text))
		return false;
	if ((paren = text.rfind(')')) == std::string::npos ||
	    text.compare(paren + 1, 3, " Z ") != 0)
		return false;
	size_t last = text.find_last_of(' ', text.find_last_not_of(" \n"));
	*status = atoi(text.c_str() + last + 1);
	return true;
}

int
pidfd_open(pid_t pid)
{
	return syscall(SYS_pidfd_open, pid, 0);
}

struct target {
	pid_t pid;
	bool child;	/* started by us: interrupts are passed on to it */
	bool traced;	/* attached to, to be stopped once more at its exit */
	int pidfd;	/* readable once a process we do not trace has ended */
};

/*
 * Attach to the process only to hear of its exit before its memory is
 * gone, so that the last sample shows what it did just before it ended
 * (a program that frees memory and exits at once).  It runs as before;
 * each signal it gets is handed straight back to it.
 */
bool
attach(pid_t pid)
{
	return ptrace(PTRACE_SEIZE, pid, nullptr,
	    (void *)(long)PTRACE_O_TRACEEXIT) == 0;
}

/*
 * Deal with the watched process's stops and its end, as waitpid tells
 * them: -1 while it goes on, else memwatch's exit status.  At the stop at
 * its exit, take the last sample; exiting tells that it has been taken.
 */
int
collect(const target &t, sample &last, bool &exiting)
{
	int status;
	pid_t got;

	while ((got = waitpid(t.pid, &status, WNOHANG)) != 0) {
		if (got < 0)
			return errno == EINTR ? -1 : 1;
		if (WIFEXITED(status) || WIFSIGNALED(status)) {
			int code = report_end(t.pid, status);
			return t.child ? code : 0;
		}
		if (!WIFSTOPPED(status))
			continue;
		int event = status >> 16;
		if (event == PTRACE_EVENT_EXIT) {
			sample cur;
			if (last.vmsize_kb >= 0 && take_sample(t.pid, cur)) {
				report_changes(last, cur);
				last = cur;
			}
			exiting = true;
			ptrace(PTRACE_CONT, t.pid, nullptr, nullptr);
		} else if (event == PTRACE_EVENT_STOP) {
			/* A stop signal stops it: let it stay stopped. */
			ptrace(PTRACE_LISTEN, t.pid, nullptr, nullptr);
		} else {
			ptrace(PTRACE_CONT, t.pid, nullptr,
			    (void *)(long)WSTOPSIG(status));
		}
	}
	return -1;
}

/*
 * Watch the process until it ends or, for one that is not ours, until we
 * are interrupted.  Returns memwatch's exit status.
 */
int
watch(const target &t, int sigfd, const sample &first, double interval)
{
	sample last = first, cur;
	int interrupts = 0, code;
	double next = start_time + interval;
	bool exiting = false;

	for (;;) {
		struct pollfd fds[2] = {
			{ sigfd, POLLIN, 0 }, { t.pidfd, POLLIN, 0 },
		};
		double wait = next - now();
		int timeout = exiting ? -1 : wait > 0 ? (int)ceil(wait * 1000) : 0;

		if (poll(fds, t.pidfd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
			perror("memwatch: poll");
			return 1;
		}

		if (fds[0].revents & POLLIN) {
			struct signalfd_siginfo si;

			if (read(sigfd, &si, sizeof si) != sizeof si)
				continue;
			if (si.ssi_signo == SIGCHLD) {
				if ((code = collect(t, last, exiting)) >= 0)
					return code;
			} else if (!t.child) {
				say(format("%.2f s: interrupted; pid %ld goes on",
				    now() - start_time, (long)t.pid));
				return 128 + (int)si.ssi_signo;
			} else if (++interrupts > 1) {
				/* The second interrupt does not ask. */
				kill(t.pid, SIGKILL);
			} else if (si.ssi_code != SI_KERNEL) {
				/*
				 * Sent to memwatch alone: pass it on.  One from
				 * the terminal has reached the command too.
				 */
				kill(t.pid, si.ssi_signo);
			}
		}

		if (t.pidfd >= 0 && (fds[1].revents & POLLIN)) {
			int status;

			if (zombie_status(t.pid, &status))
				report_end(t.pid, status);
			else
				say(format("%.2f s: pid %ld ended",
				    now() - start_time, (long)t.pid));
			return 0;
		}

		/* Once it is exiting, its memory is going: sample no more. */
		if (exiting || now() < next)
			continue;
		if (take_sample(t.pid, cur)) {
			report_changes(last, cur);
			last = cur;
		}
		/* Samples keep to their times; after a busy spell, skip ahead. */
		next += interval;
		if (next < now())
			next = now() + interval;
	}
}

/*
 * Start the command.  The child reports a failed exec through a
 * close-on-exec pipe, so that the parent tells "not found" from "cannot be
 * run"; once the pipe closes empty the command's own image is in place.
 */
pid_t
start(char **argv, const sigset_t *old_mask, int *exit_status)
{
	int fds[2], err;
	pid_t pid;

	if (pipe2(fds, O_CLOEXEC) < 0) {
		perror("memwatch: pipe");
		*exit_status = 1;
		return -1;
	}
	if ((pid = fork()) < 0) {
		perror("memwatch: fork");
		*exit_status = 1;
		return -1;
	}
	if (pid == 0) {
		sigprocmask(SIG_SETMASK, old_mask, nullptr);
		execvp(argv[0], argv);
		err = errno;
		if (write(fds[1], &err, sizeof err) != sizeof err)
			_exit(126);
		_exit(err == ENOENT ? 127 : 126);
	}
	close(fds[1]);
	ssize_t n;
	while ((n = read(fds[0], &err, sizeof err)) < 0 && errno == EINTR)
		;
	close(fds[0]);
	if (n == sizeof err) {
		waitpid(pid, nullptr, 0);
		fprintf(stderr, "memwatch: %s: %s\n", argv[0],
		    err == ENOENT ? "command not found" : strerror(err));
		*exit_status = err == ENOENT ? 127 : 126;
		return -1;
	}
	return pid;
}

} // namespace

int
main(int argc, char *argv[])
{
	double interval = 0.1;
	pid_t pid = 0;
	int ch, status;
	char *end;

	/* "+": options end at the command, whose own options are its own. */
	while ((ch = getopt(argc, argv, "+hi:p:")) != -1) {
		switch (ch) {
		case 'i':
			errno = 0;
			interval = strtod(optarg, &end);
			if (end == optarg || *end != '\0' || errno != 0 ||
			    !(interval > 0) || !std::isfinite(interval))
				usage();
			break;
		case 'p': {
			errno = 0;
			long n = strtol(optarg, &end, 10);
			if (end == optarg || *end != '\0' || errno != 0 ||
			    n <= 0 || n != (pid_t)n)
				usage();
			pid = n;
			break;
		}
		case 'h':
			fputs(usage_text, stdout);
			return 0;
		default:
			usage();
		}
	}
	argc -= optind;
	argv += optind;
	if ((pid != 0) == (argc > 0))
		usage();

	/*
	 * Interrupts come through a signalfd, so that memwatch can tell the
	 * command about them and still say how it ended.
	 */
	sigset_t mask, old_mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGINT);
	sigaddset(&mask, SIGTERM);
	sigaddset(&mask, SIGHUP);
	sigaddset(&mask, SIGQUIT);
	sigaddset(&mask, SIGCHLD);
	sigprocmask(SIG_BLOCK, &mask, &old_mask);
	int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);

	target t = { pid, pid == 0, false, -1 };
	if (t.child && (t.pid = start(argv, &old_mask, &status)) < 0)
		return status;
	t.traced = attach(t.pid);
	if (!t.child && !t.traced)
		t.pidfd = pidfd_open(t.pid);

	sample first;
	start_time = now();
	if (!((t.child || t.traced || t.pidfd >= 0) && take_sample(t.pid, first))) {
		if (t.child) {
			/* It ended before it could be looked at. */
			struct signalfd_siginfo si;
			bool exiting = false;
			int code;

			while ((code = collect(t, first, exiting)) < 0)
				if (read(sigfd, &si, sizeof si) < 0 && errno != EINTR)
					return 1;
			return code;
		}
		fprintf(stderr, "memwatch: cannot read the memory of pid %ld: "
		    "%s\n", (long)t.pid, errno == ESRCH ? "no such process" :
		    strerror(errno));
		return 1;
	}
	report_first(t.pid, first);
	return watch(t, sigfd, first, interval);
}
