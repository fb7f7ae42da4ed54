// sectorcat SRCIMAGE.td0 TGTIMAGE.ima: converts a TeleDisk image into a raw
// sector image holding every sector's expanded payload in image order.
#include "cli/command.h"
#include "jobs/target_file.h"
#include "teledisk.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorcat SRCIMAGE.td0 TGTIMAGE.ima\n";

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{1} << 20;
uint8_t output_buffer[output_buffer_size];

// Converts the loaded source into the target. The image header is tested
// before the target is touched, so a source that is no image (an empty
// file, a raw disk given first by mistake) leaves the target as it was.
// The target is written in place, unless it is the source; then it is
// replaced only when complete. A target that holds another TeleDisk image
// is refused.
run_outcome convert_into_target(loaded_image &source, const command_paths &paths) {
    td_img_hdr header{};
    uint32_t behind = 0;
    td_status status = td_parse_img_hdr(&source.file(), 0, &header, &behind);
    if (status != TD_OK)
        return {status};

    td_record last{};
    int unknown_enc = 0;
    target_request request{paths.target, paths.image, target_policy::keep_direct};
    // A large disk is written behind the conversion.
    request.write_behind = true;
    target_result result = write_target(request, output_buffer, output_buffer_size, [&](const td_sink &out) {
        td_status converted = td_convert_image(&source.file(), &out, &last, &unknown_enc);
        // A source cut while it was read fails the target as a write would.
        if (source.cut())
            return TD_ERR_IO;
        // A write behind that fell short stopped the conversion there:
        // nothing after it is reported.
        if (converted != TD_OK && !file_sink::settle(out)) {
            unknown_enc = 0;
            return TD_ERR_IO;
        }
        if (unknown_enc != 0)
            std::printf("error: unknown sector encoding method (%u)\n", unsigned{last.data.enc});
        return converted;
    });
    if (result.refused || unknown_enc != 0)
        return {TD_OK, nullptr, false};
    return {result.status, result.status == TD_ERR_IO ? paths.target : nullptr};
}

} // namespace

int main(int argc, char **argv) {
    // Check the arguments, load the source, convert it into the target,
    // release the source, report a failure.
    return run_command(argc, argv, usage, arguments::source_and_target, convert_into_target);
}
