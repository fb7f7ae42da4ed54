// The merge of several dumps of one disk: loading, the lines and the
// report (docs/merge.md).
#include "merge_run.h"

#include "file_list.h"

#include <nlohmann/json.hpp>

#include <exception>

// An object that was never loaded frees two value-initialised structs. After an ImageDisk load
// file_ has already been freed once, so td_file_free must accept the same struct a second time.
loaded_dump::~loaded_dump() {
    td_disk_free(&disk_);
    td_file_free(&file_);
}

// Ownership moves by a plain struct copy, after which the caller's `file` is emptied so that
// freeing it cannot release the same buffers twice. This holds on failure too: the caller never
// gets the file back. Load an object once only, since file_ and disk_ are overwritten without
// being freed first.
td_status loaded_dump::load(td_file &file, uint64_t max_size) {
    file_ = file;
    file = td_file{};
    // The loaders take a 32-bit limit, so a larger one is clamped instead of cut off: 5 GiB
    // becomes 4294967295, where a bare cast would leave 1 GiB.
    const auto limit = static_cast<uint32_t>(max_size < UINT32_MAX ? max_size : UINT32_MAX);
    if (td_file_is_imd(&file_) != 0) {
        // The status is kept in a variable because the file is released before returning, whether
        // the load succeeded or not.
        td_status status = td_disk_load_imd_limited(&file_, limit, &disk_);
        td_file_free(&file_); // the disk owns what it read
        return status;
    }
    // On this path file_ stays alive as long as the disk does, until the destructor.
    return td_disk_load_limited(&file_, limit, &disk_);
}

namespace {

// `paths` comes from the caller apart from the merge and must be in the order in which the dumps
// were merged. An index past its end gives "?" instead of a read out of bounds.
const char *path_of(const std::vector<const char *> &paths, uint32_t dump) {
    return dump < paths.size() ? paths[dump] : "?";
}

// A sector size of 0 stands for no usable geometry. Otherwise 512, 9 and 1 read "512-byte sectors,
// 9 a track from number 1".
std::string geometry_text(const td_geometry &g) {
    if (g.sector_size == 0)
        return "no sectors of 128 to 8192 bytes";
    return std::to_string(g.sector_size) + "-byte sectors, " + std::to_string(g.sectors) +
           " a track from number " + std::to_string(g.first_sector);
}

// Why the dumps are not one disk, after "`B' is not a dump of the disk of `A': ".
std::string refusal_reason(const td_merge &merge) {
    // Any other refusal value falls through to the content wording, so call this only when a
    // refusal is set; the counts would mislead otherwise.
    if (merge.refusal == TD_MERGE_OTHER_GEOMETRY)
        return "it has " + geometry_text(merge.other_geometry) + ", against " + geometry_text(merge.geometry);
    return std::to_string(merge.differing) + " of the " + std::to_string(merge.compared) +
           " sectors good in both hold other data";
}

// Dump 0 is the one the refused dump is named against. The text has no "error: " or "warning: " in
// front, so that the refusal and the forced merge share it.
std::string refusal_start(const td_merge &merge, const std::vector<const char *> &paths) {
    return std::string("`") + path_of(paths, merge.refused_dump) + "' is not a dump of the disk of `" +
           path_of(paths, 0) + "': " + refusal_reason(merge);
}

std::string place(const td_merge_sector &s) {
    return std::to_string(s.cylinder) + "/" + std::to_string(s.head) + "/" + std::to_string(s.number);
}

// Only 1 takes the singular; 0 reads "0 sectors".
std::string sectors_text(uint32_t n) {
    return std::to_string(n) + (n == 1 ? " sector" : " sectors");
}

// ": C/H/N C/H/N ..." of the sectors that `pick` chooses, at most the first eight.
template <typename Pick> std::string places(const td_merge &merge, Pick pick) {
    std::string out;
    uint32_t listed = 0, total = 0;
    for (uint32_t i = 0; i < merge.sector_count; ++i) {
        if (!pick(merge.sectors[i]))
            continue;
        // `total` goes on counting past the limit while `listed` stops there, and the difference
        // decides on the closing dots: ten matches give eight places and " ...".
        if (++total <= TD_LOSS_POSITIONS) {
            out += ' ';
            out += place(merge.sectors[i]);
            ++listed;
        }
    }
    if (total > listed)
        out += " ...";
    // With no match the colon is dropped too, so the account line ends at its count.
    return total == 0 ? std::string() : ":" + out;
}

// Gives the report's `why` text. `agreeing` and `bad` only choose between the wording for one copy
// and for several; the choice itself was made by the merge.
const char *why(const td_merge_sector &s) {
    switch (s.choice) {
    case TD_MERGE_GOOD: return s.agreeing > 1 ? "good copies agree" : "the one good copy";
    case TD_MERGE_MAJORITY: return "good copies disagree; most of them hold this data";
    case TD_MERGE_CONFLICT:
        return "good copies disagree without a majority; the first taken, marked as a data error";
    case TD_MERGE_BAD:
        return s.bad > 1 ? "only bad reads; each byte as most of them read it" : "only one bad read";
    default: return "no dump holds its data";
    }
}

} // namespace

