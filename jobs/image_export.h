// jobs/: what several front ends share (sectorexport and its collection
// run, the other programs, the web page, the fuzz targets, the benchmarks):
// the export of one image (this header), its verdict's texts
// (verdict_text.h), the JSON report (report.cpp), the content hash, the
// collection run, the walks the programs print (lint.h, list.h, verify.h),
// the target writer and the source reader. It uses the library (teledisk.h
// and src/), never cli/ or programs/.
//
// The export of one image, as sectorexport, its collection run and the web
// page make it: the image's disk, the facts of the image and its disk, the
// export run of the chosen format (export_run.h: the losses, their lines,
// the refusals, the target), the verdict, and the report of it all as one
// JSON object (docs/report.schema.json). The image is in memory; where the
// target goes is the caller's (a file through write_target, a block of
// memory in the page). export_image_file is the whole job on a file, as
// the collection run makes it per image.
#ifndef SECTORTOOLS_IMAGE_EXPORT_H
#define SECTORTOOLS_IMAGE_EXPORT_H

#include "content_hash.h"
#include "export_run.h"
#include "formats.h"
#include "teledisk.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

enum class verdict { exact, lossy, damaged, failed, duplicate };

// The losses of one kind.
struct loss_group {
    td_loss_kind kind;
    std::vector<td_loss> events; // every event, in the order the writer reported them
};

// How the load of the disk went, when it gave no disk to export.
enum class load_failure {
    none,
    unpack_limit, // the unpacked image would pass the limit
    failed,       // no image (TD_ERR_INVALID) or out of memory: `load_status` says which
    damaged,      // damaged, and no --salvage
};

// What the Gotek target made of an image (a collection run with
// --format=gotek): the kind and why, and the file's name on the stick.
struct gotek_choice {
    td_gotek_kind kind = TD_GOTEK_HFE;
    std::string why;     // td_gotek_plan's
    std::string tag;     // TD_GOTEK_RAW_CFG: the name's tag and its IMG.CFG section's
    std::string section; // TD_GOTEK_RAW_CFG: the IMG.CFG section, "[tag]" line included
    std::string file;    // the file's name on the stick, DSKAnnnn[.tag].img or DSKAnnnn.hfe
};

// "raw", "raw + IMG.CFG" or "HFE".
const char *gotek_kind_text(td_gotek_kind kind);

// A file of the disk's file system, as the report lists it.
struct disk_file {
    std::string name;
    uint64_t size = 0;
    std::string date; // "YYYY-MM-DDThh:mm:ss", empty where the file system keeps none
    std::string hash; // XXH3-128 of its readable bytes, 32 hex digits
    bool directory = false, broken = false;
    std::vector<td_fs_damage> damage; // the byte ranges bad sectors held
};

struct image_outcome {
    std::string source, target;
    verdict result = verdict::failed;
    bool exported = false; // the target was written
    std::string reason;    // the verdict line's text after "failed: " or "damaged: " or "lossy: "
    uint64_t source_size = 0;
    uint64_t target_size = 0;

    // The line a single export prints when it writes nothing, without its
    // line feed ("error: `SOURCE' ..."); empty when none applies or the
    // target writer printed its own.
    std::string error;
    load_failure load = load_failure::none;
    td_status load_status = TD_OK;
    uint32_t loss_count = 0; // the loss events of the export, the damage included

