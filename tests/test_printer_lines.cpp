// The per-sector printers of a dump: exact lines for ordinary and extreme
// field values.
#include "teledisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

// What `print` writes to a stream.
std::string printed(const std::function<void(FILE *)> &print) {
    // tmpfile() opens its stream for update, so the same FILE can be written and then read back.
    FILE *f = std::tmpfile();
    if (f == nullptr)
        return "(no temporary file)";
    print(f);
    std::string text;
    // A stream that was just written needs a repositioning call before it may be read, and reading
    // must begin at the first byte.
    std::rewind(f);
    // c is an int so that a byte of 0xFF stays distinct from EOF.
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += static_cast<char>(c);
    std::fclose(f);
    return text;
}

TEST(PrintTrackHdr, SmallAndLargestNumbers) {
    // The initializers go sectors, track, side; the fourth value does not show up in the printed
    // line.
    const td_track_hdr first{9, 0, 1, 0};
    const td_track_hdr largest{255, 255, 255, 255};
    const td_track_hdr tens{10, 99, 100, 7};
    EXPECT_EQ(printed([&](FILE *f) { td_print_track_hdr(f, &first); }), "Track: 0 Side: 1 Sectors: 9\n");
    EXPECT_EQ(printed([&](FILE *f) { td_print_track_hdr(f, &largest); }),
              "Track: 255 Side: 255 Sectors: 255\n");
    EXPECT_EQ(printed([&](FILE *f) { td_print_track_hdr(f, &tens); }), "Track: 99 Side: 100 Sectors: 10\n");
}

TEST(PrintSectorHdr, SizesFromEveryKindOfSizeCode) {
    struct row {
        td_sector_hdr hdr;
        const char *line;
    };
    // The printed size is 128 shifted left by the size code, the fourth value: code 2 gives 512
    // and code 23 gives 2^30 = 1073741824. Code 24 would be 2^31 and is expected to print as 0.
    const row rows[] = {
        {{0, 0, 1, 0, 0, 0}, "Track: 0 Side: 0 Sector: 1 Size: 128 bytes Flags: 0\n"},
        {{39, 1, 9, 2, 0x20, 0}, "Track: 39 Side: 1 Sector: 9 Size: 512 bytes Flags: 32\n"},
        {{255, 255, 255, 23, 255, 255},
         "Track: 255 Side: 255 Sector: 255 Size: 1073741824 bytes Flags: 255\n"},
        {{1, 0, 0, 24, 0, 0}, "Track: 1 Side: 0 Sector: 0 Size: 0 bytes Flags: 0\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(printed([&](FILE *f) { td_print_sector_hdr(f, &r.hdr); }), r.line);
}

TEST(PrintSectorDataHdr, KnownAndUnknownEncodings) {
    struct row {
        td_sector_data_hdr hdr;
        const char *line;
    };
    // An encoding above 2 still gets a complete line, with its number and the word "unknown".
    const row rows[] = {
        {{1, 0}, "Len: 1 Enc: 0 (raw sector data)\n"},
        {{5, 1}, "Len: 5 Enc: 1 (repeated 2-byte pattern)\n"},
        {{65535, 2}, "Len: 65535 Enc: 2 (RLE data)\n"},
        {{513, 3}, "Len: 513 Enc: 3 (unknown)\n"},
        {{10000, 255}, "Len: 10000 Enc: 255 (unknown)\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(printed([&](FILE *f) { td_print_sector_data_hdr(f, &r.hdr); }), r.line);
}

TEST(PrintSectorHdr, LinesFollowEachOtherInOrder) {
    const td_track_hdr track{2, 3, 0, 0};
    const td_sector_hdr sector{3, 0, 1, 1, 0, 0};
    const td_sector_data_hdr data{257, 0};
    EXPECT_EQ(printed([&](FILE *f) {
                  td_print_track_hdr(f, &track);
                  // Each printer ends its own line with one newline, so the empty line in the
                  // expected text comes from this character alone.
                  std::fputc('\n', f);
                  td_print_sector_hdr(f, &sector);
                  td_print_sector_data_hdr(f, &data);
              }),
              "Track: 3 Side: 0 Sectors: 2\n\nTrack: 3 Side: 0 Sector: 1 Size: 256 bytes Flags: 0\n"
              "Len: 257 Enc: 0 (raw sector data)\n");
}

} // namespace
