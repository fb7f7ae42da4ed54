// The HFE file of a disk (docs/hfe.md): every track as the bit cells a
// drive would read, laid out as an IBM controller formats it, with the
// sectors in stored order and their IDs, marks and errors as stored.
#include "teledisk.h"

#include "disk/sector_facts.h"
#include "format/crc16.h"
#include "format/facts.h"
#include "writer_output.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t block_size = 512;
constexpr size_t half_block = 256;
constexpr unsigned max_cylinders = 255; // the header's track count is one byte
constexpr unsigned max_track_sectors = 255;
constexpr uint8_t largest_data_code =
    TD_NO_DATA_SIZE_CODE - 1; // the largest size code a sector stores data for
constexpr uint8_t drive_8_inch = 5;
constexpr uint8_t encoding_mfm = 0, encoding_fm = 2;
constexpr uint8_t mark_id = 0xFE, mark_data = 0xFB, mark_deleted = 0xF8, mark_index = 0xFC;
constexpr uint8_t fm_mark_clock = 0xC7, fm_index_clock = 0xD7;
constexpr uint16_t mfm_a1_sync = 0x4489, mfm_c2_sync = 0x5224; // one clock cell missing

// The bytes of one track of an encoding, in data bytes (each 16 cells).
struct track_format {
    unsigned gap4a, gap4a_min, sync_index, index_mark, gap1, gap1_min;
    unsigned id_field, gap2, data_overhead, gap3, gap3_min;
    uint8_t gap_byte;
};

// System/34 (MFM) and 3740 (FM); gap 3 is the most a track gets.
constexpr track_format mfm_format{80, 16, 12, 4, 50, 16, 22, 22, 18, 84, 8, 0x4E};
constexpr unsigned mfm_high_density_gap3 = 108;
constexpr track_format fm_format{40, 8, 6, 1, 26, 8, 13, 11, 9, 27, 4, 0xFF};

// ---- cells ---------------------------------------------------------------

