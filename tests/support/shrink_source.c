/* Preloaded into a program under test: before each read of a stream, and
 * before each mapping of a file, it cuts the file to SECTORTOOLS_TEST_SHRINK_TO
 * bytes, so the file shrinks between being measured and being read.
 *
 * With SECTORTOOLS_TEST_SHRINK_ON_WRITE set to a path, it cuts that file
 * instead, once, before the first write to a stream that is not a standard
 * one: the source of a program shrinks while the program is reading it.
 *
 * With SECTORTOOLS_TEST_SLOW_PIPE_CLOSE set, a close of a named pipe takes a
 * fifth of a second more, time enough for a writer that leaves as soon as it
 * has been met to be gone before the program opens the pipe again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static void shrink_descriptor(int fd) {
    const char *to = getenv("SECTORTOOLS_TEST_SHRINK_TO");
    char path[64];
    if (to == NULL || getenv("SECTORTOOLS_TEST_SHRINK_ON_WRITE") != NULL)
        return;
    /* The file is open for reading only; cut it through its path. */
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (truncate(path, (off_t)strtol(to, NULL, 10)) != 0)
        perror("shrink_source: truncate");
}

static void shrink(FILE *stream) {
    shrink_descriptor(fileno(stream));
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset) {
    void *(*real)(void *, size_t, int, int, int, off_t) =
        (void *(*)(void *, size_t, int, int, int, off_t))dlsym(RTLD_NEXT, "mmap");
    if (fd >= 0)
        shrink_descriptor(fd);
    return real(addr, len, prot, flags, fd, offset);
}

size_t fwrite(const void *ptr, size_t size, size_t n, FILE *stream) {
    static int done;
    size_t (*real)(const void *, size_t, size_t, FILE *) =
        (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    const char *path = getenv("SECTORTOOLS_TEST_SHRINK_ON_WRITE");
    const char *to = getenv("SECTORTOOLS_TEST_SHRINK_TO");
    if (!done && path != NULL && to != NULL && fileno(stream) > 2) {
        done = 1;
        if (truncate(path, (off_t)strtol(to, NULL, 10)) != 0)
            perror("shrink_source: truncate");
    }
    return real(ptr, size, n, stream);
}

size_t fread(void *ptr, size_t size, size_t n, FILE *stream) {
    size_t (*real)(void *, size_t, size_t, FILE *) =
        (size_t(*)(void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fread");
    shrink(stream);
    return real(ptr, size, n, stream);
}

size_t __fread_chk(void *ptr, size_t ptrlen, size_t size, size_t n, FILE *stream) {
    size_t (*real)(void *, size_t, size_t, size_t, FILE *) =
        (size_t(*)(void *, size_t, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "__fread_chk");
    shrink(stream);
    return real(ptr, ptrlen, size, n, stream);
}

int close(int fd) {
    int (*real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
    struct stat st;
    const int pipe =
        getenv("SECTORTOOLS_TEST_SLOW_PIPE_CLOSE") != NULL && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    const int closed = real(fd);
    if (pipe) {
        const struct timespec pause = {0, 200 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    return closed;
}
