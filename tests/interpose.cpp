/*
 * Test-only preload library.  Loaded with LD_PRELOAD into one of the
 * programs, it stands in for the C library calls that the program itself
 * makes (calls from the C library or the loader pass straight through):
 *
 *   sleep                  returns at once, so a run takes no real time
 *   malloc, free           passed to the C library's allocator
 *   mmap, munmap           passed to the kernel
 *   sysconf                the C library's answer, or an injected one
 *
 * and writes one line per call to a file descriptor, so that a test sees
 * the calls, their arguments and their order.  Settings, from the
 * environment:
 *
 *   INTERPOSE_LOG_FD=N         write the call log to descriptor N
 *   INTERPOSE_LOG_SP=1         add the stack pointer to each sleep line
 *   INTERPOSE_FAIL=malloc      the program's malloc returns NULL (ENOMEM)
 *   INTERPOSE_FAIL=mmap        the program's mmap returns MAP_FAILED (EAGAIN)
 *   INTERPOSE_LINE_BUFFERED=1  make stdout line buffered, as on a terminal,
 *                              whatever it is
 *   INTERPOSE_LIMIT_AS_AT=N    at the program's Nth sleep, lower RLIMIT_AS
 *                              to 32 KiB above the address space in use,
 *                              so that the kernel refuses a larger mapping
 *   INTERPOSE_SYSCONF=NAME=V,...  sysconf(NAME) answers V; NAME is one of
 *                              _SC_PAGESIZE, _SC_PHYS_PAGES,
 *                              _SC_LEVEL1_DCACHE_SIZE, _SC_LEVEL1_ICACHE_SIZE
 *
 * Blocks and mappings are logged by name ("block", "map") rather than by
 * address, so that the log is the same from run to run.
 */

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" void *__libc_malloc(size_t);
extern "C" void __libc_free(void *);
extern "C" long __sysconf(int);

namespace {

int log_fd = -1;
bool log_sp;
const char *fail_call = "";
long limit_at;
long sleeps;
void *last_block;
void *last_map;
uintptr_t prog_lo, prog_hi;

struct sysconf_name {
	const char *name;
	int value;
};

const sysconf_name sysconf_names[] = {
	{ "_SC_PAGESIZE", _SC_PAGESIZE },
	{ "_SC_PHYS_PAGES", _SC_PHYS_PAGES },
	{ "_SC_LEVEL1_DCACHE_SIZE", _SC_LEVEL1_DCACHE_SIZE },
	{ "_SC_LEVEL1_ICACHE_SIZE", _SC_LEVEL1_ICACHE_SIZE },
};

void
note(const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	int n;

	if (log_fd < 0)
		return;
	va_start(ap, fmt);
	n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
	va_end(ap);
	if (n < 0)
		return;
	if (n > (int)sizeof buf - 2)
		n = sizeof buf - 2;
	buf[n++] = '\n';
	if (write(log_fd, buf, n) != n)
		abort();
}

/* Was the call made from the main program, not from a library? */
bool
from_program(void *ret)
{
	uintptr_t a = (uintptr_t)ret;

	return a >= prog_lo && a < prog_hi;
}

int
find_program(struct dl_phdr_info *info, size_t, void *)
{
	for (int i = 0; i < info->dlpi_phnum; i++) {
		const ElfW(Phdr) *ph = &info->dlpi_phdr[i];
		uintptr_t lo, hi;

		if (ph->p_type != PT_LOAD)
			continue;
		lo = info->dlpi_addr + ph->p_vaddr;
		hi = lo + ph->p_memsz;
		if (prog_lo == 0 || lo < prog_lo)
			prog_lo = lo;
		if (hi > prog_hi)
			prog_hi = hi;
	}
	return 1;	/* the first object is the main program */
}

const char *
sysconf_label(int name, char *buf, size_t len)
{
	for (const sysconf_name &n : sysconf_names)
		if (n.value == name)
			return n.name;
	snprintf(buf, len, "%d", name);
	return buf;
}

/* The injected answer for name, if INTERPOSE_SYSCONF has one. */
bool
injected_sysconf(int name, long *value)
{
	const char *s = getenv("INTERPOSE_SYSCONF");

	while (s != nullptr && *s != '\0') {
		const char *eq = strchr(s, '=');
		const char *end = strchr(s, ',');

		if (end == nullptr)
			end = s + strlen(s);
		if (eq == nullptr || eq > end)
			abort();
		for (const sysconf_name &n : sysconf_names) {
			if (n.value == name && strlen(n.name) == (size_t)(eq - s) &&
			    strncmp(n.name, s, eq - s) == 0) {
				*value = strtol(eq + 1, nullptr, 10);
				return true;
			}
		}
		s = *end == ',' ? end + 1 : end;
	}
	return false;
}

/* Lower RLIMIT_AS to 32 KiB above the address space now in use. */
void
tighten_address_space(void)
{
	char buf[64];
	struct rlimit rl;
	ssize_t n;
	int fd;

	fd = open("/proc/self/statm", O_RDONLY);
	if (fd < 0)
		abort();
	n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		abort();
	buf[n] = '\0';
	if (getrlimit(RLIMIT_AS, &rl) != 0)
		abort();
	rl.rlim_cur = strtoul(buf, nullptr, 10) * getpagesize() + 32768;
	if (setrlimit(RLIMIT_AS, &rl) != 0)
		abort();
}

__attribute__((constructor)) void
setup(void)
{
	const char *s;

	if ((s = getenv("INTERPOSE_LOG_FD")) != nullptr)
		log_fd = atoi(s);
	log_sp = getenv("INTERPOSE_LOG_SP") != nullptr;
	if ((s = getenv("INTERPOSE_FAIL")) != nullptr)
		fail_call = s;
	if ((s = getenv("INTERPOSE_LIMIT_AS_AT")) != nullptr)
		limit_at = atol(s);
	if (getenv("INTERPOSE_LINE_BUFFERED") != nullptr)
		setvbuf(stdout, nullptr, _IOLBF, 0);
	dl_iterate_phdr(find_program, nullptr);
}

} // namespace

