// The lines of a disk's file list.
#include "file_list.h"

#include <nlohmann/json.hpp>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <string>

namespace {

std::string sector_text(const td_fs_damage &d) {
    return std::to_string(d.cylinder) + "/" + std::to_string(d.head) + "/" + std::to_string(d.sector);
}

// The reason is stored as a plain number in the damage record, so it is cast back to the enum
// before the library names it; the text and the JSON output share this wording.
const char *reason_text(const td_fs_damage &d) {
    return td_fs_bad_str(static_cast<td_fs_bad>(d.reason));
}

// The attribute column: FAT "DRHSA" (directory, read-only, hidden,
// system, archive), CP/M "U0 RSA" (user, read-only, system, archived),
// LIF the file type.
std::string attribute_text(const td_fs &fs, const td_fs_file &f) {
    // The local buffer may be returned because the std::string copies it up to its NUL.
    char text[32];
    switch (fs.kind) {
    case TD_FS_FAT12:
    case TD_FS_FAT16:
        // Each flag keeps its own column, with "-" where it is clear, so lines stay aligned:
        // attributes 0x21 give "-R--A".
        std::snprintf(text, sizeof text, "%c%c%c%c%c", (f.attributes & 0x10) != 0 ? 'D' : '-',
                      (f.attributes & 0x01) != 0 ? 'R' : '-', (f.attributes & 0x02) != 0 ? 'H' : '-',
                      (f.attributes & 0x04) != 0 ? 'S' : '-', (f.attributes & 0x20) != 0 ? 'A' : '-');
        break;
    case TD_FS_CPM:
        // The CP/M bits are numbered differently from the FAT ones: 1 is read-only, 2 system, 4
        // archived. The user number is padded to two places, so user 3 with attributes 5 gives "U3
        // R-A".
        std::snprintf(text, sizeof text, "U%-2u %c%c%c", f.user, (f.attributes & 1) != 0 ? 'R' : '-',
                      (f.attributes & 2) != 0 ? 'S' : '-', (f.attributes & 4) != 0 ? 'A' : '-');
        break;
    case TD_FS_LIF: std::snprintf(text, sizeof text, "type 0x%04X", f.lif_type); break;
    default: text[0] = '\0';
    }
    return text;
}

} // namespace

std::string file_system_text(const td_fs &fs) {
    // For an unknown file system the description holds the reason, and no label is added.
    if (fs.kind == TD_FS_UNKNOWN)
        return std::string("unknown file system: ") + fs.description;
    std::string text = fs.description;
    if (fs.label[0] != '\0')
        text += std::string(", label \"") + fs.label + "\"";
    return text;
}

std::string candidate_lines(const td_fs &fs) {
    std::string lines;
    if (fs.ambiguous == 0)
        return lines;
    // Entry 0 is skipped because only the alternatives are listed; a count of 0 or 1 yields no
    // lines.
    for (uint32_t i = 1; i < fs.candidate_count; ++i) {
        char text[256];
        td_cpm_params_text(&fs.candidates[i], text, sizeof text);
        lines += std::string("  also possible: ") + text + "\n";
    }
    return lines;
}

std::string date_text(const td_fs_date &d) {
    // Year 0 marks a missing date, whatever the other fields hold.
    if (d.year == 0)
        return "-";
    char text[32];
    // The remainders don't validate the date; they cap each field's digits, so the text is exactly
    // 19 characters, the column width file_line() pads to. A month of 113 would print as 13.
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", d.year % 10000u, d.month % 100u,
                  d.day % 100u, d.hour % 100u, d.minute % 100u, d.second % 100u);
    return text;
}

std::string damage_ranges(const td_fs &fs, uint32_t index) {
    const td_fs_file &f = fs.files[index];
    std::string text;
    for (uint32_t i = 0; i < f.damage_count; ++i) {
        // All files share one file_damage array; a file owns the damage_count entries starting at
        // damage_first, so `i` must be offset by it.
        const td_fs_damage &d = fs.file_damage[f.damage_first + i];
        if (!text.empty())
            text += ", ";
        text += "bytes " + std::to_string(d.first) + "-" + std::to_string(d.last) + " (" + sector_text(d) +
                " " + reason_text(d) + ")";
    }
    return text;
}

