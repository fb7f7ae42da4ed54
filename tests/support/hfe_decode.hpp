// A small reader of HFE version 1 files for the tests: checks the file's
// structure to its last byte, then finds the address marks of every track
// in its cells (MFM, FM, and FM at half the file's cell rate) and reads
// the ID and data fields behind them with their CRCs. It knows nothing of
// how the writer lays a track out; it reads what a controller would.
#ifndef TELEDISK_TEST_HFE_DECODE_HPP
#define TELEDISK_TEST_HFE_DECODE_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace td_test {

struct hfe_sector {
    uint8_t cylinder = 0, head = 0, number = 0, size_code = 0;
    bool id_crc_ok = false;
    bool has_data = false;
    bool deleted = false;
    bool data_crc_ok = false;
    std::vector<uint8_t> data;
};

struct hfe_track {
    bool fm = false;
    bool half_rate = false; // FM cells each followed by an empty one
    bool index_mark = false;
    std::vector<hfe_sector> sectors;
};

struct hfe_image {
    std::string error; // empty when the file's structure is sound
    unsigned cylinders = 0, sides = 0, encoding = 0, kbps = 0, rpm = 0;
    uint8_t track0_alternate[4] = {};
    size_t side_bytes = 0;
    std::map<std::pair<unsigned, unsigned>, hfe_track> tracks; // by cylinder, head
};

