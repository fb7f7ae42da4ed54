// The Extended DSK file of a disk (docs/edsk.md): a 256-byte disk block
// with a table of track sizes, then per cylinder and side a track block:
// 256 bytes naming each sector's ID field, controller status and stored
// length, then the sectors' data in stored order.
#include "teledisk.h"

#include "disk/sector_facts.h"
#include "format/facts.h"
#include "sector_image.h"
#include "writer_output.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using sector_image::sector_record;
using sector_image::track_places;

// Turns a disk in memory into an Extended DSK image. The layout places the tracks and sums their
// block sizes into the table that opens the file; the writer then emits the disk block and each
// track block in the same cylinder and side order. What a track keeps is decided by one planning
// function, which the layout, the writer and the loss report each call afresh, so the table, the
// blocks and the reported losses agree as long as it depends on nothing but the disk and the
// track. The size query stops after the layout.
constexpr uint32_t block_unit = 256; // the disk block, a track block's header, the unit of track sizes
constexpr char disk_signature[] = "EXTENDED CPC DSK File\r\nDisk-Info\r\n";
constexpr char track_signature[] = "Track-Info\r\n";
constexpr char creator[] = "sectortools";
constexpr uint32_t creator_at = 0x22, creator_size = 14, tracks_at = 0x30, sides_at = 0x31, sizes_at = 0x34;
// The table fills the rest of the disk block: 256 - 52 = 204 entries, which serve 204 cylinders of
// one side or 102 of two.
constexpr unsigned table_entries = block_unit - sizes_at; // 204
// 0xFF00 is 255 units of 256 bytes, the most such an entry can hold.
constexpr uint32_t largest_track_block = 0xFF00;          // the size table's entries are one byte

constexpr uint32_t track_cylinder_at = 0x10, track_side_at = 0x11, rate_at = 0x12, mode_at = 0x13,
                   size_code_at = 0x14, count_at = 0x15, gap3_at = 0x16, filler_at = 0x17, list_at = 0x18;
constexpr uint32_t entry_size = 8;
// The sector list fills the rest of the track header: (256 - 24) / 8 = 29.
constexpr unsigned max_track_sectors = (block_unit - list_at) / entry_size; // 29
constexpr uint8_t format_filler = 0xE5;

constexpr uint8_t rate_unknown = 0, rate_double = 1, rate_high = 2;
constexpr uint8_t mode_fm = 1, mode_mfm = 2;

// Controller status bits of a sector's record.
constexpr uint8_t st1_missing_mark = 0x01, st1_data_error = 0x20;
constexpr uint8_t st2_missing_data_mark = 0x01, st2_data_crc_error = 0x20, st2_control_mark = 0x40;

// GAP 3 as a controller formats a track, by the usual size code 0 to 3.
constexpr uint8_t mfm_gap3[4] = {32, 54, 84, 116};
constexpr uint8_t fm_gap3[4] = {27, 42, 58, 138};
constexpr uint8_t large_gap3 = 255;

void put_le16(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

// What one placed track keeps: the first sectors up to the 29 of the
// list and the block's size.
struct track_plan {
    unsigned count = 0; // sectors kept, from the first in stored order
    bool too_many = false, overflow = false;
    uint32_t block = 0; // bytes of the track block, a multiple of 256
};

// Keeps a prefix of the stored order: the first sector that does not fit ends the track, even if a
// later, shorter one would fit. At most one of the two flags is set, since either one ends the
// loop.
track_plan plan_track(const td_disk &disk, const td_disk_track &track) {
    track_plan p;
    uint32_t data = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        if (p.count == max_track_sectors) {
            p.too_many = true;
            break;
        }
        uint32_t length = sector_image::record_of(disk.sectors[track.first + i]).length;
        // The block header counts towards the limit. With sectors of 8192 bytes, seven make 256 +
        // 57344 = 57600 bytes, and an eighth would make 65792, above 65280, so seven are kept.
        if (block_unit + data + length > largest_track_block) {
            p.overflow = true;
            break;
        }
        data += length;
        ++p.count;
    }
    // The data is rounded up to whole units behind the header. Five sectors of 128 bytes are 640
    // bytes, rounded to 768, so the block takes 1024 bytes, or 4 units.
    p.block = block_unit + (data + block_unit - 1) / block_unit * block_unit;
    return p;
}