std::string file_line(const td_fs &fs, uint32_t index) {
    const td_fs_file &f = fs.files[index];
    char head[64];
    // Even a 20-digit size with the date column and gaps takes 43 characters, which fits. The
    // temporary string from date_text() lives until the call ends, so its pointer stays valid.
    std::snprintf(head, sizeof head, "%10llu  %-19s  ", static_cast<unsigned long long>(f.size),
                  date_text(f.date).c_str());
    std::string line = head + attribute_text(fs, f) + "  " + f.name;
    // The marks below are independent and can all appear on one line, in this fixed order.
    if ((f.flags & TD_FS_FILE_DIRECTORY) != 0)
        line += "/";
    if ((f.flags & TD_FS_FILE_DELETED) != 0)
        line += "  [deleted]";
    if (f.damage_count > 0)
        line += "  [damaged: " + damage_ranges(fs, index) + "]";
    if ((f.flags & TD_FS_FILE_BROKEN) != 0)
        line +=
            "  [broken: " + std::to_string(f.readable) + " of " + std::to_string(f.size) + " bytes readable]";
    return line;
}

std::string area_lines(const td_fs &fs) {
    std::string lines;
    for (uint32_t i = 0; i < fs.damage_count; ++i) {
        const td_fs_damage &d = fs.damage[i];
        // Damage inside a file's data is left to that file's own line; file_system_json() does
        // include it.
        if (d.area == TD_FS_AREA_FILE)
            continue;
        lines += "damaged: " + sector_text(d) + " (" + reason_text(d) +
                 "): " + td_fs_area_str(static_cast<td_fs_area>(d.area));
        // UINT32_MAX means the sector belongs to no file; the range check keeps any other index
        // inside the files array.
        if (d.file != UINT32_MAX && d.file < fs.file_count)
            lines += std::string(" of ") + fs.files[d.file].name;
        lines += "\n";
    }
    return lines;
}

namespace {

nlohmann::json date_json(const td_fs_date &d) {
    // Becomes JSON null, where the text listing shows "-".
    if (d.year == 0)
        return nullptr;
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", d.year % 10000u, d.month % 100u,
                  d.day % 100u, d.hour % 100u, d.minute % 100u, d.second % 100u);
    return text;
}

nlohmann::json cpm_json(const td_cpm_params &p) {
    char text[256];
    td_cpm_params_text(&p, text, sizeof text);
    // Values are normalized for readers of the JSON: skew 0 and 1 both come out as 1, a version
    // other than 3 as "2.2", and an empty diskdef as null.
    return {{"sector_size", p.sector_size},
            {"sectors", p.sectors},
            {"tracks", p.tracks},
            {"reserved_tracks", p.reserved_tracks},
            {"block_size", p.block_size},
            {"dir_entries", p.dir_entries},
            {"skew", p.skew <= 1 ? 1u : p.skew},
            {"sides", p.side_order == TD_CPM_SIDES_OUT_OUT ? "outout" : "alternate"},
            {"block_bits", p.block_bits},
            {"version", p.version == 3 ? "3" : "2.2"},
            {"diskdef", p.diskdef[0] != '\0' ? nlohmann::json(p.diskdef) : nlohmann::json(nullptr)},
            {"text", text}};
}

std::string line_of(const nlohmann::json &j) {
    // Indent -1 keeps the object on one line, and line feeds inside strings are escaped, so one
    // object stays one line. Names may hold bytes that aren't valid UTF-8; with `replace` these
    // become U+FFFD, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

} // namespace

std::string file_system_json(const td_fs &fs, const char *source) {
    nlohmann::json j;
    j["image"] = source;
    j["filesystem"] = td_fs_kind_str(fs.kind);
    j["description"] = fs.description;
    j["label"] = fs.label;
    if (fs.kind == TD_FS_CPM) {
        j["cpm"] = cpm_json(fs.cpm);
        j["ambiguous"] = fs.ambiguous != 0;
        nlohmann::json others = nlohmann::json::array();
        // The ambiguity test sits in the loop condition, so an unambiguous CP/M disk still gets
        // "candidates", as an empty array.
        for (uint32_t i = 1; i < fs.candidate_count && fs.ambiguous != 0; ++i)
            others.push_back(cpm_json(fs.candidates[i]));
        j["candidates"] = others;
    }
    j["files"] = fs.file_count;
    nlohmann::json areas = nlohmann::json::array();
    for (uint32_t i = 0; i < fs.damage_count; ++i) {
        const td_fs_damage &d = fs.damage[i];
        nlohmann::json a{{"sector", sector_text(d)},
                         {"reason", reason_text(d)},
                         {"area", td_fs_area_str(static_cast<td_fs_area>(d.area))}};
        a["file"] = d.file != UINT32_MAX && d.file < fs.file_count ? nlohmann::json(fs.files[d.file].name)
                                                                   : nlohmann::json(nullptr);
        // Byte offsets are given only for damage in a file's data; entries for other areas lack
        // both keys.
        if (d.area == TD_FS_AREA_FILE) {
            a["first"] = d.first;
            a["last"] = d.last;
        }
        areas.push_back(a);
    }
    j["damage"] = areas;
    nlohmann::json problems = nlohmann::json::array();
    for (uint32_t i = 0; i < fs.problem_count; ++i)
        problems.push_back(fs.problems[i]);
    j["problems"] = problems;
    j["problems_dropped"] = fs.problems_dropped;
    return line_of(j);
}

