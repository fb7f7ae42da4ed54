// sectorverify [OPTIONS] IMAGE.td0: checks every CRC an image carries and
// prints one line for each that does not match. Advanced-compression
// images are unpacked in memory first; images with sectors stored without
// data are walked as the imaging program wrote them.
#include "cli/command.h"
#include "jobs/export_run.h"
#include "jobs/verify.h"

#include <cstdio>

namespace {

const program_info program{
    "sectorverify",
    "IMAGE.td0",
    "Checks every CRC a TeleDisk image carries and prints one line per mismatch.\n"
    "IMAGE `-' is standard input. Exit status: 0 every CRC matches, 1 a mismatch, a\n"
    "sector that cannot be expanded or a damaged image, 2 trouble.\n"
    "      --max-size=BYTES  the largest unpacked image and standard input (K, M, G; default 64M)\n"
    "  -h, --help            this text\n"
    "  -V, --version         the version\n",
    opt_max_size,
    {},
};

constexpr int trouble = 2;

// Checks the normal image `normal`, read from `line.source` in the form
// the lines before told.
int verify(const td_file &normal, const command_line &line, td_status unpacked) {
    td_img_hdr hdr;
    uint32_t next = 0;
    if (td_parse_img_hdr(&normal, 0, &hdr, &next) != TD_OK) {
        report_source_failure(line.source, TD_ERR_INVALID, 0);
        return trouble;
    }
    // The rule the image walks under: the imaging program's for an image
    // made in "allocated sectors only" mode, else a data header after every
    // sector header.
    td_walk_rule rule = td_file_walk_rule(&normal);
    if (rule == TD_WALK_NO_DATA_SECTORS)
        std::printf("Form: sectors without data (allocated sectors only)\n");
    verify_result result = verify_image(normal, stdout, rule);
    if (result.trailing > 0) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", trailing_line(result.trailing, result.padding, line.source).c_str());
    }
    if (unpacked != TD_OK) {
        // The walk stopped where the decoded image ends, or before.
        std::fflush(stdout);
        std::fprintf(stderr, "error: `%s' is damaged: compressed data damaged or cut short after %u bytes\n",
                     line.source, static_cast<unsigned>(normal.size));
        return 1;
    }
    if (result.status != TD_OK) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", verify_failure_line(result, line.source).c_str());
        return 1;
    }
    return result.mismatches == 0 && result.unexpanded == 0 ? 0 : 1;
}

int verify_source(loaded_image &image, const command_line &line) {
    const td_image_form form = td_file_form(&image.file());
    if (form != TD_FORM_LZW && form != TD_FORM_LZSS_HUFFMAN)
        return verify(image.file(), line, TD_OK);
    loaded_image normal;
    td_status status = TD_OK;
    if (!unpack_source(image, line, normal, &status))
        return trouble;
    std::printf("Form: advanced compression (%s), unpacked in memory\n",
                form == TD_FORM_LZW ? "LZW" : "LZSS-Huffman");
    return verify(normal.file(), line, status);
}

} // namespace

int main(int argc, char **argv) {
    // Read the command line and the image, unpack it when it is packed,
    // walk it checking every CRC; the status is cmp's.
    return run_tool(program, trouble, argc, argv, verify_source);
}