    // What the image holds; `loaded` false when it did not load at all.
    bool loaded = false;
    td_image_form form = TD_FORM_NONE;
    td_img_hdr header{};
    bool has_comment = false;
    td_comment_hdr comment{}; // `text` is null here: the text is in comment_text
    std::string comment_text;
    std::optional<td_geometry> geometry;
    uint32_t tracks = 0, sectors = 0;
    uint32_t states[TD_SECTOR_STATES] = {};
    std::vector<loss_group> losses;    // kinds in enumeration order, only those with events (examined only)
    std::vector<std::string> warnings; // the grouped warning lines of a single export
    // The bytes behind the end-of-image header (no records, not read),
    // whether they are transfer padding, and the note that says so.
    uint32_t trailing = 0;
    bool trailing_padding = false;
    std::string note;
    bool damaged = false;
    uint32_t damage_offset = 0;
    std::string damage_track, damage_reason;
    std::optional<content_hash> hash;
    std::optional<gotek_choice> gotek; // --format=gotek: set once the disk is loaded
    // What finds dumps of the same disk that are not identical (examined only).
    std::shared_ptr<const disk_print> print;
    // The disk's file system and its files (examined only): `file_system`
    // is td_fs_kind_str's name, empty when it was not read.
    std::string file_system, file_system_text;
    std::vector<disk_file> files;
    std::string damaged_files; // damaged_files_text of the file system; empty when none
    // The CRC check of every record (as sectorverify; examined only).
    td_status crc_status = TD_OK;
    uint32_t crc_mismatches = 0, crc_unexpanded = 0;
};

// How a target writer went.
struct target_written {
    // TD_OK: the target is complete. TD_ERR_IO: it could not be opened or
    // written (`error_number` says why). TD_ERR_TOO_LARGE: the export
    // passed the limit. Any other status: the export's own failure.
    td_status status = TD_OK;
    bool refused = false; // the target was refused; nothing was touched
    // Why it was refused, or why it could not be written, in the verdict's
    // words; empty when the writer printed its own line.
    std::string failure;
    int error_number = 0;
};

// Opens a target, calls `produce` with a sink into it, and finishes the
// target when `produce` returns TD_OK (or gives it up). `reserve`: the
// target's size when it is known beforehand; 0 otherwise.
using produce_target = std::function<td_status(const td_sink &)>;
using target_writer = std::function<target_written(uint64_t reserve, const produce_target &produce)>;

// One image's export. The steps run in order: load (the disk and the
// facts), check (the losses and the verdict), write (the target); each
// returns false when the export goes no further, the outcome saying why.
class image_export {
  public:
    // `image` (the file's bytes) outlives the export. `mtime` dates an IMD
    // target of a source without a comment. `examine`: the facts only the
    // report and the verdict give (the CRC check of every record, the
    // content hash, every loss event, the verdict's text).
    image_export(const export_settings &settings, const td_file &image, std::string source,
                 std::string target, int64_t mtime, bool examine);
    ~image_export();
    image_export(const image_export &) = delete;
    image_export &operator=(const image_export &) = delete;

    // Loads the disk of the image within the limit, or borrows `disk`, the
    // disk of the same image loaded with the same limit (`status` as
    // td_disk_load_limited returned it), which outlives the export.
    bool load();
    bool load(const td_disk &disk, td_status status);

    // Names the image a duplicate of `first`: nothing is written.
    void duplicate_of(const std::string &first);

    // The losses-only pass of the chosen format and the verdict; `on_loss`
    // (may be empty) sees every event as it comes, the damage first.
    bool check(const std::function<void(const td_loss &)> &on_loss = {});

    // Writes the target through `writer`.
    bool write(const target_writer &writer);

    // The warning line of one loss event, as --verbose prints them; from
    // the first event check() reports on.
    std::string event_line(const td_loss &loss) const { return run_->event_line(loss); }

    const image_outcome &outcome() const { return outcome_; }
    image_outcome &outcome() { return outcome_; }

  private:
    bool examine_disk(td_status status);

    export_settings settings_;
    const td_file &image_;
    int64_t mtime_;
    bool examine_;
    td_disk own_disk_{};
    const td_disk *disk_ = nullptr;
    std::unique_ptr<export_run> run_;
    image_outcome outcome_;
};

// Called once the disk's hash is known; returns the path of an earlier
// image of the same disk to name it a duplicate of and leave it
// unwritten, or nothing to export it. Called with no hash when the image
// holds no disk to export.
using duplicate_check = std::function<std::optional<std::string>(const std::optional<content_hash> &)>;

// What every image of a collection run is exported with.
struct file_export_settings {
    export_settings run;
    bool force = false; // replace a target that holds a TeleDisk image
};