// The size table is kept just as it goes into the file. An entry of 0 marks a place without a
// track, as a placed track has at least its header and so at least 1 unit.
struct edsk_layout {
    track_places places;
    uint8_t size_units[table_entries] = {}; // per cylinder and side
    uint64_t size = block_unit;
};

bool lay_out(const td_disk &disk, edsk_layout &l, const td_loss_sink *losses) {
    if (!sector_image::place_tracks(disk, table_entries, table_entries / 2, l.places, losses))
        return false;
    for (unsigned c = 0; c < l.places.cylinders; ++c)
        for (unsigned h = 0; h < l.places.heads; ++h)
            if (l.places.track[c][h] >= 0) {
                track_plan p = plan_track(disk, disk.tracks[l.places.track[c][h]]);
                // The table is indexed by the disk's own number of heads, so a one-sided disk
                // fills it without gaps. Cylinder 5, side 0 is entry 5 with one head and entry 10
                // with two.
                l.size_units[c * l.places.heads + h] = static_cast<uint8_t>(p.block / block_unit);
                l.size += p.block;
            }
    return true;
}

// The check on the code guards the tables, which have four entries. Size code 2 gives 84 for MFM
// and 58 for FM; a code above 3 gives 255.
uint8_t gap3_of(const td_disk_track &track, uint8_t size_code) {
    if (size_code > 3)
        return large_gap3;
    return track.fm != 0 ? fm_gap3[size_code] : mfm_gap3[size_code];
}

// Borrows the disk, the layout and the buffer for its lifetime. The blocks must go out in table
// order, because the file holds sizes and no offsets: a reader finds a track by adding up the
// sizes before it.
struct edsk_writer {
    const td_disk &disk;
    const edsk_layout &l;
    uint8_t fill;
    const td_sink *out;
    uint8_t *data; // sector_image::largest_data_size bytes

    bool write_disk_block() {
        uint8_t block[block_unit] = {};
        // The copies leave out the strings' NULs. The signature's 34 bytes end exactly where the
        // creator field starts, and that field is padded with spaces up to the track count at
        // 0x30.
        std::memcpy(block, disk_signature, sizeof disk_signature - 1);
        std::memset(block + creator_at, ' ', creator_size);
        std::memcpy(block + creator_at, creator, sizeof creator - 1);
        block[tracks_at] = static_cast<uint8_t>(l.places.cylinders);
        block[sides_at] = static_cast<uint8_t>(l.places.heads);
        std::memcpy(block + sizes_at, l.size_units, l.places.cylinders * l.places.heads);
        return put_bytes(out, block, sizeof block);
    }

    bool write_track(const td_disk_track &track) {
        const track_plan p = plan_track(disk, track);
        uint8_t block[block_unit] = {};
        std::memcpy(block, track_signature, sizeof track_signature - 1);
        block[track_cylinder_at] = track.cylinder;
        block[track_side_at] = track.head;
        unsigned rate = td_format::data_rate_code(disk.img.data_rate);
        // Any known code other than 2 is written as the double-density rate.
        block[rate_at] = rate == td_format::unknown_data_rate ? rate_unknown
                         : rate == 2                          ? rate_high
                                                              : rate_double;
        block[mode_at] = track.fm != 0 ? mode_fm : mode_mfm;
        // The usual size is judged from all the track's sectors, including those the plan drops.
        // Where none is usual, the first sector's code is used; that case is tested before the
        // value is narrowed to a byte.
        unsigned usual = usual_size_code(disk.sectors + track.first, track.count);
        block[size_code_at] =
            usual == no_usual_size ? disk.sectors[track.first].size_code : static_cast<uint8_t>(usual);
        // The planned count, not the track's own, so that the list and the data behind it match.
        block[count_at] = static_cast<uint8_t>(p.count);
        block[gap3_at] = gap3_of(track, block[size_code_at]);
        // A fixed value, unrelated to the caller's `fill`, which goes to the reading of the data
        // fields.
        block[filler_at] = format_filler;
        uint32_t data_bytes = 0;
        for (unsigned i = 0; i < p.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            const sector_record r = sector_image::record_of(s);
            uint8_t *entry = block + list_at + i * entry_size;
            entry[0] = s.cylinder;
            entry[1] = s.head;
            entry[2] = s.number;
            entry[3] = s.size_code;
            // Without a data field both status bytes report a missing mark, and neither an error
            // nor a deleted mark is noted. Otherwise the second byte can combine them: a deleted
            // sector with a data error gets 0x20 | 0x40 = 0x60.
            if (!r.data_field) {
                entry[4] = st1_missing_mark;
                entry[5] = st2_missing_data_mark;
            } else {
                entry[4] = r.data_error ? st1_data_error : 0;
                entry[5] = static_cast<uint8_t>((r.data_error ? st2_data_crc_error : 0) |
                                                (r.deleted ? st2_control_mark : 0));
            }
            put_le16(entry + 6, r.length);
            data_bytes += r.length;
        }
        if (!put_bytes(out, block, sizeof block))
            return false;
        // A second pass over the same sectors, since the whole list has to precede the first data
        // byte.
        for (unsigned i = 0; i < p.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            const sector_record r = sector_image::record_of(s);
            if (!r.data_field)
                continue;
            sector_image::read_data_field(disk, s, r, fill, data);
            if (!put_bytes(out, data, r.length))
                return false;
        }
        static const uint8_t zero = 0;
        // Zeros fill the block up to the size in the table, without which the next track would
        // start too early. For 640 data bytes in a 1024-byte block that is 1024 - 256 - 640 = 128,
        // and none when the data is already a multiple of 256.
        return put_bytes(out, &zero, 1, p.block - block_unit - data_bytes);
    }

