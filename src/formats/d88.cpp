// The D88 file of a disk (docs/d88.md): a 0x2B0-byte header with the
// media type and a table of 164 track offsets, then every placed track's
// sectors in stored order, each a 16-byte header (ID field, density,
// deleted mark, status) and its data.
#include "teledisk.h"

#include "format/facts.h"
#include "sector_image.h"
#include "writer_output.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

using sector_image::sector_record;
using sector_image::track_places;

// Turns a disk in memory into a D88 image in two passes: the layout places the tracks, picks the
// media type and gives each placed track its file offset, then the writer emits the header and the
// sectors from that layout. The offset table goes out before the tracks it points to, so both
// passes must visit the tracks in the same order, cylinder then side, and count the same bytes for
// a sector. The size query runs the layout alone. Losses are reported by laying the disk out again
// with the caller's sink, after any writing.
constexpr uint32_t header_size = 0x2B0;
constexpr uint32_t name_size = 17; // 16 characters and a NUL
constexpr uint32_t write_protect_at = 0x1A, media_at = 0x1B, disk_size_at = 0x1C, table_at = 0x20;
constexpr unsigned table_entries = 164;
constexpr unsigned max_cylinders = table_entries / 2; // 82, what readers assume of every media type
constexpr uint32_t sector_header_size = 16;

constexpr uint8_t media_2d = 0x00, media_2dd = 0x10, media_2hd = 0x20, media_1d = 0x30, media_1dd = 0x40;
constexpr unsigned cylinders_of_40_track_media = 42;
constexpr uint8_t density_mfm = 0x00, density_fm = 0x40;
constexpr uint8_t mark_deleted = 0x10;
constexpr uint8_t status_normal = 0x00, status_deleted = 0x10, status_data_error = 0xB0,
                  status_no_data_field = 0xF0;

// The most data bytes a track holds at 250 kbit/s MFM in one turn at 300
// rpm: a track of more needs the high-density media type.
constexpr uint32_t double_density_track_bytes = 6250;

void put_le16(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value & 0xFF);
    at[1] = static_cast<uint8_t>((value >> 8) & 0xFF);
}

void put_le32(uint8_t *at, uint32_t value) {
    put_le16(at, value & 0xFFFF);
    put_le16(at + 2, value >> 16);
}

// What the layout pass hands to the writer and the loss report. An offset of 0 stands for a place
// without a track, as a placed track starts at 0x2B0 or later.
struct d88_layout {
    track_places places;
    uint8_t media = media_2d;
    bool packed = false;       // one head, 1D or 1DD: entry c is cylinder c
    bool rate_guessed = false; // the image's data rate is unknown; `media` from the tracks
    uint32_t track_offset[256][2] = {};
    uint64_t size = header_size;
};

// The bytes a track takes in the file, sector headers included: nine sectors of 512 bytes give 9 *
// (16 + 512) = 4752.
uint32_t track_bytes(const td_disk &disk, const td_disk_track &track) {
    uint32_t bytes = 0;
    for (uint32_t i = 0; i < track.count; ++i)
        bytes += sector_header_size + sector_image::record_of(disk.sectors[track.first + i]).length;
    return bytes;
}

// Needs `places` filled in first. Rate code 2 gives 2HD whatever the number of heads or cylinders;
// for other codes the cylinder count (up to 42 or more) and the heads choose among the four
// remaining types.
uint8_t media_of(const td_disk &disk, d88_layout &l) {
    unsigned rate = td_format::data_rate_code(disk.img.data_rate);
    if (rate == td_format::unknown_data_rate) {
        l.rate_guessed = true;
        rate = 0;
        // With no known rate, one track too full for double density is enough to make the whole
        // disk 2HD. Fifteen sectors of 512 bytes hold 7680 bytes, above 6250, and switch the code
        // to 2; nine hold 4608 and leave it at 0.
        for (unsigned c = 0; c < l.places.cylinders; ++c)
            for (unsigned h = 0; h < 2; ++h)
                if (l.places.track[c][h] >= 0) {
                    const td_disk_track &track = disk.tracks[l.places.track[c][h]];
                    // The sector headers exist in the file but not on the disk's track, so they
                    // are taken out before the comparison.
                    uint32_t data = track_bytes(disk, track) - track.count * sector_header_size;
                    if (data > double_density_track_bytes)
                        rate = 2;
                }
    }
    if (rate == 2)
        return media_2hd;
    bool forty = l.places.cylinders <= cylinders_of_40_track_media;
    if (l.places.heads == 1)
        return forty ? media_1d : media_1dd;
    return forty ? media_2d : media_2dd;
}

// Fails only when the tracks cannot be placed. The steps depend on each other: the media type is
// judged from the placed tracks, and `packed` from the media type.
bool lay_out(const td_disk &disk, d88_layout &l, const td_loss_sink *losses) {
    if (!sector_image::place_tracks(disk, max_cylinders, max_cylinders, l.places, losses))
        return false;
    l.media = media_of(disk, l);
    l.packed = l.media == media_1d || l.media == media_1dd;
    // Offsets are running sums from the end of the header, kept in 64 bits until they are stored.
    // With a first track of 4752 bytes, the second placed track starts at 688 + 4752 = 5440.
    uint64_t at = header_size;
    for (unsigned c = 0; c < l.places.cylinders; ++c)
        for (unsigned h = 0; h < 2; ++h)
            if (l.places.track[c][h] >= 0) {
                l.track_offset[c][h] = static_cast<uint32_t>(at);
                at += track_bytes(disk, disk.tracks[l.places.track[c][h]]);
            }
    l.size = at;
    return true;
}