constexpr uint8_t reversed(uint8_t b) {
    b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// 16 cells, the first in time in bit 15, as the two file bytes (the
// first cell in time in the least significant bit).
constexpr uint16_t file_order(uint16_t cells) {
    return static_cast<uint16_t>(reversed(static_cast<uint8_t>(cells >> 8)) |
                                 reversed(static_cast<uint8_t>(cells & 0xFF)) << 8);
}

constexpr uint16_t mfm_cells(uint8_t data, unsigned previous_bit) {
    uint16_t cells = 0;
    for (int bit = 7; bit >= 0; --bit) {
        unsigned d = (unsigned{data} >> bit) & 1u;
        unsigned clock = previous_bit == 0 && d == 0 ? 1u : 0u;
        cells = static_cast<uint16_t>(unsigned{cells} << 2 | clock << 1 | d);
        previous_bit = d;
    }
    return cells;
}

constexpr uint16_t fm_cells(uint8_t data, uint8_t clock) {
    uint16_t cells = 0;
    for (int bit = 7; bit >= 0; --bit)
        cells = static_cast<uint16_t>(unsigned{cells} << 2 | ((unsigned{clock} >> bit) & 1u) << 1 |
                                      ((unsigned{data} >> bit) & 1u));
    return cells;
}

// Each cell followed by an empty one: a track at half the file's cell rate.
constexpr uint32_t stretched(uint16_t cells) {
    uint32_t out = 0;
    for (int bit = 15; bit >= 0; --bit)
        out = out << 2 | ((unsigned{cells} >> bit) & 1u) << 1;
    return out;
}

// Made by the compiler, so that no program pays for them at its start.
struct cell_tables {
    uint16_t mfm[2][256]{}; // file bytes of a data byte after a data bit 0 or 1
    uint16_t fm[256]{};
    uint32_t fm_stretched[256]{};
    constexpr cell_tables() {
        for (unsigned b = 0; b < 256; ++b) {
            auto byte = static_cast<uint8_t>(b);
            mfm[0][b] = file_order(mfm_cells(byte, 0));
            mfm[1][b] = file_order(mfm_cells(byte, 1));
            fm[b] = file_order(fm_cells(byte, 0xFF));
            fm_stretched[b] = stretched(fm_cells(byte, 0xFF));
        }
    }
};

constexpr cell_tables tables;

uint16_t crc_ccitt(const uint8_t *bytes, size_t len, uint16_t crc) {
    return td_format::crc16(td_format::crc16_kind::ccitt, bytes, len, crc);
}

// Writes one side of a track as cells into a buffer of the file's bytes.
struct cell_writer {
    uint8_t *out;
    size_t at = 0;
    bool fm = false;
    bool stretch = false; // FM at half the file's cell rate
    unsigned last_bit = 0;

    void put16(uint16_t file_bytes) {
        out[at] = static_cast<uint8_t>(file_bytes & 0xFF);
        out[at + 1] = static_cast<uint8_t>(file_bytes >> 8);
        at += 2;
    }
    void put_cells(uint16_t cells) {
        if (stretch) {
            uint32_t wide = stretched(cells);
            put16(file_order(static_cast<uint16_t>(wide >> 16)));
            put16(file_order(static_cast<uint16_t>(wide & 0xFFFF)));
        } else {
            put16(file_order(cells));
        }
    }
    void data(const uint8_t *bytes, size_t len) {
        if (!fm) {
            // Locals, so the stores do not make the compiler reload them.
            uint8_t *o = out + at;
            unsigned bit = last_bit;
            for (size_t i = 0; i < len; ++i) {
                uint16_t cells = tables.mfm[bit][bytes[i]];
                o[2 * i] = static_cast<uint8_t>(cells & 0xFF);
                o[2 * i + 1] = static_cast<uint8_t>(cells >> 8);
                bit = bytes[i] & 1u;
            }
            at += 2 * len;
            last_bit = bit;
        } else if (!stretch) {
            for (size_t i = 0; i < len; ++i)
                put16(tables.fm[bytes[i]]);
        } else {
            for (size_t i = 0; i < len; ++i) {
                uint32_t wide = tables.fm_stretched[bytes[i]];
                put16(file_order(static_cast<uint16_t>(wide >> 16)));
                put16(file_order(static_cast<uint16_t>(wide & 0xFFFF)));
            }
        }
    }
    void repeat(uint8_t byte, size_t count) {
        if (count == 0)
            return;
        data(&byte, 1);
        if (fm) {
            for (size_t i = 1; i < count; ++i)
                data(&byte, 1);
            return;
        }
        // After the first, every copy follows its own last bit: the same cells.
        uint16_t cells = tables.mfm[byte & 1u][byte];
        uint8_t *o = out + at;
        for (size_t i = 0; i + 1 < count; ++i) {
            o[2 * i] = static_cast<uint8_t>(cells & 0xFF);
            o[2 * i + 1] = static_cast<uint8_t>(cells >> 8);
        }
        at += 2 * (count - 1);
    }
    // An address mark: MFM three sync bytes and the mark, FM the mark with its clock.
    void mark(uint8_t byte, bool index) {
        if (fm) {
            put_cells(fm_cells(byte, index ? fm_index_clock : fm_mark_clock));
            return;
        }
        for (int i = 0; i < 3; ++i)
            put_cells(index ? mfm_c2_sync : mfm_a1_sync);
        last_bit = index ? 0u : 1u; // C2 ends in 0, A1 in 1
        data(&byte, 1);
    }
    // The CRC of a field begins with the sync bytes in MFM.
    uint16_t crc_start(uint8_t mark_byte) const {
        static const uint8_t a1[3] = {0xA1, 0xA1, 0xA1};
        uint16_t crc = fm ? 0xFFFF : crc_ccitt(a1, 3, 0xFFFF);
        return crc_ccitt(&mark_byte, 1, crc);
    }
    void crc(uint16_t value) {
        uint8_t two[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
        data(two, 2);
    }
};

// ---- the plan ------------------------------------------------------------

// How a sector is written: which one of the model, with or without a data field.
struct planned_sector {
    uint32_t index;
    bool data_field;
    uint32_t data_size;
};

struct track_plan {
    planned_sector sectors[max_track_sectors];
    unsigned count = 0;
    unsigned gap4a = 0, gap1 = 0, gap3 = 0;
};

// The disk's data rate and rotation as the file says them.
struct file_rate {
    unsigned kbps = 0; // data bit rate of the file
    unsigned rpm = 0;
    size_t side_bytes = 0; // file bytes per side of a track
    bool all_fm = false;   // every track FM: the file's cells are FM's
    uint8_t setting = 0;   // data-rate code the tracks were read at (0 to 2)
};

const track_format &format_of(const td_disk_track &track) {
    return track.fm != 0 ? fm_format : mfm_format;
}

unsigned setting_kbps(uint8_t code) {
    static const unsigned kbps[3] = {250, 300, 500};
    return kbps[code];
}

file_rate rate_for(const td_disk &disk, uint8_t setting, bool all_fm) {
    file_rate r;
    r.setting = setting;
    r.all_fm = all_fm;
    unsigned kbps = setting_kbps(setting);
    uint8_t drive = disk.img.drv_type;
    if (kbps == 300) {
        // A double-density disk in a 360-RPM drive: the same cells a turn as 250 at 300 RPM.
        kbps = 250;
        r.rpm = 300;
    } else if (drive == drive_8_inch || (kbps == 500 && drive <= 2)) {
        r.rpm = 360; // 8" drives, and 5.25" high density
    } else {
        r.rpm = 300;
    }
    r.kbps = all_fm ? kbps / 2 : kbps;
    r.side_bytes = size_t{r.kbps} * 15000 / r.rpm;
    return r;
}

// Data bytes a track of `track` holds at `rate`.
size_t track_room(const td_disk_track &track, const file_rate &rate) {
    bool stretch = track.fm != 0 && !rate.all_fm;
    return rate.side_bytes / (stretch ? 4 : 2);
}

bool is_better_copy(const td_disk_sector &candidate, const td_disk_sector &current) {
    if (candidate.has_data == 0)
        return false;
    if (current.has_data == 0)
        return true;
    return has_crc_error(current) && !has_crc_error(candidate);
}

// Whether the sector gets a data field: stored data, or a sector left out
// as unallocated (filled) of a size a data field can have.
bool has_data_field(const td_disk_sector &s) {
    if (s.has_data != 0)
        return true;
    return (s.flags & TD_FLAG_SKIPPED) != 0 && (s.flags & TD_FLAG_NO_DATA) == 0 &&
           s.size_code <= largest_data_code;
}

size_t sector_length(const track_format &f, const planned_sector &p) {
    return f.id_field + f.gap2 + (p.data_field ? f.data_overhead + p.data_size : 0);
}

// Picks the sectors of `track` (one per number), then fits the gaps to
// `room`; reports what is lost when `losses` is not null. Returns false
// when even minimal gaps leave sectors out (they are cut from the plan).
bool plan_track(const td_disk &disk, const td_disk_track &track, size_t room, unsigned gap3_max,
                track_plan &plan, const td_loss_sink *losses) {
    const track_format &f = format_of(track);
    plan.count = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        const td_disk_sector &s = disk.sectors[track.first + i];
        unsigned earlier = 0;
        while (earlier < plan.count && disk.sectors[plan.sectors[earlier].index].number != s.number)
            ++earlier;
        if (earlier < plan.count) {
            report_loss(losses, TD_LOSS_DUPLICATE, track.cylinder, track.head, s.number);
            if (is_better_copy(s, disk.sectors[plan.sectors[earlier].index]))
                plan.sectors[earlier].index = track.first + i;
            continue;
        }
        plan.sectors[plan.count++] = planned_sector{track.first + i, false, 0};
    }
    size_t sectors_bytes = 0;
    for (unsigned i = 0; i < plan.count; ++i) {
        planned_sector &p = plan.sectors[i];
        const td_disk_sector &s = disk.sectors[p.index];
        p.data_field = has_data_field(s);
        p.data_size = p.data_field ? uint32_t{128} << s.size_code : 0;
        sectors_bytes += sector_length(f, p);
    }
    size_t n = plan.count;
    size_t index_std = f.gap4a + f.sync_index + f.index_mark + f.gap1;
    size_t index_min = f.gap4a_min + f.sync_index + f.index_mark + f.gap1_min;
    plan.gap4a = f.gap4a;
    plan.gap1 = f.gap1;
    if (index_std + sectors_bytes + n * f.gap3_min <= room) {
        size_t spare = room - index_std - sectors_bytes;
        size_t gap3 = n == 0 ? gap3_max : spare / n;
        plan.gap3 = static_cast<unsigned>(gap3 < gap3_max ? gap3 : gap3_max);
        return true;
    }
    plan.gap3 = f.gap3_min;
    if (index_min + sectors_bytes + n * f.gap3_min <= room) {
        // The index gaps give up what the sectors need, gap 4a first.
        size_t short_by = index_std + sectors_bytes + n * f.gap3_min - room;
        size_t from_4a = short_by < f.gap4a - f.gap4a_min ? short_by : f.gap4a - f.gap4a_min;
        plan.gap4a = static_cast<unsigned>(f.gap4a - from_4a);
        plan.gap1 = static_cast<unsigned>(f.gap1 - (short_by - from_4a));
        return true;
    }
    plan.gap4a = f.gap4a_min;
    plan.gap1 = f.gap1_min;
    size_t used = index_min;
    unsigned kept = 0;
    while (kept < plan.count && used + sector_length(f, plan.sectors[kept]) + f.gap3_min <= room)
        used += sector_length(f, plan.sectors[kept++]) + f.gap3_min;
    plan.count = kept;
    report_loss(losses, TD_LOSS_OVERFLOW, track.cylinder, track.head, 0);
    return false;
}

// Where each track goes: per cylinder and head the index of its track, or -1.
struct placement {
    int32_t track[max_cylinders][2];
    unsigned cylinders = 0, sides = 1;
    bool any_mfm = false;
};

bool place_tracks(const td_disk &disk, placement &p, const td_loss_sink *losses) {
    for (auto &cylinder : p.track)
        cylinder[0] = cylinder[1] = -1;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        if (track.count == 0)
            continue;
        if (track.head > 1) {
            report_loss(losses, TD_LOSS_HIGH_HEAD, track.cylinder, track.head, 0);
            continue;
        }
        if (track.cylinder >= max_cylinders) {
            report_loss(losses, TD_LOSS_HIGH_CYLINDER, track.cylinder, track.head, 0);
            continue;
        }
        if (p.track[track.cylinder][track.head] >= 0) {
            report_loss(losses, TD_LOSS_REPEATED_TRACK, track.cylinder, track.head, 0);
            continue;
        }
        p.track[track.cylinder][track.head] = static_cast<int32_t>(t);
        if (track.cylinder + 1u > p.cylinders)
            p.cylinders = track.cylinder + 1u;
        if (track.head == 1)
            p.sides = 2;
        if (track.fm == 0)
            p.any_mfm = true;
    }
    return p.cylinders > 0;
}

