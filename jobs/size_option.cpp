/*
 * Parses a byte count with an optional binary suffix and checks it against the caller's range.
 */
#include "size_option.h"

bool parse_size(const char *text, uint64_t smallest, uint64_t largest, uint64_t *bytes) {
    uint64_t value = 0;
    const char *p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<unsigned>(*p - '0');
        if (value > largest)
            return false;
    }
    if (p == text)
        return false;
    unsigned shift = 0;
    switch (*p) {
    case 'K': shift = 10; break;
    case 'M': shift = 20; break;
    case 'G': shift = 30; break;
    case '\0': break;
    default: return false;
    }
    if (shift != 0)
        ++p;
    // Comparing before the shift keeps it from overflowing: with a largest of 2^31, 2G passes (2
    // <= 2) and 3G fails.
    if (*p != '\0' || value > (largest >> shift))
        return false;
    value <<= shift;
    if (value < smallest)
        return false;
    *bytes = value;
    return true;
}
