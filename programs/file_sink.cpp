#include "file_sink.h"

#include <algorithm>
#include <cstring>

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
