// The disk model: an image read into tracks and sectors in one walk, each
// sector a small record of where its payload lies and what it expands to
// (docs/format.md). The model borrows a normal image and owns the unpacked
// copy of an advanced one; no sector is expanded here: its length and CRC
// verdict come from the stored payload.
#include "teledisk.h"

#include "../codec/content_crc.h"
#include "format/facts.h"
#include "format/walk_end.h"
#include "image_builder.h"
#include "sector_facts.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint8_t fm_bit = 0x80;
constexpr uint8_t head_mask = 0x7F;
constexpr uint16_t low_byte = 0xFF;

// The disk's own memory: the two arrays and, for an advanced image, the
// unpacked image.
struct disk_memory {
    td_file unpacked{};
    td_disk_track *tracks = nullptr;
    uint32_t track_capacity = 0;
    td_disk_sector *sectors = nullptr;
    uint32_t sector_capacity = 0;
};

// Room for one more element of `array`, which holds `count` of `capacity`.
// It grows by an eighth (a large block grows in place or is moved by the
// system without a copy), but never past what the rest of the image can
// hold (`most` more elements), so that the arrays stay close to their
// final size.
template <typename T> bool make_room(T *&array, uint32_t &capacity, uint32_t count, uint64_t most) {
    if (count < capacity)
        return true;
    uint64_t wanted = std::max<uint64_t>(uint64_t{capacity} + capacity / 8, 256);
    wanted = std::min<uint64_t>(wanted, uint64_t{count} + most + 1);
    wanted = std::min<uint64_t>(wanted, UINT32_MAX);
    if (wanted <= count)
        return false;
    auto *grown = static_cast<T *>(std::realloc(array, static_cast<size_t>(wanted) * sizeof(T)));
    if (grown == nullptr)
        return false;
    array = grown;
    capacity = static_cast<uint32_t>(wanted);
    return true;
}

