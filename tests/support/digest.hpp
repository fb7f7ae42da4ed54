// A 64-bit FNV-1a digest, enough to pin down a known output in a test.
#ifndef TELEDISK_TEST_DIGEST_HPP
#define TELEDISK_TEST_DIGEST_HPP

#include <cstdint>
#include <string_view>

namespace td_test {

inline uint64_t fnv1a64(std::string_view data) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (char ch : data) {
        auto c = static_cast<unsigned char>(ch);
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

} // namespace td_test

#endif
