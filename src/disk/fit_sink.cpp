#include "fit_sink.h"

#include <algorithm>
#include <cstring>

namespace {

// Lays `total` bytes of the periodic sequence unit[(phase + i) % len] at `dst`.
void fill_periodic(uint8_t *dst, const uint8_t *unit, size_t len, size_t phase, size_t total) {
    size_t head = std::min(total, len - phase);
    std::memcpy(dst, unit + phase, head);
    if (head == total)
        return;
    size_t filled = head;
    size_t period = std::min(total - filled, len);
    std::memcpy(dst + filled, unit, period);
    filled += period;
    // Double what is there, one whole number of periods at a time.
    while (filled < total) {
        size_t chunk = std::min((filled - head) / len * len, total - filled);
        std::memcpy(dst + filled, dst + head, chunk);
        filled += chunk;
    }
}

// Continues `crc` over `total` bytes of the same periodic sequence.
uint16_t crc_periodic(uint16_t crc, const uint8_t *unit, size_t len, size_t phase, uint64_t total) {
    uint64_t head = std::min<uint64_t>(total, len - phase);
    crc = td_crc16(unit + phase, static_cast<size_t>(head), crc);
    total -= head;
    for (; total >= len; total -= len)
        crc = td_crc16(unit, len, crc);
    return td_crc16(unit, static_cast<size_t>(total), crc);
}

int put_fitted(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *fit = static_cast<td_disk_fit_sink *>(ctx);
    uint64_t total = uint64_t{len} * count;
    uint64_t room = fit->produced < fit->size ? fit->size - fit->produced : 0;
    uint64_t inside = std::min(total, room);
    if (inside > 0)
        fill_periodic(fit->out + fit->produced, unit, len, 0, static_cast<size_t>(inside));
    if (inside < total) {
        if (fit->produced <= fit->size)
            fit->crc = td_crc16(fit->out, fit->size, 0); // the buffer is full: its CRC comes first
        fit->crc = crc_periodic(fit->crc, unit, len, static_cast<size_t>(inside % len), total - inside);
    }
    fit->produced += total;
    return 1;
}

} // namespace

void td_disk_fit_begin(td_disk_fit_sink *fit, uint8_t *out, uint32_t size) {
    *fit = td_disk_fit_sink{};
    fit->out = out;
    fit->size = size;
}

td_sink td_disk_fit_as_sink(td_disk_fit_sink *fit) {
    return td_sink{&put_fitted, fit};
}

uint16_t td_disk_fit_end(const td_disk_fit_sink *fit) {
    if (fit->produced > fit->size)
        return fit->crc;
    return td_crc16(fit->out, static_cast<size_t>(fit->produced), 0);
}