td_disk_track make_track(const td_record &rec, const td_img_hdr &img, const uint8_t *image, uint32_t first) {
    td_disk_track track{};
    track.cylinder = rec.track.track;
    track.head = static_cast<uint8_t>(rec.track.side & head_mask);
    track.stored_cylinder = track.cylinder;
    track.stored_head = track.head;
    track.fm = (img.data_rate & fm_bit) != 0 || (rec.track.side & fm_bit) != 0 ? 1 : 0;
    track.data_rate = td_format::data_rate_code(img.data_rate);
    uint16_t crc = td_crc16(image + rec.offset, TD_TRACK_HDR_CRC_COVERED, 0);
    track.header_crc_ok = (crc & low_byte) == rec.track.crc ? 1 : 0;
    track.first = first;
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

// The measure of the last pattern payload of a walk: most sectors of a
// pattern on a disk are one fill, stored as the same few bytes.
struct pattern_memo {
    static constexpr uint32_t most = 16; // payload bytes
    uint8_t payload[most] = {};
    uint32_t len = 0;
    uint32_t size = 0;
    bool valid = false;
    td_status status = TD_OK;
    uint16_t crc = 0;
    uint64_t expanded = 0;
};

// td_content_measure, the memo answering a pattern payload like the last.
td_status measure_content(const td_record &rec, pattern_memo &memo, uint16_t *crc, uint64_t *expanded) {
    const bool memoable =
        rec.data.enc == TD_ENC_PATTERN && rec.payload_len > 0 && rec.payload_len <= pattern_memo::most;
    const uint32_t size = td_sector_size(&rec.sector);
    if (memoable && memo.valid && memo.len == rec.payload_len && memo.size == size &&
        std::memcmp(memo.payload, rec.payload, rec.payload_len) == 0) {
        *crc = memo.crc;
        *expanded = memo.expanded;
        return memo.status;
    }
    td_status status =
        td_content_measure(&rec.sector, rec.data.enc, rec.payload, rec.payload_len, crc, expanded);
    if (memoable) {
        std::memcpy(memo.payload, rec.payload, rec.payload_len);
        memo.len = rec.payload_len;
        memo.size = size;
        memo.valid = true;
        memo.status = status;
        memo.crc = *crc;
        memo.expanded = *expanded;
    }
    return status;
}

// What the payload of `rec` expands to and whether its CRC matches, from
// the stored bytes alone.
void measure_payload(const td_record &rec, td_disk_sector &sector, pattern_memo &memo) {
    uint16_t crc = 0;
    uint64_t expanded = 0;
    td_status status = measure_content(rec, memo, &crc, &expanded);
    sector.has_data = 1;
    sector.enc = rec.data.enc;
    sector.payload_len = static_cast<uint16_t>(rec.payload_len);
    sector.expanded_len = expanded > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(expanded);
    sector.length_differs = status != TD_OK || expanded != sector.size ? 1 : 0;
    sector.unexpanded = status != TD_OK ? 1 : 0;
    sector.crc_ok = status == TD_OK && (crc & low_byte) == sector.crc ? 1 : 0;
}

// How a walk ended.
struct walk_result {
    td_status status = TD_OK; // TD_ERR_INVALID: a record was not valid; TD_ERR_NOMEM
    td_record failed{};       // on TD_ERR_INVALID: what was expected where
    bool header_read = false;
    uint32_t end = 0; // behind the end-of-image header; 0 without one
};

// Walks `image` once under the imaging program's rule up to the first
// end-of-image header, filling `disk` and its memory.
walk_result walk_image(const td_file &image, td_disk &disk, disk_memory &memory) {
    walk_result result;
    td_walk walk;
    td_record rec{};
    // Always the imaging program's rule, not td_file_walk_rule's: the model
    // holds no data for the sectors td_sector_stores_data rejects.
    td_walk_begin_rule(&walk, &image, TD_WALK_NO_DATA_SECTORS);
    uint32_t sector_at = 0; // the current sector header's offset
    pattern_memo memo;
    auto add_sector = [&](const td_record &r) -> td_disk_sector * {
        uint64_t left = image.size - std::min(image.size, r.next);
        if (!make_room(memory.sectors, memory.sector_capacity, disk.sector_count, left / TD_SECTOR_HDR_SIZE))
            return nullptr;
        td_disk_sector *sector = &memory.sectors[disk.sector_count++];
        *sector = make_sector(r, sector_at);
        ++memory.tracks[disk.track_count - 1].count;
        return sector;
    };
    for (;;) {
        if (td_walk_next(&walk, &rec) != TD_OK) {
            result.status = TD_ERR_INVALID;
            result.failed = rec;
            return result;
        }
        switch (rec.kind) {
        case TD_REC_IMG_HDR:
            result.header_read = true;
            disk.img = rec.img;
            break;
        case TD_REC_COMMENT_HDR:
            disk.has_comment = 1;
            disk.comment = rec.comment;
            break;
        case TD_REC_TRACK_HDR: {
            uint64_t left = image.size - rec.next;
            if (!make_room(memory.tracks, memory.track_capacity, disk.track_count,
                           left / TD_TRACK_HDR_SIZE)) {
                result.status = TD_ERR_NOMEM;
                return result;
            }
            memory.tracks[disk.track_count] = make_track(rec, disk.img, image.data, disk.sector_count);
            ++disk.track_count;
            disk.tracks = memory.tracks;
            break;
        }
        case TD_REC_SECTOR_HDR:
            sector_at = rec.offset;
            if (rec.has_data != 0)
                break; // complete at its payload
            if (add_sector(rec) == nullptr) {
                result.status = TD_ERR_NOMEM;
                return result;
            }
            break;
        case TD_REC_PAYLOAD: {
            td_disk_sector *sector = add_sector(rec);
            if (sector == nullptr) {
                result.status = TD_ERR_NOMEM;
                return result;
            }
            measure_payload(rec, *sector, memo);
            if (td_sector_corrupt(sector) != TD_CORRUPT_NONE)
                ++disk.corrupt_sectors;
            break;
        }
        case TD_REC_END_HDR: result.end = rec.next; return result;
        case TD_REC_DONE: return result;
        default: break;
        }
    }
}

// A track whose header CRC fails is placed by its sectors' ID fields when
// they all name the same cylinder and head, and another place than the
// header's.
void place_by_ids(td_disk &disk) {
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        td_disk_track &track = disk.tracks[t];
        if (track.header_crc_ok != 0 || track.count == 0)
            continue;
        const td_disk_sector *sectors = disk.sectors + track.first;
        bool agree = sectors[0].head <= head_mask;
        for (uint32_t i = 1; i < track.count && agree; ++i)
            agree = sectors[i].cylinder == sectors[0].cylinder && sectors[i].head == sectors[0].head;
        if (!agree || (sectors[0].cylinder == track.cylinder && sectors[0].head == track.head))
            continue;
        track.cylinder = sectors[0].cylinder;
        track.head = sectors[0].head;
        track.placed_by_ids = 1;
    }
}