class target_file;

// The export of one file as the collection run makes it, step by step:
// load() reads the file and loads its disk (the outcome then holds its
// facts and content hash), write() checks the losses and writes the
// target through write_target with every rule of a single export; or
// duplicate_of() names it a copy instead. Prints nothing.
class file_export {
  public:
    file_export(const file_export_settings &settings, std::string source, std::string target);
    ~file_export();
    file_export(const file_export &) = delete;
    file_export &operator=(const file_export &) = delete;

    // Reads the file's bytes, once; false when it cannot be read (the
    // outcome says why). load() reads them first when this was not called.
    bool read();
    // The bytes read; empty before read() or when it failed.
    const td_file &bytes() const { return image_; }
    // False when the file could not be read or holds no disk to export
    // (the outcome says why, and has no hash).
    bool load();
    void duplicate_of(const std::string &first);
    // `buffer` (`capacity` bytes) is the target's output buffer. With
    // `hold`, a target written through a temporary file is left complete
    // there, for hold->commit() (or abandon()) to finish; the outcome then
    // says it was exported.
    void write(uint8_t *buffer, size_t capacity, target_file *hold = nullptr);

    image_outcome &outcome();

  private:
    file_export_settings settings_;
    std::string source_, target_;
    td_file image_{};
    std::unique_ptr<image_export> run_;
    bool loaded_ = false;
    bool read_ = false, readable_ = false;
    image_outcome unread_; // the outcome of a file that could not be read
};

// The outcome of the load of `source`, a byte-identical copy of the image
// whose load (file_export::load returned true, nothing else done since)
// gave `loaded`: the same facts, with the copy's own names in every field
// and line that names the image. The same as the copy's own load gives.
image_outcome outcome_of_copy(const image_outcome &loaded, const std::string &source,
                              const std::string &target);

// Exports the file `source` to the file `target` as the collection run
// does: every step of image_export, the target through write_target with
// every rule of a single export; `buffer` (`capacity` bytes) is the
// target's output buffer. Prints nothing.
image_outcome export_image_file(const file_export_settings &settings, const std::string &source,
                                const std::string &target, const duplicate_check &check, uint8_t *buffer,
                                size_t capacity);

// The verdict line's text: "exact", "lossy: ...", "failed: ..." and so on.
std::string verdict_text(const image_outcome &o);

// The JSON Lines object of an image, without a line feed. Text that is not
// UTF-8 comes out as U+FFFD; nothing throws (out of memory: an empty
// string).
std::string image_report_line(const image_outcome &o);

// A group of dumps of one disk as the collection run found it (its
// `same disk:` line): the report's object for it follows the images'.
struct same_disk_group {
    std::vector<std::string> sources; // every member, as the image records name it, in the sources' order
    uint32_t differing = 0;           // the sectors not every member holds alike
    // With --merge-same-disks: the merged target, written or not.
    struct merge_outcome {
        std::string target;
        bool merged = false;
        std::string reason; // not merged: why (the `not merged:` line's text after the target)
        uint32_t confirmed = 0, still_bad = 0, still_missing = 0; // merged: the account's counts
    };
    std::optional<merge_outcome> merge;
};

// The JSON Lines object of a group, without a line feed: it has neither
// `source` nor `verdict`, which every image's has. Text that is not UTF-8
// comes out as U+FFFD; nothing throws (out of memory: an empty string).
std::string same_disk_report_line(const same_disk_group &g);

// The file's extension of a format, with its dot.
const char *format_extension(target_format as);

// The target a collection run writing into `output_dir` gives the image at
// `relative` (its path below the SOURCE folder searched, or its file
// name): that path in `output_dir`, with the format's extension in place
// of its own.
std::string collection_target(const std::string &output_dir, const std::string &relative, target_format as);

// The Gotek target of the `index`-th image of a collection run into the
// stick `output_dir`, without its tag and extension: DSKA0000 to DSKA0999.
std::string gotek_target(const std::string &output_dir, size_t index);

#endif