unsigned gap3_limit(const td_disk_track &track, const file_rate &rate) {
    if (track.fm != 0)
        return fm_format.gap3;
    return rate.setting == 2 ? mfm_high_density_gap3 : mfm_format.gap3;
}

// The rate of the file; for an unknown rate the lowest at which every
// track fits, reported as a loss.
file_rate choose_rate(const td_disk &disk, const placement &p, const td_loss_sink *losses) {
    uint8_t code = td_format::data_rate_code(disk.img.data_rate);
    if (code != td_format::unknown_data_rate)
        return rate_for(disk, code, !p.any_mfm);
    file_rate low = rate_for(disk, 0, !p.any_mfm);
    track_plan plan;
    bool fits = true;
    for (unsigned c = 0; c < p.cylinders && fits; ++c)
        for (unsigned h = 0; h < 2 && fits; ++h)
            if (p.track[c][h] >= 0) {
                const td_disk_track &track = disk.tracks[p.track[c][h]];
                fits = plan_track(disk, track, track_room(track, low), gap3_limit(track, low), plan, nullptr);
            }
    file_rate chosen = fits ? low : rate_for(disk, 2, !p.any_mfm);
    report_loss(losses, TD_LOSS_RATE, 0, 0, chosen.setting);
    return chosen;
}