void release(disk_memory *memory) {
    if (memory == nullptr)
        return;
    td_file_free(&memory->unpacked);
    std::free(memory->tracks);
    std::free(memory->sectors);
    delete memory;
}

// Loads the normal image `normal`, which `disk` borrows; `memory` becomes
// the disk's on success and on damage.
td_status load_normal(const td_file &normal, td_disk &disk, disk_memory *memory, td_status unpack_status) {
    disk.image = normal.data;
    disk.image_size = normal.size;
    walk_result walked = walk_image(normal, disk, *memory);
    if (walked.status == TD_ERR_NOMEM || !walked.header_read) {
        release(memory);
        disk = td_disk{};
        return walked.header_read ? TD_ERR_NOMEM : TD_ERR_INVALID;
    }
    disk.memory = memory;
    disk.tracks = memory->tracks;
    disk.sectors = memory->sectors;
    place_by_ids(disk);
    if (walked.end != 0 && walked.end < normal.size) {
        disk.trailing_bytes = normal.size - walked.end;
        disk.trailing_padding =
            td_format::is_transfer_padding(normal.data + walked.end, disk.trailing_bytes) ? 1 : 0;
    }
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
    return disk.damaged != 0 ? TD_ERR_INVALID : TD_OK;
}

// Lays `total` bytes of the periodic sequence of the `len` bytes at `unit`
// at `dst`, doubling what is there one whole number of periods at a time.
void fill_periodic(uint8_t *dst, const uint8_t *unit, size_t len, size_t total) {
    size_t filled = std::min(total, len);
    std::memcpy(dst, unit, filled);
    while (filled < total) {
        size_t chunk = std::min(filled / len * len, total - filled);
        std::memcpy(dst + filled, dst, chunk);
        filled += chunk;
    }
}

// Puts the bytes it is given into a buffer up to its end; past it, it
// falls short, which ends the expansion.
struct cut_sink {
    const td_sink *out = nullptr; // bytes go on to it, or
    uint8_t *buf = nullptr;       // into this buffer
    uint64_t room = 0;            // bytes still taken
    bool full = false;            // the expansion reached `room`
    bool short_out = false;       // `out` fell short

    static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<cut_sink *>(ctx);
        uint64_t total = uint64_t{len} * count;
        uint64_t take = std::min(total, self->room);
        if (take > 0) {
            if (self->buf != nullptr) {
                fill_periodic(self->buf, unit, len, static_cast<size_t>(take));
                self->buf += take;
            } else {
                size_t whole = static_cast<size_t>(take / len), part = static_cast<size_t>(take % len);
                if ((whole > 0 && self->out->put(self->out->ctx, unit, len, whole) == 0) ||
                    (part > 0 && self->out->put(self->out->ctx, unit, part, 1) == 0)) {
                    self->short_out = true;
                    return 0;
                }
            }
            self->room -= take;
        }
        if (take < total || self->room == 0) {
            self->full = true;
            return take < total ? 0 : 1;
        }
        return 1;
    }
};