// The disk name: the comment's first line, printable ASCII only, at most
// 16 characters.
void put_name(const td_disk &disk, uint8_t *name) {
    if (disk.has_comment == 0)
        return;
    uint32_t n = 0;
    // Bytes that are not printable are skipped without ending the name or using up one of its 16
    // places, so the scan can run past the 16th comment byte. A tab between A and B gives "AB".
    for (uint32_t i = 0; i < disk.comment.len && n < name_size - 1; ++i) {
        uint8_t b = disk.comment.text[i];
        if (b == 0 || b == '\r' || b == '\n')
            break;
        if (b >= 0x20 && b < 0x7F)
            name[n++] = b;
    }
    // Trailing spaces are turned back into NULs. The caller's buffer must start zeroed, since
    // neither the terminator nor the unused places are written here.
    while (n > 0 && name[n - 1] == ' ')
        name[--n] = 0;
}

// Borrows the disk, the layout and the buffer, which must outlive it. Each step stops at the first
// failed write.
struct d88_writer {
    const td_disk &disk;
    const d88_layout &l;
    uint8_t fill;
    const td_sink *out;
    uint8_t *data; // sector_image::largest_data_size bytes

    bool write_header() {
        uint8_t header[header_size] = {};
        put_name(disk, header);
        header[write_protect_at] = 0;
        header[media_at] = l.media;
        put_le32(header + disk_size_at, static_cast<uint32_t>(l.size));
        for (unsigned c = 0; c < l.places.cylinders; ++c)
            for (unsigned h = 0; h < 2; ++h)
                if (l.places.track[c][h] >= 0) {
                    // A packed one-sided disk uses consecutive entries; other media keep two
                    // entries per cylinder, even where one side is empty. Cylinder 5, side 0 is
                    // entry 5 when packed and entry 10 otherwise. The highest, 81 * 2 + 1 = 163,
                    // is the table's last.
                    unsigned entry = l.packed ? c : c * 2 + h;
                    put_le32(header + table_at + 4 * entry, l.track_offset[c][h]);
                }
        return put_bytes(out, header, sizeof header);
    }

    bool write_track(const td_disk_track &track) {
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            const sector_record r = sector_image::record_of(s);
            uint8_t h[sector_header_size] = {s.cylinder, s.head, s.number, s.size_code};
            // The track's sector count is repeated in the header of every one of its sectors.
            put_le16(h + 4, track.count);
            h[6] = track.fm != 0 ? density_fm : density_mfm;
            h[7] = r.data_field && r.deleted ? mark_deleted : 0;
            // The order of the tests matters, as there is one status byte: a missing data field
            // wins over a data error, and that over a deleted mark. A deleted sector with a data
            // error still shows its mark in byte 7.
            h[8] = !r.data_field  ? status_no_data_field
                   : r.data_error ? status_data_error
                   : r.deleted    ? status_deleted
                                  : status_normal;
            put_le16(h + 14, r.length);
            if (!put_bytes(out, h, sizeof h))
                return false;
            // Nothing follows the header here, yet the layout has added this record's length to
            // the offsets. They stay right as long as `record_of` gives length 0 to a sector
            // without a data field.
            if (!r.data_field)
                continue;
            sector_image::read_data_field(disk, s, r, fill, data);
            if (!put_bytes(out, data, r.length))
                return false;
        }
        return true;
    }

    bool write() {
        if (!write_header())
            return false;
        for (unsigned c = 0; c < l.places.cylinders; ++c)
            for (unsigned h = 0; h < 2; ++h)
                if (l.places.track[c][h] >= 0 && !write_track(disk.tracks[l.places.track[c][h]]))
                    return false;
        return true;
    }
};

// Every loss, in the order: track headers, placement and data rate, then
// the sectors as the file holds them.
void report_losses(const td_disk &disk, const td_loss_sink *losses) {
    if (losses == nullptr)
        return;
    td_disk_header_losses(&disk, losses);
    // A second layout, this time with the sink, so that placement losses come out in their place
    // in the order. Its result can be ignored because the caller has already laid out the same
    // disk with success.
    d88_layout l;
    lay_out(disk, l, losses);
    if (l.rate_guessed)
        report_loss(losses, TD_LOSS_RATE, 0, 0, l.media == media_2hd ? 2 : 0);
    for (unsigned c = 0; c < l.places.cylinders; ++c)
        for (unsigned h = 0; h < 2; ++h)
            if (l.places.track[c][h] >= 0) {
                const td_disk_track &track = disk.tracks[l.places.track[c][h]];
                for (uint32_t i = 0; i < track.count; ++i)
                    sector_image::report_sector_losses(disk.sectors[track.first + i], track, losses);
            }
}

} // namespace

extern "C" {

// Leaves `*size` untouched on failure.
td_status td_d88_size(const td_disk *disk, uint64_t *size) {
    d88_layout l;
    if (!lay_out(*disk, l, nullptr))
        return TD_ERR_INVALID;
    *size = l.size;
    return TD_OK;
}

// A null `out` makes this a dry run that reports losses without allocating or writing. Losses are
// reported after a failed write too, but not when the layout or the allocation fails.
td_status td_write_d88(const td_disk *disk, uint8_t fill, const td_sink *out, const td_loss_sink *losses) {
    d88_layout l;
    if (!lay_out(*disk, l, nullptr))
        return TD_ERR_INVALID;
    if (out != nullptr) {
        auto *data = static_cast<uint8_t *>(std::malloc(sector_image::largest_data_size));
        if (data == nullptr)
            return TD_ERR_NOMEM;
        d88_writer writer{*disk, l, fill, out, data};
        bool written = writer.write();
        std::free(data);
        report_losses(*disk, losses);
        return written ? TD_OK : TD_ERR_IO;
    }
    report_losses(*disk, losses);
    return TD_OK;
}

} // extern "C"
