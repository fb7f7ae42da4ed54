// The export of one image and its verdict (image_export.h).
#include "image_export.h"

#include "disk/calendar.h"
#include "file_list.h"
#include "size_limit.h"
#include "source_file.h"
#include "target_file.h"
#include "verdict_text.h"
#include "verify.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

namespace {

// Sets only the verdict and its reason. `error`, `load` and `load_status` are the caller's to set.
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
    o.loaded = true;
    o.form = td_file_form(&image);
    o.header = disk.img;
    o.has_comment = disk.has_comment != 0;
    if (o.has_comment) {
        o.comment = disk.comment;
        // The struct copy brings the disk's own pointer with it. The outcome can outlive the disk,
        // so the pointer is cleared and the text copied below.
        o.comment.text = nullptr;
        for (uint16_t i = 0; i < disk.comment.len; ++i) {
            char c = static_cast<char>(disk.comment.text[i]);
            // A NUL ends a line within the comment, so the bytes "AB", NUL, "CD" become two lines.
            o.comment_text += c == '\0' ? '\n' : c;
        }
    }
    td_geometry g{};
    // Where no geometry can be told, `o.geometry` stays empty instead of holding zeros.
    if (td_disk_geometry(&disk, &g) == TD_OK)
        o.geometry = g;
    o.tracks = disk.track_count;
    o.sectors = disk.sector_count;
    td_disk_state_counts(&disk, o.states);
    o.trailing = disk.trailing_bytes;
    o.trailing_padding = disk.trailing_padding != 0;
}

// The CRC check of every record, as sectorverify makes it, counted
// without printing a line.
void check_crcs(image_outcome &o, const td_file &image) {
    // The walk sectorverify takes: the imaging program's rule where the
    // rule of a data header after every sector header stops short.
    verify_result v = verify_image(image, nullptr, td_file_walk_rule(&image));
    o.crc_status = v.status;
    o.crc_mismatches = v.mismatches;
    o.crc_unexpanded = v.unexpanded;
}

std::string without_prefix(const std::string &line, const std::string &source) {
    std::string prefix = "warning: " + source + ": ";
    // A line shorter than the prefix compares unequal and comes back whole, so substr never starts
    // past the end. For source "a.td0", "warning: a.td0: text" gives "text".
    return line.compare(0, prefix.size(), prefix) == 0 ? line.substr(prefix.size()) : line;
}

// The damage of a damaged disk: where, why, and its warning line.
void read_damage(image_outcome &o, const td_disk &disk, td_loss &damage) {
    // `damage` is the caller's: examine_disk builds its warning line and its loss group from the
    // same event.
    td_disk_damage(&disk, &damage);
    o.damaged = true;
    o.damage_offset = disk.damage_offset;
    o.damage_track = std::to_string(damage.cylinder) + "/" + std::to_string(damage.head);
    o.damage_reason =
        without_prefix(loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, o.source.c_str(), 0, &disk), o.source);
}

// The corruption of a disk whose every record was read: the first corrupt
// sector's place, and what is corrupt.
void read_corruption(image_outcome &o, const td_disk &disk) {
    std::vector<td_loss> events = corrupt_events(disk);
    o.damaged = true;
    if (!events.empty()) {
        o.damage_track = std::to_string(events.front().cylinder) + "/" + std::to_string(events.front().head);
        // An offset of 0 doubles as "not found yet". The first corrupt sector with a nonzero
        // offset ends the inner loop, and the remaining tracks then fall through without a look.
        // This relies on `damage_offset` still being 0 on entry.
        for (uint32_t t = 0; t < disk.track_count; ++t)
            for (uint32_t i = 0; i < disk.tracks[t].count && o.damage_offset == 0; ++i)
                if (td_sector_corrupt(&disk.sectors[disk.tracks[t].first + i]) != TD_CORRUPT_NONE)
                    o.damage_offset = disk.sectors[disk.tracks[t].first + i].offset;
    }
    o.damage_reason = corruption_text(disk);
}

