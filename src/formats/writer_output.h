// What the raw and IMD writers share: their bytes go to an optional sink,
// their losses to an optional receiver.
#ifndef TELEDISK_DISK_WRITER_OUTPUT_H
#define TELEDISK_DISK_WRITER_OUTPUT_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

// Reports one loss event to `losses`, when there is a receiver.
inline void report_loss(const td_loss_sink *losses, td_loss_kind kind, unsigned cylinder, unsigned head,
                        unsigned number) {
    if (losses == nullptr)
        return;
    td_loss loss{
        kind, static_cast<uint8_t>(cylinder), static_cast<uint8_t>(head), static_cast<uint8_t>(number), 0, 0};
    losses->report(losses->ctx, &loss);
}

// Puts `count` copies of the `len` bytes at `bytes` into `out`; true when
// they were taken or there is nothing to put or no sink (losses only).
inline bool put_bytes(const td_sink *out, const uint8_t *bytes, size_t len, size_t count = 1) {
    return out == nullptr || len == 0 || count == 0 || out->put(out->ctx, bytes, len, count) != 0;
}

#endif
