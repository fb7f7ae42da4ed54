// The record parsers and the payload bounds at any offset of any buffer:
// no read outside the buffer, and on success a next offset that lies
// inside it and behind the record.
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstring>

namespace {

constexpr size_t offset_bytes = 4;

void check_next(td_status status, uint32_t offset, uint32_t next, uint32_t record, const td_file &file) {
    if (status != TD_OK)
        return;
    FUZZ_CHECK(uint64_t{next} >= uint64_t{offset} + record);
    FUZZ_CHECK(next <= file.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first four bytes pick the offset, a little past the end included;
    // the rest is the buffer.
    if (size < offset_bytes || size - offset_bytes > UINT32_MAX)
        return 0;
    uint32_t pick = 0;
    std::memcpy(&pick, data, offset_bytes);
    td_file file{const_cast<uint8_t *>(data + offset_bytes), static_cast<uint32_t>(size - offset_bytes)};
    uint32_t offset = pick % (file.size + 16u);
    if (pick & 0x80000000u)
        offset = UINT32_MAX - (pick & 0xFF); // near the top of the offset range

    uint32_t next = 0;
    td_img_hdr img{};
    td_status status = td_parse_img_hdr(&file, offset, &img, &next);
    check_next(status, offset, next, 12, file);
    td_comment_hdr comment{};
    status = td_parse_comment_hdr(&file, offset, &comment, &next);
    check_next(status, offset, next, 10, file);
    if (status == TD_OK) {
        FUZZ_CHECK(next == offset + 10u + comment.len);
        volatile uint8_t sum = 0;
        for (unsigned i = 0; i < comment.len; ++i)
            sum = static_cast<uint8_t>(sum + comment.text[i]);
    }
    td_track_hdr track{};
    status = td_parse_track_hdr(&file, offset, &track, &next);
    check_next(status, offset, next, 4, file);
    td_sector_hdr sector{};
    status = td_parse_sector_hdr(&file, offset, &sector, &next);
    check_next(status, offset, next, 6, file);
    if (status == TD_OK)
        FUZZ_CHECK(td_sector_size(&sector) == (sector.size_code < 24 ? 128u << sector.size_code : 0u));
    td_sector_data_hdr dhdr{};
    status = td_parse_sector_data_hdr(&file, offset, &dhdr, &next);
    check_next(status, offset, next, 3, file);
    if (status == TD_OK) {
        uint32_t len = 0;
        if (td_payload_bounds(&file, next, &dhdr, &len) == TD_OK) {
            FUZZ_CHECK(len == dhdr.len - 1u);
            FUZZ_CHECK(uint64_t{next} + len <= file.size);
        }
    }
    if (offset < file.size && file.size - offset >= 2) {
        unsigned unit = td_enc2_len(file.data + offset);
        FUZZ_CHECK(unit <= 510);
        FUZZ_CHECK(td_enc2_count(file.data + offset) <= 255);
    }
    return 0;
}