// The target file of a collection run's image, through write_target with
// every rule of a single export; a refused target's line becomes the
// verdict's reason.
target_written write_file_target(const file_export_settings &settings, const std::string &source,
                                 const std::string &target, uint64_t reserve, const produce_target &produce,
                                 uint8_t *buffer, size_t capacity, target_file *hold) {
    target_request request{target.c_str(), source.c_str(), target_policy::replace_complete, settings.force,
                           true};
    request.messages = nullptr;
    request.reserve = reserve;
    request.hold = hold;
    target_result result = write_target(request, buffer, capacity, produce);
    // errno is saved right after the write, before the string building below can change it.
    int write_errno = errno;
    // A refusal travels with status TD_OK, so whoever reads the result must test `refused` before
    // `status`, as image_export::write does.
    if (result.refused)
        return {TD_OK, true, refused_target_text(result.refusal, target.c_str(), true), 0};
    if (result.status == TD_ERR_IO)
        return {TD_ERR_IO, false, "cannot write `" + target + "' (" + std::strerror(write_errno) + ")",
                write_errno};
    // Any other status goes back without text, and image_export::write then takes the words from
    // td_error_string.
    return {result.status, false, {}, 0};
}

// The tag of a raw image's IMG.CFG section: its geometry and every other
// value the section states that differs from the usual, so that disks of
// one layout share a section and disks of two never do.
std::string gotek_tag(const td_gotek_plan &p) {
    // 80 cylinders, 2 heads, 9 sectors of 512 bytes, rate 250 and otherwise usual values give
    // "80x2x9x512-r250". The same layout at 360 rpm gives "80x2x9x512-r250-360". A new value in
    // the section needs its part here too, or two different layouts would share a tag.
    const td_geometry &g = p.geometry;
    std::string tag = std::to_string(g.cylinders) + "x" + std::to_string(g.heads) + "x" +
                      std::to_string(g.sectors) + "x" + std::to_string(g.sector_size);
    if (p.fm != 0)
        tag += "-fm";
    if (g.first_sector != 1)
        tag += "-id" + std::to_string(g.first_sector);
    if (p.interleave != 1)
        tag += "-il" + std::to_string(p.interleave);
    tag += "-r" + std::to_string(p.rate);
    if (p.rpm != 300)
        tag += "-" + std::to_string(p.rpm);
    return tag;
}

// The Gotek target's plan of `disk`: the kind, the section and the
// extension; the export then writes a raw image or an HFE file.
gotek_choice plan_gotek(const td_disk &disk) {
    td_gotek_plan plan{};
    td_gotek_plan_disk(&disk, &plan);
    gotek_choice c;
    c.kind = plan.kind;
    c.why = plan.why;
    if (plan.kind == TD_GOTEK_RAW_CFG) {
        // The tag comes first because the section is built with it, and file_export::write puts
        // the same tag into the file's name. The two must agree.
        c.tag = gotek_tag(plan);
        char section[512];
        size_t n = td_img_cfg_section(&plan, c.tag.c_str(), section, sizeof section);
        // A length of 512 or more means the text did not fit, so at most the 511 characters before
        // the terminator are taken.
        c.section.assign(section, n < sizeof section ? n : sizeof section - 1);
    }
    return c;
}

} // namespace

const char *gotek_kind_text(td_gotek_kind kind) {
    switch (kind) {
    case TD_GOTEK_RAW_PC: return "raw";
    case TD_GOTEK_RAW_CFG: return "raw + IMG.CFG";
    case TD_GOTEK_HFE: break;
    }
    // Outside the switch, so that a value without a case of its own still gets a text.
    return "HFE";
}

// The settings are copied, because check() replaces the Gotek format with the one chosen for this
// disk and the caller's settings serve other images as well. The image is held by reference only.
image_export::image_export(const export_settings &settings, const td_file &image, std::string source,
                           std::string target, int64_t mtime, bool examine)
    : settings_(settings), image_(image), mtime_(mtime), examine_(examine) {
    outcome_.source = std::move(source);
    outcome_.target = std::move(target);
    outcome_.source_size = image.size;
}

image_export::~image_export() {
    // `own_disk_` stays empty when the disk was borrowed, so this leaves the borrowed disk to its
    // owner.
    td_disk_free(&own_disk_);
}

bool image_export::load() {
    // The loader takes 32 bits. A limit of 0 (none set) or one past the range becomes UINT32_MAX:
    // a limit of 5000000000 is passed on as 4294967295, and one of 1000000 goes through unchanged.
    uint64_t limit = settings_.limit != 0 && settings_.limit < UINT32_MAX ? settings_.limit : UINT32_MAX;
    td_status status = td_disk_load_limited(&image_, static_cast<uint32_t>(limit), &own_disk_);
    disk_ = &own_disk_;
    return examine_disk(status);
}

