// sectorlist IMAGE.td0: prints every header of an image as text.
#include "cli/command.h"
#include "jobs/list.h"

int main(int argc, char **argv) {
    // Check the arguments, load the image, walk it printing every header,
    // release it, report a failure.
    return run_command(argc, argv, "usage: sectorlist IMAGE.td0\n", arguments::image,
                       [](loaded_image &image, const command_paths &) {
                           return run_outcome{list_image(image.file(), stdout)};
                       });
}
