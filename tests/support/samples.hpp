// The real sample images, in a folder beside the project. A test that needs
// one skips when it is missing, except in CI (CI=true), where the folder
// must be there and the test fails instead.
#ifndef TELEDISK_TEST_SAMPLES_HPP
#define TELEDISK_TEST_SAMPLES_HPP

#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace td_test {

// Whether a missing sample (or what else a test needs) fails the test.
inline bool samples_required() {
    return in_ci();
}

} // namespace td_test

// Returns from the test, skipped or (in CI) failed, when `path` is missing.
#define TD_REQUIRE_SAMPLE(path)                                                                              \
    do {                                                                                                     \
        if (!std::filesystem::exists(path)) {                                                                \
            if (td_test::samples_required())                                                                 \
                FAIL() << "sample image missing, and CI=true needs it: " << (path);                          \
            GTEST_SKIP() << "sample images not present";                                                     \
        }                                                                                                    \
    } while (0)

#endif
