// sectorverify end to end: the built program on images from the builder and
// on the real samples, each good and with single bytes changed, comparing
// standard output, standard error and exit status.
#include "image_builder.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "reference_crc.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::image_builder;
using td_test::reference_crc16;
using td_test::run;
using td_test::temp_dir;

const std::string sectorverify = SECTORVERIFY_PATH;

// Each argument is cast to unsigned, so that uint8_t, uint16_t and size_t values can all be
// passed, and the format string must use %u for each one. snprintf cuts the text at 159
// characters, so a longer message format needs a larger buffer.
template <typename... Args> std::string format(const char *fmt, Args... args) {
    char line[160];
    std::snprintf(line, sizeof line, fmt, static_cast<unsigned>(args)...);
    return line;
}

// The image header and the comment store all 16 bits of their CRC, so the values passed here and
// to comment_line come from le16 or straight from reference_crc16. Track and sector lines take one
// byte instead.
std::string img_line(unsigned stored, unsigned computed) {
    return format("Image header CRC mismatch (stored %u, computed %u)\n", stored, computed);
}
std::string comment_line(unsigned stored, unsigned computed) {
    return format("Comment CRC mismatch (stored %u, computed %u)\n", stored, computed);
}
// Both values are single bytes: a track header keeps only the low byte of its CRC, so the computed
// one goes through low_byte first. The track and side are those of the header as it stands in the
// tested image, changed or not.
std::string track_line(unsigned t, unsigned h, unsigned stored, unsigned computed) {
    return format("Track %u/%u header CRC mismatch (stored %u, computed %u)\n", t, h, stored, computed);
}
std::string sector_line(unsigned t, unsigned h, unsigned s, unsigned stored, unsigned computed) {
    return format("Sector %u/%u/%u corrupt in the image file: data CRC mismatch (stored %u, computed %u)\n",
                  t, h, s, stored, computed);
}
std::string unexpanded_line(unsigned t, unsigned h, unsigned s) {
    return format("Sector %u/%u/%u corrupt in the image file: data cannot be expanded\n", t, h, s);
}
using td_test::not_valid_line;

// Track and sector headers have one byte for a CRC-16. A computed 0x712E, for instance, is stored
// and reported as 0x2E, which is 46.
unsigned low_byte(uint16_t crc) {
    return crc & 0xFFu;
}
// Reads a little-endian word: bytes 0x34 0x12 give 0x1234. The shift binds tighter than the OR,
// and both at and at + 1 must lie inside the image.
unsigned le16(const bytes &b, size_t at) {
    return b[at] | unsigned{b[at + 1]} << 8;
}

