// The walks of sectorcat, sectorlint, sectorlist and sectorverify over any
// bytes taken as an image, checked against one walk of the library's
// iterator under the rule each uses: sectorlint and sectorlist read every
// record to the end of the buffer, so they fail exactly when the walk
// fails; sectorverify stops at the first end-of-image header, where the
// image ends, and fails exactly when the walk fails before it, the bytes
// behind it counted as trailing;
// sectorcat stops at the first end-of-image header, the walk's failure
// before it, or a sector that does not expand.
#include "fuzz_target.h"
#include "jobs/lint.h"
#include "jobs/list.h"
#include "jobs/verify.h"
#include "teledisk.h"

#include <cstdio>

namespace {

// Sectors of up to 1 GiB each are valid, so the output of a small input can
// be huge; the sink takes the first few MiB, then fails like a full disk.
constexpr uint64_t output_limit = uint64_t{4} << 20;

int discard(void *ctx, const uint8_t *unit, size_t len, size_t count) {
    FUZZ_CHECK(unit != nullptr && len > 0 && count > 0);
    auto *written = static_cast<uint64_t *>(ctx);
    if (*written > output_limit)
        return 0;
    *written += uint64_t{len} * count;
    return 1;
}

std::FILE *null_stream() {
    static std::FILE *out = std::fopen("/dev/null", "w");
    FUZZ_CHECK(out != nullptr);
    return out;
}

// One walk of the whole buffer.
struct walk_summary {
    td_status status = TD_OK;
    td_record last{};      // done, or the record expected where the walk failed
    bool end_hdr = false;  // an end-of-image header came before the end
    td_record first_end{}; // the first of them
};

walk_summary walk_image(const td_file &image, td_walk_rule rule) {
    walk_summary sum;
    td_walk walk;
    td_record rec;
    td_walk_begin_rule(&walk, &image, rule);
    while ((sum.status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        if (rec.kind == TD_REC_END_HDR && !sum.end_hdr) {
            sum.end_hdr = true;
            sum.first_end = rec;
        }
    }
    sum.last = rec;
    return sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file image{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    // sectorcat, sectorlint and sectorlist walk every image with a data
    // header after every sector header.
    const walk_summary walk = walk_image(image, TD_WALK_DATA_ALWAYS);
    FUZZ_CHECK(walk.status == TD_OK || walk.status == TD_ERR_INVALID);

    uint64_t written = 0;
    td_sink sink{&discard, &written};
    td_record stop{};
    int unknown_enc = 0;
    td_status cat = td_convert_image(&image, &sink, &stop, &unknown_enc);
    FUZZ_CHECK(cat == TD_OK || cat == TD_ERR_INVALID || (cat == TD_ERR_IO && written > output_limit));
    FUZZ_CHECK(unknown_enc == 0 ||
               (cat == TD_ERR_INVALID && stop.kind == TD_REC_PAYLOAD && stop.data.enc > 2));
    // Where the conversion stops on its own: the first end-of-image header,
    // or the end or failure of the walk when there is none before it.
    const td_record &end = walk.end_hdr ? walk.first_end : walk.last;
    if (cat == TD_OK) {
        FUZZ_CHECK(stop.kind == end.kind && stop.offset == end.offset);
        FUZZ_CHECK(walk.end_hdr || walk.status == TD_OK);
    } else if (cat == TD_ERR_INVALID && stop.kind != TD_REC_PAYLOAD) {
        FUZZ_CHECK(!walk.end_hdr && walk.status == TD_ERR_INVALID);
        FUZZ_CHECK(stop.kind == walk.last.kind && stop.offset == walk.last.offset);
    } else {
        // A payload that does not expand (an empty one may stand right
        // before the end), or one that runs past the buffer.
        FUZZ_CHECK(stop.kind == TD_REC_PAYLOAD && stop.offset <= end.offset);
    }

    td_status lint = lint_image(image, null_stream());
    td_status list = list_image(image, null_stream());
    FUZZ_CHECK(lint == walk.status);
    FUZZ_CHECK(list == walk.status);

    // The CRC of a sector costs time by its stored length, not by its size.
    verify_result verify = verify_image(image, null_stream(), TD_WALK_DATA_ALWAYS);
    FUZZ_CHECK(verify.status == (walk.end_hdr ? TD_OK : walk.status));
    FUZZ_CHECK(verify.trailing == (walk.end_hdr ? image.size - walk.first_end.next : 0));
    // sectorverify walks under the rule the image walks under, and fails
    // exactly where a walk under that rule does.
    const td_walk_rule rule = td_file_walk_rule(&image);
    if (rule != TD_WALK_DATA_ALWAYS) {
        const walk_summary own = walk_image(image, rule);
        verify_result by_rule = verify_image(image, null_stream(), rule);
        FUZZ_CHECK(by_rule.status == (own.end_hdr ? TD_OK : own.status));
        FUZZ_CHECK(own.end_hdr || own.status == TD_OK ||
                   (by_rule.failed.kind == own.last.kind && by_rule.failed.offset == own.last.offset));
    }
    return 0;
}