bool image_export::load(const td_disk &disk, td_status status) {
    disk_ = &disk;
    return examine_disk(status);
}

namespace {

// The file system of `disk` and its files, for the report and the verdict.
void read_files(image_outcome &o, const td_disk &disk) {
    td_fs fs{};
    // Returning here leaves `file_system` empty, which is how the outcome says that no file system
    // was read.
    if (td_fs_open(&disk, nullptr, &fs) != TD_OK)
        return;
    o.file_system = td_fs_kind_str(fs.kind);
    o.file_system_text = file_system_text(fs);
    for (uint32_t i = 0; i < fs.file_count; ++i) {
        const td_fs_file &f = fs.files[i];
        if ((f.flags & TD_FS_FILE_DELETED) != 0)
            continue;
        disk_file file;
        file.name = f.name;
        file.size = f.size;
        // Year 0 stands for no date, and `file.date` then stays empty.
        if (f.date.year != 0) {
            char text[32];
            // The remainders bound the width of each number, so the text is 19 characters whatever
            // the disk holds and fits the buffer.
            std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", f.date.year % 10000u,
                          f.date.month % 100u, f.date.day % 100u, f.date.hour % 100u, f.date.minute % 100u,
                          f.date.second % 100u);
            file.date = text;
        }
        file.directory = (f.flags & TD_FS_FILE_DIRECTORY) != 0;
        file.broken = (f.flags & TD_FS_FILE_BROKEN) != 0;
        if (!file.directory)
            file.hash = file_hash(fs, i);
        // The damaged ranges of all files lie in one array of `fs`, each file owning
        // `damage_count` entries from `damage_first`. They are copied because td_fs_free ends the
        // array's life.
        file.damage.assign(fs.file_damage + f.damage_first, fs.file_damage + f.damage_first + f.damage_count);
        o.files.push_back(std::move(file));
    }
    const std::string damaged = damaged_files_text(fs, 8);
    if (!damaged.empty())
        o.damaged_files = damaged;
    // Comes last: the names, hashes and damage texts above are all read from `fs`.
    td_fs_free(&fs);
}

// The verdict's text names the damaged files where the file system tells them.
void name_damaged_files(image_outcome &o) {
    // Appends to the reason, so it must run after the verdict and its text are set. Exact and
    // failed verdicts are left alone.
    if (!o.damaged_files.empty() && (o.result == verdict::lossy || o.result == verdict::damaged))
        o.reason += "; damaged files: " + o.damaged_files;
}

} // namespace