std::string merge_refusal_line(const td_merge &merge, const std::vector<const char *> &paths) {
    return "error: " + refusal_start(merge, paths) + " (--force-merge merges them all the same)";
}

std::string merge_failure_line(const td_merge &merge, td_status status,
                               const std::vector<const char *> &paths, uint64_t max_size) {
    if (status == TD_ERR_TOO_LARGE)
        return "error: the merged disk would pass the limit of " + std::to_string(max_size) +
               " bytes (--max-size raises it)";
    // TD_ERR_INVALID has two causes here, told apart by merge.refusal: with no refusal recorded,
    // the dumps held nothing to merge.
    if (status == TD_ERR_INVALID)
        return merge.refusal != TD_MERGE_SAME_DISK ? merge_refusal_line(merge, paths)
                                                   : std::string("error: the dumps hold no sector");
    return std::string("error: ") + td_error_string(status);
}

// Meant for a merge that went ahead with merge.refusal still set, the same condition under which
// the report gets its `forced` member.
std::string forced_merge_line(const td_merge &merge, const std::vector<const char *> &paths) {
    return "warning: " + refusal_start(merge, paths) + "; merged all the same (--force-merge)";
}

std::vector<std::string> merge_account_lines(const td_merge &merge, const std::vector<const char *> &paths,
                                             const char *target) {
    std::vector<std::string> lines;
    lines.push_back("merged " + std::to_string(merge.dump_count) + " dumps into `" + target +
                    "': " + sectors_text(merge.sector_count));
    for (uint32_t d = 0; d < merge.dump_count; ++d)
        lines.push_back(std::string("from `") + path_of(paths, d) + "': " + sectors_text(merge.taken[d]));
    lines.push_back("confirmed by more than one good copy: " + sectors_text(merge.confirmed));
    // Both kinds of disagreement count as conflicts, and the majority count is a part of that sum:
    // 3 by majority and 2 without read "5 sectors, 3 resolved by majority". The lambda picks the
    // same two choices, so the places listed match the sum.
    uint32_t conflicts = merge.choices[TD_MERGE_MAJORITY] + merge.choices[TD_MERGE_CONFLICT];
    lines.push_back("conflicts, good copies that disagree: " + sectors_text(conflicts) + ", " +
                    std::to_string(merge.choices[TD_MERGE_MAJORITY]) + " resolved by majority" +
                    places(merge, [](const td_merge_sector &s) {
                        return s.choice == TD_MERGE_MAJORITY || s.choice == TD_MERGE_CONFLICT;
                    }));
    lines.push_back("still bad, a data error in every dump: " + sectors_text(merge.choices[TD_MERGE_BAD]) +
                    places(merge, [](const td_merge_sector &s) { return s.choice == TD_MERGE_BAD; }));
    lines.push_back("still missing, data in no dump: " + sectors_text(merge.choices[TD_MERGE_MISSING]) +
                    places(merge, [](const td_merge_sector &s) { return s.choice == TD_MERGE_MISSING; }));
    // Where the disk holds a file system: the files that the sectors still
    // bad or missing belong to.
    td_fs fs{};
    // A disk on which no file system opens is no error; the account just goes without this line.
    // fs is freed only after a successful open, and once its kind and the damaged files have been
    // turned into text.
    if (td_fs_open(&merge.disk, nullptr, &fs) == TD_OK) {
        std::string damaged = damaged_files_text(fs, TD_LOSS_POSITIONS);
        if (!damaged.empty())
            lines.push_back(std::string("files still damaged (") + td_fs_kind_str(fs.kind) + "): " + damaged);
        td_fs_free(&fs);
    }
    // All dumps share one line, as in "lacking: `a' 3 sectors, `b' 1 sector".
    std::string lacking = "lacking:";
    for (uint32_t d = 0; d < merge.dump_count; ++d)
        lacking +=
            std::string(d == 0 ? " `" : ", `") + path_of(paths, d) + "' " + sectors_text(merge.lacking[d]);
    lines.push_back(lacking);
    return lines;
}