struct hfe_layout {
    placement where;
    file_rate rate;
    size_t list_blocks = 0, cylinder_blocks = 0;
    uint64_t size = 0;
};

bool lay_out(const td_disk &disk, hfe_layout &layout, const td_loss_sink *losses) {
    if (!place_tracks(disk, layout.where, losses))
        return false;
    layout.rate = choose_rate(disk, layout.where, losses);
    layout.list_blocks = (layout.where.cylinders * 4 + block_size - 1) / block_size;
    layout.cylinder_blocks = (layout.rate.side_bytes + half_block - 1) / half_block;
    layout.size =
        block_size * (1 + layout.list_blocks + uint64_t{layout.where.cylinders} * layout.cylinder_blocks);
    return true;
}

// ---- writing -------------------------------------------------------------

// The data of a sector as its data field carries it: the stored data,
// padded with `fill` where it expanded short, or `fill` alone. `buffer`
// holds the largest data field.
const uint8_t *sector_bytes(const td_disk &disk, uint32_t index, uint32_t size, uint8_t fill,
                            uint8_t *buffer) {
    const td_disk_sector &s = disk.sectors[index];
    uint32_t kept = 0;
    if (s.has_data != 0 && s.size == size && td_disk_sector_read(&disk, &s, buffer) == TD_OK)
        kept = s.expanded_len < size ? s.expanded_len : size;
    std::memset(buffer + kept, fill, size - kept);
    return buffer;
}

