// sectorunpack SRCIMAGE.td0 TGTIMAGE.td0: turns an image made with
// advanced compression into the equivalent normal image, which the other
// programs read; a normal image is copied unchanged.
#include "command.h"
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

// Decodes the loaded source and writes the normal image to the target.
run_outcome unpack_into_target(loaded_image &packed, const command_paths &paths) {
    // Decoded completely before the target is opened, so both may be the
    // same file.
    loaded_image normal;
    td_status status = td_unpack(&packed.file(), &normal.file());
    packed.release();
    if (normal.file().data == nullptr)
        return {status};
    // A damaged stream still leaves what it decoded in the target.
    if (!write_image(paths.target, paths.image, normal.file(), status == TD_OK))
        return {TD_ERR_IO, paths.target};
    return {status};
}

} // namespace

int main(int argc, char **argv) {
    // Check the arguments, load the source, decode it and write the target,
    // release both images, report a failure.
    return run_command(argc, argv, usage, arguments::source_and_target, unpack_into_target);
}
