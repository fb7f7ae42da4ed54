/*
 * Takes one loaded disk to one target format by running the same writer twice. export_run::check
 * runs it without an output, to collect the losses and decide whether the export may go on;
 * export_run::write runs it again into a sink that counts and bounds the bytes. write does not
 * repeat the tests for damage or strictness, so check has to come first. The free functions pick
 * the writer, work out a size ahead where they can, and word the lines about damage and losses; a
 * refusal leaves its line in error_.
 */
#include "export_run.h"

#include "disk/loss_text.h"
#include "format/facts.h"
#include "size_limit.h"

#include <cstring>
#include <string_view>

// A writer's TD_ERR_INVALID does not say why, so the reason is worked out from the disk again. The
// data rate is tested for IMD only; whatever remains is worded as a disk without sectors.
std::string export_refusal(const td_disk &disk, const char *source, target_format format) {
    // IMD has modes for the three named data rates only.
    if (format == target_format::imd &&
        td_format::data_rate_code(disk.img.data_rate) == td_format::unknown_data_rate)
        return std::string("error: `") + source + "' has an unknown data rate, which IMD cannot hold";
    return std::string("error: `") + source + "' holds no sectors to export";
}

// A null `out` is how export_run::check asks for a pass without output. Only IMD takes `mtime`,
// and it alone takes no fill byte. Raw is the fallthrough, so a new format needs its own branch
// above it.
td_status write_format(target_format format, const td_disk &disk, uint8_t fill, int64_t mtime,
                       const td_sink *out, const td_loss_sink *losses) {
    if (format == target_format::imd)
        return td_write_imd(&disk, mtime, out, losses);
    if (format == target_format::hfe) {
        const td_hfe_options options{fill};
        return td_write_hfe(&disk, &options, out, losses);
    }
    if (format == target_format::d88)
        return td_write_d88(&disk, fill, out, losses);
    if (format == target_format::edsk)
        return td_write_edsk(&disk, fill, out, losses);
    return td_write_raw(&disk, nullptr, fill, out, losses);
}

// 0 means that the size is not known, as for IMD or when the library's size call fails. In
// export_run::check a 0 never exceeds the limit, so the counting sink in export_run::write has to
// enforce it.
uint64_t known_target_size(target_format format, const td_disk &disk) {
    td_geometry geometry{};
    uint64_t size = 0;
    if (format == target_format::raw && td_disk_geometry(&disk, &geometry) == TD_OK)
        return td_raw_size(&geometry);
    if (format == target_format::hfe && td_hfe_size(&disk, &size) == TD_OK)
        return size;
    if (format == target_format::d88 && td_d88_size(&disk, &size) == TD_OK)
        return size;
    if (format == target_format::edsk && td_edsk_size(&disk, &size) == TD_OK)
        return size;
    return 0;
}

const char *format_noun(target_format format) {
    switch (format) {
    case target_format::imd: return "an ImageDisk file";
    case target_format::hfe: return "an HFE file";
    case target_format::d88: return "a D88 file";
    case target_format::edsk: return "an EDSK file";
    default: return "a raw disk";
    }
}

std::string loss_line(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                      const char *source, uint8_t fill, const td_disk *disk) {
    // td_loss_line: strlen(source) + 256 bytes always hold a line.
    std::string line(std::strlen(source) + 256, '\0');
    size_t len = td_loss_line(kind, count, positions, listed, source, fill, disk, line.data(), line.size());
    // A source of 10 characters gives a buffer of 266, so the line keeps at most 265. The resize
    // also drops the unused NUL bytes, which would otherwise stay in the string.
    line.resize(len < line.size() ? len : line.size() - 1);
    return line;
}

// Covers both reading that stopped early and sectors found corrupt in a disk read to its end.
// damaged_line words the two differently.
bool image_damaged(const td_disk &disk) {
    return disk.damaged != 0 || disk.corrupt_sectors > 0;
}

std::vector<td_loss> corrupt_events(const td_disk &disk) {
    std::vector<td_loss> events;
    // The walk ends after the track that brings the events up to corrupt_sectors, so a disk
    // without corrupt sectors is not walked at all.
    for (uint32_t t = 0; t < disk.track_count && events.size() < disk.corrupt_sectors; ++t) {
        const td_disk_track &track = disk.tracks[t];
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            td_corruption how = td_sector_corrupt(&s);
            if (how != TD_CORRUPT_NONE)
                events.push_back(
                    td_loss{how == TD_CORRUPT_CRC ? TD_LOSS_CORRUPT_CRC : TD_LOSS_CORRUPT_PAYLOAD,
                            track.cylinder, track.head, s.number, 0, 0, 0});
        }
    }
    return events;
}