extern "C" unsigned int
sleep(unsigned int seconds)
{
	if (from_program(__builtin_return_address(0))) {
		if (log_sp)
			note("sleep(%u) sp=%#lx", seconds,
			    (unsigned long)__builtin_frame_address(0));
		else
			note("sleep(%u)", seconds);
		if (++sleeps == limit_at)
			tighten_address_space();
	}
	return 0;
}

extern "C" void *
malloc(size_t size)
{
	void *p;

	if (!from_program(__builtin_return_address(0)))
		return __libc_malloc(size);
	if (strcmp(fail_call, "malloc") == 0) {
		errno = ENOMEM;
		p = nullptr;
	} else
		p = __libc_malloc(size);
	if (p != nullptr)
		last_block = p;
	note("malloc(%zu) = %s", size, p != nullptr ? "block" : "NULL");
	return p;
}

extern "C" void
free(void *p)
{
	if (from_program(__builtin_return_address(0)))
		note("free(%s)", p == nullptr ? "NULL" :
		    p == last_block ? "block" : "other");
	__libc_free(p);
}

extern "C" void *
mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off)
{
	void *p;

	if (!from_program(__builtin_return_address(0)))
		return (void *)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
	if (strcmp(fail_call, "mmap") == 0) {
		errno = EAGAIN;
		p = MAP_FAILED;
	} else
		p = (void *)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
	if (p != MAP_FAILED)
		last_map = p;
	note("mmap(%#lx, %zu, %#x, %#x, %d, %ld) = %s", (unsigned long)addr,
	    len, prot, flags, fd, (long)off, p != MAP_FAILED ? "map" : "MAP_FAILED");
	return p;
}

extern "C" int
munmap(void *addr, size_t len)
{
	if (from_program(__builtin_return_address(0)))
		note("munmap(%s, %zu)", addr == last_map ? "map" : "other", len);
	return syscall(SYS_munmap, addr, len);
}

extern "C" long
sysconf(int name)
{
	char buf[16];
	long value;

	if (!from_program(__builtin_return_address(0)))
		return __sysconf(name);
	if (!injected_sysconf(name, &value))
		value = __sysconf(name);
	note("sysconf(%s) = %ld", sysconf_label(name, buf, sizeof buf), value);
	return value;
}
