// Every fuzz target defines this entry point; libFuzzer calls it, and so does
// replay_main.cpp when the targets are built without libFuzzer.
#ifndef SECTORTOOLS_FUZZ_TARGET_H
#define SECTORTOOLS_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// Stops the run with a message naming the broken promise; libFuzzer and the
// replay both report an abort as a finding.
[[noreturn]] void fuzz_fail(const char *what);

#define FUZZ_CHECK(cond)                                                                                     \
    do {                                                                                                     \
        if (!(cond))                                                                                         \
            fuzz_fail(#cond);                                                                                \
    } while (0)

#endif
