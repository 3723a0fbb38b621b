/*
 * pagetour: hold 16 pages (64 KiB) of memory in turn on the stack, from
 * malloc and in an anonymous mapping, announcing each step 5 seconds apart
 * so that the process can be watched from outside.  None of the memory is
 * ever read or written, so none of it becomes resident.
 */

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <sys/mman.h>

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

static void
say(const char *line)
{
	if (puts(line) == EOF)
		fail("stdout", __LINE__);
}

/*
 * Kept out of line so that the block is in this function's frame, not in
 * main's, and goes when this function returns.
 */
[[gnu::noinline]] static void
stack_allocation(void)
{
	char block[65536];

	sleep(5);
	say("Allocate 16 pages of stack memory.");
	sleep(5);
	say("Free 16 pages of stack memory.");

	/*
	 * No code uses the block, so the compiler would drop it.  Handing its
	 * address to an empty asm, after the last message, keeps it in the
	 * frame for the whole function without ever touching it.
	 */
	asm volatile("" : : "r"(block));
}

static void
heap_allocation(void)
{
	/*
	 * volatile: the block is never used, and the compiler would otherwise
	 * drop the malloc and free pair altogether.
	 */
	void *volatile ptr;

	sleep(5);
	say("Allocate 16 pages of heap memory.");
	ptr = malloc(65536);
	if (ptr == nullptr)
		fail("malloc", __LINE__);
	sleep(5);
	say("Free 16 pages of heap memory.");
	free(ptr);
}

static void
mapped_allocation(void)
{
	void *ptr;

	sleep(5);
	say("Allocate 16 pages of mapped memory.");
	ptr = mmap(nullptr, 65536, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (ptr == MAP_FAILED)
		fail("mmap", __LINE__);
	sleep(5);
	say("Free 16 pages of mpped memory.");
	munmap(ptr, 65536);
}

int
main()
{
	stack_allocation();
	heap_allocation();
	mapped_allocation();

	/*
	 * On a file or a pipe the lines are still in stdout's buffer; this is
	 * where they are written, and where a failed write shows.
	 */
	if (fflush(stdout) == EOF)
		fail("stdout", __LINE__);
	return 0;
}