namespace hfe_detail {

inline uint16_t crc_ccitt(const uint8_t *bytes, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ bytes[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// The data byte whose clock cell stands at `at` (data cells are the odd ones).
inline bool byte_at(const std::vector<uint8_t> &cells, size_t at, uint8_t &out) {
    if (at + 16 > cells.size())
        return false;
    out = 0;
    for (size_t i = 0; i < 8; ++i)
        out = static_cast<uint8_t>(out << 1 | cells[at + 2 * i + 1]);
    return true;
}

inline bool bytes_at(const std::vector<uint8_t> &cells, size_t at, size_t count, std::vector<uint8_t> &out) {
    out.resize(count);
    for (size_t i = 0; i < count; ++i)
        if (!byte_at(cells, at + 16 * i, out[i]))
            return false;
    return true;
}

inline uint16_t pattern_fm(uint8_t data, uint8_t clock) {
    uint16_t cells = 0;
    for (int bit = 7; bit >= 0; --bit)
        cells = static_cast<uint16_t>(unsigned{cells} << 2 | ((unsigned{clock} >> bit) & 1u) << 1 |
                                      ((unsigned{data} >> bit) & 1u));
    return cells;
}

// Reads the marks of one track; `mfm` picks the encoding.
inline hfe_track read_marks(const std::vector<uint8_t> &cells, bool mfm) {
    hfe_track track;
    track.fm = !mfm;
    const uint16_t fm_id = pattern_fm(0xFE, 0xC7), fm_data = pattern_fm(0xFB, 0xC7),
                   fm_deleted = pattern_fm(0xF8, 0xC7), fm_index = pattern_fm(0xFC, 0xD7);
    static const uint8_t a1[3] = {0xA1, 0xA1, 0xA1};
    size_t pending = SIZE_MAX; // the last ID, waiting for its data field
    uint16_t reg = 0;
    unsigned syncs = 0; // MFM: A1 sync words seen back to back
    size_t last_sync_end = 0;
    for (size_t i = 0; i < cells.size(); ++i) {
        reg = static_cast<uint16_t>(reg << 1 | cells[i]);
        if (i < 15)
            continue;
        size_t next = i + 1; // where the byte behind a mark begins
        uint8_t mark = 0;
        uint16_t crc = 0xFFFF;
        if (mfm) {
            if (reg == 0x5224) {
                // C2 C2 C2 FC
                if (i >= 47 && byte_at(cells, next, mark) && mark == 0xFC)
                    track.index_mark = true;
                continue;
            }
            if (reg != 0x4489)
                continue;
            syncs = (syncs > 0 && last_sync_end + 16 == i) ? syncs + 1 : 1;
            last_sync_end = i;
            if (syncs < 3 || !byte_at(cells, next, mark))
                continue;
            crc = crc_ccitt(a1, 3, crc);
        } else {
            if (reg == fm_index) {
                track.index_mark = true;
                continue;
            }
            if (reg != fm_id && reg != fm_data && reg != fm_deleted)
                continue;
            mark = static_cast<uint8_t>(reg == fm_id ? 0xFE : reg == fm_data ? 0xFB : 0xF8);
            next = i + 1 - 16; // the mark itself is the first byte of the field
        }
        crc = crc_ccitt(&mark, 1, crc);
        size_t field = next + 16;
        std::vector<uint8_t> got;
        if (mark == 0xFE) {
            if (!bytes_at(cells, field, 6, got))
                continue;
            hfe_sector s;
            s.cylinder = got[0];
            s.head = got[1];
            s.number = got[2];
            s.size_code = got[3];
            s.id_crc_ok = crc_ccitt(got.data(), 4, crc) == (got[4] << 8 | got[5]);
            track.sectors.push_back(s);
            pending = track.sectors.size() - 1;
            i = field + 16 * 6 - 1;
            reg = 0;
        } else if ((mark == 0xFB || mark == 0xF8) && pending != SIZE_MAX &&
                   track.sectors[pending].size_code <= 7) {
            hfe_sector &s = track.sectors[pending];
            size_t size = size_t{128} << s.size_code;
            if (!bytes_at(cells, field, size + 2, got))
                continue;
            s.has_data = true;
            s.deleted = mark == 0xF8;
            s.data_crc_ok = crc_ccitt(got.data(), size, crc) == (got[size] << 8 | got[size + 1]);
            got.resize(size);
            s.data = std::move(got);
            pending = SIZE_MAX;
            i = field + 16 * (size + 2) - 1;
            reg = 0;
        }
    }
    return track;
}

} // namespace hfe_detail

// With `read_tracks` false only the file's structure is checked.
inline hfe_image decode_hfe(const uint8_t *data, size_t size, bool read_tracks = true) {
    hfe_image image;
    struct view {
        const uint8_t *bytes;
        size_t length;
        size_t size() const { return length; }
        const uint8_t *data() const { return bytes; }
        uint8_t operator[](size_t at) const { return bytes[at]; }
    } f{data, size};
    auto le16 = [&f](size_t at) { return static_cast<unsigned>(f[at] | f[at + 1] << 8); };
    if (f.size() < 1024 || std::memcmp(f.data(), "HXCPICFE", 8) != 0 || f[8] != 0) {
        image.error = "no HFE v1 header";
        return image;
    }
    image.cylinders = f[9];
    image.sides = f[10];
    image.encoding = f[11];
    image.kbps = le16(12);
    image.rpm = le16(14);
    std::memcpy(image.track0_alternate, f.data() + 0x16, 4);
    size_t list = size_t{le16(0x12)} * 512;
    if (image.cylinders == 0 || image.sides < 1 || image.sides > 2 || list < 512 ||
        list + image.cylinders * 4 > f.size()) {
        image.error = "bad header fields";
        return image;
    }
    size_t end = list + (image.cylinders * 4 + 511) / 512 * 512;
    for (unsigned c = 0; c < image.cylinders; ++c) {
        size_t at = size_t{le16(list + 4 * c)} * 512;
        size_t length = le16(list + 4 * c + 2);
        size_t side = length / 2;
        size_t blocks = (side + 255) / 256;
        if (length % 2 != 0 || side == 0 || at != end || at + blocks * 512 > f.size()) {
            image.error = "cylinder " + std::to_string(c) + " not where the previous one ends";
            return image;
        }
        if (c > 0 && side != image.side_bytes) {
            image.error = "cylinders of different lengths";
            return image;
        }
        image.side_bytes = side;
        end = at + blocks * 512;
        for (unsigned h = 0; h < image.sides && read_tracks; ++h) {
            std::vector<uint8_t> cells(side * 8);
            for (size_t k = 0; k < side; ++k) {
                uint8_t byte = f[at + k / 256 * 512 + h * 256 + k % 256];
                for (unsigned b = 0; b < 8; ++b)
                    cells[k * 8 + b] = static_cast<uint8_t>((unsigned{byte} >> b) & 1u);
            }
            std::vector<uint8_t> half(cells.size() / 2);
            for (size_t k = 0; k < half.size(); ++k)
                half[k] = cells[2 * k];
            hfe_track best = hfe_detail::read_marks(cells, true);
            hfe_track fm = hfe_detail::read_marks(cells, false);
            hfe_track slow = hfe_detail::read_marks(half, false);
            slow.half_rate = true;
            if (fm.sectors.size() > best.sectors.size())
                best = fm;
            if (slow.sectors.size() > best.sectors.size())
                best = slow;
            image.tracks[{c, h}] = best;
        }
    }
    if (end != f.size())
        image.error = "bytes after the last cylinder";
    return image;
}

inline hfe_image decode_hfe(const std::vector<uint8_t> &f, bool read_tracks = true) {
    return decode_hfe(f.data(), f.size(), read_tracks);
}

} // namespace td_test

#endif