std::string file_json(const td_fs &fs, uint32_t index) {
    const td_fs_file &f = fs.files[index];
    nlohmann::json j;
    j["name"] = f.name;
    j["short_name"] = f.short_name;
    j["size"] = f.size;
    j["readable"] = f.readable;
    j["date"] = date_json(f.date);
    j["directory"] = (f.flags & TD_FS_FILE_DIRECTORY) != 0;
    j["deleted"] = (f.flags & TD_FS_FILE_DELETED) != 0;
    j["broken"] = (f.flags & TD_FS_FILE_BROKEN) != 0;
    j["attributes"] = f.attributes;
    // "user" and "lif_type" are present only for their own file system, so a consumer must not
    // expect them elsewhere.
    if (fs.kind == TD_FS_CPM)
        j["user"] = f.user;
    if (fs.kind == TD_FS_LIF)
        j["lif_type"] = f.lif_type;
    nlohmann::json ranges = nlohmann::json::array();
    for (uint32_t i = 0; i < f.damage_count; ++i) {
        const td_fs_damage &d = fs.file_damage[f.damage_first + i];
        ranges.push_back(
            {{"first", d.first}, {"last", d.last}, {"sector", sector_text(d)}, {"reason", reason_text(d)}});
    }
    j["damaged"] = ranges;
    return line_of(j);
}

// Streams the file through a sink into the hash state, so the content is never held whole in
// memory. The lambda captures nothing, as the sink takes a plain function pointer; the state
// reaches it through `ctx`.
std::string file_hash(const td_fs &fs, uint32_t index) {
    XXH3_state_t state;
    XXH3_128bits_reset(&state);
    td_sink sink{[](void *ctx, const uint8_t *unit, size_t len, size_t count) {
                     // A put means `unit` repeated `count` times: 2 bytes with count 256 must hash
                     // as 512 bytes. How the content is split into puts doesn't change the digest.
                     for (size_t i = 0; i < count; ++i)
                         XXH3_128bits_update(static_cast<XXH3_state_t *>(ctx), unit, len);
                     return 1;
                 },
                 &state};
    // A failed read discards the partial hash, so it can't pass for the file's.
    if (td_fs_read(&fs, index, &sink) != TD_OK)
        return {};
    const XXH128_hash_t h = XXH3_128bits_digest(&state);
    char text[40];
    // The high half goes first, and both are zero-padded to 16 digits, giving 32 in all.
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    return text;
}

std::string damaged_files_text(const td_fs &fs, size_t most) {
    std::string text;
    size_t shown = 0, more = 0;
    for (uint32_t i = 0; i < fs.file_count; ++i) {
        const td_fs_file &f = fs.files[i];
        // Deleted files don't count as damaged here, though file_line() still shows their ranges.
        if (f.damage_count == 0 || (f.flags & TD_FS_FILE_DELETED) != 0)
            continue;
        // Past the limit the loop goes on only to count: with `most` 2 and five damaged files, two
        // are named and ", and 3 more" follows.
        if (shown == most) {
            ++more;
            continue;
        }
        if (shown++ > 0)
            text += ", ";
        text += std::string(f.name) + " (bytes ";
        for (uint32_t k = 0; k < f.damage_count; ++k) {
            const td_fs_damage &d = fs.file_damage[f.damage_first + k];
            text += (k > 0 ? ", " : "") + std::to_string(d.first) + "-" + std::to_string(d.last);
        }
        text += ")";
    }
    if (more > 0)
        text += ", and " + std::to_string(more) + " more";
    return text;
}
