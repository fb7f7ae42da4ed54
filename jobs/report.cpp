// The report of one image as one JSON object, a line of the collection
// run's JSON Lines report (docs/report.schema.json).
#include "image_export.h"
#include "shown_name.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>

namespace {

// Indexed by the loss kind, so the order must follow the TD_LOSS_ enumerators exactly. A kind
// inserted in the middle without its name here shifts every later name, and a name left out leaves
// a null pointer at the end.
const char *kind_names[TD_LOSS_KIND_COUNT] = {
    "damage",        "corrupt-crc",  "corrupt-payload", "missing",        "no-data",     "crc-error",
    "deleted",       "duplicate",    "outside",         "other-id",       "length",      "large",
    "mixed-size",    "high-head",    "repeated-track",  "comment",        "overflow",    "rate",
    "high-cylinder", "track-header", "unavailable",     "cylinder-range", "sector-limit"};

// Indexed by sector state, in step with image_outcome::states; these names become the keys of the
// `states` object.
const char *state_names[TD_SECTOR_STATES] = {"good",      "no_data",  "crc_error",  "deleted",
                                             "duplicate", "other_id", "other_size", "corrupt"};

// TD_FORM_NONE and any value outside the enum both end at "none". Without a default label,
// compilers that check enum switches can point out a form added later.
const char *form_name(td_image_form form) {
    switch (form) {
    case TD_FORM_NORMAL: return "normal";
    case TD_FORM_LZW: return "lzw";
    case TD_FORM_LZSS_HUFFMAN: return "lzss-huffman";
    case TD_FORM_NONE: break;
    }
    return "none";
}

// `failed` leaves the switch and shares the final return with unknown values, so an unexpected
// verdict never reads as a success.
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

// The shape of the text depends on the kind. Losses of a track or of the whole image give "C/H", a
// track header gives the stored numbers and then those used, as in "40/1 -> 39/1", and the rest
// name a sector, as in "39/1/5". A new kind gets the sector form unless it is listed here.
std::string position(const td_loss &e) {
    std::string p = std::to_string(e.cylinder) + "/" + std::to_string(e.head);
    switch (e.kind) {
    case TD_LOSS_DAMAGE:
    case TD_LOSS_COMMENT:
    case TD_LOSS_RATE:
    case TD_LOSS_HIGH_HEAD:
    case TD_LOSS_REPEATED_TRACK:
    case TD_LOSS_OVERFLOW:
    case TD_LOSS_HIGH_CYLINDER:
    case TD_LOSS_CYLINDER_RANGE:
    case TD_LOSS_SECTOR_LIMIT: return p;
    case TD_LOSS_TRACK_HEADER:
        return std::to_string(e.stored_cylinder) + "/" + std::to_string(e.stored_head) + " -> " + p;
    default: return p + "/" + std::to_string(e.sector);
    }
}

// The comment's date as a calendar date (td_comment_date: the stored month
// counts from 0), or null when a field is out of range; the time of day
// likewise.
nlohmann::ordered_json calendar_date(const td_comment_hdr &c) {
    td_date d;
    td_comment_date(&c, &d);
    // The day and the time are judged separately, so a comment with an unusable date can still
    // report its time, and the other way round.
    if (d.names_day == 0)
        return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", d.year, d.month, d.day);
    return text;
}

nlohmann::ordered_json time_of_day(const td_comment_hdr &c) {
    td_date d;
    td_comment_date(&c, &d);
    if (d.names_time == 0)
        return nullptr;
    char text[16];
    // Each part is padded to two digits: 7, 5 and 0 give "07:05:00".
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", d.hour, d.minute, d.second);
    return text;
}

// Members appear in the order they are assigned. The first ones, up to `form`, are always written;
// those read from the image depend on `loaded`, and `gotek` and `crc` have conditions of their
// own. Mostly null means that a value does not apply, while an absent member means that its whole
// section was not reached.
std::string report_json(const image_outcome &o) {
    using json = nlohmann::ordered_json;
    json r;
    // A path that is not UTF-8 reads with U+FFFD in `source` (or `target`)
    // and keeps every byte in `source_bytes` (`target_bytes`).
    r["source"] = o.source;
    if (!is_utf8(o.source))
        r["source_bytes"] = hex_bytes(o.source);
    r["size"] = o.source_size;
    r["verdict"] = verdict_name(o.result);
    r["reason"] = o.reason;
    // `exported` decides, not whether o.target is empty: a target name left in the outcome of an
    // image that was not written is reported as null.
    r["target"] = o.exported ? json(o.target) : json(nullptr);
    if (o.exported && !is_utf8(o.target))
        r["target_bytes"] = hex_bytes(o.target);
    r["target_size"] = o.target_size;
    r["hash"] = o.hash ? json(content_hash_text(*o.hash)) : json(nullptr);
    r["form"] = form_name(o.form);
    // The `file` member follows `exported` as `target` does, but `kind` and `why` are given even
    // when nothing was written. Any kind other than the two raw ones reads "hfe".
    if (o.gotek)
        r["gotek"] = {{"file", o.exported ? json(o.gotek->file) : json(nullptr)},
                      {"kind", o.gotek->kind == TD_GOTEK_RAW_PC    ? "raw"
                               : o.gotek->kind == TD_GOTEK_RAW_CFG ? "raw+img.cfg"
                                                                   : "hfe"},
                      {"why", o.gotek->why},
                      {"section", o.gotek->tag.empty() ? json(nullptr) : json(o.gotek->tag)}};
    // Everything inside comes from the parsed image, so a source that did not load lacks these
    // members instead of showing zeros as if they had been read.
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
        // Every state is written, including those with a count of 0, so each loaded image has the
        // same keys.
        for (int k = 0; k < TD_SECTOR_STATES; ++k)
            states[state_names[k]] = o.states[k];
        r["states"] = states;
        json losses = json::array();
        // All events of a group are listed, with no cut-off as in the merge's account lines, so
        // `count` equals the length of `positions`.
        for (const loss_group &g : o.losses) {
            json positions = json::array();
            for (const td_loss &e : g.events)
                positions.push_back(position(e));
            losses.push_back(
                {{"kind", kind_names[g.kind]}, {"count", g.events.size()}, {"positions", positions}});
        }
        r["losses"] = losses;
        r["trailing"] =
            o.trailing > 0 ? json{{"bytes", o.trailing}, {"padding", o.trailing_padding}} : json(nullptr);
        // An empty kind means that no file system was recognised; `filesystem` and `files` are
        // then both absent, which differs from an empty `files` list on a disk without files.
        if (!o.file_system.empty()) {
            r["filesystem"] = {{"kind", o.file_system}, {"text", o.file_system_text}};
            json files = json::array();
            for (const disk_file &f : o.files) {
                json ranges = json::array();
                for (const td_fs_damage &d : f.damage)
                    ranges.push_back({{"first", d.first},
                                      {"last", d.last},
                                      {"sector", std::to_string(d.cylinder) + "/" + std::to_string(d.head) +
                                                     "/" + std::to_string(d.sector)},
                                      {"reason", td_fs_bad_str(static_cast<td_fs_bad>(d.reason))}});
                // A directory has no content hash and gets null, whatever f.hash holds. An empty
                // date is null as well.
                files.push_back({{"name", f.name},
                                 {"size", f.size},
                                 {"date", f.date.empty() ? json(nullptr) : json(f.date)},
                                 {"hash", f.directory ? json(nullptr) : json(f.hash)},
                                 {"directory", f.directory},
                                 {"broken", f.broken},
                                 {"damaged", ranges}});
            }
            r["files"] = files;
        }
        r["damage"] =
            o.damaged
                ? json{{"offset", o.damage_offset}, {"track", o.damage_track}, {"reason", o.damage_reason}}
                : json(nullptr);
    }
    // This stands outside the `loaded` block so that a source with bytes that failed to load still
    // gets its checksum result. Only an empty source that did not load goes without. A failed
    // check outranks the counts; otherwise either count is enough, so 0 mismatches and 2
    // unexpanded read "mismatch".
    if (o.source_size > 0 || o.loaded)
        r["crc"] = {{"verdict", o.crc_status != TD_OK                     ? "unreadable"
                                : o.crc_mismatches + o.crc_unexpanded > 0 ? "mismatch"
                                                                          : "ok"},
                    {"mismatches", o.crc_mismatches},
                    {"unexpanded", o.crc_unexpanded}};
    // Compact output escapes line breaks inside strings, so the object stays on one line as JSON
    // Lines needs. The line feed is left to the caller, unlike in merge_report.
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string group_json(const same_disk_group &g) {
    using json = nlohmann::ordered_json;
    json r;
    // This member marks the line as a group: image lines have no `group` and name a single
    // `source`.
    r["group"] = "same disk";
    r["sources"] = g.sources;
    // Only when a member's path is not UTF-8: every member's bytes, null
    // for those that are.
    bool plain = true;
    for (const std::string &s : g.sources)
        plain = plain && is_utf8(s);
    // The list runs parallel to `sources`: with only the second of three paths not UTF-8, it holds
    // null, the hex text and null.
    if (!plain) {
        json bytes = json::array();
        for (const std::string &s : g.sources)
            bytes.push_back(is_utf8(s) ? json(nullptr) : json(hex_bytes(s)));
        r["sources_bytes"] = bytes;
    }
    r["differing_sectors"] = g.differing;
    // `merge` is present only when the group carries a merge outcome. Its target is named even if
    // the merge was not made.
    if (g.merge) {
        const same_disk_group::merge_outcome &m = *g.merge;
        json merge;
        merge["target"] = m.target;
        if (!is_utf8(m.target))
            merge["target_bytes"] = hex_bytes(m.target);
        merge["outcome"] = m.merged ? "merged" : "not merged";
        // `reason` and the three counts exclude each other: a merge that was made has counts and a
        // null reason, one that was not has a reason and null counts.
        merge["reason"] = m.merged ? json(nullptr) : json(m.reason);
        merge["confirmed"] = m.merged ? json(m.confirmed) : json(nullptr);
        merge["still_bad"] = m.merged ? json(m.still_bad) : json(nullptr);
        merge["still_missing"] = m.merged ? json(m.still_missing) : json(nullptr);
        r["merge"] = merge;
    }
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// An empty string means that the line could not be built; a finished object is never empty, so
// callers can test for it. No standard exception leaves this function.
std::string same_disk_report_line(const same_disk_group &g) {
    try {
        return group_json(g);
    } catch (const std::exception &) {
        return {};
    }
}

std::string image_report_line(const image_outcome &o) {
    // Invalid UTF-8 is replaced, so only memory running out can throw.
    try {
        return report_json(o);
    } catch (const std::exception &) {
        // The same signal as in same_disk_report_line: empty means there is no line to write for
        // this image.
        return {};
    }
}
