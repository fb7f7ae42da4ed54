// td_disk_load and td_disk_svg on any bytes taken as an image. Whatever the
// disk, the picture is whole (one document), valid UTF-8 without the
// control characters XML forbids, and the same bytes when drawn again; the
// state counts add up to the sectors. Its size follows from the disk, not
// from the image's: at most two disks wide, an arc for a sector of the
// first track of each cylinder and head at most, a few hundred bytes for
// each arc and a line for each head not drawn.
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int append(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    auto *out = static_cast<std::string *>(ctx);
    for (size_t i = 0; i < count; ++i)
        out->append(reinterpret_cast<const char *>(unit), len);
    return 1;
}

bool valid_utf8_text(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 && c != '\n')
                return false;
            ++i;
            continue;
        }
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 0;
        if (extra == 0 || c > 0xF4 || i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

// The value of the attribute `name` (with its `="`) of the root element.
double root_attribute(const std::string &svg, const char *name) {
    size_t root = svg.find("<svg ");
    size_t at = svg.find(name, root);
    FUZZ_CHECK(root != std::string::npos && at != std::string::npos && at < svg.find('>', root));
    return std::strtod(svg.c_str() + at + std::strlen(name), nullptr);
}

size_t occurrences(const std::string &text, const char *what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file image{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    td_disk disk{};
    td_status status = td_disk_load(&image, &disk);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID || status == TD_ERR_NOMEM ||
               status == TD_ERR_TOO_LARGE);
    // The model's memory: a fixed record per track and sector, at most one
    // per track header and sector header the image holds.
    FUZZ_CHECK(disk.track_count <= disk.image_size / TD_TRACK_HDR_SIZE);
    FUZZ_CHECK(disk.sector_count <= disk.image_size / TD_SECTOR_HDR_SIZE);
    if (status == TD_OK || disk.damaged != 0) {
        uint32_t counts[TD_SECTOR_STATES];
        td_disk_state_counts(&disk, counts);
        uint64_t sum = 0;
        for (uint32_t c : counts)
            sum += c;
        FUZZ_CHECK(sum == disk.sector_count);

        std::string svg, again;
        td_sink sink{&append, &svg};
        td_map_options options{size % 2 == 0 ? 0u : uint32_t{TD_MAP_MIN_SIZE}, "fuzz & <image>.td0"};
        FUZZ_CHECK(td_disk_svg(&disk, &options, &sink) == TD_OK);
        FUZZ_CHECK(svg.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg ", 0) == 0);
        FUZZ_CHECK(svg.size() >= 7 && svg.compare(svg.size() - 7, 7, "</svg>\n") == 0);
        FUZZ_CHECK(occurrences(svg, "<svg") == 1);
        // The sectors of the first track of each cylinder and head, and the
        // heads with tracks.
        static bool seen[256][128];
        std::memset(seen, 0, sizeof seen);
        bool head_has_track[128] = {};
        uint64_t first_copies = 0;
        uint32_t heads = 0;
        for (uint32_t t = 0; t < disk.track_count; ++t) {
            const td_disk_track &track = disk.tracks[t];
            unsigned head = track.head & 0x7F;
            heads += head_has_track[head] ? 0 : 1;
            head_has_track[head] = true;
            if (!seen[track.cylinder][head])
                first_copies += track.count;
            seen[track.cylinder][head] = true;
        }
        const uint64_t arcs = occurrences(svg, "\"><title>");
        FUZZ_CHECK(arcs <= disk.sector_count && arcs <= first_copies && arcs <= 2u * 256 * 255);
        FUZZ_CHECK(svg.size() <= 16384 + 128 * 128 + 512 * arcs);
        const double disk_size = options.size == 0 ? TD_MAP_DEFAULT_SIZE : options.size;
        const double width = root_attribute(svg, " width=\"");
        FUZZ_CHECK(width == disk_size || (width == 2 * disk_size && heads >= 2));
        const double line = 1.5 * (disk_size / 50 > 10 ? disk_size / 50 : 10);
        FUZZ_CHECK(root_attribute(svg, " height=\"") <= disk_size + 150 * line);
        FUZZ_CHECK(valid_utf8_text(svg));
        // Through the size limit, a third of the picture: no more is passed
        // on, and the whole size is counted.
        td_sink sink_again{&append, &again};
        td_limit_sink limit;
        td_limit_begin(&limit, &sink_again, svg.size() / 3);
        td_sink limited = td_limit_as_sink(&limit);
        FUZZ_CHECK(td_disk_svg(&disk, &options, &limited) == TD_OK);
        FUZZ_CHECK(limit.total == svg.size() && td_limit_passed(&limit) == (svg.size() > svg.size() / 3));
        FUZZ_CHECK(again.size() <= svg.size() / 3 && svg.compare(0, again.size(), again) == 0);
        again.clear();
        td_limit_begin(&limit, &sink_again, svg.size());
        FUZZ_CHECK(td_disk_svg(&disk, &options, &limited) == TD_OK);
        FUZZ_CHECK(td_limit_passed(&limit) == 0 && again == svg);
    }
    td_disk_free(&disk);
    return 0;
}
