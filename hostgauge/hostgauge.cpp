/*
 * hostgauge: print the page size, the number of physical pages, the
 * physical memory and the level-1 cache sizes, as the C library reports
 * them.  Each value is the query's raw result read as unsigned: a figure
 * the system does not know prints as 0, an unsupported query as -1 read
 * unsigned (18446744073709551615).
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

/*
 * Report a failed call as "(file, line): what: description" and exit 1.
 * The description is that of the failed call: errno is kept across the
 * prefix, whose writing may change it.
 */
[[noreturn]] static void
fail(const char *what, int line)
{
	int saved_errno = errno;

	fprintf(stderr, "(%s, %d): ", __FILE__, line);
	errno = saved_errno;
	perror(what);
	exit(1);
}

int
main()
{
	size_t page_size, phys_pages;
	long dcache, icache;

	page_size = sysconf(_SC_PAGESIZE);
	phys_pages = sysconf(_SC_PHYS_PAGES);
	if (printf("page size: %lu, physical pages: %lu, memory: %lu\n",
	    page_size, phys_pages, page_size * phys_pages) < 0)
		fail("stdout", __LINE__);

	dcache = sysconf(_SC_LEVEL1_DCACHE_SIZE);
	icache = sysconf(_SC_LEVEL1_ICACHE_SIZE);
	if (printf("data cache L1 size: %lu, instruction cache L1 size: %lu\n",
	    (unsigned long)dcache, (unsigned long)icache) < 0)
		fail("stdout", __LINE__);

	/*
	 * On a file or a pipe the lines are still in stdout's buffer; this is
	 * where they are written, and where a failed write shows.
	 */
	if (fflush(stdout) == EOF)
		fail("stdout", __LINE__);
	return 0;
}
