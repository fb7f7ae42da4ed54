/* Preloaded into a program under test: before each read of a stream it cuts
 * the file behind the stream to SECTORTOOLS_TEST_SHRINK_TO bytes, so the
 * file shrinks between being measured and being read. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static void shrink(FILE *stream) {
    const char *to = getenv("SECTORTOOLS_TEST_SHRINK_TO");
    char path[64];
    if (to == NULL)
        return;
    /* The stream is open for reading only; cut the file through its path. */
    snprintf(path, sizeof path, "/proc/self/fd/%d", fileno(stream));
    if (truncate(path, (off_t)strtol(to, NULL, 10)) != 0)
        perror("shrink_source: truncate");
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
