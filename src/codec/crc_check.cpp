// The CRC check of each record that stores one (docs/format.md, "CRC").
// A sector's CRC is computed from its payload without expanding it, so no
// sector is held and the time does not grow with the sector size.
#include "teledisk.h"

#include "content_crc.h"

#include <cstdint>

namespace {

constexpr uint16_t low_byte = 0xFF;

void set(td_crc_check *check, unsigned bits, uint16_t stored, uint16_t computed) {
    check->has_crc = 1;
    check->bits = bits;
    check->stored = stored;
    check->computed = bits == 8 ? static_cast<uint16_t>(computed & low_byte) : computed;
}

} // namespace

extern "C" td_status td_check_crc(const td_file *file, const td_record *record, td_crc_check *check) {
    *check = td_crc_check{};
    const uint8_t *at = file->data + record->offset;
    switch (record->kind) {
    case TD_REC_IMG_HDR: set(check, 16, record->img.crc, td_crc16(at, TD_IMG_HDR_CRC_COVERED, 0)); break;
    case TD_REC_COMMENT_HDR: {
        uint16_t crc = td_crc16(at + TD_COMMENT_CRC_START, TD_COMMENT_HDR_SIZE - TD_COMMENT_CRC_START, 0);
        set(check, 16, record->comment.crc, td_crc16(record->comment.text, record->comment.len, crc));
        break;
    }
    case TD_REC_TRACK_HDR: set(check, 8, record->track.crc, td_crc16(at, TD_TRACK_HDR_CRC_COVERED, 0)); break;
    case TD_REC_PAYLOAD: {
        uint16_t crc = 0;
        if (td_content_crc(&record->sector, record->data.enc, record->payload, record->payload_len, &crc) !=
            TD_OK) {
            set(check, 8, record->sector.crc, 0);
            return TD_ERR_INVALID;
        }
        set(check, 8, record->sector.crc, crc);
        break;
    }
    default: break;
    }
    return TD_OK;
}
