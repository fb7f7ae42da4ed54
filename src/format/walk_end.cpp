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

} // namespace

walk_end find_walk_end(const td_file &image, td_walk_rule rule) {
    walk_end result;
    td_walk walk;
    td_record rec;
    td_walk_begin_rule(&walk, &image, rule);
    while (td_walk_next(&walk, &rec) == TD_OK) {
        if (rec.kind == TD_REC_DONE) {
            result.open = true;
            return result;
        }
        if (rec.kind == TD_REC_END_HDR) {
            result.found = true;
            result.end = rec.next;
            return result;
        }
    }
    result.open = !fails_in_itself(image, rec);
    return result;
}

// Images that store no data for some sectors walk only under
// TD_WALK_NO_DATA_SECTORS. Where both walks reach an end-of-image header,
// the later one is the image's: a walk under the wrong rule can stop early
// on a stray 255, never beyond the true end but in the few junk bytes
// behind it.
image_end find_image_end(const td_file &image) {
    walk_end always = find_walk_end(image, TD_WALK_DATA_ALWAYS);
    walk_end no_data = find_walk_end(image, TD_WALK_NO_DATA_SECTORS);
    image_end result;
    bool always_later = always.found && (!no_data.found || always.end > no_data.end);
    result.rule = always_later ? TD_WALK_DATA_ALWAYS : TD_WALK_NO_DATA_SECTORS;
    result.under_rule = always_later ? always : no_data;
    result.open = always.open || no_data.open;
    return result;
}

} // namespace td_format

extern "C" td_walk_rule td_file_walk_rule(const td_file *file) {
    return td_format::find_image_end(*file).rule;
}
