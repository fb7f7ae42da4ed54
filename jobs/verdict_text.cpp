// The texts of a verdict (verdict_text.h).
#include "verdict_text.h"

#include <map>
#include <utility>

namespace {

struct loss_collector {
    std::vector<td_loss> events;
    static void on_loss(void *ctx, const td_loss *loss) {
        static_cast<loss_collector *>(ctx)->events.push_back(*loss);
    }
};

// The sectors a writer's events drop: those dropped one by one, and the
// sectors of the tracks dropped whole.
uint32_t dropped_sectors(const td_disk &disk, const std::vector<td_loss> &events) {
    uint32_t dropped = 0;
    // The sector counts of each place's tracks in disk order, gathered
    // when the first event of a track kind comes.
    std::map<std::pair<unsigned, unsigned>, std::vector<uint32_t>> places;
    std::map<std::pair<unsigned, unsigned>, uint32_t> seen; // track events per place
    for (const td_loss &e : events) {
        switch (e.kind) {
        case TD_LOSS_DUPLICATE:
        case TD_LOSS_OUTSIDE:
        case TD_LOSS_LARGE:
        case TD_LOSS_MIXED_SIZE: ++dropped; break;
        case TD_LOSS_HIGH_HEAD:
        case TD_LOSS_REPEATED_TRACK:
        case TD_LOSS_HIGH_CYLINDER:
        case TD_LOSS_CYLINDER_RANGE: {
            if (places.empty())
                for (uint32_t t = 0; t < disk.track_count; ++t)
                    places[{disk.tracks[t].cylinder, disk.tracks[t].head}].push_back(disk.tracks[t].count);
            // The n-th event of a place drops its n-th track (the
            // (n+1)-th for a repeated track: the first one stays).
            uint32_t &n = seen[{e.cylinder, e.head}];
            uint32_t wanted = n++ + (e.kind == TD_LOSS_REPEATED_TRACK ? 1 : 0);
            auto place = places.find({e.cylinder, e.head});
            if (place != places.end() && wanted < place->second.size())
                dropped += place->second[wanted];
            break;
        }
        default: break;
        }
    }
    return dropped;
}

} // namespace

std::string count_of(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lossy verdict's text: the share of the disk dropped (and, with
// `compare`, what ImageDisk would keep of it), and what else the format
// does not keep.
std::string lossy_text(const export_settings &s, const td_disk &disk, const image_outcome &o,
                       const std::vector<td_loss> &events, int64_t mtime) {
    std::string text;
    auto add = [&text](const std::string &part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    uint32_t dropped = dropped_sectors(disk, events);
    if (dropped > 0) {
        uint32_t total = disk.sector_count;
        uint64_t percent = (uint64_t{dropped} * 100 + total / 2) / total;
        if (percent == 0)
            percent = 1;
        std::string part = std::to_string(dropped) + " of " + std::to_string(total) + " sectors dropped (" +
                           std::to_string(percent) + " %)";
        // Where ImageDisk would keep more of the disk, say so.
        if (s.format != target_format::imd) {
            loss_collector imd;
            td_loss_sink sink{&loss_collector::on_loss, &imd};
            if (write_format(target_format::imd, disk, 0, mtime, nullptr, &sink) == TD_OK) {
                uint32_t imd_dropped = dropped_sectors(disk, imd.events);
                if (imd_dropped < dropped)
                    part += ", IMD keeps " + std::to_string(total - imd_dropped);
            }
        }
        add(part);
    }
    for (const loss_group &g : o.losses) {
        size_t n = g.events.size();
        switch (g.kind) {
        case TD_LOSS_MISSING: add(count_of(n, "missing sector filled", "missing sectors filled")); break;
        case TD_LOSS_NO_DATA:
            add(count_of(n, "sector without data filled", "sectors without data filled"));
            break;
        case TD_LOSS_CRC_ERROR: add(count_of(n, "data CRC error", "data CRC errors")); break;
        case TD_LOSS_DELETED: add(count_of(n, "deleted-data mark lost", "deleted-data marks lost")); break;
        case TD_LOSS_OTHER_ID:
            add(count_of(n, "sector placed by its track", "sectors placed by their track"));
            break;
        case TD_LOSS_LENGTH: add(count_of(n, "sector of another length", "sectors of another length")); break;
        case TD_LOSS_OVERFLOW: add(count_of(n, "track cut at its end", "tracks cut at their end")); break;
        case TD_LOSS_SECTOR_LIMIT:
            add(count_of(n, "track cut to 29 sectors", "tracks cut to 29 sectors"));
            break;
        case TD_LOSS_COMMENT: add("comment changed"); break;
        case TD_LOSS_RATE: add("unknown data rate"); break;
        case TD_LOSS_TRACK_HEADER:
            add(count_of(n, "track header with a bad CRC", "track headers with a bad CRC"));
            break;
        default: break; // counted in the sectors dropped, or the damage
        }
    }
    return text;
}

std::string verdict_text(const image_outcome &o) {
    switch (o.result) {
    case verdict::exact: return "exact";
    case verdict::lossy: return "lossy: " + o.reason;
    case verdict::damaged: return "damaged: " + o.reason;
    case verdict::duplicate: return "duplicate of " + o.reason;
    case verdict::failed: break;
    }
    return "failed: " + o.reason;
}
