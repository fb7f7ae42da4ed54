// The record walk (docs/format.md, "Layout"): one state machine that hands
// out each record once it has passed its parser, so that every reader of
// an image shares the same order and the same bounds checks.
#include "teledisk.h"

#include <cstdint>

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

td_status fail(td_walk *walk, td_record_kind kind, td_record *record) {
    walk->state = walk_failed;
    walk->current.kind = kind;
    walk->current.offset = walk->offset;
    walk->current.next = walk->offset;
    *record = walk->current;
    return TD_ERR_INVALID;
}

// Hands out the current record as parsed, from `offset` to the walk's new offset.
td_status hand_out(td_walk *walk, td_record_kind kind, uint32_t offset, td_record *record) {
    walk->current.kind = kind;
    walk->current.offset = offset;
    walk->current.next = walk->offset;
    *record = walk->current;
    return TD_OK;
}

// The next sector header of the current track, or the record without
// bytes that follows its last sector.
td_status next_in_track(td_walk *walk, td_record *record) {
    td_record &cur = walk->current;
    if (walk->sectors == cur.track.sectors) {
        walk->state = expect_track_hdr;
        return hand_out(walk, TD_REC_TRACK_END, walk->offset, record);
    }
    uint32_t at = walk->offset;
    td_sector_hdr sector{};
    if (td_parse_sector_hdr(walk->file, at, &sector, &walk->offset) != TD_OK)
        return fail(walk, TD_REC_SECTOR_HDR, record);
    cur.sector_index = walk->sectors++;
    cur.sector = sector;
    cur.data = td_sector_data_hdr{};
    cur.payload = nullptr;
    cur.payload_len = 0;
    cur.has_data = walk->rule == TD_WALK_DATA_ALWAYS || td_sector_stores_data(&sector) != 0 ? 1 : 0;
    walk->state = cur.has_data != 0 ? expect_sector_data_hdr : expect_sector_hdr;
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
    td_record &cur = walk->current;
    uint32_t at = walk->offset;
    switch (walk->state) {
    case expect_img_hdr:
        if (td_parse_img_hdr(walk->file, at, &cur.img, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_IMG_HDR, record);
        walk->state = cur.img.has_comment != 0 ? expect_comment_hdr : expect_track_hdr;
        return hand_out(walk, TD_REC_IMG_HDR, at, record);

    case expect_comment_hdr:
        if (td_parse_comment_hdr(walk->file, at, &cur.comment, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_COMMENT_HDR, record);
        walk->state = expect_track_hdr;
        return hand_out(walk, TD_REC_COMMENT_HDR, at, record);

    case expect_track_hdr: {
        if (at >= walk->file->size) {
            walk->state = walk_done;
            return hand_out(walk, TD_REC_DONE, at, record);
        }
        td_track_hdr track{};
        if (td_parse_track_hdr(walk->file, at, &track, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_TRACK_HDR, record);
        cur.track = track;
        walk->sectors = 0;
        cur.sector_index = 0;
        cur.sector = td_sector_hdr{};
        cur.has_data = 0;
        cur.data = td_sector_data_hdr{};
        cur.payload = nullptr;
        cur.payload_len = 0;
        if (track.sectors == TD_END_OF_IMAGE)
            return hand_out(walk, TD_REC_END_HDR, at, record);
        walk->state = expect_sector_hdr;
        return hand_out(walk, TD_REC_TRACK_HDR, at, record);
    }

    case expect_sector_hdr: return next_in_track(walk, record);

    case expect_sector_data_hdr:
        if (td_parse_sector_data_hdr(walk->file, at, &cur.data, &walk->offset) != TD_OK)
            return fail(walk, TD_REC_SECTOR_DATA_HDR, record);
        walk->state = expect_payload;
        return hand_out(walk, TD_REC_SECTOR_DATA_HDR, at, record);

    case expect_payload: {
        uint32_t len = 0;
        if (td_payload_bounds(walk->file, at, &cur.data, &len) != TD_OK)
            return fail(walk, TD_REC_PAYLOAD, record);
        walk->offset = at + len;
        cur.payload = walk->file->data + at;
        cur.payload_len = len;
        walk->state = expect_sector_hdr;
        return hand_out(walk, TD_REC_PAYLOAD, at, record);
    }

    case walk_done: return hand_out(walk, TD_REC_DONE, at, record);

    default: *record = cur; return TD_ERR_INVALID;
    }
}

} // extern "C"