// Both load() calls end here, and true means that there is a disk to export. Failures that leave
// no disk return first. The facts, hash and files are then gathered before the two tests for
// damage, so a disk that is not exported is still fully described.
bool image_export::examine_disk(td_status status) {
    image_outcome &o = outcome_;
    const td_disk &disk = *disk_;
    // The CRCs of the normal image: the file itself, or the unpacked copy
    // of an advanced-compression one (what sectorverify reads after
    // sectorunpack).
    if (examine_) {
        if (disk.image != nullptr && disk.image != image_.data)
            check_crcs(o, td_file{const_cast<uint8_t *>(disk.image), disk.image_size});
        else
            check_crcs(o, image_);
    }
    o.load_status = status;
    if (status == TD_ERR_TOO_LARGE) {
        o.load = load_failure::unpack_limit;
        fail(o, "unpacks to more than the limit of " + std::to_string(settings_.limit) +
                    " bytes (--max-size raises it)");
        o.error = unpack_limit_line(o.source.c_str(), settings_.limit);
        return false;
    }
    // A bad status with `damaged` set goes on, since part of the disk was read. Running out of
    // memory ends the load even then.
    if (status == TD_ERR_NOMEM || (status != TD_OK && disk.damaged == 0)) {
        o.load = load_failure::failed;
        // read_facts, which otherwise sets the form, is not reached on this path.
        o.form = td_file_form(&image_);
        fail(o, status == TD_ERR_INVALID ? "not a valid TeleDisk image" : td_error_string(status));
        return false;
    }
    read_facts(o, image_, disk);
    o.note = trailing_line(o.trailing, o.trailing_padding, o.source.c_str());
    if (examine_) {
        auto print = std::make_shared<disk_print>();
        o.hash = disk_content_hash(disk, print.get());
        o.print = std::move(print);
        read_files(o, disk);
    }
    // Here every record was read but some sectors hold corrupt data; a load that broke off is
    // handled further down. With --salvage both pass, and check() reads the damage instead.
    if (status == TD_OK && disk.corrupt_sectors > 0 && !settings_.salvage) {
        // Corrupt in the image file: damaged, named, hashed, not exported.
        read_corruption(o, disk);
        std::vector<td_loss> events = corrupt_events(disk);
        o.loss_count = static_cast<uint32_t>(events.size());
        // One group per kind, in this order, and a kind without events gets none, as `losses`
        // promises.
        for (td_loss_kind kind : {TD_LOSS_CORRUPT_CRC, TD_LOSS_CORRUPT_PAYLOAD}) {
            loss_group g{kind, {}};
            for (const td_loss &e : events)
                if (e.kind == kind)
                    g.events.push_back(e);
            if (!g.events.empty())
                o.losses.push_back(std::move(g));
        }
        o.result = verdict::damaged;
        o.reason = "not exported (--salvage exports it): " + o.damage_reason;
        name_damaged_files(o);
        o.load = load_failure::damaged;
        o.error = damaged_line(disk, o.source.c_str());
        return false;
    }
    // Only a damaged disk can still have a bad status here, as the other failures returned above.
    if (status != TD_OK && !settings_.salvage) {
        // Damaged: named, hashed, not exported.
        td_loss damage{};
        read_damage(o, disk, damage);
        o.loss_count = 1;
        o.warnings.push_back(loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, o.source.c_str(), 0, &disk));
        o.losses.push_back({TD_LOSS_DAMAGE, {damage}});
        o.result = verdict::damaged;
        o.reason = "not exported (--salvage exports what was read): " + o.damage_reason;
        name_damaged_files(o);
        o.load = load_failure::damaged;
        o.error = damaged_line(disk, o.source.c_str());
        return false;
    }
    // A damaged or corrupt disk gets this far only under --salvage.
    return true;
}

void image_export::duplicate_of(const std::string &first) {
    // The facts and the hash from the load stay in the outcome. Only the verdict changes, with the
    // path of the first image as its reason.
    outcome_.result = verdict::duplicate;
    outcome_.reason = first;
}

