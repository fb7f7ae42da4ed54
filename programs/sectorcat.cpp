// sectorcat SRCIMAGE.td0 TGTIMAGE.ima: converts a TeleDisk image into a raw
// sector image holding every sector's expanded payload in image order.
#include "convert.h"
#include "file_sink.h"
#include "report_error.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorcat SRCIMAGE.td0 TGTIMAGE.ima\n";

// The target's output buffer; the stream itself is left unbuffered.
constexpr size_t output_buffer_size = size_t{1} << 20;
uint8_t output_buffer[output_buffer_size];

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    const char *source = argv[1];
    const char *target = argv[2];

    td_file image{};
    td_status status = td_file_load(source, &image);
    if (status != TD_OK) {
        report_error(source, status);
        return 1;
    }

    // Written in place, unless it is the source: then replaced only when complete.
    target_file out_file(target_policy::keep_direct);
    if (out_file.open(target, source) != target_open::opened) {
        td_file_free(&image);
        report_error(target, TD_ERR_IO);
        return 1;
    }
    std::FILE *out = out_file.stream();
    std::setvbuf(out, nullptr, _IONBF, 0);
    file_sink sink(out, output_buffer, output_buffer_size);

    convert_result result = convert_image(image, sink.as_sink());
    if (result.status == TD_OK && !result.unknown_encoding) {
        bool written = sink.flush();
        if (!written)
            out_file.abandon();
        bool closed = written && out_file.commit();
        td_file_free(&image);
        if (closed)
            return 0;
        report_error(target, TD_ERR_IO);
        return 1;
    }

    if (result.unknown_encoding)
        std::printf("error: unknown sector encoding method (%u)\n", unsigned{result.enc});
    // What was converted before the failure stays in the target.
    if (result.status != TD_ERR_IO)
        sink.flush();
    out_file.abandon();
    td_file_free(&image);
    if (result.status != TD_OK)
        report_error(result.status == TD_ERR_IO ? target : source, result.status);
    return 1;
}
