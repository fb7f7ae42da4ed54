// The export of one image in a collection run: the load, the facts of the
// image and its disk, the losses of the chosen format, the content hash,
// the target (through write_target, with every rule of a single export)
// and the verdict; and the report of it all as one JSON object.
#ifndef SECTORTOOLS_IMAGE_EXPORT_H
#define SECTORTOOLS_IMAGE_EXPORT_H

#include "content_hash.h"
#include "options.h"
#include "teledisk.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What every image of a run is exported with.
struct collection_settings {
    target_format as = target_format::raw; // raw, imd or hfe
    uint8_t fill = 0;
    bool strict = false;
    bool salvage = false;
    bool force = false;
    uint64_t max_size = TD_DEFAULT_MAX_SIZE;
};

enum class verdict { exact, lossy, damaged, failed, duplicate };

// The losses of one kind.
struct loss_group {
    td_loss_kind kind;
    std::vector<td_loss> events; // every event, in the order the writer reported them
};

struct image_outcome {
    std::string source, target;
    verdict result = verdict::failed;
    bool exported = false; // the target was written
    std::string reason;    // the verdict line's text after "failed: " or "damaged: " or "lossy: "
    uint64_t source_size = 0;
    uint64_t target_size = 0;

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
    std::vector<loss_group> losses;    // kinds in enumeration order, only those with events
    std::vector<std::string> warnings; // the grouped warning lines of a single export
    bool damaged = false;
    uint32_t damage_offset = 0;
    std::string damage_track, damage_reason;
    std::optional<content_hash> hash;
    // The CRC check of every record (as sectorverify).
    td_status crc_status = TD_OK;
    uint32_t crc_mismatches = 0, crc_unexpanded = 0;
};

// Called once the disk's hash is known; returns the path of an earlier
// image of the same disk to name it a duplicate of and leave it
// unwritten, or nothing to export it. Called with no hash when the image
// holds no disk.
using duplicate_check = std::function<std::optional<std::string>(const std::optional<content_hash> &)>;

// Exports `source` to `target`; `buffer` (`capacity` bytes) is the target's
// output buffer. Prints nothing.
image_outcome export_image(const collection_settings &settings, const std::string &source,
                           const std::string &target, const duplicate_check &check, uint8_t *buffer,
                           size_t capacity);

// The verdict line's text: "exact", "lossy: ...", "failed: ..." and so on.
std::string verdict_text(const image_outcome &o);

// The JSON Lines object of an image, without a line feed.
std::string image_report_line(const image_outcome &o);

// The file's extension of a format, with its dot.
const char *format_extension(target_format as);

#endif
