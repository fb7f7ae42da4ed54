/*
 * Takes one image from its bytes to a verdict: loads the disk, checks its CRCs and hashes it when
 * asked to, runs the losses-only pass, writes the target and gathers everything in one outcome.
 * The steps must run in the order load(), check(), write(), each after the one before returned
 * true; duplicate_of() takes the place of the last two. Each step that fails leaves its verdict
 * and reason in the outcome, so the caller can stop there and still report. export_image_file()
 * drives these steps for a file, and the last functions turn the outcome into a text or a JSON
 * line.
 */
#include "image_export.h"

#include "disk/calendar.h"
#include "size_limit.h"
#include "source_file.h"
#include "target_file.h"
#include "verify.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

namespace {

// Indexed by td_loss_kind, so the order must follow that enum. The array's size comes from the
// count, so a name left out would leave a null pointer at the end instead of failing to compile.
const char *kind_names[TD_LOSS_KIND_COUNT] = {
    "damage",         "missing",  "no-data",  "crc-error", "deleted",       "duplicate",
    "outside",        "other-id", "length",   "large",     "mixed-size",    "high-head",
    "repeated-track", "comment",  "overflow", "rate",      "high-cylinder", "track-header"};

// Indexed like the counts that td_disk_state_counts() fills; the names become the keys of the
// report's "states" object.
const char *state_names[TD_SECTOR_STATES] = {"good",      "no_data",  "crc_error", "deleted",
                                             "duplicate", "other_id", "other_size"};

// Copies each event as it comes, for a writer pass made outside export_run.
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
    // Counts high-head, repeated-track and high-cylinder events together, so each further event of
    // a place moves on to its next track.
    std::map<std::pair<unsigned, unsigned>, uint32_t> seen; // track events per place
    for (const td_loss &e : events) {
        switch (e.kind) {
        case TD_LOSS_DUPLICATE:
        case TD_LOSS_OUTSIDE:
        case TD_LOSS_LARGE:
        // These kinds come as one event per sector, so each counts as one.
        case TD_LOSS_MIXED_SIZE: ++dropped; break;
        case TD_LOSS_HIGH_HEAD:
        case TD_LOSS_REPEATED_TRACK:
        case TD_LOSS_HIGH_CYLINDER: {
            // std::map with the cylinder and head as key; pushing in disk order makes the index in
            // each vector the track's turn at that place.
            if (places.empty())
                for (uint32_t t = 0; t < disk.track_count; ++t)
                    places[{disk.tracks[t].cylinder, disk.tracks[t].head}].push_back(disk.tracks[t].count);
            // The n-th event of a place drops its n-th track (the
            // (n+1)-th for a repeated track: the first one stays).
            uint32_t &n = seen[{e.cylinder, e.head}];
            // With tracks of 9, 8 and 10 sectors at 3/0, two repeated-track events take indexes 1
            // and 2 and drop 8 + 10 = 18 sectors, while high-cylinder events there would start at
            // index 0 and drop the 9 first.
            uint32_t wanted = n++ + (e.kind == TD_LOSS_REPEATED_TRACK ? 1 : 0);
            auto place = places.find({e.cylinder, e.head});
            // An event that matches no track of the disk adds nothing, rather than reading past
            // the vector.
            if (place != places.end() && wanted < place->second.size())
                dropped += place->second[wanted];
            break;
        }
        // The other kinds change or fill a sector or concern the whole disk, and are not counted
        // as sectors dropped.
        default: break;
        }
    }
    return dropped;
}

