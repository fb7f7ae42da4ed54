/*
 * Reports a failed check on stderr, then aborts, which libFuzzer treats as a crash.
 */
#include "fuzz_target.h"

#include <cstdio>
#include <cstdlib>

void fuzz_fail(const char *what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
}
