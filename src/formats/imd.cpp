// The ImageDisk file of a disk (docs/imd.md): one track record per stored
// track with its interleave, ID maps and data record types, dropping only
// what the format cannot hold.
#include "teledisk.h"

#include "disk/calendar.h"
#include "disk/sector_facts.h"
#include "format/facts.h"
#include "writer_output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Writes a disk model as an ImageDisk stream: a dated header line, the comment text closed by
// 0x1A, then one record per track in stored order. A probing writer first runs the track planning
// without output or reports, so a disk with nothing to write fails before the first byte goes out.
// The real writer then plans each track, which picks sectors and reports what is lost, and hands
// the plan to the record output. Planning marks the track's position as written, so it must run
// once per track and in stored order. An output failure ends the export with what was already put
// out left in the sink.
constexpr uint8_t comment_end = 0x1A;
constexpr uint8_t cylinder_map_bit = 0x80;
constexpr uint8_t head_map_bit = 0x40;
// The record stores its sector count in one byte, and this also sizes the arrays of the plan, so a
// track passed to plan_track must not hold more sectors.
constexpr unsigned max_track_sectors = 255;
constexpr uint8_t type_unavailable = 0;
constexpr int64_t seconds_per_day = 86400;

// Data that an IMD data record can carry: stored and not empty, or
// corrupt in the image file, which is written as far as it expands and
// marked as a data error.
bool carries_data(const td_disk_sector &s) {
    // A corrupt sector passes even when nothing of it expanded, so that it becomes a data error
    // and not an unavailable sector.
    return s.has_data != 0 && (s.flags & (TD_FLAG_SKIPPED | TD_FLAG_NO_DATA)) == 0 &&
           (s.expanded_len > 0 || is_corrupt(s));
}

// Seconds since 1970-01-01 UTC as a civil date (proleptic Gregorian).
bool civil_from_seconds(int64_t seconds, civil_time &t) {
    int64_t days = seconds / seconds_per_day;
    int64_t rest = seconds % seconds_per_day;
    // Division truncates toward zero, so times before 1970 need rounding down: -1 gives day 0,
    // rest -1, which becomes day -1 at 23:59:59.
    if (rest < 0) {
        rest += seconds_per_day;
        --days;
    }
    // Counts days from 0000-03-01 instead, which puts the leap day at the end of the counted year.
    days += 719468;
    // An era is 400 years or 146097 days; the subtraction makes negative days round down too.
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, five of them spanning 153 days. For 1970-01-01, doe is 135080,
    // yoe 369 and doy 306, so mp is 10: day 1, month 1, and the year is 369 + 1600 + 1.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    // The header has four digits for the year; on failure `t` is left as it was.
    if (year < 0 || year > 9999)
        return false;
    t = civil_time{static_cast<unsigned>(year),
                   static_cast<unsigned>(month),
                   static_cast<unsigned>(day),
                   static_cast<unsigned>(rest / 3600),
                   static_cast<unsigned>(rest / 60 % 60),
                   static_cast<unsigned>(rest % 60)};
    return true;
}

// The comment's own date wins, then the caller's time, then 1970-01-01 when that time falls
// outside years 0 to 9999.
civil_time header_time(const td_disk &disk, int64_t fallback_time) {
    civil_time t{};
    if (disk.has_comment != 0 && comment_calendar(disk.comment, t))
        return t;
    if (!civil_from_seconds(fallback_time, t))
        t = civil_time{1970, 1, 1, 0, 0, 0};
    return t;
}

bool keeps_comment_byte(uint8_t b) {
    return b >= 0x20 || b == '\t' || b == '\n' || b == '\r';
}

// The comment as IMD text: trailing NULs gone, each other NUL a line break,
// a final line break, control characters dropped (the lone 0x1A above all).
bool write_comment(const td_disk &disk, const td_sink *out, bool &dropped) {
    static const uint8_t crlf[2] = {'\r', '\n'};
    dropped = false;
    if (disk.has_comment == 0)
        return true;
    const uint8_t *text = disk.comment.text;
    size_t len = disk.comment.len;
    while (len > 0 && text[len - 1] == 0)
        --len;
    size_t run = 0; // bytes kept as they stand, not yet written
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = text[i];
        if (b != 0 && keeps_comment_byte(b)) {
            ++run;
            continue;
        }
        // Flushes the pending run before the byte that ends it, so text and line breaks stay in
        // order: A B NUL C goes out as AB, CR LF, C, CR LF.
        if (!put_bytes(out, text + i - run, run))
            return false;
        run = 0;
        if (b == 0) {
            if (!put_bytes(out, crlf, 2))
                return false;
        } else {
            dropped = true;
        }
    }
    if (!put_bytes(out, text + len - run, run))
        return false;
    // A comment that is empty or only NULs gets no line break at all.
    return len == 0 || put_bytes(out, crlf, 2);
}