// Gives "1 sector" but "0 sectors" and "2 sectors".
std::string count_of(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The lossy verdict's text: the share of the disk dropped (and, with
// `compare`, what ImageDisk would keep of it), and what else the format
// does not keep.
std::string lossy_text(const export_settings &s, const td_disk &disk, const image_outcome &o,
                       const std::vector<td_loss> &events, int64_t mtime) {
    std::string text;
    // Joins the parts with commas, without one before the first.
    auto add = [&text](const std::string &part) {
        if (!text.empty())
            text += ", ";
        text += part;
    };
    uint32_t dropped = dropped_sectors(disk, events);
    if (dropped > 0) {
        uint32_t total = disk.sector_count;
        // Rounded to the nearest percent in 64 bits, so the product cannot overflow: 40 of 720
        // gives (4000 + 360) / 720 = 6.
        uint64_t percent = (uint64_t{dropped} * 100 + total / 2) / total;
        // A small loss must not read as none: 3 of 720 rounds to 0 and is shown as 1 %.
        if (percent == 0)
            percent = 1;
        std::string part = std::to_string(dropped) + " of " + std::to_string(total) + " sectors dropped (" +
                           std::to_string(percent) + " %)";
        // Where ImageDisk would keep more of the disk, say so.
        if (s.format != target_format::imd) {
            // A second losses-only pass, this time with the IMD writer, whose events are counted
            // by the same rule. When that writer refuses the disk, the hint is left out.
            loss_collector imd;
            td_loss_sink sink{&loss_collector::on_loss, &imd};
            if (write_format(target_format::imd, disk, 0, mtime, nullptr, &sink) == TD_OK) {
                uint32_t imd_dropped = dropped_sectors(disk, imd.events);
                // The hint gives what is kept, not what is dropped: with 720 sectors and 20
                // dropped by IMD it reads "IMD keeps 700".
                if (imd_dropped < dropped)
                    part += ", IMD keeps " + std::to_string(total - imd_dropped);
            }
        }
        add(part);
    }
    // Reads the groups in the outcome, so check() has to fill o.losses before it asks for this
    // text.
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

// Sets the verdict and the reason together; o.error is left to the caller, because not every
// failure has a ready-made error line.
void fail(image_outcome &o, std::string reason) {
    o.result = verdict::failed;
    o.reason = std::move(reason);
}

// The limit reason of the verdict: "would make a raw disk of ...".
std::string limit_reason(target_format format, uint64_t size, uint64_t limit) {
    return "would make " + std::string(format_noun(format)) + " of " + std::to_string(size) +
           " bytes, more than the limit of " + std::to_string(limit);
}

// The facts of the loaded disk the report gives.
void read_facts(image_outcome &o, const td_file &image, const td_disk &disk) {
    // From here on the report includes the disk's fields; without this flag they are left out.
    o.loaded = true;
    o.form = td_file_form(&image);
    o.header = disk.img;
    o.has_comment = disk.has_comment != 0;
    if (o.has_comment) {
        o.comment = disk.comment;
        // The struct copy shares its text pointer with the disk, which can be freed before the
        // outcome is used. The pointer is cleared and the text is copied into a string of its own
        // below.
        o.comment.text = nullptr;
        for (uint16_t i = 0; i < disk.comment.len; ++i) {
            char c = static_cast<char>(disk.comment.text[i]);
            // Zero bytes inside the comment become line feeds, so "A\0B" is reported as two lines.
            // The length comes from the header, so a zero does not end the text.
            o.comment_text += c == '\0' ? '\n' : c;
        }
    }
    // A disk without a usable geometry leaves the field empty, which the report shows as null.
    td_geometry g{};
    if (td_disk_geometry(&disk, &g) == TD_OK)
        o.geometry = g;
    o.tracks = disk.track_count;
    o.sectors = disk.sector_count;
    td_disk_state_counts(&disk, o.states);
}

// The CRC check of every record, as sectorverify makes it, counted
// without printing a line.
void check_crcs(image_outcome &o, const td_file &image) {
    // The walk sectorverify takes: the imaging program's rule where the
    // rule of a data header after every sector header stops short.
    verify_result v = verify_image(image, nullptr, td_file_walk_rule(&image));
    // Mismatches and sectors that could not be expanded are kept apart here, though either one
    // makes the report's CRC verdict a mismatch.
    o.crc_status = v.status;
    o.crc_mismatches = v.mismatches;
    o.crc_unexpanded = v.unexpanded;
}

// Returns the line unchanged when the prefix is not there.
std::string without_prefix(const std::string &line, const std::string &source) {
    std::string prefix = "warning: " + source + ": ";
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

// The damage of a damaged disk: where, why, and its warning line.
void read_damage(image_outcome &o, const td_disk &disk, td_loss &damage) {
    // Fills the caller's `damage` as well, so that examine_disk() can build its warning and loss
    // group from the same event.
    td_disk_damage(&disk, &damage);
    o.damaged = true;
    o.damage_offset = disk.damage_offset;
    o.damage_track = std::to_string(damage.cylinder) + "/" + std::to_string(damage.head);
    o.damage_reason =
        without_prefix(loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, o.source.c_str(), 0, &disk), o.source);
}

// The target file of a collection run's image, through write_target with
// every rule of a single export; a refused target's line becomes the
// verdict's reason.
target_written write_file_target(const file_export_settings &settings, const std::string &source,
                                 const std::string &target, uint64_t reserve, const produce_target &produce,
                                 uint8_t *buffer, size_t capacity) {
    target_request request{target.c_str(), source.c_str(), target_policy::replace_complete, settings.force,
                           true};
    request.messages = nullptr;
    request.reserve = reserve;
    target_result result = write_target(request, buffer, capacity, produce);
    // Saved at once, because building the strings below may change errno.
    int write_errno = errno;
    // A refusal carries TD_OK as its status, so a caller must look at `refused` before `status`.
    if (result.refused)
        return {TD_OK, true, refused_target_text(result.refusal, target.c_str(), true), 0};
    if (result.status == TD_ERR_IO)
        return {TD_ERR_IO, false, "cannot write `" + target + "' (" + std::strerror(write_errno) + ")",
                write_errno};
    // The text stays empty for the remaining statuses; image_export::write() then takes the
    // library's text for the status.
    return {result.status, false, {}, 0};
}

} // namespace

image_export::image_export(const export_settings &settings, const td_file &image, std::string source,
                           std::string target, int64_t mtime, bool examine)
    : settings_(settings), image_(image), mtime_(mtime), examine_(examine) {
    outcome_.source = std::move(source);
    outcome_.target = std::move(target);
    outcome_.source_size = image.size;
}

image_export::~image_export() {
    // Frees the disk that load() without arguments filled. A disk handed in by the caller is left
    // to the caller.
    td_disk_free(&own_disk_);
}

bool image_export::load() {
    // The loader takes a 32-bit limit, so no limit (0) and anything above UINT32_MAX both become
    // UINT32_MAX.
    uint64_t limit = settings_.limit != 0 && settings_.limit < UINT32_MAX ? settings_.limit : UINT32_MAX;
    td_status status = td_disk_load_limited(&image_, static_cast<uint32_t>(limit), &own_disk_);
    disk_ = &own_disk_;
    return examine_disk(status);
}

bool image_export::load(const td_disk &disk, td_status status) {
    // Keeps a pointer to the caller's disk, which therefore has to outlive the later check() and
    // write().
    disk_ = &disk;
    return examine_disk(status);
}

// Shared by both load() functions. Returns true when the disk may go on to check(): it is whole,
// or damaged with salvage asked for. Every false return has set a verdict and a reason.
bool image_export::examine_disk(td_status status) {
    image_outcome &o = outcome_;
    const td_disk &disk = *disk_;
    // The CRCs of the normal image: the file itself, or the unpacked copy
    // of an advanced-compression one (what sectorverify reads after
    // sectorunpack).
    if (examine_) {
        // The cast is needed because td_file holds a pointer to mutable bytes. When the disk's
        // image is the file's own buffer, or there is none, the file is checked as it stands.
        if (disk.image != nullptr && disk.image != image_.data)
            check_crcs(o, td_file{const_cast<uint8_t *>(disk.image), disk.image_size});
        else
            check_crcs(o, image_);
    }
    o.load_status = status;
    // Handled before the general failures, so that the reason can name the limit and the option
    // that raises it.
    if (status == TD_ERR_TOO_LARGE) {
        o.load = load_failure::unpack_limit;
        fail(o, "unpacks to more than the limit of " + std::to_string(settings_.limit) +
                    " bytes (--max-size raises it)");
        o.error = unpack_limit_line(o.source.c_str(), settings_.limit);
        return false;
    }
    // A failing status with the damaged flag set is no dead end: part of the disk was read, and it
    // goes on below. Without the flag nothing usable was loaded, so the form is the one fact
    // recorded.
    if (status == TD_ERR_NOMEM || (status != TD_OK && disk.damaged == 0)) {
        o.load = load_failure::failed;
        o.form = td_file_form(&image_);
        fail(o, status == TD_ERR_INVALID ? "not a valid TeleDisk image" : td_error_string(status));
        return false;
    }
    // Facts and hash are taken before the damage test, so a damaged disk that is not exported
    // still has both in its report.
    read_facts(o, image_, disk);
    if (examine_)
        o.hash = disk_content_hash(disk);
    if (status != TD_OK && !settings_.salvage) {
        // Damaged: named, hashed, not exported.
        td_loss damage{};
        read_damage(o, disk, damage);
        o.loss_count = 1;
        o.warnings.push_back(loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, o.source.c_str(), 0, &disk));
        // No export_run is made on this path, so the count, warning and loss group that it would
        // supply are entered by hand.
        o.losses.push_back({TD_LOSS_DAMAGE, {damage}});
        o.result = verdict::damaged;
        o.reason = "not exported (--salvage exports what was read): " + o.damage_reason;
        o.load = load_failure::damaged;
        o.error = damaged_line(disk, o.source.c_str());
        return false;
    }
    return true;
}

