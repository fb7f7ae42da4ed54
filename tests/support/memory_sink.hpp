// A td_sink that keeps everything in memory, and can be told to fall short.
#ifndef TELEDISK_TEST_MEMORY_SINK_HPP
#define TELEDISK_TEST_MEMORY_SINK_HPP

#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace td_test {

struct memory_sink {
    std::vector<uint8_t> data;
    size_t calls = 0;
    size_t capacity = std::numeric_limits<size_t>::max(); // bytes accepted before it fails

    td_sink sink() { return td_sink{&memory_sink::put, this}; }

    static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<memory_sink *>(ctx);
        ++self->calls;
        for (size_t i = 0; i < count; ++i) {
            for (size_t j = 0; j < len; ++j) {
                if (self->data.size() == self->capacity)
                    return 0;
                self->data.push_back(unit[j]);
            }
        }
        return 1;
    }
};

} // namespace td_test

#endif
