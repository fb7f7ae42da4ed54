// The disk model: an image read whole into tracks and sectors, each
// sector's data expanded to exactly its size (docs/format.md). The image is
// walked twice under the imaging program's rule: once to measure, so that
// the disk lives in one block of memory, and once to fill it.
#include "teledisk.h"

#include "fit_sink.h"
#include "format/facts.h"
#include "sector_facts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t fm_bit = 0x80;
constexpr uint8_t head_mask = 0x7F;

// What one walk of the image found; the second walk also fills `disk`.
struct walk_result {
    td_status status = TD_OK;
    td_record failed{}; // on failure: what was expected where
    uint32_t tracks = 0;
    uint32_t sectors = 0;
    uint64_t data_bytes = 0;
    uint32_t comment_len = 0;
    bool header_read = false;
};

// Where the second walk puts what it reads.
struct disk_layout {
    td_disk *disk = nullptr;
    uint8_t *data = nullptr; // next free byte of the data area
};

td_disk_track make_track(const td_record &rec, const td_img_hdr &img, uint32_t first) {
    td_disk_track track{};
    track.cylinder = rec.track.track;
    track.head = static_cast<uint8_t>(rec.track.side & head_mask);
    track.fm = (img.data_rate & fm_bit) != 0 || (rec.track.side & fm_bit) != 0 ? 1 : 0;
    track.data_rate = td_format::data_rate_code(img.data_rate);
    track.first = first;
    track.count = 0;
    track.offset = rec.offset;
    return track;
}

td_disk_sector make_sector(const td_record &rec, uint32_t offset) {
    td_disk_sector sector{};
    sector.cylinder = rec.sector.track;
    sector.head = rec.sector.side;
    sector.number = rec.sector.sector;
    sector.size_code = rec.sector.size_code;
    sector.flags = rec.sector.flags;
    sector.crc = rec.sector.crc;
    sector.size = td_sector_size(&rec.sector);
    sector.offset = offset;
    return sector;
}

// Expands the payload of `rec` into `out` (sector->size bytes), and
// records its length and whether its CRC matches.
void expand_into(const td_record &rec, td_disk_sector &sector, uint8_t *out) {
    td_disk_fit_sink fit;
    td_disk_fit_begin(&fit, out, sector.size);
    td_sink sink = td_disk_fit_as_sink(&fit);
    td_status status =
        td_expand_sector(&rec.sector, rec.data.enc, rec.payload, rec.payload_len, &sink, nullptr);
    uint16_t crc = td_disk_fit_end(&fit);
    sector.has_data = 1;
    sector.enc = rec.data.enc;
    sector.data = out;
    sector.expanded_len = fit.produced > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(fit.produced);
    sector.length_differs = status != TD_OK || fit.produced != sector.size ? 1 : 0;
    sector.crc_ok = status == TD_OK && (crc & 0xFF) == sector.crc ? 1 : 0;
}

// Walks `image` under the imaging program's rule up to the first
// end-of-image header; with `layout`, fills the disk it points to (whose
// arrays were sized by a first walk without one).
walk_result walk_image(const td_file &image, disk_layout *layout) {
    walk_result result;
    td_walk walk;
    td_record rec{};
    // Always the imaging program's rule, not td_file_walk_rule's: the model
    // holds no data for the sectors td_sector_stores_data rejects.
    td_walk_begin_rule(&walk, &image, TD_WALK_NO_DATA_SECTORS);
    td_disk *disk = layout != nullptr ? layout->disk : nullptr;
    uint32_t sector_at = 0; // the current sector header's offset
    for (;;) {
        if (td_walk_next(&walk, &rec) != TD_OK) {
            result.status = TD_ERR_INVALID;
            result.failed = rec;
            return result;
        }
        switch (rec.kind) {
        case TD_REC_IMG_HDR:
            result.header_read = true;
            if (disk != nullptr)
                disk->img = rec.img;
            break;
        case TD_REC_COMMENT_HDR:
            result.comment_len = rec.comment.len;
            if (disk != nullptr) {
                disk->has_comment = 1;
                disk->comment = rec.comment;
                // The text goes behind the data, copied once the walk ends.
            }
            break;
        case TD_REC_TRACK_HDR:
            if (disk != nullptr)
                disk->tracks[result.tracks] = make_track(rec, disk->img, result.sectors);
            ++result.tracks;
            break;
        case TD_REC_SECTOR_HDR:
            sector_at = rec.offset;
            if (rec.has_data != 0)
                break; // complete at its payload
            if (disk != nullptr) {
                disk->sectors[result.sectors] = make_sector(rec, sector_at);
                ++disk->tracks[result.tracks - 1].count;
            }
            ++result.sectors;
            break;
        case TD_REC_PAYLOAD: {
            uint32_t size = td_sector_size(&rec.sector);
            if (disk != nullptr) {
                td_disk_sector &sector = disk->sectors[result.sectors];
                sector = make_sector(rec, sector_at);
                expand_into(rec, sector, layout->data);
                layout->data += size;
                ++disk->tracks[result.tracks - 1].count;
            }
            result.data_bytes += size;
            ++result.sectors;
            break;
        }
        case TD_REC_END_HDR:
        case TD_REC_DONE: return result;
        default: break;
        }
    }
}

