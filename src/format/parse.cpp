// Record parsers of the image format (docs/format.md). Every parser tests
// the bytes left before it reads any, in unsigned arithmetic that cannot
// wrap: the offset is compared with the size first, and only then is the
// remaining length formed. The records that repeat through an image are
// tested and decoded in records.h, which the walk shares.
#include "facts.h"
#include "records.h"
#include "teledisk.h"

#include <cstdint>

namespace {

using namespace td_format;

constexpr unsigned max_size_code = 23;
constexpr uint32_t min_sector_size = 128;

} // namespace

extern "C" {

td_image_form td_file_form(const td_file *file) {
    return image_form(file->data, file->size);
}

td_status td_parse_img_hdr(const td_file *file, uint32_t offset, td_img_hdr *hdr, uint32_t *next) {
    const uint8_t *b = record_at(file, offset, TD_IMG_HDR_SIZE);
    if (b == nullptr || image_form(b, TD_IMG_HDR_SIZE) != TD_FORM_NORMAL)
        return TD_ERR_INVALID;
    hdr->sequence = b[img_sequence];
    hdr->check_sig = b[img_check_sig];
    hdr->version = b[img_version];
    hdr->data_rate = b[img_data_rate];
    hdr->drv_type = b[img_drv_type];
    hdr->has_comment = (b[img_stepping] & comment_bit) != 0 ? 1 : 0;
    hdr->stepping = static_cast<uint8_t>(b[img_stepping] & stepping_mask);
    hdr->dos_alloc_flag = b[img_dos_alloc_flag];
    hdr->sides = b[img_sides];
    hdr->crc = td_read_le16(b + img_crc);
    *next = offset + TD_IMG_HDR_SIZE;
    return TD_OK;
}

td_status td_parse_comment_hdr(const td_file *file, uint32_t offset, td_comment_hdr *hdr, uint32_t *next) {
    const uint8_t *b = record_at(file, offset, TD_COMMENT_HDR_SIZE);
    if (b == nullptr)
        return TD_ERR_INVALID;
    uint16_t len = td_read_le16(b + comment_len);
    if (file->size - offset - TD_COMMENT_HDR_SIZE < len)
        return TD_ERR_INVALID;
    hdr->crc = td_read_le16(b + comment_crc);
    hdr->len = len;
    hdr->year = b[comment_year];
    hdr->month = b[comment_month];
    hdr->day = b[comment_day];
    hdr->hour = b[comment_hour];
    hdr->minute = b[comment_minute];
    hdr->second = b[comment_second];
    hdr->text = b + TD_COMMENT_HDR_SIZE;
    *next = offset + TD_COMMENT_HDR_SIZE + len;
    return TD_OK;
}

td_status td_parse_track_hdr(const td_file *file, uint32_t offset, td_track_hdr *hdr, uint32_t *next) {
    if (!td_format::parse_track_hdr(file, offset, *hdr))
        return TD_ERR_INVALID;
    *next = offset + TD_TRACK_HDR_SIZE;
    return TD_OK;
}

td_status td_parse_sector_hdr(const td_file *file, uint32_t offset, td_sector_hdr *hdr, uint32_t *next) {
    if (!td_format::parse_sector_hdr(file, offset, *hdr))
        return TD_ERR_INVALID;
    *next = offset + TD_SECTOR_HDR_SIZE;
    return TD_OK;
}

td_status td_parse_sector_data_hdr(const td_file *file, uint32_t offset, td_sector_data_hdr *hdr,
                                   uint32_t *next) {
    // `hdr` holds the rejected zero length and its encoding byte too.
    if (!td_format::parse_sector_data_hdr(file, offset, *hdr))
        return TD_ERR_INVALID;
    *next = offset + TD_SECTOR_DATA_HDR_SIZE;
    return TD_OK;
}

td_status td_payload_bounds(const td_file *file, uint32_t offset, const td_sector_data_hdr *hdr,
                            uint32_t *len) {
    return td_format::payload_bounds(file, offset, *hdr, *len) ? TD_OK : TD_ERR_INVALID;
}

uint32_t td_sector_size(const td_sector_hdr *hdr) {
    if (hdr->size_code > max_size_code)
        return 0;
    return min_sector_size << hdr->size_code;
}

unsigned td_enc2_len(const uint8_t *block) {
    return td_format::rle_unit_len(block);
}

unsigned td_enc2_count(const uint8_t *block) {
    return td_format::rle_count(block);
}

} // extern "C"