// What one track becomes: the kept sectors in map order.
struct track_plan {
    // Indices into disk.sectors, not positions within the track.
    uint32_t kept[max_track_sectors];
    unsigned count = 0;
    uint8_t size_code = 0;
};

// Applies the size rule, then the duplicate rule, to `track`; reports what
// is dropped when `losses` is not null.
void plan_track(const td_disk &disk, const td_disk_track &track, track_plan &plan,
                const td_loss_sink *losses) {
    // The caller reuses one plan for all tracks, and a count left at 0 by the early return below
    // is how plan() learns that nothing can be written.
    plan.count = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        const td_disk_sector &s = disk.sectors[track.first + i];
        // Reported ahead of the early return, so these losses show even when the track has no
        // usual size; the next loop then skips the same sectors silently.
        if (s.size_code > td_format::largest_real_size_code)
            report_loss(losses, TD_LOSS_LARGE, track.cylinder, track.head, s.number);
    }
    unsigned usual = usual_size_code(disk.sectors + track.first, track.count);
    if (usual == no_usual_size)
        return;
    plan.size_code = static_cast<uint8_t>(usual);

    uint32_t same_size[max_track_sectors];
    unsigned same = 0;
    for (uint32_t i = 0; i < track.count; ++i) {
        const td_disk_sector &s = disk.sectors[track.first + i];
        if (s.size_code > td_format::largest_real_size_code)
            continue;
        if (has_other_size(s, usual))
            report_loss(losses, TD_LOSS_MIXED_SIZE, track.cylinder, track.head, s.number);
        else
            same_size[same++] = track.first + i;
    }

    // One sector per number, at the place of its first occurrence.
    for (unsigned i = 0; i < same; ++i) {
        const td_disk_sector &s = disk.sectors[same_size[i]];
        bool earlier = false;
        for (unsigned j = 0; j < i && !earlier; ++j)
            earlier = disk.sectors[same_size[j]].number == s.number;
        // Each later copy counts as a duplicate, even if its data is the one picked for the first
        // place.
        if (earlier) {
            report_loss(losses, TD_LOSS_DUPLICATE, track.cylinder, track.head, s.number);
            continue;
        }
        // Prefers the first copy with data and no CRC error, then the first with data, then the
        // first occurrence. With copies at 4 (no data), 7 (CRC error) and 9 (good), 9 is kept in
        // the place of 4.
        uint32_t pick = same_size[i];
        uint32_t with_data = UINT32_MAX;
        for (unsigned j = i; j < same; ++j) {
            const td_disk_sector &copy = disk.sectors[same_size[j]];
            if (copy.number != s.number || !carries_data(copy))
                continue;
            if (!has_crc_error(copy)) {
                with_data = same_size[j];
                break;
            }
            if (with_data == UINT32_MAX)
                with_data = same_size[j];
        }
        if (with_data != UINT32_MAX)
            pick = with_data;
        plan.kept[plan.count++] = pick;
    }
}

struct imd_writer {
    const td_disk &disk;
    const td_sink *out;
    const td_loss_sink *losses;
    // Indexed by cylinder and head; set only for a track that keeps a sector, so an empty one does
    // not block a later track at the same position.
    bool written[256][2] = {};
    uint8_t data[size_t{128} << td_format::largest_real_size_code]; // the sector being written

    // Whether `track` is written; with `report_losses`, also what it loses.
    bool plan(const td_disk_track &track, track_plan &p, bool report_losses) {
        const td_loss_sink *l = report_losses ? losses : nullptr;
        if (track.count == 0)
            return false;
        // Must come before the lookup in `written`, which has room for heads 0 and 1 only.
        if (track.head > 1) {
            report_loss(l, TD_LOSS_HIGH_HEAD, track.cylinder, track.head, 0);
            return false;
        }
        if (written[track.cylinder][track.head]) {
            report_loss(l, TD_LOSS_REPEATED_TRACK, track.cylinder, track.head, 0);
            return false;
        }
        plan_track(disk, track, p, l);
        if (p.count == 0)
            return false;
        written[track.cylinder][track.head] = true;
        return true;
    }

    bool write_sector(const td_disk_track &track, const td_disk_sector &s) {
        // The sector keeps its entry in the maps, so it still needs a data record: the single type
        // byte 0.
        if (!carries_data(s)) {
            if (s.has_data != 0 && s.length_differs != 0)
                report_loss(losses, TD_LOSS_UNAVAILABLE, track.cylinder, track.head, s.number);
            return put_bytes(out, &type_unavailable, 1);
        }
        // The data record marks both kinds of bad data as a data error.
        bool error = has_crc_error(s);
        report_corruption(losses, s, track.cylinder, track.head, true);
        if (s.length_differs != 0 && s.unexpanded == 0)
            report_loss(losses, TD_LOSS_LENGTH, track.cylinder, track.head, s.number);
        // Taken from the size code and not from expanded_len, because a reader derives the
        // record's length from the size code.
        uint32_t size = uint32_t{128} << s.size_code;
        td_disk_sector_read(&disk, &s, data);
        bool uniform = true;
        for (uint32_t i = 1; i < size && uniform; ++i)
            uniform = data[i] == data[0];
        // Type 1 is plain data, with 1 added for a single repeated byte, 2 for deleted and 4 for
        // an error; a uniform deleted sector with a CRC error gives 8.
        uint8_t type =
            static_cast<uint8_t>(1 + (uniform ? 1 : 0) + (is_deleted(s) ? 2 : 0) + (error ? 4 : 0));
        if (!put_bytes(out, &type, 1))
            return false;
        return uniform ? put_bytes(out, data, 1) : put_bytes(out, data, size);
    }

