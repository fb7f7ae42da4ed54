/* Preloaded into a program under test: right after its first write of
 * blocks to a regular file (not standard output or error) it raises the
 * signal SECTORTOOLS_TEST_SIGNAL_ON_WRITE, so the signal arrives in the
 * middle of the run, with part of the target written. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

static int raised;

size_t fwrite(const void *ptr, size_t size, size_t n, FILE *stream) {
    size_t (*real)(const void *, size_t, size_t, FILE *) =
        (size_t(*)(const void *, size_t, size_t, FILE *))dlsym(RTLD_NEXT, "fwrite");
    size_t done = real(ptr, size, n, stream);
    const char *sig = getenv("SECTORTOOLS_TEST_SIGNAL_ON_WRITE");
    struct stat st;
    if (sig != NULL && !raised && fileno(stream) > 2 && fstat(fileno(stream), &st) == 0 &&
        S_ISREG(st.st_mode)) {
        raised = 1;
        fflush(stream);
        raise((int)strtol(sig, NULL, 10));
    }
    return done;
}
