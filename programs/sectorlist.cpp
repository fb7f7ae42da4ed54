// sectorlist IMAGE.td0: prints every header of an image as text.
#include "list.h"
#include "walk_command.h"

int main(int argc, char **argv) {
    return run_walk_command(argc, argv, "usage: sectorlist IMAGE.td0\n",
                            [](const td_file &image) { return walk_outcome{list_image(image, stdout)}; });
}