namespace {

// The findings of the corrupt sectors, one per kind, after "warning:
// SOURCE: " when `source` is not null.
std::vector<std::string> corruption_findings(const td_disk &disk, const char *source) {
    std::vector<td_loss> events = corrupt_events(disk);
    std::vector<std::string> findings;
    for (td_loss_kind kind : {TD_LOSS_CORRUPT_CRC, TD_LOSS_CORRUPT_PAYLOAD}) {
        std::vector<td_loss> of_kind;
        for (const td_loss &e : events)
            if (e.kind == kind)
                of_kind.push_back(e);
        // The count is passed as the number listed too, so the position of every corrupt sector is
        // handed over, where warning_lines passes TD_LOSS_POSITIONS.
        auto count = static_cast<uint32_t>(of_kind.size());
        if (count > 0)
            findings.push_back(loss_finding(kind, count, of_kind.data(), count, source, &disk));
    }
    return findings;
}

} // namespace

// The null source leaves out the warning prefix, so the findings can stand inside the sentence of
// damaged_line. Without corrupt sectors the text is empty.
std::string corruption_text(const td_disk &disk) {
    std::string text;
    for (const std::string &finding : corruption_findings(disk, nullptr))
        text += (text.empty() ? "" : "; ") + finding;
    return text;
}

std::vector<std::string> corruption_lines(const td_disk &disk, const char *source) {
    return corruption_findings(disk, source);
}

std::string trailing_line(uint32_t count, bool padding, const char *source) {
    // A source of 10 characters leaves room for 137, with the same cut as in loss_line.
    std::string line(std::strlen(source) + 128, '\0');
    size_t len = td_trailing_line(count, padding ? 1 : 0, source, line.data(), line.size());
    line.resize(len < line.size() ? len : line.size() - 1);
    return line;
}

// Meant for a disk that image_damaged accepts. When reading stopped early the line is built from
// the damage event alone; corruption_text is used only when it did not.
std::string damaged_line(const td_disk &disk, const char *source) {
    if (disk.damaged == 0) {
        bool one = disk.corrupt_sectors == 1;
        return std::string("error: `") + source + "' is damaged: " + corruption_text(disk) +
               "; --salvage exports the disk with " + (one ? "it" : "them") + " marked as " +
               (one ? "a data error" : "data errors") + " in IMD, HFE, D88 and EDSK";
    }
    td_loss damage{};
    td_disk_damage(&disk, &damage);
    // The library's damage warning says where reading stopped and why,
    // after "warning: SOURCE: damaged image, ".
    std::string warning = loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, source, 0, &disk);
    // A view into `warning`, which has to stay unchanged until `line` has copied the rest. If the
    // prefix does not match, the whole warning is kept instead of being cut in the wrong place.
    std::string_view where = warning;
    const std::string prefix = std::string("warning: ") + source + ": damaged image, ";
    if (where.substr(0, prefix.size()) == prefix)
        where.remove_prefix(prefix.size());
    std::string line = std::string("error: `") + source + "' is damaged: " + std::string(where);
    // With no track read, --salvage would have nothing to export, so the line does not suggest it.
    if (disk.track_count == 0)
        return line + "; no track was read before it";
    line += "; --salvage exports the ";
    // One track reads "the track read before it", 40 read "the 40 tracks read before it".
    line += disk.track_count == 1 ? std::string("track") : std::to_string(disk.track_count) + " tracks";
    return line + " read before it";
}

export_run::export_run(const td_disk &disk, const char *source, const export_settings &settings,
                       int64_t mtime)
    : disk_(disk), source_(source), settings_(settings), mtime_(mtime) {
    // Every writer but IMD's takes the fill byte.
    if (settings_.format == target_format::imd)
        settings_.fill = 0;
    // Worked out once and used for the size and both passes. A raw target without a geometry is
    // not reported here: run_writer turns it into TD_ERR_INVALID, and check words the refusal.
    has_geometry_ = settings_.format == target_format::raw && td_disk_geometry(&disk_, &geometry_) == TD_OK;
    td_loss_log_init(&log_);
}

// Both passes come through here, so they get the same format, fill byte, time and geometry. check
// passes a loss sink and no output, write the reverse.
td_status export_run::run_writer(const td_sink *out, const td_loss_sink *losses) const {
    if (settings_.format == target_format::raw)
        return has_geometry_ ? td_write_raw(&disk_, &geometry_, settings_.fill, out, losses) : TD_ERR_INVALID;
    return write_format(settings_.format, disk_, settings_.fill, mtime_, out, losses);
}

