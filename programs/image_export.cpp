#include "image_export.h"

#include "export_run.h"
#include "size_limit.h"
#include "source_file.h"
#include "target_file.h"
#include "verify.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <sys/stat.h>

namespace {

const char *kind_names[TD_LOSS_KIND_COUNT] = {
    "damage",         "missing",  "no-data",  "crc-error", "deleted",       "duplicate",
    "outside",        "other-id", "length",   "large",     "mixed-size",    "high-head",
    "repeated-track", "comment",  "overflow", "rate",      "high-cylinder", "track-header"};

const char *state_names[TD_SECTOR_STATES] = {"good",      "no_data",  "crc_error", "deleted",
                                             "duplicate", "other_id", "other_size"};

struct loss_collector {
    std::vector<td_loss> events;
    static void on_loss(void *ctx, const td_loss *loss) {
        static_cast<loss_collector *>(ctx)->events.push_back(*loss);
    }
};

td_status run_writer(const collection_settings &s, const td_disk &disk, target_format as, int64_t mtime,
                     const td_sink *out, const td_loss_sink *losses) {
    return write_format(as, disk, s.fill, mtime, out, losses);
}

// The sectors a writer's events drop: those dropped one by one, and the
// sectors of the tracks dropped whole.
uint32_t dropped_sectors(const td_disk &disk, const std::vector<td_loss> &events) {
    uint32_t dropped = 0;
    std::map<std::pair<unsigned, unsigned>, uint32_t> seen; // track events per place
    for (const td_loss &e : events) {
        switch (e.kind) {
        case TD_LOSS_DUPLICATE:
        case TD_LOSS_OUTSIDE:
        case TD_LOSS_LARGE:
        case TD_LOSS_MIXED_SIZE: ++dropped; break;
        case TD_LOSS_HIGH_HEAD:
        case TD_LOSS_REPEATED_TRACK:
        case TD_LOSS_HIGH_CYLINDER: {
            // The n-th event of a place drops its n-th track (the
            // (n+1)-th for a repeated track: the first one stays).
            uint32_t &n = seen[{e.cylinder, e.head}];
            uint32_t wanted = n++ + (e.kind == TD_LOSS_REPEATED_TRACK ? 1 : 0);
            for (uint32_t t = 0, k = 0; t < disk.track_count; ++t) {
                const td_disk_track &track = disk.tracks[t];
                if (track.cylinder == e.cylinder && track.head == e.head && k++ == wanted) {
                    dropped += track.count;
                    break;
                }
            }
            break;
        }
        default: break;
        }
    }
    return dropped;
}

// The warning line of `events`, all of one kind, as a single export prints
// it (export_run's loss_line).
std::string grouped_line(td_loss_kind kind, const std::vector<td_loss> &events, const std::string &source,
                         uint8_t fill, const td_disk &disk) {
    auto count = static_cast<uint32_t>(events.size());
    uint32_t listed = count < TD_LOSS_POSITIONS ? count : TD_LOSS_POSITIONS;
    return loss_line(kind, count, events.data(), listed, source.c_str(), fill, &disk);
}

std::string count_of(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lossy verdict's text: the share of the disk dropped, and what else
// the format does not keep.
std::string lossy_text(const collection_settings &s, const td_disk &disk, const image_outcome &o,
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
        if (s.as != target_format::imd) {
            loss_collector imd;
            td_loss_sink sink{&loss_collector::on_loss, &imd};
            if (run_writer(s, disk, target_format::imd, mtime, nullptr, &sink) == TD_OK) {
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

void fail(image_outcome &o, std::string reason) {
    o.result = verdict::failed;
    o.reason = std::move(reason);
}

// The facts of the loaded disk the report gives.
void read_facts(image_outcome &o, const td_file &image, const td_disk &disk) {
    o.loaded = true;
    o.form = td_file_form(&image);
    o.header = disk.img;
    o.has_comment = disk.has_comment != 0;
    if (o.has_comment) {
        o.comment = disk.comment;
        o.comment.text = nullptr;
        for (uint16_t i = 0; i < disk.comment.len; ++i) {
            char c = static_cast<char>(disk.comment.text[i]);
            o.comment_text += c == '\0' ? '\n' : c;
        }
    }
    td_geometry g{};
    if (td_disk_geometry(&disk, &g) == TD_OK)
        o.geometry = g;
    o.tracks = disk.track_count;
    o.sectors = disk.sector_count;
    td_disk_state_counts(&disk, o.states);
}

// The CRC check of every record, as sectorverify makes it.
void check_crcs(image_outcome &o, const td_file &image) {
    std::FILE *sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        return;
    // The walk sectorverify takes: the imaging program's rule where the
    // rule of a data header after every sector header stops short.
    verify_result v = verify_image(image, sink, verify_walk_rule(image));
    std::fclose(sink);
    o.crc_status = v.status;
    o.crc_mismatches = v.mismatches;
    o.crc_unexpanded = v.unexpanded;
}

std::string without_prefix(const std::string &line, const std::string &source) {
    std::string prefix = "warning: " + source + ": ";
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

void export_loaded(const collection_settings &s, image_outcome &o, const td_disk &disk,
                   const duplicate_check &check, uint8_t *buffer, size_t capacity) {
    o.hash = disk_content_hash(disk);
    if (std::optional<std::string> first = check(o.hash)) {
        o.result = verdict::duplicate;
        o.reason = *first;
        return;
    }
    int64_t mtime = s.as == target_format::imd ? modification_time(o.source.c_str()) : 0;
    uint8_t fill = s.as == target_format::imd ? uint8_t{0} : s.fill;

    loss_collector collected;
    td_loss damage{};
    if (td_disk_damage(&disk, &damage) != 0) {
        collected.events.push_back(damage);
        o.damaged = true;
        o.damage_offset = disk.damage_offset;
        o.damage_track = std::to_string(damage.cylinder) + "/" + std::to_string(damage.head);
        std::vector<td_loss> one{damage};
        o.damage_reason = without_prefix(grouped_line(TD_LOSS_DAMAGE, one, o.source, fill, disk), o.source);
    }
    size_t writer_first = collected.events.size();
    td_loss_sink losses{&loss_collector::on_loss, &collected};
    td_status status = run_writer(s, disk, s.as, mtime, nullptr, &losses);
    if (status == TD_ERR_INVALID) {
        std::string line = export_refusal(disk, o.source.c_str(), s.as);
        // "error: `SOURCE' REASON"
        size_t at = line.find("' ", 8 + o.source.size());
        fail(o, line.substr(at + 2));
        return;
    }
    if (status != TD_OK) {
        fail(o, td_error_string(status));
        return;
    }
    for (int k = 0; k < TD_LOSS_KIND_COUNT; ++k) {
        loss_group g{static_cast<td_loss_kind>(k), {}};
        for (const td_loss &e : collected.events)
            if (e.kind == g.kind)
                g.events.push_back(e);
        if (!g.events.empty()) {
            o.warnings.push_back(grouped_line(g.kind, g.events, o.source, fill, disk));
            o.losses.push_back(std::move(g));
        }
    }
    std::vector<td_loss> writer_events(collected.events.begin() + static_cast<std::ptrdiff_t>(writer_first),
                                       collected.events.end());
    std::string lossy = lossy_text(s, disk, o, writer_events, mtime);
    if (o.damaged) {
        o.result = verdict::damaged;
        o.reason = o.damage_reason;
        if (s.strict) {
            o.reason = "not exported (--strict): " + o.reason;
            return;
        }
        o.reason = "salvaged, " + count_of(disk.sector_count, "sector", "sectors") + " read: " + o.reason;
        if (!lossy.empty())
            o.reason += "; lossy: " + lossy;
    } else if (!o.losses.empty()) {
        o.result = verdict::lossy;
        o.reason = lossy;
        if (s.strict) {
            fail(o, "cannot be exported without loss (--strict): " + lossy);
            return;
        }
    } else {
        o.result = verdict::exact;
    }

    uint64_t size = known_target_size(s.as, disk);
    if (size > s.max_size) {
        fail(o, "would make " + std::string(format_noun(s.as)) + " of " + std::to_string(size) +
                    " bytes, more than the limit of " + std::to_string(s.max_size));
        return;
    }
    // Refusal lines are caught here and become the reason.
    char *refusal = nullptr;
    size_t refusal_len = 0;
    std::FILE *messages = open_memstream(&refusal, &refusal_len);
    if (messages == nullptr) {
        fail(o, td_error_string(TD_ERR_NOMEM));
        return;
    }
    target_request request{o.target.c_str(), o.source.c_str(), target_policy::replace_complete, s.force,
                           true};
    request.messages = messages;
    request.reserve = size;
    uint64_t total = 0;
    int write_errno = 0;
    target_result result = write_target(request, buffer, capacity, [&](const td_sink &out) {
        td_limit_sink limit;
        td_limit_begin(&limit, &out, s.max_size);
        td_sink sink = td_limit_as_sink(&limit);
        td_status written = run_writer(s, disk, s.as, mtime, &sink, nullptr);
        total = limit.total;
        return written == TD_OK && td_limit_passed(&limit) != 0 ? TD_ERR_TOO_LARGE : written;
    });
    write_errno = errno;
    std::fclose(messages);
    std::string refused(refusal != nullptr ? refusal : "", refusal_len);
    std::free(refusal);
    if (result.refused) {
        // "error: `TARGET' ...\n"
        if (refused.compare(0, 7, "error: ") == 0)
            refused.erase(0, 7);
        while (!refused.empty() && refused.back() == '\n')
            refused.pop_back();
        fail(o, refused);
        return;
    }
    if (result.status == TD_ERR_TOO_LARGE) {
        fail(o, "would make " + std::string(format_noun(s.as)) + " of " + std::to_string(total) +
                    " bytes, more than the limit of " + std::to_string(s.max_size));
        return;
    }
    if (result.status != TD_OK) {
        fail(o, result.status == TD_ERR_IO
                    ? "cannot write `" + o.target + "' (" + std::strerror(write_errno) + ")"
                    : std::string(td_error_string(result.status)));
        return;
    }
    o.exported = true;
    o.target_size = total;
}

} // namespace

const char *format_extension(target_format as) {
    return as == target_format::imd ? ".imd" : as == target_format::hfe ? ".hfe" : ".img";
}

image_outcome export_image(const collection_settings &s, const std::string &source, const std::string &target,
                           const duplicate_check &check, uint8_t *buffer, size_t capacity) {
    image_outcome o;
    o.source = source;
    o.target = target;
    td_file image{};
    errno = 0;
    td_status status = td_file_load(source.c_str(), &image);
    if (status != TD_OK) {
        int why = errno;
        check(std::nullopt);
        if (status == TD_ERR_IO)
            fail(o, why != 0 ? std::string("cannot be read (") + std::strerror(why) + ")" : "cannot be read");
        else
            fail(o, td_error_string(status));
        return o;
    }
    o.source_size = image.size;
    td_disk disk{};
    uint32_t limit = s.max_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s.max_size);
    status = td_disk_load_limited(&image, limit, &disk);
    // The CRCs of the normal image: the file itself, or the unpacked copy
    // of an advanced-compression one (what sectorverify reads after
    // sectorunpack).
    if (disk.image != nullptr && disk.image != image.data) {
        td_file normal{const_cast<uint8_t *>(disk.image), disk.image_size};
        check_crcs(o, normal);
    } else {
        check_crcs(o, image);
    }
    if (status == TD_ERR_TOO_LARGE) {
        check(std::nullopt);
        fail(o, "unpacks to more than the limit of " + std::to_string(s.max_size) +
                    " bytes (--max-size raises it)");
    } else if (status == TD_ERR_NOMEM || (status != TD_OK && disk.damaged == 0)) {
        check(std::nullopt);
        o.form = td_file_form(&image);
        fail(o, status == TD_ERR_INVALID ? "not a valid TeleDisk image" : td_error_string(status));
    } else {
        read_facts(o, image, disk);
        if (status != TD_OK && !s.salvage) {
            // Damaged: named, hashed, not exported.
            o.hash = disk_content_hash(disk);
            check(std::nullopt);
            td_loss damage{};
            td_disk_damage(&disk, &damage);
            o.damaged = true;
            o.damage_offset = disk.damage_offset;
            o.damage_track = std::to_string(damage.cylinder) + "/" + std::to_string(damage.head);
            std::vector<td_loss> one{damage};
            o.damage_reason = without_prefix(grouped_line(TD_LOSS_DAMAGE, one, o.source, 0, disk), o.source);
            o.warnings.push_back(grouped_line(TD_LOSS_DAMAGE, one, o.source, 0, disk));
            o.losses.push_back({TD_LOSS_DAMAGE, one});
            o.result = verdict::damaged;
            o.reason = "not exported (--salvage exports what was read): " + o.damage_reason;
        } else {
            export_loaded(s, o, disk, check, buffer, capacity);
        }
    }
    td_disk_free(&disk);
    td_file_free(&image);
    return o;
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

namespace {

const char *form_name(td_image_form form) {
    switch (form) {
    case TD_FORM_NORMAL: return "normal";
    case TD_FORM_LZW: return "lzw";
    case TD_FORM_LZSS_HUFFMAN: return "lzss-huffman";
    case TD_FORM_NONE: break;
    }
    return "none";
}

const char *verdict_name(verdict v) {
    switch (v) {
    case verdict::exact: return "exact";
    case verdict::lossy: return "lossy";
    case verdict::damaged: return "damaged";
    case verdict::duplicate: return "duplicate";
    case verdict::failed: break;
    }
    return "failed";
}

std::string position(const td_loss &e) {
    std::string p = std::to_string(e.cylinder) + "/" + std::to_string(e.head);
    switch (e.kind) {
    case TD_LOSS_DAMAGE:
    case TD_LOSS_COMMENT:
    case TD_LOSS_RATE:
    case TD_LOSS_HIGH_HEAD:
    case TD_LOSS_REPEATED_TRACK:
    case TD_LOSS_OVERFLOW:
    case TD_LOSS_HIGH_CYLINDER: return p;
    case TD_LOSS_TRACK_HEADER:
        return std::to_string(e.stored_cylinder) + "/" + std::to_string(e.stored_head) + " -> " + p;
    default: return p + "/" + std::to_string(e.sector);
    }
}

// The comment's date as a calendar date (the stored month counts from 0),
// or null when a field is out of range; the time of day likewise.
nlohmann::ordered_json calendar_date(const td_comment_hdr &c) {
    if (c.month > 11 || c.day < 1 || c.day > 31)
        return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1900u + c.year, c.month + 1u, unsigned{c.day});
    return text;
}

nlohmann::ordered_json time_of_day(const td_comment_hdr &c) {
    if (c.hour > 23 || c.minute > 59 || c.second > 59)
        return nullptr;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{c.hour}, unsigned{c.minute},
                  unsigned{c.second});
    return text;
}

} // namespace

std::string image_report_line(const image_outcome &o) {
    using json = nlohmann::ordered_json;
    json r;
    r["source"] = o.source;
    r["size"] = o.source_size;
    r["verdict"] = verdict_name(o.result);
    r["reason"] = o.reason;
    r["target"] = o.exported ? json(o.target) : json(nullptr);
    r["target_size"] = o.target_size;
    r["hash"] = o.hash ? json(content_hash_text(*o.hash)) : json(nullptr);
    r["form"] = form_name(o.form);
    if (o.loaded) {
        r["version"] = o.header.version;
        r["data_rate"] = {{"code", o.header.data_rate}, {"text", td_data_rate_str(o.header.data_rate)}};
        r["drive_type"] = {{"code", o.header.drv_type}, {"text", td_drv_type_str(o.header.drv_type)}};
        r["comment"] = o.has_comment ? json{{"date", calendar_date(o.comment)},
                                            {"time", time_of_day(o.comment)},
                                            {"text", o.comment_text}}
                                     : json(nullptr);
        if (o.geometry)
            r["geometry"] = {{"cylinders", o.geometry->cylinders},
                             {"heads", o.geometry->heads},
                             {"sectors", o.geometry->sectors},
                             {"first_sector", o.geometry->first_sector},
                             {"sector_size", o.geometry->sector_size}};
        else
            r["geometry"] = nullptr;
        r["tracks"] = o.tracks;
        r["sectors"] = o.sectors;
        json states = json::object();
        for (int k = 0; k < TD_SECTOR_STATES; ++k)
            states[state_names[k]] = o.states[k];
        r["states"] = states;
        json losses = json::array();
        for (const loss_group &g : o.losses) {
            json positions = json::array();
            for (const td_loss &e : g.events)
                positions.push_back(position(e));
            losses.push_back(
                {{"kind", kind_names[g.kind]}, {"count", g.events.size()}, {"positions", positions}});
        }
        r["losses"] = losses;
        r["damage"] =
            o.damaged
                ? json{{"offset", o.damage_offset}, {"track", o.damage_track}, {"reason", o.damage_reason}}
                : json(nullptr);
    }
    if (o.source_size > 0 || o.loaded)
        r["crc"] = {{"verdict", o.crc_status != TD_OK                     ? "unreadable"
                                : o.crc_mismatches + o.crc_unexpanded > 0 ? "mismatch"
                                                                          : "ok"},
                    {"mismatches", o.crc_mismatches},
                    {"unexpanded", o.crc_unexpanded}};
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}
