/*
 * blockprobe: make one malloc request of the size given on the command line
 * and hold the result for 10 seconds, so that what the request costs the
 * process can be seen from outside.  The block is never read, written or
 * freed.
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
main(int argc, char *argv[])
{
	size_t bytes;
	/*
	 * volatile: nothing uses the block, and the compiler would otherwise
	 * drop the request altogether.
	 */
	void *volatile ptr;

	if (argc != 2) {
		fwrite("Usage: $0 allocation-size\n\n", 1, 27, stderr);
		exit(1);
	}

	/*
	 * Read leniently: leading blanks and a sign are taken, reading stops
	 * at the first non-digit, and a negative number becomes a very large
	 * size.  The line below says what the argument was read as.
	 */
	bytes = strtol(argv[1], nullptr, 10);
	if (printf("Allocating %zu bytes\n", bytes) < 0)
		fail("stdout", __LINE__);

	ptr = malloc(bytes);
	if (ptr == nullptr)
		fail("malloc", __LINE__);
	sleep(10);

	/*
	 * On a file or a pipe the line is still in stdout's buffer; this is
	 * where it is written, and where a failed write shows.
	 */
	if (fflush(stdout) == EOF)
		fail("stdout", __LINE__);
	return 0;
}
