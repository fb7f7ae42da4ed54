// A td_sink that keeps nothing but the running CRC of what it is given, so
// a sector's content can be checked while it is expanded, whatever its size.
#ifndef SECTORTOOLS_CRC_SINK_H
#define SECTORTOOLS_CRC_SINK_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

class crc_sink {
public:
    td_sink as_sink() { return td_sink{&crc_sink::put_thunk, this}; }

    // The CRC of everything put so far.
    uint16_t value() const { return crc_; }

private:
    // Repeated units are run through the CRC one copy at a time: no copy
    // of the sector is ever made. Never falls short.
    static int put_thunk(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<crc_sink *>(ctx);
        for (size_t i = 0; i < count; ++i)
            self->crc_ = td_crc16(unit, len, self->crc_);
        return 1;
    }

    uint16_t crc_ = 0;
};

#endif
