// The end of an image under either walk rule, and the rule it walks under.
#include "walk_end.h"

#include "teledisk.h"

#include <cstdint>

namespace td_format {

namespace {

// Whether the walk that failed at `failed` would fail whatever bytes
// followed the buffer: only a wrong signature and a data header of length
// 0 are wrong in themselves; every other record fails for want of bytes.
bool fails_in_itself(const td_file &image, const td_record &failed) {
    uint32_t left = failed.offset <= image.size ? image.size - failed.offset : 0;
    if (failed.kind == TD_REC_IMG_HDR)
        return left >= TD_IMG_HDR_SIZE;
    if (failed.kind == TD_REC_SECTOR_DATA_HDR)
        return left >= TD_SECTOR_DATA_HDR_SIZE;
    return false;
}

// The one choice of the rule an image walks under: the rule whose walk
// reads further through the whole buffer, passing over end-of-image
// headers, and TD_WALK_DATA_ALWAYS where neither does. An image that
// stores no data for some sectors reads to its end only under
// TD_WALK_NO_DATA_SECTORS; one that stores data for every sector reads to
// its end under TD_WALK_DATA_ALWAYS, and alike under both where no sector
// is flagged; a damaged image is read under the rule that gets further
// before the damage.
// The image ends at its end-of-image header, so a rule whose walk reaches
// one wins over a rule whose walk does not, whatever follows the header
// (transfer padding is no record); where both reach one, the later wins,
// as a walk under the wrong rule can stop early on a stray byte 255.
td_walk_rule choose_walk_rule(const walk_end &always, const walk_end &no_data) {
    if (always.found != no_data.found)
        return no_data.found ? TD_WALK_NO_DATA_SECTORS : TD_WALK_DATA_ALWAYS;
    if (always.found)
        return no_data.end > always.end ? TD_WALK_NO_DATA_SECTORS : TD_WALK_DATA_ALWAYS;
    return no_data.reach > always.reach ? TD_WALK_NO_DATA_SECTORS : TD_WALK_DATA_ALWAYS;
}

constexpr uint8_t transfer_padding = 0x1A;

} // namespace

bool is_transfer_padding(const uint8_t *bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i)
        if (bytes[i] != transfer_padding && bytes[i] != 0)
            return false;
    return true;
}

walk_end find_walk_end(const td_file &image, td_walk_rule rule) {
    walk_end result;
    td_walk walk;
    td_record rec;
    td_walk_begin_rule(&walk, &image, rule);
    td_status status;
    while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        if (rec.kind == TD_REC_END_HDR && !result.found) {
            result.found = true;
            result.end = rec.next;
        }
    }
    if (status == TD_OK) {
        result.open = !result.found;
        return result;
    }
    result.open = !result.found && !fails_in_itself(image, rec);
    result.reach = rec.offset;
    return result;
}

image_end find_image_end(const td_file &image) {
    walk_end always = find_walk_end(image, TD_WALK_DATA_ALWAYS);
    walk_end no_data = find_walk_end(image, TD_WALK_NO_DATA_SECTORS);
    image_end result;
    result.rule = choose_walk_rule(always, no_data);
    // The image ends behind the later of the end-of-image headers the walks
    // reach: a walk under the wrong rule can stop early on a stray 255,
    // never beyond the true end but in the few junk bytes behind it.
    bool always_later = always.found && (!no_data.found || always.end > no_data.end);
    result.found = always.found || no_data.found;
    result.end = always_later ? always.end : no_data.end;
    result.open = always.open || no_data.open;
    return result;
}

} // namespace td_format

extern "C" td_walk_rule td_file_walk_rule(const td_file *file) {
    return td_format::find_image_end(*file).rule;
}
