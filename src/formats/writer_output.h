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
        kind, static_cast<uint8_t>(cylinder), static_cast<uint8_t>(head), static_cast<uint8_t>(number), 0, 0,
        0};
    losses->report(losses->ctx, &loss);
}

// Reports the corruption of sector `s` (a stored CRC that does not match,
// a payload that does not expand), if any, with whether the target marks
// it as a data error; true when it is corrupt.
inline bool report_corruption(const td_loss_sink *losses, const td_disk_sector &s, unsigned cylinder,
                              unsigned head, bool marked) {
    td_corruption how = td_sector_corrupt(&s);
    if (how == TD_CORRUPT_NONE)
        return false;
    if (losses != nullptr) {
        td_loss loss{how == TD_CORRUPT_CRC ? TD_LOSS_CORRUPT_CRC : TD_LOSS_CORRUPT_PAYLOAD,
                     static_cast<uint8_t>(cylinder),
                     static_cast<uint8_t>(head),
                     s.number,
                     0,
                     0,
                     static_cast<uint8_t>(marked ? 1 : 0)};
        losses->report(losses->ctx, &loss);
    }
    return true;
}

// Puts `count` copies of the `len` bytes at `bytes` into `out`; true when
// they were taken or there is nothing to put or no sink (losses only).
inline bool put_bytes(const td_sink *out, const uint8_t *bytes, size_t len, size_t count = 1) {
    return out == nullptr || len == 0 || count == 0 || out->put(out->ctx, bytes, len, count) != 0;
}

#endif