// Replaces the export. The reason holds the bare name of the first image, and verdict_text() puts
// "duplicate of" before it.
void image_export::duplicate_of(const std::string &first) {
    outcome_.result = verdict::duplicate;
    outcome_.reason = first;
}

// Needs a disk that examine_disk() accepted. A damaged one without salvage would be refused again
// here, with a status of TD_OK to name as the reason.
bool image_export::check(const std::function<void(const td_loss &)> &on_loss) {
    image_outcome &o = outcome_;
    const td_disk &disk = *disk_;
    if (disk.damaged != 0) {
        td_loss damage{};
        read_damage(o, disk, damage);
    }
    // The run keeps the pointer to o.source's characters, so that string must stay unchanged as
    // long as the run is used.
    run_ = std::make_unique<export_run>(disk, o.source.c_str(), settings_, mtime_);
    // Every event, for the verdict and the report.
    std::vector<td_loss> events;
    // Events are gathered for an examined image alone; otherwise they go straight to on_loss, and
    // o.losses stays empty.
    export_check checked = run_->check([&](const td_loss &loss) {
        if (examine_)
            events.push_back(loss);
        if (on_loss)
            on_loss(loss);
    });
    if (checked == export_check::refused) {
        // The writer's refusal is cut from the error line. Its opening up to the quote has 8
        // characters, so for the source "a.td0" the search starts at 13, the closing quote, and 2
        // more skip the quote and the space. Starting past the name keeps a quote and space inside
        // it from matching.
        o.error = run_->error();
        // A target of known size past the limit is refused before the
        // losses are looked for.
        if (settings_.limit != 0 && run_->known_size() > settings_.limit)
            fail(o, limit_reason(settings_.format, run_->known_size(), settings_.limit));
        else if (run_->status() == TD_ERR_INVALID)
            // "error: `SOURCE' REASON"
            fail(o, o.error.substr(o.error.find("' ", 8 + o.source.size()) + 2));
        else
            fail(o, td_error_string(run_->status()));
        return false;
    }
    o.loss_count = run_->loss_count();
    o.warnings = run_->warning_lines();
    // Regroups the events by kind in the enum's order, the order of the warning lines; within a
    // group they stay in the order they came.
    for (int k = 0; k < TD_LOSS_KIND_COUNT && !events.empty(); ++k) {
        loss_group g{static_cast<td_loss_kind>(k), {}};
        for (const td_loss &e : events)
            if (e.kind == g.kind)
                g.events.push_back(e);
        // Kinds without an event get no group, so the report lists just those that occurred.
        if (!g.events.empty())
            o.losses.push_back(std::move(g));
    }
    // The verdict's text is the collection run's and the report's.
    std::string lossy = examine_ ? lossy_text(settings_, disk, o, events, mtime_) : std::string();
    // Tested before the loss count, because the damage is itself logged as a loss and would
    // otherwise make the verdict "lossy".
    if (o.damaged) {
        o.result = verdict::damaged;
        o.reason = o.damage_reason;
        // A strict run stops here, but the verdict remains damaged and not failed.
        if (settings_.strict) {
            o.reason = "not exported (--strict): " + o.reason;
            o.error = run_->error();
            return false;
        }
        // The reason names how much was saved, then the cause, then any other loss, as in
        // "salvaged, 1 sector read: ...; lossy: ...".
        o.reason = "salvaged, " + count_of(disk.sector_count, "sector", "sectors") + " read: " + o.reason;
        if (!lossy.empty())
            o.reason += "; lossy: " + lossy;
    } else if (o.loss_count > 0) {
        o.result = verdict::lossy;
        o.reason = lossy;
        if (settings_.strict) {
            // Overwrites the lossy verdict set just above with failed, since nothing will be
            // exported.
            fail(o, "cannot be exported without loss (--strict): " + lossy);
            o.error = run_->error();
            return false;
        }
    } else {
        o.result = verdict::exact;
    }
    return true;
}

