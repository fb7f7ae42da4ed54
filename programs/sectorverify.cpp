// sectorverify IMAGE.td0: checks every CRC an image carries and prints one
// line for each that does not match.
#include "report_error.h"
#include "teledisk.h"
#include "verify.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorverify IMAGE.td0\n";

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    const char *path = argv[1];

    td_file image{};
    td_status status = td_file_load(path, &image);
    if (status != TD_OK) {
        report_error(path, status);
        return 1;
    }
    verify_result result = verify_image(image, stdout);
    td_file_free(&image);
    if (result.status != TD_OK) {
        report_error(path, result.status);
        return 1;
    }
    return result.mismatches == 0 && result.unexpanded == 0 ? 0 : 1;
}
