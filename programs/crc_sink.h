// A td_sink that keeps nothing but the running CRC of what it is given, so
// a sector's content can be checked while it is expanded, whatever its size.
#ifndef SECTORTOOLS_CRC_SINK_H
#define SECTORTOOLS_CRC_SINK_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

// The CRC of `count` copies of `unit` continued from `crc`, without a copy of
// them and in time that grows with the logarithm of `count`: the CRC of one
// copy is an affine map of the CRC before it, and the map is raised to the
// power `count` by squaring.
uint16_t crc16_repeated(const uint8_t *unit, size_t len, size_t count, uint16_t crc);

class crc_sink {
public:
    td_sink as_sink() { return td_sink{&crc_sink::put_thunk, this}; }

    // The CRC of everything put so far.
    uint16_t value() const { return crc_; }

private:
    // Never falls short.
    static int put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<crc_sink *>(ctx);
        self->crc_ = crc16_repeated(unit, len, count, self->crc_);
        return 1;
    }

    uint16_t crc_ = 0;
};

#endif