// Uses the run that check() made, so check() must have returned true. The writer gets the expected
// size, 0 if unknown, and a function that produces the target into the sink it is given.
bool image_export::write(const target_writer &writer) {
    image_outcome &o = outcome_;
    // Kept apart from the writer's own result, so that a limit passed while writing is recognised
    // whatever the writer reports for it.
    td_status produced = TD_OK;
    target_written written = writer(run_->known_size(), [&](const td_sink &out) {
        produced = run_->write(&out);
        return produced;
    });
    // Comes first because its reason is the more exact one: it gives the size the target would
    // have had, which written() counts past the limit as well.
    if (produced == TD_ERR_TOO_LARGE) {
        fail(o, limit_reason(settings_.format, run_->written(), settings_.limit));
        o.error = run_->error();
        return false;
    }
    // Must precede the status test, as a refused target can come with TD_OK.
    if (written.refused) {
        fail(o, written.failure);
        return false;
    }
    if (written.status != TD_OK) {
        fail(o, !written.failure.empty() ? written.failure : std::string(td_error_string(written.status)));
        return false;
    }
    // Set after every failure test, so the report names a target just when one was written.
    o.exported = true;
    o.target_size = run_->written();
    return true;
}

// Any format other than IMD and HFE gets the raw extension.
const char *format_extension(target_format as) {
    return as == target_format::imd ? ".imd" : as == target_format::hfe ? ".hfe" : ".img";
}

