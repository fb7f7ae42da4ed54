// sectorlint IMAGE.td0: prints every irregularity of an image that a raw sector
// image does not keep.
#include "cli/command.h"
#include "jobs/lint.h"

int main(int argc, char **argv) {
    // Check the arguments, load the image, walk it printing the findings,
    // release it, report a failure.
    return run_command(argc, argv, "usage: sectorlint IMAGE.td0\n", arguments::image,
                       [](loaded_image &image, const command_paths &) {
                           return run_outcome{lint_image(image.file(), stdout)};
                       });
}