// Builds the expected content of a repeated pattern: repeat("ab", 64) is the 128 bytes of a sector
// of size code 0.
bytes repeat(std::string_view unit, size_t times) {
    bytes out;
    for (size_t i = 0; i < times; ++i)
        out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// An image with a comment, a track of one raw, one pattern and one
// run-length sector, an empty track, a track with an empty raw sector and
// the end marker, every CRC right; and where its records stand.
struct good_image {
    bytes image;
    // Offsets into image, each the first byte of its record or payload. With a 12-byte image
    // header the comment stands at 12; its 10-byte header and 8 characters put track0 at 30, and
    // the 4-byte track header puts raw_sector at 34 and raw_payload at 43.
    size_t comment = 0, track0 = 0, raw_sector = 0, raw_payload = 0, pattern_payload = 0, rle_payload = 0,
           empty_track = 0, empty_sector = 0, end_marker = 0;
};

good_image make_good_image() {
    // A sector header of 6 bytes and a data header of 3 stand between the start of a sector and
    // its payload.
    constexpr size_t sector_hdrs = 6 + 3;
    good_image g;
    image_builder b;
    // build() returns the image so far and leaves the builder usable, so its size before a record
    // is added is the offset at which that record will start. Each offset must therefore be taken
    // before the call that adds its record.
    g.comment = b.build().size();
    b.comment("disk one");
    g.track0 = b.build().size();
    b.track(3, 0, 0);
    g.raw_sector = b.build().size();
    g.raw_payload = g.raw_sector + sector_hdrs;
    b.raw_sector(0, 0, 1, 0, 0x11);
    g.pattern_payload = b.build().size() + sector_hdrs;
    // One pattern record: the count 0x40 as a little-endian word, then the two bytes to repeat. 64
    // times "ab" fills the 128 bytes exactly.
    b.sector(0, 0, 2, 0, 0, 1, {0x40, 0, 'a', 'b'});
    g.rle_payload = b.build().size() + sector_hdrs;
    // Two run-length blocks. The first starts with 0 and holds 3 literal bytes, "xyz"; the second
    // has a unit of 2 * 1 bytes, "cd", repeated twice. The content is "xyzcdcd", 7 bytes, and the
    // CRC covers just these, not a sector filled up to 128.
    b.sector(0, 0, 3, 0, 0, 2, {0, 3, 'x', 'y', 'z', 1, 2, 'c', 'd'});
    g.empty_track = b.build().size();
    // The first header announces no sectors, so the next track header follows it at once. It gives
    // the cases a track header whose number can change without affecting any sector line.
    b.track(0, 0, 1).track(1, 1, 0);
    g.empty_sector = b.build().size();
    b.sector(1, 0, 1, 0, 0, 0, {});
    g.end_marker = b.build().size();
    g.image = b.end().build();
    return g;
}

// The offset of the CRC byte of the image's last sector, a raw one of 128
// bytes.
size_t last_raw_128_crc(const bytes &image) {
    // Counts back from the end over the payload, the data header and the sector header, then 5
    // bytes into the latter. With one track and one sector the image has 153 bytes, the sector
    // starts at 16 and its CRC is at 21. It holds only while nothing follows the sector, so call
    // it before an end marker is added.
    return image.size() - 128 - 3 - 6 + 5;
}

struct verify_case {
    std::string name;
    bytes image;
    // The exit status: 0 when nothing is found, 1 for a mismatch or a damaged image, 2 when the
    // input is no image at all.
    int status;
    std::string out; // @S stands for the image path
    std::string err = {};
};

// The line of an image that stops being readable at `offset`.
std::string damaged_at(size_t offset, const char *record) {
    return "error: `@S' is damaged: reading stopped at offset " + std::to_string(offset) + " (" + record +
           " not valid)\n";
}

// How many bytes td_unpack makes of `packed`, damaged or not.
size_t unpacked_size(const bytes &packed) {
    // td_file takes a pointer to mutable bytes, hence the const_cast. The status of td_unpack is
    // ignored on purpose of the count: a damaged stream still leaves the bytes made before the
    // damage, and their number is what the error line reports.
    td_file in{const_cast<uint8_t *>(packed.data()), static_cast<uint32_t>(packed.size())};
    td_file out{};
    td_unpack(&in, &out);
    // The size is copied before td_file_free gives up the buffer.
    size_t size = out.size;
    td_file_free(&out);
    return size;
}

// Each case starts from the good image or a small one of its own, changes it and works out the
// expected lines with reference_crc16. Where a stored CRC is changed, the stored value in the line
// is the new one and the computed value the old; where covered bytes are changed, it is the other
// way round.
std::vector<verify_case> make_verify_cases() {
    const good_image g = make_good_image();
    const bytes &good = g.image;
    // Works on a copy, so the cases stay independent. The value must differ from the byte already
    // there, or the case changes nothing; flipped has no such condition, because it inverts a bit.
    auto changed = [&good](size_t at, uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    auto flipped = [&good](size_t at) {
        bytes b = good;
        b[at] = static_cast<uint8_t>(b[at] ^ 0x01);
        return b;
    };
    auto stored_byte = [&good](size_t at) { return unsigned{good[at]}; };
    // The length of "disk one" in make_good_image; the two must change together.
    constexpr size_t comment_len = 8;
    // The comment's CRC skips its own 2 bytes and covers the other 8 of the header, then the text:
    // 16 bytes from offset 2.
    auto comment_crc = [&](const bytes &b) {
        return reference_crc16(b.data() + g.comment + 2, 8 + comment_len);
    };

    std::vector<verify_case> cases;
    cases.push_back({"good_image", good, 0, ""});
    // An image may stop after a complete record: neither an end marker nor a track is needed for
    // status 0.
    cases.push_back({"header_only", image_builder().build(), 0, ""});
    cases.push_back({"empty_comment", image_builder().comment("").end().build(), 0, ""});

    // The image header: bytes 0 to 9 against the 16-bit CRC behind them.
    {
        bytes b = flipped(10);
        cases.push_back({"image_header_crc_changed", b, 1, img_line(le16(b, 10), le16(good, 10))});
        b = changed(9, 1);
        cases.push_back(
            {"image_header_sides_changed", b, 1, img_line(le16(good, 10), reference_crc16(b.data(), 10))});
        b = changed(2, 0x42);
        cases.push_back(
            {"image_header_sequence_changed", b, 1, img_line(le16(good, 10), reference_crc16(b.data(), 10))});
    }
    // The comment: its length, date and text against its CRC.
    {
        // Offset 1 is the high byte of the stored CRC, so stored and computed differ by 256. The
        // image header case above flips the low byte; together they show that both bytes are
        // compared.
        bytes b = flipped(g.comment + 1);
        cases.push_back(
            {"comment_crc_changed", b, 1, comment_line(le16(b, g.comment), le16(good, g.comment))});
        b = changed(g.comment + 4, 98);
        cases.push_back({"comment_year_changed", b, 1, comment_line(le16(good, g.comment), comment_crc(b))});
        b = changed(g.comment + 9, 59);
        cases.push_back(
            {"comment_second_changed", b, 1, comment_line(le16(good, g.comment), comment_crc(b))});
        // The last character of the text, at offset 17 of the comment, shows that the CRC reaches
        // to its very end.
        b = changed(g.comment + 10 + comment_len - 1, 'E');
        cases.push_back({"comment_text_changed", b, 1, comment_line(le16(good, g.comment), comment_crc(b))});
    }
    // Track headers: bytes 0 to 2 against the stored byte; never the end marker.
    {
        bytes b = flipped(g.track0 + 3);
        cases.push_back(
            {"track_crc_changed", b, 1, track_line(0, 0, b[g.track0 + 3], stored_byte(g.track0 + 3))});
        // The line names side 1, not 0, since the program prints the header's fields as read, even
        // when the CRC says they may be wrong.
        b = changed(g.track0 + 2, 1);
        cases.push_back(
            {"track_side_changed", b, 1,
             track_line(0, 1, stored_byte(g.track0 + 3), low_byte(reference_crc16(b.data() + g.track0, 3)))});
        b = changed(g.empty_track + 1, 7);
        cases.push_back({"empty_track_number_changed", b, 1,
                         track_line(7, 1, stored_byte(g.empty_track + 3),
                                    low_byte(reference_crc16(b.data() + g.empty_track, 3)))});
        cases.push_back({"end_marker_crc_not_checked", changed(g.end_marker + 3, 0x5A), 0, ""});
        b = good;
        bytes behind = image_builder().track(1, 2, 0).raw_sector(2, 0, 1, 0, 0x22).build();
        // The 12 bytes skipped are the second image's own header, so just its track and sector are
        // appended: 4 + 9 + 128 = 141 bytes.
        b.insert(b.end(), behind.begin() + 12, behind.end());
        size_t track2 = good.size();
        unsigned right = b[track2 + 3];
        // The CRC is made wrong so that a walk running past the end marker would show up as a
        // mismatch line and status 1.
        b[track2 + 3] = static_cast<uint8_t>(right ^ 0x80);
        // The image ends at its end-of-image header: a track behind it is
        // no record, so its CRC is not checked; the bytes are named once.
        cases.push_back({"track_behind_end_marker_not_read", b, 0, "",
                         "note: @S: " + std::to_string(b.size() - good.size()) +
                             " bytes behind the end of the image; not read\n"});
        b = good;
        // A tail made up wholly of 0x1A gets its own wording, unlike the appended track above; the
        // status stays 0 in both cases.
        b.insert(b.end(), 128, 0x1A);
        cases.push_back(
            {"transfer_padding_behind_the_end", b, 0, "",
             "note: @S: 128 bytes behind the end of the image, probably transfer padding; not read\n"});
    }
    // Sector data: the content as the raw image holds it against the sector
    // header's CRC byte.
    {
        const unsigned raw_crc = stored_byte(g.raw_sector + 5);
        bytes b = flipped(g.raw_sector + 5);
        cases.push_back({"sector_crc_changed", b, 1, sector_line(0, 0, 1, raw_crc ^ 1, raw_crc)});
        // The expected content is built separately with the same byte changed, so the computed
        // value does not depend on the program's own expansion.
        b = changed(g.raw_payload + 5, 0x12);
        bytes content(128, 0x11);
        content[5] = 0x12;
        cases.push_back(
            {"raw_payload_changed", b, 1, sector_line(0, 0, 1, raw_crc, low_byte(reference_crc16(content)))});
        // The sector's CRC covers its data alone. Another number and other flags in the header
        // therefore leave the image without findings.
        b = changed(g.raw_sector + 2, 9);
        b[g.raw_sector + 4] = 0x20;
        cases.push_back({"sector_number_and_flags_not_covered", b, 0, ""});

        const unsigned pattern_crc = low_byte(reference_crc16(repeat("ab", 64)));
        // Offset 3 is the second byte of the pattern, behind the 2-byte count. One changed payload
        // byte alters all 64 repeats, so the CRC is that of "ac" 64 times.
        b = changed(g.pattern_payload + 3, 'c');
        cases.push_back({"pattern_payload_changed", b, 1,
                         sector_line(0, 0, 2, pattern_crc, low_byte(reference_crc16(repeat("ac", 64))))});
        // Fewer repeats replayed to the same sector: the same content.
        cases.push_back({"pattern_count_changed_same_content", changed(g.pattern_payload, 0x10), 0, ""});

        const unsigned rle_crc = low_byte(reference_crc16("xyzcdcd"));
        // Offset 3 is the 'y' of the literal block, behind its two leading bytes and the 'x'.
        b = changed(g.rle_payload + 3, 'Y');
        cases.push_back({"rle_payload_changed", b, 1,
                         sector_line(0, 0, 3, rle_crc, low_byte(reference_crc16("xYzcdcd")))});

        // Track and side come from the track header, not the sector's own.
        b = image_builder().track(1, 5, 1).raw_sector(9, 0, 3, 0, 0x44).build();
        // The image has no end marker, as last_raw_128_crc needs. The sector calls itself 9/0/3
        // under a track header of 5/1, and the expected line says 5/1/3.
        const size_t crc_at = last_raw_128_crc(b);
        const unsigned right = b[crc_at];
        b[crc_at] = static_cast<uint8_t>(right ^ 0x40);
        cases.push_back({"sector_line_names_its_track", b, 1, sector_line(5, 1, 3, right ^ 0x40, right)});

        // No content gives a CRC of 0, so flipping the lowest bit makes the stored value 1.
        b = flipped(g.empty_sector + 5);
        cases.push_back({"empty_payload_crc_is_0", b, 1, sector_line(1, 0, 1, 1, 0)});
    }
    // Sectors whose content cannot be formed: a line each, and the walk goes on.
    {
        // Adds a sector with a wrong CRC behind the bad payload. Its line can appear only if the
        // walk goes on after a sector that cannot be expanded. The builder is taken by value, so
        // the sector goes into a copy.
        auto damaged_behind = [](image_builder b) {
            bytes image = b.raw_sector(0, 0, 9, 0, 0x33).build();
            image[last_raw_128_crc(image)] ^= 0x01;
            return image;
        };
        const unsigned next_crc = low_byte(reference_crc16(bytes(128, 0x33)));
        const std::string next_line = sector_line(0, 0, 9, next_crc ^ 1, next_crc);
        struct bad_payload {
            const char *name;
            uint8_t enc;
            bytes payload;
        };
        // Why each one fails: the encodings 3 and 255 are unknown; two pattern records with count
        // 0 produce no bytes; 3 bytes are less than one 4-byte record; after the literal 0x51 a
        // single byte is left where a block needs two; a unit of 2 * 2 = 4 bytes has just 3 behind
        // it.
        const bad_payload bad[] = {
            {"unknown_encoding_3", 3, bytes(128, 0)},
            {"unknown_encoding_255", 255, {1, 2}},
            {"pattern_all_counts_zero", 1, {0, 0, 'a', 'b', 0, 0, 'c', 'd'}},
            {"pattern_without_record", 1, {0x40, 0, 'a'}},
            {"rle_lone_trailing_byte", 2, {0, 1, 0x51, 7}},
            {"rle_unit_past_payload", 2, {2, 5, 'a', 'b', 'c'}},
        };
        for (const auto &p : bad)
            cases.push_back(
                {p.name,
                 damaged_behind(image_builder().track(2, 0, 0).sector(0, 0, 1, 0, 0, p.enc, p.payload)), 1,
                 unexpanded_line(0, 0, 1) + next_line});
    }
    // Several records at once: their lines in image order.
    {
        bytes b = flipped(10);
        // One change in each kind of record: the first comment character, the track's CRC, the
        // first raw byte, the 'x' of the literal block, which becomes 'y', and the CRC of the
        // empty sector. The pattern sector is left alone, so no line may appear for 0/0/2.
        for (size_t at : {g.comment + 10, g.track0 + 3, g.raw_payload, g.rle_payload + 2, g.empty_sector + 5})
            b[at] = static_cast<uint8_t>(b[at] ^ 0x01);
        bytes raw(128, 0x11);
        raw[0] ^= 0x01;
        std::string out =
            img_line(le16(b, 10), le16(good, 10)) + comment_line(le16(good, g.comment), comment_crc(b)) +
            track_line(0, 0, b[g.track0 + 3], stored_byte(g.track0 + 3)) +
            sector_line(0, 0, 1, stored_byte(g.raw_sector + 5), low_byte(reference_crc16(raw))) +
            sector_line(0, 0, 3, low_byte(reference_crc16("xyzcdcd")), low_byte(reference_crc16("yyzcdcd"))) +
            sector_line(1, 0, 1, 1, 0);
        cases.push_back({"lines_in_image_order", b, 1, out});
    }
    // Records that do not parse end the walk, after the lines before them.
    {
        bytes b = flipped(10);
        // One byte of the end marker remains, too little for a track header. Cutting before it
        // would leave a readable image, so this byte is what makes the error. The mismatch found
        // earlier must still be printed.
        b.resize(g.end_marker + 1);
        cases.push_back({"lone_end_byte_after_a_mismatch", b, 1, img_line(le16(b, 10), le16(good, 10)),
                         damaged_at(g.end_marker, "track header")});
        b = good;
        // Keeps the 10-byte comment header and 2 of its 8 characters. The error gives the offset
        // where the comment starts, 12, not the 24 where the bytes run out, and no CRC line is
        // printed for it.
        b.resize(g.comment + 12);
        cases.push_back({"truncated_comment", b, 1, "", damaged_at(g.comment, "comment")});
        // No TeleDisk image at all: trouble, as cmp has it.
        cases.push_back({"empty_file", {}, 2, "", not_valid_line});
        // One byte short of the 12-byte image header.
        cases.push_back({"eleven_bytes", bytes(11, 'T'), 2, "", not_valid_line});
        // A lower-case signature marks advanced compression, so the plain records behind the
        // header are taken for a packed stream. The form line comes out before unpacking fails,
        // and the status is 1, since the file still counts as a TeleDisk image.
        b = good;
        b[0] = 't';
        b[1] = 'd';
        cases.push_back({"lower_case_signature", b, 1,
                         "Form: advanced compression (LZSS-Huffman), unpacked in memory\n",
                         "error: `@S' is damaged: compressed data damaged or cut short after " +
                             std::to_string(unpacked_size(b)) + " bytes\n"});
        // The data header's length counts the encoding byte too, so 200 promises 199 payload bytes
        // where 3 exist. The missing bytes take precedence over the unknown encoding: the walk
        // ends with an error instead of a "cannot be expanded" line.
        bytes past_end =
            image_builder().track(1, 0, 0).sector_hdr(0, 0, 1, 0).data_hdr(200, 7).append({1, 2, 3}).build();
        cases.push_back({"unknown_encoding_with_payload_past_end", past_end, 1, "",
                         damaged_at(past_end.size() - 3, "sector payload")});
    }
    return cases;
}

// GoogleTest finds this through the argument's namespace, so it must stay in the same one as
// verify_case. A failure then shows the case's name instead of every byte of its image.
void PrintTo(const verify_case &c, std::ostream *os) {
    *os << c.name;
}

class SectorverifyImages : public testing::TestWithParam<verify_case> {};

TEST_P(SectorverifyImages, LinesAndStatus) {
    const verify_case &c = GetParam();
    temp_dir dir;
    // run_case puts the image into dir as disk.td0, which is read back below, so dir has to live
    // until the end of the test.
    td_test::run_case({c.name, sectorverify, {"@S"}, c.image, c.out, c.err, c.status}, dir);
    // The image is only read.
    EXPECT_EQ(td_test::read_file(dir / "disk.td0"), std::string(c.image.begin(), c.image.end()));
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sectorverify, SectorverifyImages, testing::ValuesIn(make_verify_cases()),
                         [](const auto &param_info) { return param_info.param.name; });

TEST(Sectorverify, LargestSectorCostsNoMemory) {
    if (td_test::under_address_sanitizer)
        GTEST_SKIP() << "the sanitizer runtime needs more address space than the limit allows";
    // A size code 23 sector is 1 GiB of "ab"; its CRC is 28974 (0x712E),
    // computed once bit by bit from the definition. The process may not
    // even map a quarter of the sector.
    constexpr uint8_t crc_1gib_ab = 0x2E;
    temp_dir dir;
    auto path = dir / "huge.td0";
    // Size code 23 means 128 << 23 bytes, which is 1 GiB. The data header's 5 counts the encoding
    // byte and the 4-byte record. That record yields 65535 * 2 = 131070 bytes, so it has to be
    // replayed over 8192 times to fill the sector.
    td_test::write_file(path, image_builder()
                                  .track(1, 0, 0)
                                  .sector_hdr(0, 0, 1, 23, 0, crc_1gib_ab)
                                  .data_hdr(5, 1)
                                  .append({0xFF, 0xFF, 'a', 'b'})
                                  .end()
                                  .build());
    td_test::run_options options;
    // 256 << 20 is 256 MiB, a quarter of the sector. A program that expanded the sector into one
    // buffer would fail here.
    options.address_space_limit = uint64_t{256} << 20;
    auto r = run({sectorverify, path}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(Sectorverify, BundledSampleVerifies) {
    auto r = run({sectorverify, fs::path(SOURCE_DIR) / "examples" / "sample.td0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// Where the records of a real image stand, found with the library's walk.
struct sector_record {
    // Offsets of the sector header and of its payload in the image; len is the payload's packed
    // length, not the size of the sector.
    size_t hdr = 0, payload = 0;
    uint32_t len = 0;
    td_track_hdr track{};
    td_sector_hdr sector{};
    uint8_t enc = 0;
};

struct image_records {
    size_t first_track = 0;
    std::vector<sector_record> sectors;
};

// Used on images that the program has already found good, to learn which bytes to change and which
// track and sector the line must name.
image_records find_records(const bytes &image) {
    image_records found;
    td_file file{const_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size())};
    td_walk walk;
    td_record rec;
    td_status status;
    size_t sector_hdr = 0;
    td_walk_begin(&walk, &file);
    while ((status = td_walk_next(&walk, &rec)) == TD_OK && rec.kind != TD_REC_DONE) {
        // Set after the image header and again after a comment, so it ends up at the first track
        // header whether or not the image has a comment.
        if (rec.kind == TD_REC_IMG_HDR || rec.kind == TD_REC_COMMENT_HDR)
            found.first_track = rec.next;
        // The payload record carries its own offset only, so the header's is kept until the
        // payload comes. A sector without a payload record adds no entry.
        if (rec.kind == TD_REC_SECTOR_HDR)
            sector_hdr = rec.offset;
        if (rec.kind == TD_REC_PAYLOAD)
            found.sectors.push_back(
                {sector_hdr, rec.offset, rec.payload_len, rec.track, rec.sector, rec.data.enc});
    }
    // The loop ends at the done record or at an error, and this tells them apart. It is EXPECT
    // because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(status, TD_OK);
    return found;
}

// At least 4 bytes are asked for so that offset 2, which the caller changes, lies inside the
// payload. The pointer refers into records and is valid only as long as they are; nullptr means no
// such sector.
const sector_record *first_with(const image_records &records, uint8_t enc) {
    for (const auto &s : records.sectors)
        if (s.enc == enc && s.len >= 4)
            return &s;
    return nullptr;
}

TEST(Sectorverify, RealSamplesVerifyAndShowEveryChangedByte) {
    const fs::path images = SHARED_IMAGES_DIR;
    for (const char *name : {"td215.norm.td0", "td105.norm.td0"}) {
        TD_REQUIRE_SAMPLE(images / name);
        SCOPED_TRACE(name);
        auto r = run({sectorverify, images / name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");

        std::string text = td_test::read_file(images / name);
        const bytes good(text.begin(), text.end());
        const image_records records = find_records(good);
        ASSERT_FALSE(records.sectors.empty());

        struct variant {
            std::string what;
            bytes image;
            std::string line;
        };
        std::vector<variant> variants;
        auto changed = [&good](size_t at) {
            bytes b = good;
            b[at] = static_cast<uint8_t>(b[at] ^ 0x10);
            return b;
        };

        bytes b = changed(2);
        // The computed values in these variants come from reference_crc16 over the changed bytes,
        // and the stored ones from the untouched image, except where the stored CRC itself is
        // changed.
        variants.push_back({"image header", b, img_line(le16(good, 10), reference_crc16(b.data(), 10))});
        size_t t = records.first_track;
        b = changed(t + 1);
        variants.push_back(
            {"track header", b,
             track_line(b[t + 1], b[t + 2], good[t + 3], low_byte(reference_crc16(b.data() + t, 3)))});
        const sector_record &first = records.sectors.front();
        b = changed(first.hdr + 5);
        // The header's original CRC serves as the computed value: the run above showed that it
        // matches the content.
        variants.push_back({"sector header CRC", b,
                            sector_line(first.track.track, first.track.side, first.sector.sector,
                                        b[first.hdr + 5], first.sector.crc)});
        // A payload byte of each encoding; the expected content is the
        // changed payload expanded.
        for (uint8_t enc : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
            const sector_record *s = first_with(records, enc);
            ASSERT_NE(s, nullptr) << "no sector of encoding " << unsigned{enc};
            // Raw: the first byte; pattern: the first record's pattern;
            // run-length: the first byte of the first block's unit.
            size_t at = s->payload + (enc == 0 ? 0 : 2);
            b = changed(at);
            bytes payload(b.begin() + static_cast<std::ptrdiff_t>(s->payload),
                          b.begin() + static_cast<std::ptrdiff_t>(s->payload + s->len));
            td_test::expansion content = td_test::expand_payload(enc, s->sector.size_code, payload);
            ASSERT_TRUE(content.ok);
            variants.push_back({"payload of encoding " + std::to_string(enc), b,
                                sector_line(s->track.track, s->track.side, s->sector.sector, s->sector.crc,
                                            low_byte(reference_crc16(content.data)))});
        }

        for (const auto &v : variants)
            td_test::run_case({v.what, sectorverify, {"@S"}, v.image, v.line, "", 1});
    }
}

// Every real archive in one step: the advanced ones are unpacked in
// memory, with a line that says so; a cut copy is damaged (status 1).
TEST(Sectorverify, EveryRealSampleVerifiesAndACutOneIsDamaged) {
    const fs::path images = SHARED_IMAGES_DIR;
    struct sample {
        const char *name;
        std::string form; // the line before the findings
    };
    const std::string lzss = "Form: advanced compression (LZSS-Huffman), unpacked in memory\n";
    const sample samples[] = {
        {"td105.norm.td0", ""},
        {"td215.norm.td0", ""},
        {"td105.adv.td0", "Form: advanced compression (LZW), unpacked in memory\n"},
        {"td215.adv.td0", lzss},
        {"sector-test-360k.td0", lzss},
    };
    temp_dir dir;
    for (const sample &s : samples) {
        TD_REQUIRE_SAMPLE(images / s.name);
        SCOPED_TRACE(s.name);
        auto r = run({sectorverify, images / s.name});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, s.form);
        EXPECT_EQ(r.err, "");

        std::string text = td_test::read_file(images / s.name);
        // Half of the file keeps the image header but breaks off the records or the packed stream.
        bytes cut(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(text.size() / 2));
        auto path = dir / "cut.td0";
        td_test::write_file(path, cut);
        r = run({sectorverify, path});
        EXPECT_EQ(r.status, 1);
        // rfind with position 0 tests for a prefix. Findings or the rest of the error text may
        // follow, as they depend on where the cut falls.
        EXPECT_EQ(r.out.rfind(s.form, 0), 0u) << r.out;
        EXPECT_EQ(r.err.rfind("error: `" + path.string() + "' is damaged: ", 0), 0u) << r.err;
        // Exactly one line: the damage is reported once, with no further messages after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// An image made in "allocated sectors only" mode, normal and packed: its
// sectors without data have no data header, and the walk knows it.
TEST(Sectorverify, AllocatedSectorsOnlyImages) {
    // Gives a new builder on each call, so the packed case can add an end marker while the others
    // stay without one, as last_raw_128_crc needs.
    auto allocated_only = [] {
        image_builder b;
        b.track(3, 0, 0)
            .raw_sector(0, 0, 1, 0, 0x11)
            .no_data_sector(0, 0, 2, 0, TD_FLAG_SKIPPED)
            .raw_sector(0, 0, 3, 0, 0x13);
        return b;
    };
    bytes image = allocated_only().build();
    const std::string form = "Form: sectors without data (allocated sectors only)\n";
    // Its findings stay as they are.
    bytes changed = image;
    const size_t crc_at = last_raw_128_crc(changed);
    const unsigned right = changed[crc_at];
    changed[crc_at] = static_cast<uint8_t>(right ^ 0x01);
    // The form line comes before any finding, and for the packed image the line about compression
    // comes before that. The form alone leaves the status at 0.
    const td_test::output_case cases[] = {
        {"allocated_only", image, form},
        {"allocated_only_crc_changed", changed, form + sector_line(0, 0, 3, right ^ 1, right), 1},
        // A packed stream ends with the end-of-image header.
        {"allocated_only_packed", td_test::pack_image(allocated_only().end().build()),
         "Form: advanced compression (LZSS-Huffman), unpacked in memory\n" + form},
    };
    for (const td_test::output_case &c : cases)
        td_test::run_case(sectorverify, c);
}

// Standard input, read whole; cmp's statuses for usage errors.
TEST(Sectorverify, StandardInputAndUsageErrors) {
    td_test::run_options options;
    // A packed image shows that unpacking works on standard input too, which cannot be reopened or
    // searched like a file.
    bytes image =
        td_test::pack_image(image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x11).end().build());
    options.stdin_data = std::string(image.begin(), image.end());
    auto r = run({sectorverify, "-"}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Form: advanced compression (LZSS-Huffman), unpacked in memory\n");

    // Eight bytes cannot hold an image header, so this is status 2, and the error names the input
    // `-'.
    options.stdin_data = "no image";
    r = run({sectorverify, "-"}, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: `-' is not a valid Teledisk image\n");

    r = run({sectorverify, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: sectorverify [OPTIONS] IMAGE.td0\n", 0), 0u);
    r = run({sectorverify, "-V"});
    EXPECT_EQ(r.out, std::string("sectorverify ") + TELEDISK_VERSION + "\n");
    // x.td0 is never created: the unknown option is refused before the image is opened, so the
    // error does not mention the file.
    r = run({sectorverify, "--fast", "x.td0"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "sectorverify: unknown option `--fast'; the options are --max-size, -h/--help, -V/--version\n"
              "Try 'sectorverify --help'.\n");
}

} // namespace
