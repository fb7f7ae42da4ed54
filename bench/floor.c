/* floor SOURCE TARGET: the least a program that makes TARGET from a file
 * can do, for bench/run to measure the programs against: reads SOURCE
 * whole, writes its bytes to a new temporary file beside TARGET and renames
 * that over TARGET, as the programs write their targets. Linked
 * statically, so that it starts as fast as a program can. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char *what, const char *path) {
    perror(path);
    fprintf(stderr, "floor: cannot %s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: floor SOURCE TARGET\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0)
        return fail("read the source", argv[1]);
    size_t size = (size_t)st.st_size;
    unsigned char *bytes = malloc(size == 0 ? 1 : size);
    if (bytes == NULL)
        return fail("allocate", argv[1]);
    for (size_t got = 0; got < size;) {
        ssize_t n = read(in, bytes + got, size - got);
        if (n <= 0)
            return fail("read the source", argv[1]);
        got += (size_t)n;
    }
    close(in);

    size_t len = strlen(argv[2]);
    char *temp = malloc(len + 8);
    if (temp == NULL)
        return fail("allocate", argv[2]);
    memcpy(temp, argv[2], len);
    memcpy(temp + len, ".XXXXXX", 8);
    int out = mkstemp(temp);
    if (out < 0)
        return fail("create a temporary file", temp);
    for (size_t put = 0; put < size;) {
        ssize_t n = write(out, bytes + put, size - put);
        if (n <= 0)
            return fail("write", temp);
        put += (size_t)n;
    }
    if (close(out) != 0 || rename(temp, argv[2]) != 0)
        return fail("rename", temp);
    free(temp);
    free(bytes);
    return 0;
}
