// sectorlist IMAGE.td0: prints every header of an image as text.
#include "list.h"
#include "report_error.h"
#include "teledisk.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorlist IMAGE.td0\n";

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
    status = list_image(image, stdout);
    td_file_free(&image);
    if (status != TD_OK) {
        report_error(path, status);
        return 1;
    }
    return 0;
}
