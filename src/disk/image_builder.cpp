// A normal image made in memory, record by record (docs/format.md).
#include "image_builder.h"

#include "format/facts.h"
#include "format/records.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

using namespace td_format;

constexpr uint16_t low_byte = 0xFF;
// The smallest buffer ever requested unless the limit is lower; growth doubles from here, so many
// small records cost few reallocations.
constexpr uint32_t first_capacity = 64u << 10;

void put_le16(uint8_t *b, uint16_t value) {
    b[0] = static_cast<uint8_t>(value & low_byte);
    b[1] = static_cast<uint8_t>(value >> 8);
}

} // namespace

// The limit is capped while still 64 bits wide, so a huge one becomes max_image_size and not its
// own low 32 bits.
image_builder::image_builder(uint64_t limit)
    : limit_(static_cast<uint32_t>(std::min<uint64_t>(limit, max_image_size))) {}

image_builder::~image_builder() {
    std::free(data_);
}

// The room counts as part of the image at once, though its bytes are not set yet. The pointer
// holds only until the next record is added, since growing may move the buffer.
uint8_t *image_builder::extend(uint32_t len) {
    if (!ok())
        return nullptr;
    // size_ never exceeds limit_, so this subtraction cannot wrap, whereas size_ + len could.
    if (len > limit_ - size_) {
        too_large_ = true;
        return nullptr;
    }
    uint32_t wanted = size_ + len;
    if (wanted > capacity_) {
        // With capacity 65536 and 65537 bytes wanted, this gives 131072. The cut to limit_ below
        // still leaves enough, because wanted was checked against it.
        uint64_t grown = std::max<uint64_t>({uint64_t{capacity_} * 2, wanted, first_capacity});
        grown = std::min<uint64_t>(grown, limit_);
        auto *bigger = static_cast<uint8_t *>(std::realloc(data_, static_cast<size_t>(grown)));
        // A failed realloc leaves the old block alive and still held in data_, for release or the
        // destructor to free.
        if (bigger == nullptr) {
            no_memory_ = true;
            return nullptr;
        }
        data_ = bigger;
        capacity_ = static_cast<uint32_t>(grown);
    }
    uint8_t *at = data_ + size_;
    size_ = wanted;
    return at;
}

void image_builder::append(const uint8_t *bytes, size_t len) {
    uint8_t *at = extend(static_cast<uint32_t>(len));
    // An empty comment may come with a null text, which memcpy must not be given even for zero
    // bytes.
    if (at != nullptr && len > 0)
        std::memcpy(at, bytes, len);
}

void image_builder::image_header(const td_img_hdr &hdr) {
    uint8_t b[TD_IMG_HDR_SIZE];
    b[img_signature] = normal_signature[0];
    b[img_signature + 1] = normal_signature[1];
    b[img_sequence] = hdr.sequence;
    b[img_check_sig] = hdr.check_sig;
    b[img_version] = hdr.version;
    b[img_data_rate] = hdr.data_rate;
    b[img_drv_type] = hdr.drv_type;
    b[img_stepping] =
        static_cast<uint8_t>((hdr.stepping & stepping_mask) | (hdr.has_comment != 0 ? comment_bit : 0));
    b[img_dos_alloc_flag] = hdr.dos_alloc_flag;
    b[img_sides] = hdr.sides;
    put_le16(b + img_crc, td_crc16(b, TD_IMG_HDR_CRC_COVERED, 0));
    // The rewrite goes to offset 0, so the image header has to be the first record added.
    if (size_ >= TD_IMG_HDR_SIZE)
        std::memcpy(data_, b, sizeof b);
    else
        append(b, sizeof b);
}

void image_builder::comment(const td_comment_hdr &hdr, const uint8_t *text, uint16_t len) {
    uint8_t b[TD_COMMENT_HDR_SIZE];
    put_le16(b + comment_len, len);
    b[comment_year] = hdr.year;
    b[comment_month] = hdr.month;
    b[comment_day] = hdr.day;
    b[comment_hour] = hdr.hour;
    b[comment_minute] = hdr.minute;
    b[comment_second] = hdr.second;
    uint16_t crc = td_crc16(b + TD_COMMENT_CRC_START, TD_COMMENT_HDR_SIZE - TD_COMMENT_CRC_START, 0);
    // The CRC runs on from the header fields into the text, so the text's pass starts from the
    // header's result.
    put_le16(b + comment_crc, td_crc16(text, len, crc));
    append(b, sizeof b);
    append(text, len);
}

uint32_t image_builder::track_header(uint8_t sectors, uint8_t cylinder, uint8_t side) {
    uint32_t offset = size_;
    uint8_t b[TD_TRACK_HDR_SIZE] = {sectors, cylinder, side, 0};
    b[track_crc] = static_cast<uint8_t>(td_crc16(b, TD_TRACK_HDR_CRC_COVERED, 0) & low_byte);
    append(b, sizeof b);
    // An offset stays valid when the buffer moves, as a pointer would not.
    return offset;
}

void image_builder::set_track_sectors(uint32_t offset, uint8_t sectors) {
    if (!ok() || size_ - offset < TD_TRACK_HDR_SIZE)
        return;
    uint8_t *b = data_ + offset;
    b[track_sectors] = sectors;
    // The CRC covers the sector count, so it has to be made again after the change.
    b[track_crc] = static_cast<uint8_t>(td_crc16(b, TD_TRACK_HDR_CRC_COVERED, 0) & low_byte);
}

void image_builder::sector_header(const td_sector_hdr &hdr) {
    const uint8_t b[TD_SECTOR_HDR_SIZE] = {hdr.track,     hdr.side,  hdr.sector,
                                           hdr.size_code, hdr.flags, hdr.crc};
    append(b, sizeof b);
}

void image_builder::sector_data(uint8_t enc, const uint8_t *payload, uint32_t len) {
    uint8_t b[TD_SECTOR_DATA_HDR_SIZE];
    // The stored length includes the encoding byte: a payload of 512 bytes stores 513, as bytes 01
    // 02. A payload of 65534 is the most that fits 16 bits.
    put_le16(b + data_len, static_cast<uint16_t>(len + 1));
    b[data_enc] = enc;
    append(b, sizeof b);
    append(payload, len);
}

void image_builder::end_of_image() {
    // The end mark is an ordinary track header whose sector count is TD_END_OF_IMAGE.
    track_header(TD_END_OF_IMAGE, 0, 0);
}

td_file image_builder::release() {
    td_file file{};
    if (ok() && size_ > 0) {
        file.data = data_;
        file.size = size_;
        // Clearing data_ makes the free below do nothing, so it only drops the bytes of an image
        // that failed. The failure flags are not reset.
        data_ = nullptr;
    }
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    return file;
}
