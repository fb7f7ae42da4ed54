// The walks of sectorcat, sectorlint, sectorlist and sectorverify over any
// bytes taken as an image. sectorlint, sectorlist and sectorverify parse the
// same records in the same order, so they must agree on whether an image
// can be walked.
#include "convert.h"
#include "fuzz_target.h"
#include "lint.h"
#include "list.h"
#include "verify.h"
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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file image{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};

    uint64_t written = 0;
    convert_result cat = convert_image(image, td_sink{&discard, &written});
    FUZZ_CHECK(cat.status == TD_OK || cat.status == TD_ERR_INVALID ||
               (cat.status == TD_ERR_IO && written > output_limit));
    FUZZ_CHECK(!cat.unknown_encoding || (cat.status == TD_OK && cat.enc > 2));

    td_status lint = lint_image(image, null_stream());
    td_status list = list_image(image, null_stream());
    FUZZ_CHECK(lint == TD_OK || lint == TD_ERR_INVALID);
    FUZZ_CHECK(lint == list);

    // The CRC of a sector costs time by its stored length, not by its size.
    verify_result verify = verify_image(image, null_stream());
    FUZZ_CHECK(verify.status == lint);
    return 0;
}