struct hfe_writer {
    const td_disk &disk;
    const hfe_layout &layout;
    uint8_t fill;
    const td_loss_sink *losses;
    uint8_t *sector_buffer; // the largest data field
    uint8_t *cells;         // one side
    uint8_t *blocks;        // one cylinder as stored

    uint8_t file_encoding() const { return layout.rate.all_fm ? encoding_fm : encoding_mfm; }

    void write_sector(cell_writer &w, const td_disk_track &track, const planned_sector &p, unsigned gap3) {
        const track_format &f = format_of(track);
        const td_disk_sector &s = disk.sectors[p.index];
        w.repeat(0x00, f.sync_index);
        w.mark(mark_id, false);
        uint8_t id[4] = {s.cylinder, s.head, s.number, s.size_code};
        w.data(id, 4);
        w.crc(crc_ccitt(id, 4, w.crc_start(mark_id)));
        w.repeat(f.gap_byte, f.gap2);
        if (p.data_field) {
            uint8_t mark = is_deleted(s) ? mark_deleted : mark_data;
            const uint8_t *bytes = sector_bytes(disk, p.index, p.data_size, fill, sector_buffer);
            w.repeat(0x00, f.sync_index);
            w.mark(mark, false);
            w.data(bytes, p.data_size);
            uint16_t crc = crc_ccitt(bytes, p.data_size, w.crc_start(mark));
            // Both kinds of bad data keep a bad CRC: the original disk's
            // error and the image file's corruption.
            w.crc(has_crc_error(s) ? static_cast<uint16_t>(~crc) : crc);
        }
        w.repeat(f.gap_byte, gap3);
    }