    bool write() {
        if (!write_disk_block())
            return false;
        for (unsigned c = 0; c < l.places.cylinders; ++c)
            for (unsigned h = 0; h < l.places.heads; ++h)
                if (l.places.track[c][h] >= 0 && !write_track(disk.tracks[l.places.track[c][h]]))
                    return false;
        return true;
    }
};

// Every loss, in the order: track headers, placement, then track by track
// as the file holds them.
void report_losses(const td_disk &disk, const td_loss_sink *losses) {
    if (losses == nullptr)
        return;
    td_disk_header_losses(&disk, losses);
    edsk_layout l;
    // Laid out once more with the sink to report placement losses; the caller has already seen
    // this layout succeed.
    lay_out(disk, l, losses);
    for (unsigned c = 0; c < l.places.cylinders; ++c)
        for (unsigned h = 0; h < l.places.heads; ++h) {
            if (l.places.track[c][h] < 0)
                continue;
            const td_disk_track &track = disk.tracks[l.places.track[c][h]];
            const track_plan p = plan_track(disk, track);
            if (p.too_many)
                report_loss(losses, TD_LOSS_SECTOR_LIMIT, track.cylinder, track.head, 0);
            if (p.overflow)
                report_loss(losses, TD_LOSS_OVERFLOW, track.cylinder, track.head, 0);
            // Sectors beyond the plan get no report of their own; the track's limit or overflow
            // loss stands for them.
            for (unsigned i = 0; i < p.count; ++i)
                sector_image::report_sector_losses(disk.sectors[track.first + i], track, losses);
        }
}

} // namespace

extern "C" {

// `*size` is set on success only, and includes the padding of each track block.
td_status td_edsk_size(const td_disk *disk, uint64_t *size) {
    edsk_layout l;
    if (!lay_out(*disk, l, nullptr))
        return TD_ERR_INVALID;
    *size = l.size;
    return TD_OK;
}

// With a null `out` the losses are reported and nothing is allocated or written. Otherwise they
// follow the writing, even when it failed, so the sink sees none before the output has been
// attempted.
td_status td_write_edsk(const td_disk *disk, uint8_t fill, const td_sink *out, const td_loss_sink *losses) {
    edsk_layout l;
    if (!lay_out(*disk, l, nullptr))
        return TD_ERR_INVALID;
    if (out == nullptr) {
        report_losses(*disk, losses);
        return TD_OK;
    }
    auto *data = static_cast<uint8_t *>(std::malloc(sector_image::largest_data_size));
    if (data == nullptr)
        return TD_ERR_NOMEM;
    edsk_writer writer{*disk, l, fill, out, data};
    bool written = writer.write();
    std::free(data);
    report_losses(*disk, losses);
    return written ? TD_OK : TD_ERR_IO;
}

} // extern "C"