// Replaces the last extension and keeps the subdirectory: "out", "a/disk.td0" and raw give
// "out/a/disk.img". The path must be relative, because joining an absolute one would discard
// output_dir.
std::string collection_target(const std::string &output_dir, const std::string &relative, target_format as) {
    return (std::filesystem::path(output_dir) / relative).replace_extension(format_extension(as)).string();
}

// Calls `check` once on every path that returns, with the hash of a loaded disk or with nothing,
// even when the file cannot be read. A name returned for a loaded disk makes it a duplicate of
// that image.
image_outcome export_image_file(const file_export_settings &settings, const std::string &source,
                                const std::string &target, const duplicate_check &check, uint8_t *buffer,
                                size_t capacity) {
    td_file image{};
    // Cleared so that a failure which sets no errno is not explained by an older one.
    errno = 0;
    td_status status = td_file_load(source.c_str(), &image);
    if (status != TD_OK) {
        // Read before `check` runs, since that call may change errno.
        int why = errno;
        check(std::nullopt);
        image_outcome o;
        o.source = source;
        o.target = target;
        if (status == TD_ERR_IO)
            fail(o, why != 0 ? std::string("cannot be read (") + std::strerror(why) + ")" : "cannot be read");
        else
            fail(o, td_error_string(status));
        return o;
    }
    // The time matters to the IMD writer alone, so the file is not asked for it otherwise.
    int64_t mtime = settings.run.format == target_format::imd ? modification_time(source.c_str()) : 0;
    // Declared outside the block so that it survives the run, which is destroyed at the block's
    // end, before the image it was built on is freed.
    image_outcome o;
    {
        image_export run(settings.run, image, source, target, mtime, true);
        bool loaded = run.load();
        // A damaged disk that is not exported passes no hash here although its report has one, so
        // later images are not called duplicates of something that was not exported.
        std::optional<std::string> first = check(loaded ? run.outcome().hash : std::nullopt);
        if (loaded && first)
            run.duplicate_of(*first);
        else if (loaded && run.check())
            run.write([&](uint64_t reserve, const produce_target &produce) {
                return write_file_target(settings, source, target, reserve, produce, buffer, capacity);
            });
        // Moved out as the last use of the run, whose source pointer refers to this outcome.
        o = std::move(run.outcome());
    }
    td_file_free(&image);
    return o;
}