    // One side into `cells`: the track of that place, or an unformatted
    // one of the file's gap bytes; then gap 4b to the end.
    void write_side(int32_t track_index) {
        size_t side = layout.rate.side_bytes;
        cell_writer w{cells};
        if (track_index < 0) {
            w.fm = layout.rate.all_fm;
            w.repeat(layout.rate.all_fm ? fm_format.gap_byte : mfm_format.gap_byte, side / 2 + 1);
        } else {
            const td_disk_track &track = disk.tracks[track_index];
            const track_format &f = format_of(track);
            w.fm = track.fm != 0;
            w.stretch = w.fm && !layout.rate.all_fm;
            track_plan plan;
            plan_track(disk, track, track_room(track, layout.rate), gap3_limit(track, layout.rate), plan,
                       losses);
            w.repeat(f.gap_byte, plan.gap4a);
            w.repeat(0x00, f.sync_index);
            w.mark(mark_index, true);
            w.repeat(f.gap_byte, plan.gap1);
            for (unsigned i = 0; i < plan.count; ++i)
                write_sector(w, track, plan.sectors[i], plan.gap3);
            while (w.at < side)
                w.repeat(f.gap_byte, 1);
        }
        std::memset(cells + side, 0, layout.cylinder_blocks * half_block - side);
    }

    void write_cylinder(unsigned c) {
        size_t halves = layout.cylinder_blocks;
        for (unsigned h = 0; h < 2; ++h) {
            if (h == 1 && layout.where.sides == 1) {
                for (size_t b = 0; b < halves; ++b)
                    std::memset(blocks + b * block_size + half_block, 0, half_block);
                continue;
            }
            write_side(layout.where.track[c][h]);
            for (size_t b = 0; b < halves; ++b)
                std::memcpy(blocks + b * block_size + h * half_block, cells + b * half_block, half_block);
        }
    }

    void header(uint8_t *out) const {
        std::memset(out, 0xFF, block_size);
        std::memcpy(out, "HXCPICFE", 8);
        out[0x08] = 0;
        out[0x09] = static_cast<uint8_t>(layout.where.cylinders);
        out[0x0A] = static_cast<uint8_t>(layout.where.sides);
        out[0x0B] = file_encoding();
        out[0x0C] = static_cast<uint8_t>(layout.rate.kbps & 0xFF);
        out[0x0D] = static_cast<uint8_t>(layout.rate.kbps >> 8);
        out[0x0E] = static_cast<uint8_t>(layout.rate.rpm & 0xFF);
        out[0x0F] = static_cast<uint8_t>(layout.rate.rpm >> 8);
        out[0x10] = disk.img.drv_type == drive_8_inch ? 7 : (layout.rate.setting == 2 ? 1 : 0);
        out[0x11] = 0;
        out[0x12] = 1;
        out[0x13] = 0;
        out[0x14] = 0xFF;
        out[0x15] = 0xFF;
        for (unsigned h = 0; h < 2; ++h) {
            int32_t t = layout.where.track[0][h];
            uint8_t encoding =
                t < 0 ? file_encoding() : (disk.tracks[t].fm != 0 ? encoding_fm : encoding_mfm);
            out[0x16 + 2 * h] = encoding != file_encoding() ? 0x00 : 0xFF;
            out[0x17 + 2 * h] = encoding != file_encoding() ? encoding : 0xFF;
        }
    }

