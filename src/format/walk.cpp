// The record walk (docs/format.md, "Layout"): one state machine that hands
// out each record once it has passed its parser, so that every reader of
// an image shares the same order and the same bounds checks.
#include "records.h"
#include "teledisk.h"

#include <cstdint>
#include <cstring>

namespace {

// What the walk expects next.
enum walk_state : int {
    expect_img_hdr = 0,
    expect_comment_hdr,
    expect_track_hdr,
    expect_sector_hdr,
    expect_sector_data_hdr,
    expect_payload,
    walk_done,
    walk_failed
};

constexpr uint8_t no_data_flags = TD_FLAG_SKIPPED | TD_FLAG_NO_DATA;

// The walk's own record holds the enclosing records; each call hands out a
// copy of it taken before this record's fields are set, and then sets them
// in both. Copying after setting them would load bytes just stored, which
// stalls the processor on every record; so does storing the bounds in the
// walk's record, so only a failure keeps them there.
template <typename Set> void set_both(td_walk *walk, td_record *record, Set set) {
    set(walk->current);
    set(*record);
}

// The walk's record field by field, each read as wide as it is stored:
// one block copy would read fields stored at other widths.
void copy_record(const td_record &from, td_record &to) {
    to.kind = from.kind;
    to.offset = from.offset;
    to.next = from.next;
    to.img = from.img;
    to.comment = from.comment;
    to.track = from.track;
    to.sector_index = from.sector_index;
    to.sector = from.sector;
    to.has_data = from.has_data;
    to.data = from.data;
    to.payload = from.payload;
    to.payload_len = from.payload_len;
}

td_status fail(td_walk *walk, td_record_kind kind, td_record *record) {
    walk->state = walk_failed;
    set_both(walk, record, [&](td_record &r) {
        r.kind = kind;
        r.offset = walk->offset;
        r.next = walk->offset;
    });
    return TD_ERR_INVALID;
}

// Hands out the record from `offset` to the walk's new offset.
td_status hand_out(td_walk *walk, td_record_kind kind, uint32_t offset, td_record *record) {
    record->kind = kind;
    record->offset = offset;
    record->next = walk->offset;
    return TD_OK;
}

// The next sector header of the current track, or the record without
// bytes that follows its last sector.
td_status next_in_track(td_walk *walk, td_record *record) {
    const td_record &cur = walk->current;
    uint32_t at = walk->offset;
    if (walk->sectors == cur.track.sectors) {
        walk->state = expect_track_hdr;
        return hand_out(walk, TD_REC_TRACK_END, at, record);
    }
    td_sector_hdr sector;
    if (!td_format::parse_sector_hdr(walk->file, at, sector))
        return fail(walk, TD_REC_SECTOR_HDR, record);
    walk->offset = at + TD_SECTOR_HDR_SIZE;
    int has_data = walk->rule == TD_WALK_DATA_ALWAYS || td_sector_stores_data(&sector) != 0 ? 1 : 0;
    uint32_t index = walk->sectors++;
    set_both(walk, record, [&](td_record &r) {
        r.sector_index = index;
        r.sector = sector;
        r.data = td_sector_data_hdr{};
        r.payload = nullptr;
        r.payload_len = 0;
        r.has_data = has_data;
    });
    walk->state = has_data != 0 ? expect_sector_data_hdr : expect_sector_hdr;
    return hand_out(walk, TD_REC_SECTOR_HDR, at, record);
}

} // namespace

extern "C" {

int td_sector_stores_data(const td_sector_hdr *hdr) {
    return (hdr->flags & no_data_flags) == 0 && hdr->size_code < TD_NO_DATA_SIZE_CODE ? 1 : 0;
}

void td_walk_begin(td_walk *walk, const td_file *file) {
    td_walk_begin_rule(walk, file, TD_WALK_DATA_ALWAYS);
}

void td_walk_begin_rule(td_walk *walk, const td_file *file, td_walk_rule rule) {
    *walk = td_walk{};
    walk->file = file;
    walk->rule = rule == TD_WALK_NO_DATA_SECTORS ? TD_WALK_NO_DATA_SECTORS : TD_WALK_DATA_ALWAYS;
    walk->state = expect_img_hdr;
}

td_status td_walk_next(td_walk *walk, td_record *record) {
    const td_record &cur = walk->current;
    copy_record(cur, *record);
    uint32_t at = walk->offset;
    switch (walk->state) {
    // Each record is parsed into a local first, so that a failure leaves the
    // enclosing records as they were.
    case expect_img_hdr: {
        td_img_hdr img{};
        if (td_parse_img_hdr(walk->file, at, &img, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_IMG_HDR, record);
        set_both(walk, record, [&](td_record &r) { r.img = img; });
        walk->state = img.has_comment != 0 ? expect_comment_hdr : expect_track_hdr;
        return hand_out(walk, TD_REC_IMG_HDR, at, record);
    }

    case expect_comment_hdr: {
        td_comment_hdr comment{};
        if (td_parse_comment_hdr(walk->file, at, &comment, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_COMMENT_HDR, record);
        set_both(walk, record, [&](td_record &r) { r.comment = comment; });
        walk->state = expect_track_hdr;
        return hand_out(walk, TD_REC_COMMENT_HDR, at, record);
    }

    case expect_track_hdr: {
        if (at >= walk->file->size) {
            walk->state = walk_done;
            return hand_out(walk, TD_REC_DONE, at, record);
        }
        td_track_hdr track;
        if (!td_format::parse_track_hdr(walk->file, at, track))
            return fail(walk, TD_REC_TRACK_HDR, record);
        walk->offset = at + TD_TRACK_HDR_SIZE;
        walk->sectors = 0;
        set_both(walk, record, [&](td_record &r) {
            r.track = track;
            r.sector_index = 0;
            r.sector = td_sector_hdr{};
            r.has_data = 0;
            r.data = td_sector_data_hdr{};
            r.payload = nullptr;
            r.payload_len = 0;
        });
        if (track.sectors == TD_END_OF_IMAGE)
            return hand_out(walk, TD_REC_END_HDR, at, record);
        walk->state = expect_sector_hdr;
        return hand_out(walk, TD_REC_TRACK_HDR, at, record);
    }

    case expect_sector_hdr: return next_in_track(walk, record);

    case expect_sector_data_hdr: {
        td_sector_data_hdr data;
        if (!td_format::parse_sector_data_hdr(walk->file, at, data))
            return fail(walk, TD_REC_SECTOR_DATA_HDR, record);
        walk->offset = at + TD_SECTOR_DATA_HDR_SIZE;
        // As one block, as wide as copy_record reads it.
        set_both(walk, record, [&](td_record &r) { std::memcpy(&r.data, &data, sizeof data); });
        walk->state = expect_payload;
        return hand_out(walk, TD_REC_SECTOR_DATA_HDR, at, record);
    }

    case expect_payload: {
        uint32_t len = 0;
        if (!td_format::payload_bounds(walk->file, at, cur.data, len))
            return fail(walk, TD_REC_PAYLOAD, record);
        walk->offset = at + len;
        const uint8_t *payload = walk->file->data + at;
        set_both(walk, record, [&](td_record &r) {
            r.payload = payload;
            r.payload_len = len;
        });
        walk->state = expect_sector_hdr;
        return hand_out(walk, TD_REC_PAYLOAD, at, record);
    }

    case walk_done: return hand_out(walk, TD_REC_DONE, at, record);

    default: return TD_ERR_INVALID;
    }
}

} // extern "C"