    bool write_track(const td_disk_track &track, const track_plan &p, int mode) {
        bool cylinder_map = false, head_map = false;
        uint8_t numbers[max_track_sectors], cylinders[max_track_sectors], heads[max_track_sectors];
        for (unsigned i = 0; i < p.count; ++i) {
            const td_disk_sector &s = disk.sectors[p.kept[i]];
            numbers[i] = s.number;
            cylinders[i] = s.cylinder;
            heads[i] = s.head;
            // One differing sector ID is enough to need the map, which then lists every kept
            // sector.
            cylinder_map = cylinder_map || s.cylinder != track.cylinder;
            head_map = head_map || s.head != track.head;
        }
        // plan() lets only heads 0 and 1 through, so the head cannot run into the map bits: head 1
        // with a cylinder map gives 0x81.
        uint8_t head_byte = static_cast<uint8_t>(track.head | (cylinder_map ? cylinder_map_bit : 0) |
                                                 (head_map ? head_map_bit : 0));
        uint8_t record[5] = {static_cast<uint8_t>(mode), track.cylinder, head_byte,
                             static_cast<uint8_t>(p.count), p.size_code};
        // The order is fixed: five bytes, numbers, cylinder map, head map, then data records in
        // the order of the numbers.
        if (!put_bytes(out, record, sizeof record) || !put_bytes(out, numbers, p.count))
            return false;
        if (cylinder_map && !put_bytes(out, cylinders, p.count))
            return false;
        if (head_map && !put_bytes(out, heads, p.count))
            return false;
        for (unsigned i = 0; i < p.count; ++i)
            if (!write_sector(track, disk.sectors[p.kept[i]]))
                return false;
        return true;
    }
};

} // namespace

extern "C" {

int td_imd_mode(const td_disk *disk, const td_disk_track *track) {
    // The rate belongs to the whole disk, so only FM or MFM varies between tracks. Rate code 2
    // gives mode 0 for FM and 3 for MFM; code 0 gives 2 and 5.
    unsigned rate = td_format::data_rate_code(disk->img.data_rate);
    if (rate == td_format::unknown_data_rate)
        return -1;
    return (track->fm != 0 ? 0 : 3) + static_cast<int>(2 - rate);
}

td_status td_write_imd(const td_disk *disk, int64_t fallback_time, const td_sink *out,
                       const td_loss_sink *losses) {
    // Also ensures that td_imd_mode cannot return -1 below, where the mode is cast to a byte.
    if (td_format::data_rate_code(disk->img.data_rate) == td_format::unknown_data_rate)
        return TD_ERR_INVALID;
    // A first pass without output finds whether any track is written.
    bool any = false;
    {
        imd_writer probe{*disk, nullptr, nullptr, {}, {}};
        track_plan p;
        for (uint32_t t = 0; t < disk->track_count && !any; ++t)
            any = probe.plan(disk->tracks[t], p, false);
    }
    if (!any)
        return TD_ERR_INVALID;

    civil_time when = header_time(*disk, fallback_time);
    char header[48];
    int n = std::snprintf(header, sizeof header, "IMD 1.18: %02u/%02u/%04u %02u:%02u:%02u\r\n", when.day,
                          when.month, when.year, when.hour, when.minute, when.second);
    if (!put_bytes(out, reinterpret_cast<const uint8_t *>(header), static_cast<size_t>(n)))
        return TD_ERR_IO;
    bool dropped = false;
    if (!write_comment(*disk, out, dropped) || !put_bytes(out, &comment_end, 1))
        return TD_ERR_IO;
    td_disk_header_losses(disk, losses);
    if (dropped)
        report_loss(losses, TD_LOSS_COMMENT, 0, 0, 0);

    // A fresh writer is needed, since the probe has already marked a track as written.
    imd_writer writer{*disk, out, losses, {}, {}};
    track_plan p;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        // A false plan only skips the track; a failed write ends the export.
        if (writer.plan(track, p, true) && !writer.write_track(track, p, td_imd_mode(disk, &track)))
            return TD_ERR_IO;
    }
    return TD_OK;
}

} // extern "C"
