// sectorverify IMAGE.td0: checks every CRC an image carries and prints one
// line for each that does not match.
#include "command.h"
#include "verify.h"

int main(int argc, char **argv) {
    // Check the arguments, load the image, walk it checking every CRC,
    // release it, report a failure; a mismatch makes the exit status 1.
    return run_command(
        argc, argv, "usage: sectorverify IMAGE.td0\n", arguments::image,
        [](loaded_image &image, const command_paths &) {
            verify_result result = verify_image(image.file(), stdout);
            return run_outcome{result.status, nullptr, result.mismatches == 0 && result.unexpanded == 0};
        });
}