// Needs a load() that returned true, and must itself return true before write(). It settles the
// damage, then the concrete format, then the losses, and builds the verdict from all three.
bool image_export::check(const std::function<void(const td_loss &)> &on_loss) {
    image_outcome &o = outcome_;
    const td_disk &disk = *disk_;
    if (disk.damaged != 0) {
        td_loss damage{};
        read_damage(o, disk, damage);
    } else if (disk.corrupt_sectors > 0) {
        read_corruption(o, disk);
    }
    // The Gotek target is a raw image or an HFE file, as fits the disk.
    if (settings_.format == target_format::gotek) {
        o.gotek = plan_gotek(disk);
        // Must come before the export run is made, as the run gets these settings. From here on
        // the format is hfe or raw, never gotek, and so are the texts and tests below.
        settings_.format = o.gotek->kind == TD_GOTEK_HFE ? target_format::hfe : target_format::raw;
    }
    run_ = std::make_unique<export_run>(disk, o.source.c_str(), settings_, mtime_);
    // Every event, for the verdict and the report.
    std::vector<td_loss> events;
    export_check checked = run_->check([&](const td_loss &loss) {
        // The events are kept only for an examined image. The count comes from the run, so
        // `loss_count` is right without them.
        if (examine_)
            events.push_back(loss);
        if (on_loss)
            on_loss(loss);
    });
    if (checked == export_check::refused) {
        // The reason is cut from this line below. "error: `" is 8 characters, so the search for
        // the closing quote starts right behind the source's name, and a quote within the name
        // cannot match. For source "a.td0" it starts at 13 and the reason at 15.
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
    // Walking the kinds by number puts the groups in enumeration order, while each group keeps its
    // events in the order they came. With no events kept, the loop ends at once.
    for (int k = 0; k < TD_LOSS_KIND_COUNT && !events.empty(); ++k) {
        loss_group g{static_cast<td_loss_kind>(k), {}};
        for (const td_loss &e : events)
            if (e.kind == g.kind)
                g.events.push_back(e);
        if (!g.events.empty())
            o.losses.push_back(std::move(g));
    }
    // The verdict's text is the collection run's and the report's.
    std::string lossy = examine_ ? lossy_text(settings_, disk, o, events, mtime_) : std::string();
    // Damage outranks loss: a disk with both is reported as damaged, and its losses are added to
    // the reason.
    if (o.damaged) {
        o.result = verdict::damaged;
        o.reason = o.damage_reason;
        // Under --strict a damaged disk keeps the verdict damaged, whereas one that is merely
        // lossy becomes failed below.
        if (settings_.strict) {
            o.reason = "not exported (--strict): " + o.reason;
            o.error = run_->error();
            return false;
        }
        // `damaged` means that reading stopped early, so the text counts the sectors that were
        // read. Otherwise all records were read and the text says what became of the corrupt data,
        // which depends on the format.
        if (disk.damaged != 0)
            o.reason = "salvaged, " + count_of(disk.sector_count, "sector", "sectors") + " read: " + o.reason;
        else
            o.reason = std::string(settings_.format == target_format::raw
                                       ? "salvaged, the corrupt data written as stored without a mark: "
                                       : "salvaged, the corrupt data marked as data errors: ") +
                       o.reason;
        if (!lossy.empty())
            o.reason += "; lossy: " + lossy;
    } else if (o.loss_count > 0) {
        o.result = verdict::lossy;
        o.reason = lossy;
        if (settings_.strict) {
            fail(o, "cannot be exported without loss (--strict): " + lossy);
            o.error = run_->error();
            return false;
        }
    } else {
        // An exact export leaves the reason empty.
        o.result = verdict::exact;
    }
    name_damaged_files(o);
    return true;
}

// Needs a check() that returned true. The writer opens the target and calls back with a sink, the
// run writes into that sink, and the writer then finishes the target or gives it up. A failure
// replaces the verdict check() gave.
bool image_export::write(const target_writer &writer) {
    image_outcome &o = outcome_;
    // The run's own status is kept apart from the writer's answer, so passing the limit is
    // recognised whatever the writer returns for it.
    td_status produced = TD_OK;
    target_written written = writer(run_->known_size(), [&](const td_sink &out) {
        produced = run_->write(&out);
        return produced;
    });
    if (produced == TD_ERR_TOO_LARGE) {
        fail(o, limit_reason(settings_.format, run_->written(), settings_.limit));
        o.error = run_->error();
        return false;
    }
    // Tested before the status, which is TD_OK for a refused target.
    if (written.refused) {
        fail(o, written.failure);
        return false;
    }
    if (written.status != TD_OK) {
        // The writer's own words come first, as they can name the target and the system's error.
        // The general text of the status is the fallback.
        fail(o, !written.failure.empty() ? written.failure : std::string(td_error_string(written.status)));
        return false;
    }
    o.exported = true;
    o.target_size = run_->written();
    return true;
}

const char *format_extension(target_format as) {
    switch (as) {
    case target_format::imd: return ".imd";
    case target_format::hfe: return ".hfe";
    case target_format::d88: return ".d88";
    case target_format::edsk: return ".dsk";
    // Serves raw and every format without a case of its own, gotek included. A Gotek file's real
    // extension is added in file_export::write.
    default: return ".img";
    }
}

std::string collection_target(const std::string &output_dir, const std::string &relative, target_format as) {
    // Only the last extension is replaced: "games/a.b.td0" into "out" as IMD gives
    // "out/games/a.b.imd". An absolute `relative` would discard `output_dir`, as path's operator/
    // does.
    return (std::filesystem::path(output_dir) / relative).replace_extension(format_extension(as)).string();
}

std::string gotek_target(const std::string &output_dir, size_t index) {
    char name[16];
    // The index is padded to four digits, so 7 gives "DSKA0007". A larger number takes more
    // digits.
    std::snprintf(name, sizeof name, "DSKA%04zu", index);
    return (std::filesystem::path(output_dir) / name).string();
}

file_export::file_export(const file_export_settings &settings, std::string source, std::string target)
    : settings_(settings), source_(std::move(source)), target_(std::move(target)) {}

file_export::~file_export() {
    run_.reset(); // before the bytes it reads
    td_file_free(&image_);
}

bool file_export::read() {
    if (read_)
        return readable_;
    // Set before the attempt, so a file that failed to load is not tried again: later calls return
    // the stored answer.
    read_ = true;
    // Cleared so that a value found after the load comes from the load and not from an earlier
    // call.
    errno = 0;
    td_status status = td_file_load(source_.c_str(), &image_);
    if (status != TD_OK) {
        // Saved before the string assignments below, which may change errno.
        int why = errno;
        unread_.source = source_;
        unread_.target = target_;
        if (status == TD_ERR_IO)
            fail(unread_,
                 why != 0 ? std::string("cannot be read (") + std::strerror(why) + ")" : "cannot be read");
        else
            fail(unread_, td_error_string(status));
        return false;
    }
    readable_ = true;
    return true;
}

bool file_export::load() {
    if (!read())
        return false;
    // Only an IMD target uses the source's date, so for the other formats the file is not asked
    // for it.
    int64_t mtime = settings_.run.format == target_format::imd ? modification_time(source_.c_str()) : 0;
    // Made even if the load then fails. From here on outcome() gives the run's outcome, with its
    // reason, instead of `unread_`.
    run_ = std::make_unique<image_export>(settings_.run, image_, source_, target_, mtime, true);
    loaded_ = run_->load();
    return loaded_;
}

void file_export::duplicate_of(const std::string &first) {
    // A file that could not be read has no run and keeps its failed verdict.
    if (run_ != nullptr)
        run_->duplicate_of(first);
}

void file_export::write(uint8_t *buffer, size_t capacity, target_file *hold) {
    // After a failed load or check the outcome already says why, and no target is opened.
    if (!loaded_ || !run_->check())
        return;
    // A Gotek target's name takes its tag and extension from the plan.
    std::string file = target_;
    // The plan exists only after check(), so the name cannot be completed earlier. "out/DSKA0007"
    // with the tag "80x2x9x512-r250" becomes "out/DSKA0007.80x2x9x512-r250.img", and an HFE file,
    // which has no tag, "out/DSKA0007.hfe".
    if (std::optional<gotek_choice> &gotek = run_->outcome().gotek) {
        file +=
            (gotek->tag.empty() ? "" : "." + gotek->tag) + (gotek->kind == TD_GOTEK_HFE ? ".hfe" : ".img");
        gotek->file = std::filesystem::path(file).filename().string();
        // The outcome must name the file really written, not the stem the export was created with.
        run_->outcome().target = file;
    }
    // The result can be dropped because a failure is recorded in the outcome. The writer may
    // capture by reference, as it is called before write() returns.
    run_->write([&](uint64_t reserve, const produce_target &produce) {
        return write_file_target(settings_, source_, file, reserve, produce, buffer, capacity, hold);
    });
}

image_outcome &file_export::outcome() {
    // `unread_` holds the names and the reason only after a failed read().
    return run_ != nullptr ? run_->outcome() : unread_;
}

image_outcome outcome_of_copy(const image_outcome &loaded, const std::string &source,
                              const std::string &target) {
    // A disk that loads names its image only in the note on the bytes
    // behind its end (examine_disk); the damage and failure lines that
    // name it too come from loads that give no disk to export.
    image_outcome o = loaded;
    o.source = source;
    o.target = target;
    // Built anew from the copied counts, because the line contains the source's name.
    o.note = trailing_line(o.trailing, o.trailing_padding, o.source.c_str());
    return o;
}

image_outcome export_image_file(const file_export_settings &settings, const std::string &source,
                                const std::string &target, const duplicate_check &check, uint8_t *buffer,
                                size_t capacity) {
    file_export job(settings, source, target);
    bool loaded = job.load();
    // The check is called for an image without a disk too, then with no hash, and its answer is
    // ignored.
    std::optional<std::string> first = check(loaded ? job.outcome().hash : std::nullopt);
    // The other branch also takes images that failed to load, for which file_export::write returns
    // at once.
    if (loaded && first)
        job.duplicate_of(*first);
    else
        job.write(buffer, capacity);
    // outcome() returns a reference into `job`, so without the move the whole outcome would be
    // copied just before `job` is destroyed.
    return std::move(job.outcome());
}