// Bytes of each area of the disk's block, in this order, each aligned
// for what it holds.
struct block_plan {
    size_t sectors_at = 0, tracks_at = 0, data_at = 0, comment_at = 0, total = 0;
};

bool plan_block(const walk_result &measured, block_plan &plan) {
    uint64_t at = 0;
    plan.sectors_at = 0;
    at += uint64_t{measured.sectors} * sizeof(td_disk_sector);
    at = (at + alignof(td_disk_track) - 1) / alignof(td_disk_track) * alignof(td_disk_track);
    uint64_t tracks_at = at;
    at += uint64_t{measured.tracks} * sizeof(td_disk_track);
    uint64_t data_at = at;
    at += measured.data_bytes;
    uint64_t comment_at = at;
    at += measured.comment_len;
    if (at == 0)
        at = 1;
    if (at > SIZE_MAX)
        return false;
    plan.tracks_at = static_cast<size_t>(tracks_at);
    plan.data_at = static_cast<size_t>(data_at);
    plan.comment_at = static_cast<size_t>(comment_at);
    plan.total = static_cast<size_t>(at);
    return true;
}

void set_damage(td_disk &disk, const walk_result &walked, const td_file &normal, td_status unpack_status) {
    if (walked.status != TD_OK) {
        disk.damaged = 1;
        disk.damage_offset = walked.failed.offset;
        disk.damage_record = walked.failed.kind;
    } else if (unpack_status != TD_OK) {
        // Every decoded record was valid, but the stream broke off.
        disk.damaged = 1;
        disk.damage_offset = normal.size;
        disk.damage_record = 0;
    }
}

td_status load_normal(const td_file &normal, td_disk &disk, td_status unpack_status) {
    walk_result measured = walk_image(normal, nullptr);
    if (!measured.header_read)
        return TD_ERR_INVALID;
    block_plan plan;
    if (!plan_block(measured, plan))
        return TD_ERR_NOMEM;
    // Zeroed, so the padding of short expansions is 0x00.
    auto *block = static_cast<uint8_t *>(std::calloc(plan.total, 1));
    if (block == nullptr)
        return TD_ERR_NOMEM;
    disk.memory = block;
    disk.sectors = reinterpret_cast<td_disk_sector *>(block + plan.sectors_at);
    disk.tracks = reinterpret_cast<td_disk_track *>(block + plan.tracks_at);
    disk_layout layout{&disk, block + plan.data_at};
    walk_result filled = walk_image(normal, &layout);
    disk.track_count = filled.tracks;
    disk.sector_count = filled.sectors;
    if (disk.has_comment != 0) {
        uint8_t *text = block + plan.comment_at;
        if (disk.comment.len != 0)
            std::memcpy(text, disk.comment.text, disk.comment.len);
        disk.comment.text = text;
    }
    set_damage(disk, filled, normal, unpack_status);
    return disk.damaged != 0 ? TD_ERR_INVALID : TD_OK;
}

} // namespace

extern "C" {

td_status td_disk_load(const td_file *image, td_disk *disk) {
    *disk = td_disk{};
    td_image_form form = td_file_form(image);
    if (form != TD_FORM_LZW && form != TD_FORM_LZSS_HUFFMAN)
        return load_normal(*image, *disk, TD_OK);

    td_file normal{};
    td_status unpacked = td_unpack(image, &normal);
    if (normal.data == nullptr)
        return unpacked;
    td_status status = load_normal(normal, *disk, unpacked);
    td_file_free(&normal);
    if (status == TD_ERR_NOMEM) {
        td_disk_free(disk);
        return status;
    }
    disk->packed = 1;
    return status;
}

void td_disk_free(td_disk *disk) {
    std::free(disk->memory);
    *disk = td_disk{};
}

const td_disk_track *td_disk_find_track(const td_disk *disk, unsigned cylinder, unsigned head) {
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.cylinder == cylinder && track.head == head)
            return &track;
    }
    return nullptr;
}

const td_disk_sector *td_disk_find_sector(const td_disk *disk, unsigned cylinder, unsigned head,
                                          unsigned number) {
    const td_disk_sector *with_data = nullptr;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.cylinder != cylinder || track.head != head)
            continue;
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &sector = disk->sectors[track.first + i];
            if (sector.number != number || sector.has_data == 0)
                continue;
            if (!has_crc_error(sector))
                return &sector;
            if (with_data == nullptr)
                with_data = &sector;
        }
    }
    return with_data;
}

} // extern "C"