    bool write(const td_sink *out) {
        uint8_t *first = blocks;
        header(first);
        if (!put_bytes(out, first, block_size))
            return false;
        size_t list_bytes = layout.list_blocks * block_size;
        std::memset(first, 0xFF, list_bytes);
        for (unsigned c = 0; c < layout.where.cylinders; ++c) {
            size_t at = 1 + layout.list_blocks + c * layout.cylinder_blocks;
            size_t length = 2 * layout.rate.side_bytes;
            uint8_t *entry = first + 4 * c;
            entry[0] = static_cast<uint8_t>(at & 0xFF);
            entry[1] = static_cast<uint8_t>(at >> 8);
            entry[2] = static_cast<uint8_t>(length & 0xFF);
            entry[3] = static_cast<uint8_t>(length >> 8);
        }
        if (!put_bytes(out, first, list_bytes))
            return false;
        for (unsigned c = 0; c < layout.where.cylinders; ++c) {
            write_cylinder(c);
            if (!put_bytes(out, blocks, layout.cylinder_blocks * block_size))
                return false;
        }
        return true;
    }

    // The losses of the tracks alone, in the order the file holds them.
    void report_tracks() {
        track_plan plan;
        for (unsigned c = 0; c < layout.where.cylinders; ++c)
            for (unsigned h = 0; h < 2; ++h) {
                int32_t t = layout.where.track[c][h];
                if (t < 0)
                    continue;
                const td_disk_track &track = disk.tracks[t];
                plan_track(disk, track, track_room(track, layout.rate), gap3_limit(track, layout.rate), plan,
                           losses);
                for (unsigned i = 0; i < plan.count; ++i) {
                    const td_disk_sector &s = disk.sectors[plan.sectors[i].index];
                    if (!plan.sectors[i].data_field || s.has_data == 0)
                        continue;
                    report_corruption(losses, s, track.cylinder, track.head, true);
                    if (s.length_differs != 0 && s.unexpanded == 0)
                        report_loss(losses, TD_LOSS_LENGTH, track.cylinder, track.head, s.number);
                }
            }
    }
};

// Every loss, in the order: placement, data rate, then track by track as
// the file holds them.
void report_losses(const td_disk &disk, const td_loss_sink *losses) {
    if (losses == nullptr)
        return;
    td_disk_header_losses(&disk, losses);
    hfe_layout layout;
    lay_out(disk, layout, losses);
    hfe_writer reporter{disk, layout, 0, losses, nullptr, nullptr, nullptr};
    reporter.report_tracks();
}

} // namespace

extern "C" {

td_status td_hfe_size(const td_disk *disk, uint64_t *size) {
    hfe_layout layout;
    if (!lay_out(*disk, layout, nullptr))
        return TD_ERR_INVALID;
    *size = layout.size;
    return TD_OK;
}

td_status td_write_hfe(const td_disk *disk, const td_hfe_options *options, const td_sink *out,
                       const td_loss_sink *losses) {
    hfe_layout layout;
    if (!lay_out(*disk, layout, nullptr))
        return TD_ERR_INVALID;
    if (out == nullptr) {
        report_losses(*disk, losses);
        return TD_OK;
    }
    size_t sector_max = size_t{128} << largest_data_code;
    // One side's cells, with room for what the last gap byte spills past its end.
    size_t cells_bytes = layout.cylinder_blocks * half_block + 8;
    size_t block_bytes =
        layout.cylinder_blocks > layout.list_blocks ? layout.cylinder_blocks : layout.list_blocks;
    auto *memory = static_cast<uint8_t *>(std::malloc(sector_max + cells_bytes + block_bytes * block_size));
    if (memory == nullptr)
        return TD_ERR_NOMEM;
    hfe_writer writer{*disk,
                      layout,
                      options != nullptr ? options->fill : uint8_t{0},
                      nullptr,
                      memory,
                      memory + sector_max,
                      memory + sector_max + cells_bytes};
    td_status status = writer.write(out) ? TD_OK : TD_ERR_IO;
    std::free(memory);
    report_losses(*disk, losses);
    return status;
}

} // extern "C"
