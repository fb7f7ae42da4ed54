// sectorcat SRCIMAGE.td0 TGTIMAGE.ima: converts a TeleDisk image into a raw
// sector image holding every sector's expanded payload in image order.
#include "command.h"
#include "file_sink.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorcat SRCIMAGE.td0 TGTIMAGE.ima\n";

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{1} << 20;
uint8_t output_buffer[output_buffer_size];

// Opens the target: written in place, unless it is the source; then it is
// replaced only when complete.
bool open_target(target_file &target, const command_paths &paths) {
    if (target.open(paths.target, paths.image) != target_open::opened)
        return false;
    std::setvbuf(target.stream(), nullptr, _IONBF, 0);
    return true;
}

// Converts the loaded source into the target.
run_outcome convert_into_target(loaded_image &source, const command_paths &paths) {
    target_file target(target_policy::keep_direct);
    if (!open_target(target, paths))
        return {TD_ERR_IO, paths.target};
    file_sink sink(target.stream(), output_buffer, output_buffer_size);
    td_sink out = sink.as_sink();

    td_record last{};
    int unknown_enc = 0;
    td_status status = td_convert_image(&source.file(), &out, &last, &unknown_enc);
    if (status == TD_OK) {
        if (!sink.flush()) {
            target.abandon();
            return {TD_ERR_IO, paths.target};
        }
        return target.commit() ? run_outcome{} : run_outcome{TD_ERR_IO, paths.target};
    }

    if (unknown_enc != 0)
        std::printf("error: unknown sector encoding method (%u)\n", unsigned{last.data.enc});
    // What was converted before the failure stays in the target.
    if (status != TD_ERR_IO)
        sink.flush();
    target.abandon();
    if (unknown_enc != 0)
        return {TD_OK, nullptr, false};
    return {status, status == TD_ERR_IO ? paths.target : nullptr};
}

} // namespace

int main(int argc, char **argv) {
    // Check the arguments, load the source, convert it into the target,
    // release the source, report a failure.
    return run_command(argc, argv, usage, arguments::source_and_target, convert_into_target);
}
