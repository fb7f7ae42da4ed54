// sectorunpack SRCIMAGE.td0 TGTIMAGE.td0: turns an image made with
// advanced compression into the equivalent normal image, which the other
// programs read; a normal image is copied unchanged.
#include "report_error.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstdio>

namespace {

constexpr char usage[] = "usage: sectorunpack SRCIMAGE.td0 TGTIMAGE.td0\n";

// Creates (or empties) `path` and writes `image` to it in one write. When
// `path` is the source, it is replaced only by a complete image of a
// successful run (`complete`), and left as it was otherwise.
bool write_image(const char *path, const char *source, const td_file &image, bool complete) {
    target_file out(target_policy::keep_direct);
    if (out.open(path, source) != target_open::opened)
        return false;
    if (out.through_temporary() && !complete) {
        // What was decoded would replace the source: keep the source.
        out.abandon();
        return true;
    }
    if (std::fwrite(image.data, 1, image.size, out.stream()) != image.size) {
        out.abandon();
        return false;
    }
    return out.commit();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fwrite(usage, 1, sizeof usage - 1, stdout);
        return 1;
    }
    const char *source = argv[1];
    const char *target = argv[2];

    td_file packed{};
    td_status status = td_file_load(source, &packed);
    if (status != TD_OK) {
        report_error(source, status);
        return 1;
    }
    // Decoded completely before the target is opened, so both may be the
    // same file.
    td_file normal{};
    status = td_unpack(&packed, &normal);
    td_file_free(&packed);
    if (normal.data == nullptr) {
        report_error(source, status);
        return 1;
    }

    // A damaged stream still leaves what it decoded in the target.
    bool written = write_image(target, source, normal, status == TD_OK);
    td_file_free(&normal);
    if (!written) {
        report_error(target, TD_ERR_IO);
        return 1;
    }
    if (status != TD_OK) {
        report_error(source, status);
        return 1;
    }
    return 0;
}