// 0 again stands for a size that is not known, here also for raw without a geometry.
uint64_t export_run::known_size() const {
    if (settings_.format == target_format::raw)
        return has_geometry_ ? td_raw_size(&geometry_) : 0;
    return known_target_size(settings_.format, disk_);
}

// Damage comes first, then the known size, the trial pass and last --strict; the first that fails
// sets error_ and ends the check. `on_loss` may be empty, and the losses are then only logged.
export_check export_run::check(const std::function<void(const td_loss &)> &on_loss) {
    if (image_damaged(disk_) && !settings_.salvage) {
        error_ = damaged_line(disk_, source_);
        return export_check::refused;
    }
    // A target whose size follows from the model is measured before any
    // pass over the disk.
    if (settings_.limit != 0 && known_size() > settings_.limit) {
        error_ = output_limit_line(source_, format_noun(settings_.format), known_size(), settings_.limit);
        return export_check::refused;
    }
    // The library calls back through a plain function and a context pointer, so `report` is static
    // and finds the log and the callback through `ctx`. `into` must outlive the writer's pass.
    struct collector {
        td_loss_log &log;
        const std::function<void(const td_loss &)> &on_loss;
        static void report(void *ctx, const td_loss *loss) {
            auto *self = static_cast<collector *>(ctx);
            td_loss_log_add(&self->log, loss);
            if (self->on_loss)
                self->on_loss(*loss);
        }
    } into{log_, on_loss};
    // Damage goes through the same collector ahead of the writer's losses. It therefore counts in
    // log_.total, and a salvaged image with such damage still fails under --strict.
    td_loss damage{};
    if (td_disk_damage(&disk_, &damage) != 0)
        collector::report(&into, &damage);
    td_loss_sink losses{&collector::report, &into};
    status_ = run_writer(nullptr, &losses);
    // Only TD_ERR_INVALID is about this disk and format and gets a line of its own. Other failures
    // take the library's text.
    if (status_ == TD_ERR_INVALID) {
        error_ = export_refusal(disk_, source_, settings_.format);
        return export_check::refused;
    }
    if (status_ != TD_OK) {
        error_ = std::string("error: ") + td_error_string(status_);
        return export_check::refused;
    }
    // Tested after the whole pass, so the log is complete and warning_lines can still name each
    // kind of loss. The separate result tells this case from a refusal.
    if (settings_.strict && log_.total > 0) {
        error_ = std::string("error: `") + source_ + "' cannot be exported without loss";
        return export_check::failed_after_losses;
    }
    return export_check::ok;
}

// The lines follow the order of the kinds, not the order in which losses were found. The log is
// filled by check, so before it there are none.
std::vector<std::string> export_run::warning_lines() const {
    std::vector<std::string> lines;
    for (int k = 0; k < TD_LOSS_KIND_COUNT; ++k)
        if (log_.count[k] > 0)
            lines.push_back(
                line_of(static_cast<td_loss_kind>(k), log_.count[k], log_.first[k], TD_LOSS_POSITIONS));
    return lines;
}

std::string export_run::event_line(const td_loss &loss) const {
    return line_of(loss.kind, 1, &loss, 1);
}

std::string export_run::line_of(td_loss_kind kind, uint32_t count, const td_loss *positions,
                                uint32_t listed) const {
    // Under --strict a loss means nothing is written: the lines say what
    // was found, not what a writer would have done with it.
    if (settings_.strict)
        return loss_finding(kind, count, positions, listed, source_, &disk_);
    return loss_line(kind, count, positions, listed, source_, settings_.fill, &disk_);
}

// No loss sink is passed, because check has already collected the losses and a second report would
// count them twice.
td_status export_run::write(const td_sink *out) {
    // Without a limit the sink only counts.
    td_limit_sink limit;
    td_limit_begin(&limit, out, settings_.limit != 0 ? settings_.limit : UINT64_MAX);
    const td_sink bounded = td_limit_as_sink(&limit);
    td_status status = run_writer(&bounded, nullptr);
    // Taken before the status is looked at, so the count is also set after a failed write.
    written_ = limit.total;
    // A writer's own failure is returned as it is, without a new error_. Success with the limit
    // passed becomes TD_ERR_TOO_LARGE below, which matters for IMD, whose size check could not
    // know.
    if (status != TD_OK || td_limit_passed(&limit) == 0)
        return status;
    error_ = output_limit_line(source_, format_noun(settings_.format), limit.total, settings_.limit);
    return TD_ERR_TOO_LARGE;
}
