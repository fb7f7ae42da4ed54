// The tests' own readers of D88 and EDSK files, written from the formats'
// descriptions (docs/d88.md, docs/edsk.md): every track the file holds with
// its sectors in file order, each with its ID field, density, marks and
// data, so that a test sees what a reader of sector images sees, and
// more (the order, the status bytes, the padding) than a raw image shows.
#ifndef TELEDISK_TEST_SECTOR_IMAGE_DECODE_HPP
#define TELEDISK_TEST_SECTOR_IMAGE_DECODE_HPP

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace td_test {

// Turns a whole D88 or EDSK file, already in memory, into one common structure of tracks and
// sectors. decode_d88 follows a table of absolute track offsets, while decode_edsk walks track
// blocks that lie back to back and takes their lengths from a size table. Both read multi-byte
// numbers through le and stop at the first fault, returning its text in error together with
// whatever was decoded before it. A test should therefore look at error before it relies on the
// tracks.
struct image_sector {
    unsigned cylinder = 0, head = 0, number = 0, size_code = 0; // the ID field
    bool fm = false;
    bool deleted = false;
    bool data_error = false;    // the data field was read with a CRC error
    bool no_data_field = false; // an ID field alone
    uint8_t status[2] = {};     // D88: deleted byte, status; EDSK: ST1, ST2
    // As long as the length stored in the file says, which need not equal 128 << size_code.
    std::vector<uint8_t> data;
};

struct image_track {
    std::vector<image_sector> sectors;
    unsigned rate = 0, mode = 0; // EDSK: the track block's bytes
};

struct sector_image_file {
    std::string error;  // empty when the file reads without fault
    unsigned media = 0; // D88's media type
    std::string name;   // D88's disk name, EDSK's creator
    unsigned cylinders = 0, sides = 0;
    // A track the file leaves out has no entry here; the ID fields of a track's sectors may name
    // another place than its key.
    std::map<std::pair<unsigned, unsigned>, image_track> tracks; // by physical cylinder and head
};

// Reads little-endian, lowest byte first: 0x10 0x02 gives 0x0210, or 528. It checks no bounds, so
// the caller must know that at + count lies within the file, and count may be at most 4.
inline uint32_t le(const std::vector<uint8_t> &f, size_t at, unsigned count) {
    uint32_t v = 0;
    for (unsigned i = 0; i < count; ++i)
        v |= uint32_t{f[at + i]} << (8 * i);
    return v;
}

inline sector_image_file decode_d88(const std::vector<uint8_t> &f) {
    sector_image_file out;
    // 0x2B0 is 0x20 plus 164 offsets of 4 bytes, so past this check the header and the whole
    // offset table can be read.
    if (f.size() < 0x2B0)
        return out.error = "shorter than the header", out;
    for (size_t i = 0; i < 17 && f[i] != 0; ++i)
        out.name += static_cast<char>(f[i]);
    out.media = f[0x1B];
    if (le(f, 0x1C, 4) != f.size())
        return out.error = "disk size " + std::to_string(le(f, 0x1C, 4)) + " is not the file's", out;
    // For these media types each table entry is a cylinder of a single side; otherwise entries
    // alternate between the heads, so entry 7 is cylinder 3, head 1.
    bool packed = out.media == 0x30 || out.media == 0x40;
    out.sides = packed ? 1 : 2;
    uint32_t previous = 0;
    for (unsigned entry = 0; entry < 164; ++entry) {
        uint32_t at = le(f, 0x20 + 4 * entry, 4);
        if (at == 0)
            continue;
        // Strictly ascending offsets also rule out two entries that share one track.
        if (at <= previous || at < 0x2B0)
            return out.error = "track offsets not ascending at entry " + std::to_string(entry), out;
        previous = at;
        unsigned c = packed ? entry : entry / 2, h = packed ? 0 : entry % 2;
        image_track &t = out.tracks[{c, h}];
        // Entries run upwards, so this ends as the last cylinder present plus one, gaps included.
        out.cylinders = c + 1;
        // Starts at 1 so that the first sector header gets read; that header then supplies the
        // real count, which the later ones must repeat.
        unsigned count = 1;
        for (unsigned i = 0; i < count; ++i) {
            if (at + 16 > f.size())
                return out.error = "sector header past the end", out;
            image_sector s;
            s.cylinder = f[at];
            s.head = f[at + 1];
            s.number = f[at + 2];
            s.size_code = f[at + 3];
            if (i == 0)
                count = le(f, at + 4, 2);
            else if (le(f, at + 4, 2) != count)
                return out.error = "sector counts differ on a track", out;
            s.fm = f[at + 6] == 0x40;
            s.status[0] = f[at + 7];
            s.status[1] = f[at + 8];
            s.deleted = f[at + 7] == 0x10;
            s.data_error = f[at + 8] == 0xB0;
            s.no_data_field = f[at + 8] == 0xF0;
            uint32_t len = le(f, at + 14, 2);
            if (at + 16 + len > f.size())
                return out.error = "sector data past the end", out;
            s.data.assign(f.begin() + at + 16, f.begin() + at + 16 + len);
            at += 16 + len;
            t.sectors.push_back(std::move(s));
        }
    }
    return out;
}

inline sector_image_file decode_edsk(const std::vector<uint8_t> &f) {
    sector_image_file out;
    static const std::string signature = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
    if (f.size() < 256 || std::string(f.begin(), f.begin() + 34) != signature)
        return out.error = "no EDSK signature", out;
    for (size_t i = 0x22; i < 0x30 && f[i] != 0; ++i)
        out.name += static_cast<char>(f[i]);
    out.cylinders = f[0x30];
    out.sides = f[0x31];
    // The size table runs from 0x34 to the end of the 256-byte header, which leaves room for 204
    // entries.
    if (out.sides < 1 || out.sides > 2 || out.cylinders * out.sides > 204)
        return out.error = "bad track count or sides", out;
    size_t at = 256;
    for (unsigned c = 0; c < out.cylinders; ++c)
        for (unsigned h = 0; h < out.sides; ++h) {
            // The table holds sizes in units of 256 bytes: 19 means 4864, a 256-byte track header
            // and nine sectors of 512.
            size_t block = size_t{f[0x34 + c * out.sides + h]} * 256;
            if (block == 0)
                continue;
            if (at + block > f.size())
                return out.error = "track block past the end", out;
            if (std::string(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 12) !=
                "Track-Info\r\n")
                return out.error = "no track signature at " + std::to_string(at), out;
            if (f[at + 0x10] != c || f[at + 0x11] != h)
                return out.error = "track block of another place", out;
            image_track &t = out.tracks[{c, h}];
            t.rate = f[at + 0x12];
            t.mode = f[at + 0x13];
            unsigned count = f[at + 0x15];
            // The sector list starts at 0x18 in the 256-byte track header, and 232 / 8 leaves room
            // for 29 entries.
            if (count > 29)
                return out.error = "more than 29 sectors", out;
            size_t data = at + 256;
            for (unsigned i = 0; i < count; ++i) {
                size_t e = at + 0x18 + 8 * i;
                image_sector s;
                s.cylinder = f[e];
                s.head = f[e + 1];
                s.number = f[e + 2];
                s.size_code = f[e + 3];
                s.status[0] = f[e + 4];
                s.status[1] = f[e + 5];
                s.fm = t.mode == 1;
                s.deleted = (f[e + 5] & 0x40) != 0;
                // Both status bytes must carry the bit, since in ST1 alone it stands for a CRC
                // error in the ID field.
                s.data_error = (f[e + 4] & 0x20) != 0 && (f[e + 5] & 0x20) != 0;
                s.no_data_field = (f[e + 5] & 0x01) != 0;
                uint32_t len = le(f, e + 6, 2);
                if (data + len > at + block)
                    return out.error = "sector data past its track block", out;
                s.data.assign(f.begin() + static_cast<long>(data), f.begin() + static_cast<long>(data + len));
                data += len;
                t.sectors.push_back(std::move(s));
            }
            // Moves on by the table's size, not by the data used, so padding after the last sector
            // is skipped.
            at += block;
        }
    if (at != f.size())
        return out.error = "bytes after the last track block", out;
    return out;
}

} // namespace td_test

#endif
