#include "file_sink.h"

#include <algorithm>
#include <cstring>

namespace {

// Stores `total` bytes (a whole number of 2- or 4-byte units) of the
// 8-byte `word`, which holds the unit repeated.
void fill_words(uint8_t *dst, uint64_t word, size_t total) {
    size_t i = 0;
    for (; total - i >= sizeof word; i += sizeof word)
        std::memcpy(dst + i, &word, sizeof word);
    if (total - i >= 4) {
        std::memcpy(dst + i, &word, 4);
        i += 4;
    }
    if (total - i >= 2)
        std::memcpy(dst + i, &word, 2);
}

// Lays `total` bytes, a whole number of copies of the `len`-byte `unit`,
// at `dst`. Units of 2 and 4 bytes, the usual patterns, go a word at a
// time; others are copied once and then doubled.
void fill_repeated(uint8_t *dst, const uint8_t *unit, size_t len, size_t total) {
    if (len == 2 && total > len) {
        uint16_t half;
        std::memcpy(&half, unit, sizeof half);
        fill_words(dst, half * uint64_t{0x0001000100010001}, total);
        return;
    }
    if (len == 4 && total > len) {
        uint32_t quarter;
        std::memcpy(&quarter, unit, sizeof quarter);
        fill_words(dst, quarter * uint64_t{0x0000000100000001}, total);
        return;
    }
    std::memcpy(dst, unit, len);
    for (size_t filled = len; filled < total;) {
        size_t chunk = std::min(filled, total - filled);
        std::memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

} // namespace

int file_sink::put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    return static_cast<file_sink *>(ctx)->put(unit, len, count) ? 1 : 0;
}

bool file_sink::write_through(const uint8_t *bytes, size_t len) {
    return std::fwrite(bytes, 1, len, stream_) == len;
}

bool file_sink::flush() {
    size_t len = used_;
    used_ = 0;
    return len == 0 || write_through(buffer_, len);
}

bool file_sink::put(const uint8_t *unit, size_t len, size_t count) {
    // Most puts fit in what is left of the buffer; they need no write.
    size_t total = len * count;
    if (total <= capacity_ - used_ && len < capacity_) {
        fill_repeated(buffer_ + used_, unit, len, total);
        used_ += total;
        return true;
    }
    return put_across_flushes(unit, len, count);
}

bool file_sink::put_across_flushes(const uint8_t *unit, size_t len, size_t count) {
    if (count == 1) {
        // A raw payload larger than the buffer goes out in one write.
        if (len >= capacity_)
            return flush() && write_through(unit, len);
        if (capacity_ - used_ < len && !flush())
            return false;
        std::memcpy(buffer_ + used_, unit, len);
        used_ += len;
        return true;
    }

    // Lay the periodic byte sequence unit[i % len] into the buffer, one
    // buffer-full at a time: copy the rest of the current period, one whole
    // period, then double what is there.
    size_t remaining = len * count;
    size_t phase = 0;
    while (remaining > 0) {
        if (used_ == capacity_ && !flush())
            return false;
        uint8_t *dst = buffer_ + used_;
        size_t n = std::min(capacity_ - used_, remaining);
        size_t head = std::min(n, len - phase);
        std::memcpy(dst, unit + phase, head);
        size_t filled = head;
        if (filled < n) {
            size_t period = std::min(n - filled, len);
            std::memcpy(dst + filled, unit, period);
            filled += period;
            while (filled < n) {
                size_t chunk = std::min(filled - head, n - filled);
                std::memcpy(dst + filled, dst + head, chunk);
                filled += chunk;
            }
        }
        phase = (phase + n) % len;
        used_ += n;
        remaining -= n;
    }
    return true;
}
