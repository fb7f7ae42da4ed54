// The raw image of a disk: every sector of the geometry in logical order,
// each from its physical track, whatever order or copies the image holds.
#include "teledisk.h"

#include "disk/sector_facts.h"
#include "writer_output.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr unsigned max_heads = 128;

// Whether a sector of the track may stand in a slot of the geometry: one of
// its size, or one of size code 8 and up, which never has data but marks
// the slot as formatted without data.
bool fits_slot(const td_disk_sector &s, const td_geometry &g) {
    return (s.size_code == g.size_code || s.size_code >= TD_NO_DATA_SIZE_CODE) &&
           s.number >= g.first_sector && s.number - g.first_sector < g.sectors;
}

struct raw_writer {
    const td_disk &disk;
    const td_geometry &g;
    uint8_t fill;
    const td_sink *out;
    const td_loss_sink *losses;
    uint32_t *order;        // track indices sorted by cylinder, head, stored order
    uint32_t *slot_sectors; // per position: sector indices bucketed by slot, the dropped ones last
    uint32_t bucket[257];   // per slot: where its bucket starts in `slot_sectors`; then the dropped ones

    const td_disk_sector &sector(uint32_t index) const { return disk.sectors[index]; }

    // Buckets the sectors of the tracks order[from..to) by slot, each bucket
    // in stored order; the sectors that fit no slot come last.
    void bucket_sectors(uint32_t from, uint32_t to) {
        uint32_t counts[258] = {};
        for (uint32_t o = from; o < to; ++o) {
            const td_disk_track &track = disk.tracks[order[o]];
            for (uint32_t i = 0; i < track.count; ++i) {
                const td_disk_sector &s = sector(track.first + i);
                ++counts[fits_slot(s, g) ? s.number - g.first_sector : g.sectors];
            }
        }
        uint32_t at = 0;
        for (uint32_t slot = 0; slot <= g.sectors; ++slot) {
            bucket[slot] = at;
            at += counts[slot];
        }
        uint32_t next[257];
        std::copy(bucket, bucket + g.sectors + 1, next);
        for (uint32_t o = from; o < to; ++o) {
            const td_disk_track &track = disk.tracks[order[o]];
            for (uint32_t i = 0; i < track.count; ++i) {
                const td_disk_sector &s = sector(track.first + i);
                slot_sectors[next[fits_slot(s, g) ? s.number - g.first_sector : g.sectors]++] =
                    track.first + i;
            }
        }
        bucket_end = at;
    }
    uint32_t bucket_end = 0;

    uint32_t bucket_stop(uint32_t slot) const { return slot < g.sectors ? bucket[slot + 1] : bucket_end; }

    // Writes one slot and reports its losses. `track` is any track of the
    // position (the ID comparison uses the position, which all share).
    bool write_slot(unsigned c, unsigned h, uint32_t slot) {
        unsigned number = g.first_sector + slot;
        uint32_t from = bucket[slot], to = bucket_stop(slot);
        const td_disk_sector *chosen = nullptr;
        for (uint32_t k = from; k < to && chosen == nullptr; ++k) {
            const td_disk_sector &s = sector(slot_sectors[k]);
            if (s.has_data != 0 && !has_crc_error(s))
                chosen = &s;
        }
        for (uint32_t k = from; k < to && chosen == nullptr; ++k)
            if (sector(slot_sectors[k]).has_data != 0)
                chosen = &sector(slot_sectors[k]);

        if (chosen == nullptr) {
            report_loss(losses, from < to ? TD_LOSS_NO_DATA : TD_LOSS_MISSING, c, h, number);
        } else {
            // Raw keeps no mark of either kind of bad data.
            if (!report_corruption(losses, *chosen, c, h, false) && has_flagged_crc_error(*chosen))
                report_loss(losses, TD_LOSS_CRC_ERROR, c, h, number);
            if (is_deleted(*chosen))
                report_loss(losses, TD_LOSS_DELETED, c, h, number);
            if (has_other_id(*chosen, c, h))
                report_loss(losses, TD_LOSS_OTHER_ID, c, h, number);
            if (chosen->length_differs != 0 && chosen->unexpanded == 0)
                report_loss(losses, TD_LOSS_LENGTH, c, h, number);
        }
        // Every other copy of the number is dropped.
        const td_disk_sector *kept =
            chosen != nullptr ? chosen : (from < to ? &sector(slot_sectors[from]) : nullptr);
        for (uint32_t k = from; k < to; ++k)
            if (&sector(slot_sectors[k]) != kept)
                report_loss(losses, TD_LOSS_DUPLICATE, c, h, number);

        if (chosen == nullptr)
            return put_bytes(out, &fill, 1, g.sector_size);
        uint32_t used = std::min(chosen->expanded_len, g.sector_size);
        return (out == nullptr || td_disk_sector_put(&disk, chosen, out) == TD_OK) &&
               put_bytes(out, &fill, 1, g.sector_size - used);
    }

