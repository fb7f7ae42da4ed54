// One export of a loaded disk, as sectorexport and the web page make it:
// the losses-only pass that decides whether the disk can be exported and
// collects what the target cannot keep, the warning and error lines, and
// the write of the target into a sink.
#ifndef SECTORTOOLS_EXPORT_RUN_H
#define SECTORTOOLS_EXPORT_RUN_H

#include "formats.h"
#include "teledisk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the command line (or the page) asks of an export.
struct export_settings {
    target_format format = target_format::raw; // raw, imd, hfe, d88 or edsk
    uint8_t fill = 0;     // raw: the byte of missing sectors; hfe, d88, edsk: of unallocated ones
    bool strict = false;  // any loss fails the export
    bool salvage = false; // a damaged disk exports what was read before the damage
    uint64_t limit = 0;   // the most bytes of a target; 0: no limit
};

// The writer of `format` (raw, imd, hfe, d88 or edsk) over `disk` into `out` (may be
// null: the losses only), its losses to `losses` (may be null). `fill`:
// the raw, HFE, D88 and EDSK writers' fill byte; `mtime` dates an IMD file of a
// source without a comment.
td_status write_format(target_format format, const td_disk &disk, uint8_t fill, int64_t mtime,
                       const td_sink *out, const td_loss_sink *losses);

// The size of the target when it follows from the model before anything
// is written (raw, HFE); 0 when it is known only as it is written (IMD).
uint64_t known_target_size(target_format format, const td_disk &disk);

// What the limit line calls a target of `format`: "a raw disk", "an
// ImageDisk file", "an HFE file".
const char *format_noun(target_format format);

// The line for a disk that the writer of `format` refuses to export
// (TD_ERR_INVALID), without its line feed.
std::string export_refusal(const td_disk &disk, const char *source, target_format format);

// A warning line of the library's (td_loss_line), without its line feed.
std::string loss_line(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                      const char *source, uint8_t fill, const td_disk *disk);

// Whether `disk` is damaged as an image: reading stopped at damage, or a
// sector is corrupt in the image file (a stored CRC that does not match,
// a payload that does not expand), which --salvage alone exports.
bool image_damaged(const td_disk &disk);

// One event per sector of `disk` corrupt in the image file, in stored
// order (TD_LOSS_CORRUPT_CRC or TD_LOSS_CORRUPT_PAYLOAD, not marked).
std::vector<td_loss> corrupt_events(const td_disk &disk);

// What is corrupt in the image file, one part per kind joined by "; ":
// "1 sector corrupt in the image file (stored CRC does not match): 0/0/5";
// empty when nothing is.
std::string corruption_text(const td_disk &disk);

// The warning lines of the sectors of `disk` corrupt in the image file,
// one per kind, without saying what a writer did with them:
// "warning: SOURCE: 1 sector corrupt in the image file (stored CRC does
// not match): 0/0/5".
std::vector<std::string> corruption_lines(const td_disk &disk, const char *source);

// The note on `count` bytes behind the end of the image named `source`
// (td_trailing_line), without its line feed; empty for none.
std::string trailing_line(uint32_t count, bool padding, const char *source);

// The line for a damaged disk exported without --salvage, without its
// line feed: where reading stopped (or which sectors are corrupt in the
// image file) and what --salvage would export.
std::string damaged_line(const td_disk &disk, const char *source);

// How the losses-only pass ended.
enum class export_check {
    ok,                  // write the target
    refused,             // error() says why (also a target of known size past the limit); no warning lines
    failed_after_losses, // --strict with a loss: the warnings, then error()
};

class export_run {
  public:
    // `disk` (damaged or whole) and `source` outlive the run; `mtime` dates
    // an IMD target of a source without a comment.
    export_run(const td_disk &disk, const char *source, const export_settings &settings, int64_t mtime);

    // The losses-only pass; `on_loss` (may be empty) sees every event as it
    // comes, the damage first.
    export_check check(const std::function<void(const td_loss &)> &on_loss = {});

    // The line of an export that failed, without its line feed.
    const std::string &error() const { return error_; }
    // The failure of the pass when it was no refusal (out of memory).
    td_status status() const { return status_; }

    // One warning line per kind of loss, in the kinds' order.
    std::vector<std::string> warning_lines() const;
    // The events of the pass, of every kind.
    uint32_t loss_count() const { return log_.total; }
    // The warning line of one event, as --verbose prints them.
    std::string event_line(const td_loss &loss) const;

    // The size of the target when it follows from the model before
    // anything is written (raw, HFE); 0 when it is known only as it is
    // written (IMD).
    uint64_t known_size() const;

    // Writes the target into `out`. Returns TD_ERR_TOO_LARGE, error() then
    // saying so, when the target turns out larger than the limit as it is
    // written (IMD); what was put into `out` up to the limit is to be
    // dropped.
    td_status write(const td_sink *out);
    // The bytes write() put, up to the limit and past it.
    uint64_t written() const { return written_; }

  private:
    td_status run_writer(const td_sink *out, const td_loss_sink *losses) const;
    std::string line_of(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed) const;

    const td_disk &disk_;
    const char *source_;
    export_settings settings_;
    int64_t mtime_;
    // A raw target's geometry, found once for the size and both passes;
    // false when the disk has none (or the target is no raw image).
    td_geometry geometry_{};
    bool has_geometry_ = false;
    td_loss_log log_{};
    uint64_t written_ = 0;
    std::string error_;
    td_status status_ = TD_OK;
};

#endif
