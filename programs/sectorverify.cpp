// sectorverify IMAGE.td0: checks every CRC an image carries and prints one
// line for each that does not match.
#include "verify.h"
#include "walk_command.h"

int main(int argc, char **argv) {
    return run_walk_command(argc, argv, "usage: sectorverify IMAGE.td0\n", [](const td_file &image) {
        verify_result result = verify_image(image, stdout);
        return walk_outcome{result.status, result.mismatches == 0 && result.unexpanded == 0};
    });
}