    bool write_position(unsigned c, unsigned h, uint32_t from, uint32_t to) {
        if (from == to) {
            for (uint32_t slot = 0; slot < g.sectors; ++slot)
                report_loss(losses, TD_LOSS_MISSING, c, h, g.first_sector + slot);
            return put_bytes(out, &fill, 1, size_t{g.sector_size} * g.sectors);
        }
        bucket_sectors(from, to);
        for (uint32_t slot = 0; slot < g.sectors; ++slot)
            if (!write_slot(c, h, slot))
                return false;
        for (uint32_t k = bucket[g.sectors]; k < bucket_end; ++k)
            report_loss(losses, TD_LOSS_OUTSIDE, c, h, sector(slot_sectors[k]).number);
        return true;
    }

    td_status write() {
        td_disk_header_losses(&disk, losses);
        uint32_t o = 0;
        for (unsigned c = 0; c < g.cylinders; ++c) {
            for (unsigned h = 0; h < g.heads; ++h) {
                auto key_of = [this](uint32_t index) {
                    return disk.tracks[index].cylinder * max_heads + disk.tracks[index].head;
                };
                unsigned key = c * max_heads + h;
                while (o < disk.track_count && key_of(order[o]) < key)
                    ++o; // a position outside the geometry: reported last
                uint32_t to = o;
                while (to < disk.track_count && key_of(order[to]) == key)
                    ++to;
                if (!write_position(c, h, o, to))
                    return TD_ERR_IO;
                o = to;
            }
        }
        for (uint32_t t = 0; t < disk.track_count; ++t) {
            const td_disk_track &track = disk.tracks[t];
            if (track.cylinder < g.cylinders && track.head < g.heads)
                continue;
            // A track on a head beyond the disk's two sides is dropped whole.
            if (track.head > 1 && g.heads <= 2) {
                if (track.count > 0)
                    report_loss(losses, TD_LOSS_HIGH_HEAD, track.cylinder, track.head, 0);
                continue;
            }
            for (uint32_t i = 0; i < track.count; ++i)
                report_loss(losses, TD_LOSS_OUTSIDE, track.cylinder, track.head,
                            sector(track.first + i).number);
        }
        return TD_OK;
    }
};

} // namespace

extern "C" td_status td_write_raw(const td_disk *disk, const td_geometry *geometry, uint8_t fill,
                                  const td_sink *out, const td_loss_sink *losses) {
    td_geometry computed{};
    if (geometry == nullptr) {
        if (td_disk_geometry(disk, &computed) != TD_OK)
            return TD_ERR_INVALID;
        geometry = &computed;
    }
    if (geometry->sectors == 0 || geometry->sectors > 256 || geometry->sector_size == 0)
        return TD_ERR_INVALID;
    auto *order = static_cast<uint32_t *>(
        std::malloc((size_t{disk->track_count} + disk->sector_count + 1) * sizeof(uint32_t)));
    if (order == nullptr)
        return TD_ERR_NOMEM;
    for (uint32_t t = 0; t < disk->track_count; ++t)
        order[t] = t;
    const td_disk_track *tracks = disk->tracks;
    std::sort(order, order + disk->track_count, [tracks](uint32_t a, uint32_t b) {
        unsigned ka = tracks[a].cylinder * max_heads + tracks[a].head;
        unsigned kb = tracks[b].cylinder * max_heads + tracks[b].head;
        return ka != kb ? ka < kb : a < b;
    });
    raw_writer writer{*disk, *geometry, fill, out, losses, order, order + disk->track_count, {}};
    td_status status = writer.write();
    std::free(order);
    return status;
}