// Expands the payload of `sector` into `cut`, at most `cut.room` bytes.
td_status expand_cut(const td_disk &disk, const td_disk_sector &sector, cut_sink &cut) {
    const uint8_t *payload = td_disk_sector_payload(&disk, &sector);
    td_sector_hdr hdr{sector.cylinder,  sector.head,  sector.number,
                      sector.size_code, sector.flags, sector.crc};
    td_sink sink{&cut_sink::put, &cut};
    td_expand_sector(&hdr, sector.enc, payload, sector.payload_len, &sink, nullptr);
    return cut.short_out ? TD_ERR_IO : TD_OK;
}

} // namespace

extern "C" {

td_status td_disk_load_limited(const td_file *image, uint32_t max_size, td_disk *disk) {
    *disk = td_disk{};
    auto *memory = new (std::nothrow) disk_memory;
    if (memory == nullptr)
        return TD_ERR_NOMEM;
    td_image_form form = td_file_form(image);
    if (form != TD_FORM_LZW && form != TD_FORM_LZSS_HUFFMAN)
        return load_normal(*image, *disk, memory, TD_OK);

    int too_large = 0;
    td_status unpacked = td_unpack_limited(image, max_size, &memory->unpacked, &too_large);
    if (memory->unpacked.data == nullptr) {
        release(memory);
        return too_large != 0 ? TD_ERR_TOO_LARGE : unpacked;
    }
    td_file normal = memory->unpacked;
    td_status status = load_normal(normal, *disk, memory, unpacked);
    if (disk->memory != nullptr)
        disk->packed = 1;
    return status;
}

td_status td_disk_load(const td_file *image, td_disk *disk) {
    return td_disk_load_limited(image, TD_DEFAULT_MAX_SIZE, disk);
}

void td_disk_free(td_disk *disk) {
    release(static_cast<disk_memory *>(disk->memory));
    *disk = td_disk{};
}

const uint8_t *td_disk_sector_payload(const td_disk *disk, const td_disk_sector *sector) {
    if (sector->has_data == 0)
        return nullptr;
    return disk->image + sector->offset + TD_SECTOR_HDR_SIZE + TD_SECTOR_DATA_HDR_SIZE;
}

td_status td_disk_sector_read(const td_disk *disk, const td_disk_sector *sector, uint8_t *buf) {
    if (sector->has_data == 0)
        return TD_ERR_INVALID;
    cut_sink cut;
    cut.buf = buf;
    cut.room = sector->size;
    expand_cut(*disk, *sector, cut);
    std::memset(cut.buf, 0, static_cast<size_t>(cut.room));
    return TD_OK;
}

td_status td_disk_sector_put(const td_disk *disk, const td_disk_sector *sector, const td_sink *sink) {
    if (sector->has_data == 0 || sector->size == 0)
        return TD_OK;
    if (sector->enc == TD_ENC_RAW) {
        uint32_t len = std::min<uint32_t>(sector->payload_len, sector->size);
        return len == 0 || sink->put(sink->ctx, td_disk_sector_payload(disk, sector), len, 1) != 0
                   ? TD_OK
                   : TD_ERR_IO;
    }
    cut_sink cut;
    cut.out = sink;
    cut.room = sector->size;
    return expand_cut(*disk, *sector, cut);
}

td_corruption td_sector_corrupt(const td_disk_sector *sector) {
    if (sector->has_data == 0 || sector->crc_ok != 0)
        return TD_CORRUPT_NONE;
    return sector->unexpanded != 0 ? TD_CORRUPT_PAYLOAD : TD_CORRUPT_CRC;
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

td_status td_disk_adopt_image(td_file *normal, td_disk *disk) {
    *disk = td_disk{};
    auto *memory = new (std::nothrow) disk_memory;
    if (memory == nullptr) {
        td_file_free(normal);
        return TD_ERR_NOMEM;
    }
    memory->unpacked = *normal;
    *normal = td_file{};
    return load_normal(memory->unpacked, *disk, memory, TD_OK);
}
