// Builds TeleDisk images byte by byte, so each test shows the records that
// matter. CRCs are computed the way the format stores them; the low-level
// methods write any bytes at all, for damaged images.
#ifndef TELEDISK_TEST_IMAGE_BUILDER_HPP
#define TELEDISK_TEST_IMAGE_BUILDER_HPP

#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace td_test {

using bytes = std::vector<uint8_t>;

struct header_fields {
    uint8_t signature[2] = {'T', 'D'};
    uint8_t sequence = 0;
    uint8_t check_sig = 0;
    uint8_t version = 21;
    uint8_t data_rate = 2;
    uint8_t drv_type = 4;
    uint8_t stepping = 0; // whole byte 7 but the comment bit
    uint8_t dos_alloc_flag = 0;
    uint8_t sides = 2;
};

struct comment_fields {
    uint8_t year = 97, month = 3, day = 5, hour = 9, minute = 4, second = 0;
};

// The bytes a sector's payload expands to, as the converter writes them;
// `ok` is false when the payload does not expand.
struct expansion {
    bytes data;
    bool ok = true;
};

inline expansion expand_payload(uint8_t enc, uint8_t size_code, const bytes &payload) {
    expansion result;
    td_sink sink{[](void *ctx, const uint8_t *unit, size_t len, size_t count) {
                     auto *out = static_cast<bytes *>(ctx);
                     for (size_t i = 0; i < count; ++i)
                         out->insert(out->end(), unit, unit + len);
                     return 1;
                 },
                 &result.data};
    td_sector_hdr hdr{0, 0, 0, size_code, 0, 0};
    auto len = static_cast<uint32_t>(payload.size());
    result.ok = td_expand_sector(&hdr, enc, payload.data(), len, &sink, nullptr) == TD_OK;
    return result;
}

// The CRC of the bytes a sector's payload expands to, as its header stores
// it, taken piece by piece as the expansion goes (as far as it goes).
inline uint16_t expanded_crc(uint8_t enc, uint8_t size_code, const bytes &payload) {
    uint16_t crc = 0;
    td_sink sink{[](void *ctx, const uint8_t *unit, size_t len, size_t count) {
                     auto *running = static_cast<uint16_t *>(ctx);
                     for (size_t i = 0; i < count; ++i)
                         *running = td_crc16(unit, len, *running);
                     return 1;
                 },
                 &crc};
    td_sector_hdr hdr{0, 0, 0, size_code, 0, 0};
    td_expand_sector(&hdr, enc, payload.data(), static_cast<uint32_t>(payload.size()), &sink, nullptr);
    return crc;
}

class image_builder {
  public:
    explicit image_builder(const header_fields &h = {}) {
        image_ = {h.signature[0], h.signature[1], h.sequence,       h.check_sig, h.version, h.data_rate,
                  h.drv_type,     h.stepping,     h.dos_alloc_flag, h.sides,     0,         0};
        seal_header();
    }

    // Sets the comment bit and appends the comment; call before any track.
    image_builder &comment(std::string_view text, const comment_fields &c = {}) {
        image_[7] = static_cast<uint8_t>(image_[7] | 0x80);
        seal_header();
        size_t start = image_.size();
        auto len = static_cast<uint16_t>(text.size());
        image_.insert(image_.end(), {0, 0, static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8),
                                     c.year, c.month, c.day, c.hour, c.minute, c.second});
        image_.insert(image_.end(), text.begin(), text.end());
        uint16_t crc = td_crc16(image_.data() + start + 2, image_.size() - start - 2, 0);
        image_[start] = static_cast<uint8_t>(crc & 0xFF);
        image_[start + 1] = static_cast<uint8_t>(crc >> 8);
        return *this;
    }

    image_builder &track(uint8_t sectors, uint8_t track, uint8_t side) {
        uint8_t head[3] = {sectors, track, side};
        image_.insert(image_.end(), head, head + 3);
        image_.push_back(static_cast<uint8_t>(td_crc16(head, 3, 0) & 0xFF));
        return *this;
    }

    // The end-of-image header.
    image_builder &end() { return track(255, 0, 0); }

    // A whole sector record: header, data header with `len` = payload + 1,
    // payload. The header's CRC is that of the expanded payload.
    image_builder &sector(uint8_t track, uint8_t side, uint8_t sector, uint8_t size_code, uint8_t flags,
                          uint8_t enc, const bytes &payload) {
        uint16_t crc = expanded_crc(enc, size_code, payload);
        sector_hdr(track, side, sector, size_code, flags, static_cast<uint8_t>(crc & 0xFF));
        data_hdr(static_cast<uint16_t>(payload.size() + 1), enc);
        return append(payload);
    }

    // A raw sector of size code `size_code` filled with `fill`.
    image_builder &raw_sector(uint8_t track, uint8_t side, uint8_t sector, uint8_t size_code = 2,
                              uint8_t fill = 0xE5) {
        return this->sector(track, side, sector, size_code, 0, 0, bytes(size_t{128} << size_code, fill));
    }

    // A sector header with no data header behind it, as the imaging program
    // writes sectors flagged TD_FLAG_SKIPPED or TD_FLAG_NO_DATA or of size
    // code 8 and up (read under TD_WALK_NO_DATA_SECTORS).
    image_builder &no_data_sector(uint8_t track, uint8_t side, uint8_t sector, uint8_t size_code,
                                  uint8_t flags = TD_FLAG_NO_DATA) {
        return sector_hdr(track, side, sector, size_code, flags, 0);
    }

    image_builder &sector_hdr(uint8_t track, uint8_t side, uint8_t sector, uint8_t size_code,
                              uint8_t flags = 0, uint8_t crc = 0) {
        return append({track, side, sector, size_code, flags, crc});
    }

    image_builder &data_hdr(uint16_t len, uint8_t enc) {
        return append({static_cast<uint8_t>(len & 0xFF), static_cast<uint8_t>(len >> 8), enc});
    }

    image_builder &append(const bytes &more) {
        image_.insert(image_.end(), more.begin(), more.end());
        return *this;
    }
    image_builder &append(std::initializer_list<uint8_t> more) {
        image_.insert(image_.end(), more.begin(), more.end());
        return *this;
    }

    const bytes &build() const { return image_; }

  private:
    void seal_header() {
        uint16_t crc = td_crc16(image_.data(), 10, 0);
        image_[10] = static_cast<uint8_t>(crc & 0xFF);
        image_[11] = static_cast<uint8_t>(crc >> 8);
    }

    bytes image_;
};

// Parts joined into one, in order.
inline bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A small disk: one track of two raw sectors of size code `size_code`,
// sector 1 filled with `first` and sector 2 with `second`.
inline bytes two_sector_disk(uint8_t first = 0x11, uint8_t second = 0x12, uint8_t size_code = 0) {
    return image_builder()
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, size_code, first)
        .raw_sector(0, 0, 2, size_code, second)
        .end()
        .build();
}

// A disk of two sizes: cylinder 0 holds two sectors of 128 bytes (0x41,
// 0x42), cylinder 1 two of 256 (0x43, 0x44). A raw image drops cylinder 1,
// IMD keeps it. `start` is the builder to add them to (one holding a
// comment, say).
inline bytes two_size_disk(image_builder start = image_builder()) {
    return start.track(2, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x41)
        .raw_sector(0, 0, 2, 0, 0x42)
        .track(2, 1, 0)
        .raw_sector(1, 0, 1, 1, 0x43)
        .raw_sector(1, 0, 2, 1, 0x44)
        .end()
        .build();
}

} // namespace td_test

#endif