// The failed case leaves the switch and shares the last return, which also gives the function a
// result for any other value.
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

// Whole-track and whole-disk kinds give "12/0", the others add the sector as in "12/0/5".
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
        // Shows what the header claims and then the place used: "40/1 -> 39/1".
        return std::to_string(e.stored_cylinder) + "/" + std::to_string(e.stored_head) + " -> " + p;
    default: return p + "/" + std::to_string(e.sector);
    }
}

// The comment's date as a calendar date (the stored month counts from 0),
// or null when a field is out of range; the time of day likewise.
nlohmann::ordered_json calendar_date(const td_comment_hdr &c) {
    if (!names_a_day(c))
        return nullptr;
    char text[32];
    // The year counts from 1900: year 92, month 4, day 7 gives "1992-05-07".
    std::snprintf(text, sizeof text, "%04u-%02u-%02u", 1900u + c.year, c.month + 1u, unsigned{c.day});
    return text;
}

nlohmann::ordered_json time_of_day(const td_comment_hdr &c) {
    // Judged apart from the date, so a bad hour does not cost the report a valid day.
    if (!names_a_time(c))
        return nullptr;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{c.hour}, unsigned{c.minute},
                  unsigned{c.second});
    return text;
}

std::string report_json(const image_outcome &o) {
    using json = nlohmann::ordered_json;
    // The ordered type keeps the keys in the order they are added, so each line has the same
    // layout.
    json r;
    r["source"] = o.source;
    r["size"] = o.source_size;
    r["verdict"] = verdict_name(o.result);
    r["reason"] = o.reason;
    r["target"] = o.exported ? json(o.target) : json(nullptr);
    r["target_size"] = o.target_size;
    r["hash"] = o.hash ? json(content_hash_text(*o.hash)) : json(nullptr);
    r["form"] = form_name(o.form);
    // An image that did not load has no header, counts or losses, so these keys are absent rather
    // than filled with zeros.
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
        // The count is that of the positions listed, which here are complete, unlike those in the
        // warning lines.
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
    // A file that could not be read had no CRC check and gets no entry. Otherwise a failed walk
    // outranks the counts, and one unexpanded sector with no mismatch still gives "mismatch".
    if (o.source_size > 0 || o.loaded)
        r["crc"] = {{"verdict", o.crc_status != TD_OK                     ? "unreadable"
                                : o.crc_mismatches + o.crc_unexpanded > 0 ? "mismatch"
                                                                          : "ok"},
                    {"mismatches", o.crc_mismatches},
                    {"unexpanded", o.crc_unexpanded}};
    // An indent of -1 puts the whole object on one line; line feeds in the comment come out
    // escaped.
    return r.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

std::string image_report_line(const image_outcome &o) {
    // Invalid UTF-8 is replaced, so only memory running out can throw.
    try {
        return report_json(o);
    } catch (const std::exception &) {
        // An empty string tells the caller that no line could be made, as JSON text itself is not
        // empty.
        return {};
    }
}