std::string merge_report(const td_merge &merge, const std::vector<const char *> &paths, const char *target) {
    // Every object's members in the order of their names, as the report has
    // always had them; ordered_json keeps that order as written and is the
    // one JSON type the page's build already holds.
    using json = nlohmann::ordered_json;
    json dumps = json::array();
    for (uint32_t d = 0; d < merge.dump_count; ++d)
        dumps.push_back(
            {{"lacking", merge.lacking[d]}, {"path", path_of(paths, d)}, {"taken", merge.taken[d]}});
    json counts = {{"bad", merge.choices[TD_MERGE_BAD]},
                   {"confirmed", merge.confirmed},
                   {"conflict", merge.choices[TD_MERGE_CONFLICT]},
                   {"good", merge.choices[TD_MERGE_GOOD]},
                   {"majority", merge.choices[TD_MERGE_MAJORITY]},
                   {"missing", merge.choices[TD_MERGE_MISSING]},
                   {"sectors", merge.sector_count}};
    json sectors = json::array();
    for (uint32_t i = 0; i < merge.sector_count; ++i) {
        const td_merge_sector &s = merge.sectors[i];
        json copies = json::array();
        // One state per dump, in dump order, so an index into `copies` is also an index into the
        // report's `dumps`.
        for (uint32_t d = 0; d < merge.dump_count; ++d)
            copies.push_back(td_copy_state_str(s.states[d]));
        // A missing sector was taken from no dump, so it gets null. Both branches are wrapped in
        // json because the conditional needs one common type.
        json taken = s.choice == TD_MERGE_MISSING ? json(nullptr) : json(s.taken);
        sectors.push_back({{"agreeing", s.agreeing},
                           {"choice", td_merge_choice_str(s.choice)},
                           {"copies", copies},
                           {"cylinder", s.cylinder},
                           {"head", s.head},
                           {"sector", s.number},
                           {"size", 128u << s.size_code},
                           {"taken", taken},
                           {"why", why(s)}});
    }
    // Insertion order is output order here: `forced` has to be added after `dumps` and before
    // `sectors` to keep the names sorted. It is left out altogether when the dumps passed as one
    // disk.
    json report = {{"counts", counts}, {"dumps", dumps}};
    if (merge.refusal != TD_MERGE_SAME_DISK)
        report["forced"] = {{"dump", merge.refused_dump},
                            {"measure", merge.refusal == TD_MERGE_OTHER_GEOMETRY ? "geometry" : "content"},
                            {"reason", refusal_reason(merge)}};
    report["sectors"] = std::move(sectors);
    report["target"] = target;
    // Paths are raw bytes and may not be UTF-8. The default handler would throw on them; this one
    // writes U+FFFD instead. The indent of -1 keeps the report on one line.
    return report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}
