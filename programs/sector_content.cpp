/*
 * Selects by encoding number whether a stored payload is copied unchanged or expanded by the
 * library.
 */
#include "sector_content.h"

namespace {

enum : uint8_t { enc_raw = 0, enc_pattern = 1, enc_rle = 2 };

} // namespace

bool known_encoding(uint8_t enc) {
    return enc == enc_raw || enc == enc_pattern || enc == enc_rle;
}

td_status put_sector_content(const td_sector_hdr &sector, uint8_t enc, const uint8_t *payload, uint32_t len,
                             const td_sink &sink) {
    switch (enc) {
    case enc_raw:
        // The payload goes out as one item, so 512 bytes yield 1 or, on failure, 0; an empty one
        // skips the sink.
        if (len != 0 && sink.put(sink.ctx, payload, len, 1) == 0)
            return TD_ERR_IO;
        return TD_OK;
    case enc_pattern: return td_expand_pattern(payload, len, &sector, &sink);
    case enc_rle: return td_expand_rle(payload, len, &sink);
    default: return TD_ERR_INVALID;
    }
}
