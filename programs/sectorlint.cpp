// sectorlint IMAGE.td0: prints every irregularity of an image that a raw sector
// image does not keep.
#include "lint.h"
#include "walk_command.h"

int main(int argc, char **argv) {
    return run_walk_command(argc, argv, "usage: sectorlint IMAGE.td0\n",
                            [](const td_file &image) { return walk_outcome{lint_image(image, stdout)}; });
}
