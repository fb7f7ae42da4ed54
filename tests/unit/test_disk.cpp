// td_disk_load: the model of built images under the imaging program's rule,
// in normal form and packed in both advanced-compression variants; what
// damage keeps; the lookups.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "packed_image.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using td_test::bytes;
using td_test::describe_tracks;
using td_test::image_builder;
using td_test::load_disk;

// Header fields with their defaults except the data rate byte. The cases use its top bit for FM:
// 0x81 is described as "FM r1", while the default header gives "MFM r2".
td_test::header_fields rate(uint8_t data_rate) {
    td_test::header_fields h;
    h.data_rate = data_rate;
    return h;
}

// A sector whose stored CRC is `crc`, not the content's.
image_builder &sector_with_crc(image_builder &b, const bytes &content, uint8_t crc) {
    // The data header's length counts the encoding byte too, hence the + 1: 128 raw bytes are
    // stored with length 129. The builder comes back by reference, so the caller can go on
    // chaining records onto the same image.
    return b.sector_hdr(0, 0, 1, 0, 0, crc)
        .data_hdr(static_cast<uint16_t>(content.size() + 1), 0)
        .append(content);
}

// The cast keeps the low byte of the 16-bit CRC, started at 0, because a sector header has room
// for one CRC byte.
uint8_t crc_of(const bytes &content) {
    return static_cast<uint8_t>(td_crc16(content.data(), content.size(), 0));
}

// One image and the text its model must give. The same text has to hold however the image is
// stored, so a case says nothing about packing except whether it can be packed at all.
struct model_case {
    const char *name;
    bytes image;
    std::string tracks; // describe_tracks of the model
    bool packs = true;  // with an end-of-image header, so that its packed forms are whole
};

// A sector line reads: cylinder/head/sector, z size code, f flags in hex, e encoding, length of
// the whole expansion, CRC verdict, then the bytes with runs as value*count. "differs" marks an
// expansion whose length is not the sector's size: raw {1, 2, 3} in a 128-byte sector gives "3 ok
// differs" and 125 zeros of padding.
const model_case model_cases[] = {
    {"allocated_only_sectors_have_no_data",
     image_builder()
         .track(3, 0, 0)
         .raw_sector(0, 0, 1, 0, 0x11)
         .no_data_sector(0, 0, 2, 0, TD_FLAG_SKIPPED)
         .raw_sector(0, 0, 3, 0, 0x33)
         .end()
         .build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"
     "  0/0/2 z0 f10 none\n"
     "  0/0/3 z0 f00 e0 128 ok: 33*128\n"},
    {"id_only_and_size_code_8_have_no_data",
     image_builder()
         .track(2, 0, 0)
         .no_data_sector(0, 0, 1, 2, TD_FLAG_NO_DATA)
         .no_data_sector(0, 0, 2, 8, 0)
         .end()
         .build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z2 f20 none\n"
     "  0/0/2 z8 f00 none\n"},
    {"fm_from_the_image_rate_byte",
     image_builder(rate(0x81)).track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x11).end().build(),
     "track 0/0 FM r1\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"},
    {"fm_and_head_from_the_side_byte",
     image_builder(rate(0)).track(1, 3, 0x81).raw_sector(3, 1, 1, 0, 0x22).end().build(),
     "track 3/1 FM r0\n"
     "  3/1/1 z0 f00 e0 128 ok: 22*128\n"},
    {"every_encoding_expanded",
     image_builder()
         .track(3, 0, 0)
         .sector(0, 0, 1, 0, 0, 1, {0x40, 0, 'a', 'a'})
         .sector(0, 0, 2, 0, 0, 2, {0, 4, 'x', 'y', 'z', 'w', 1, 62, 0, 0})
         .raw_sector(0, 0, 3, 1, 0x11)
         .end()
         .build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e1 128 ok: 61*128\n"
     "  0/0/2 z0 f00 e2 128 ok: 78 79 7a 77 00*124\n"
     "  0/0/3 z1 f00 e0 256 ok: 11*256\n"},
    {"short_raw_payload_padded_with_zeros",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 0, {1, 2, 3}).end().build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 3 ok differs: 01 02 03 00*125\n"},
    {"long_rle_cut_its_crc_over_everything",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 2, {1, 100, 0xAB, 0xAB}).end().build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e2 200 ok differs: ab*128\n"},
    {"long_rle_whose_crc_covers_only_the_sector_is_bad",
     image_builder()
         .track(1, 0, 0)
         .sector_hdr(0, 0, 1, 0, 0, crc_of(bytes(128, 0xAB)))
         .data_hdr(5, 2)
         .append({1, 100, 0xAB, 0xAB})
         .end()
         .build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e2 200 bad differs: ab*128\n"},
    {"unit_across_the_sector_end",
     [] {
         // A literal block of 127 bytes, then a block of two copies of "pq": 127 + 4 = 131 bytes
         // expanded. The 128-byte sector has room for one more byte after the literal, so the unit
         // is split and just its 'p' (0x70) is kept, while the length and the CRC still cover all
         // 131.
         bytes payload = {0, 127};
         payload.insert(payload.end(), 127, 0x01);
         payload.insert(payload.end(), {1, 2, 'p', 'q'});
         return image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 2, payload).end().build();
     }(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e2 131 ok differs: 01*127 70\n"},
    {"pattern_without_records_does_not_expand",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 1, {0, 0, 'a', 'b'}).end().build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e1 0 bad differs: 00*128\n"},
    {"rle_failing_midway_keeps_what_it_expanded",
     image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 2, {0, 2, 'h', 'i', 0, 5, 'x'}).end().build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e2 2 bad differs: 68 69 00*126\n"},
    {"unknown_encoding", image_builder().track(1, 0, 0).sector(0, 0, 1, 0, 0, 3, {1, 2, 3}).end().build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e3 0 bad differs: 00*128\n"},
    {"crc_mismatch",
     [] {
         // The builder needs a name here because sector_with_crc takes a non-const reference,
         // which a temporary cannot bind to. XOR with 0xFF changes every bit of the right CRC
         // byte, so the stored one cannot match by chance.
         image_builder b;
         b.track(1, 0, 0);
         return sector_with_crc(b, bytes(128, 0x11), static_cast<uint8_t>(crc_of(bytes(128, 0x11)) ^ 0xFF))
             .end()
             .build();
     }(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 bad: 11*128\n"},
    {"flags_and_id_fields_as_stored",
     image_builder()
         .track(2, 2, 1)
         .sector(7, 0, 9, 1, 0x06, 0, bytes(256, 0x66))
         .raw_sector(2, 1, 1, 7, 0x01)
         .end()
         .build(),
     "track 2/1 MFM r2\n"
     "  7/0/9 z1 f06 e0 256 ok: 66*256\n"
     "  2/1/1 z7 f00 e0 16384 ok: 01*16384\n"},
    {"empty_track_kept_and_the_end_marker_ends_the_disk",
     image_builder()
         .comment("note")
         .track(0, 0, 0)
         .track(1, 1, 0)
         .raw_sector(1, 0, 1, 0, 0x44)
         .end()
         .track(1, 2, 0)
         .raw_sector(2, 0, 1, 0, 0x55)
         .build(),
     "track 0/0 MFM r2\n"
     "track 1/0 MFM r2\n"
     "  1/0/1 z0 f00 e0 128 ok: 44*128\n"},
    {"no_end_marker", image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x44).build(),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 ok: 44*128\n",
     false},
    {"header_only", image_builder().build(), "", false},
    {"end_marker_only", image_builder().end().build(), ""},
};

// The order matters: form_case_name uses these values as indexes into its suffix table.
enum class form { normal, lzw, lzss_huffman };

// The case points into model_cases instead of copying an image, which works because that table has
// static storage and outlives the tests.
struct form_case {
    const model_case *model;
    form as;
};

void PrintTo(const form_case &c, std::ostream *os) {
    *os << c.model->name;
}

// Crosses the models with the forms, leaving out the packed forms of images without an end marker,
// which load as damaged once packed. With 18 models, two of them unpackable, this gives 16 * 3 + 2
// = 50 cases.
std::vector<form_case> every_form() {
    std::vector<form_case> out;
    for (const model_case &c : model_cases)
        for (form f : {form::normal, form::lzw, form::lzss_huffman})
            if (f == form::normal || c.packs)
                out.push_back({&c, f});
    return out;
}

// Takes the image by value because it changes the version byte; the table entry behind it is
// shared by the other forms of the same model and must stay as built.
bytes in_form(bytes image, form f) {
    if (f == form::normal)
        return image;
    image[4] = f == form::lzw ? 10 : 21; // the version byte picks the variant
    return td_test::pack_image(image);
}

class DiskModels : public testing::TestWithParam<form_case> {};

// One expected text serves all three forms, and the packed flag is the one field that may differ.
// Sectors with a bad CRC or a payload that does not expand still load with TD_OK and damaged 0:
// those are verdicts on a sector, whereas damage means that the records could not be followed.
TEST_P(DiskModels, TracksAndSectors) {
    const form_case &c = GetParam();
    auto loaded = load_disk(in_form(c.model->image, c.as));
    EXPECT_EQ(loaded->status, TD_OK);
    EXPECT_EQ(loaded->disk.damaged, 0);
    EXPECT_EQ(loaded->disk.packed, c.as == form::normal ? 0 : 1);
    EXPECT_EQ(describe_tracks(loaded->disk), c.model->tracks);
}

// googletest wants parameter names that are unique and made of letters, digits and underscores.
// The model name alone would occur up to three times, so the form adds a suffix, as in
// crc_mismatch_lzw.
std::string form_case_name(const testing::TestParamInfo<form_case> &info) {
    static const char *const suffix[] = {"", "_lzw", "_lzss_huffman"};
    return std::string(info.param.model->name) + suffix[static_cast<int>(info.param.as)];
}

INSTANTIATE_TEST_SUITE_P(Disk, DiskModels, testing::ValuesIn(every_form()), form_case_name);

// An image whose record structure breaks off: the kind and offset of the record that could not be
// read, and the tracks that must survive in front of it.
struct damage_case {
    const char *name;
    bytes image;
    int record;      // td_record_kind expected where the damage is
    uint32_t offset; // where
    std::string tracks;
};

// The offsets are sums of record sizes: image header 12, track header 4, sector header 6, data
// header 3, so a raw 128-byte sector takes 6 + 3 + 128 = 137. The first case breaks at its second
// payload, at 12 + 4 + 137 + 6 + 3 = 162. A sector whose data cannot be read is left out of the
// model, although its header was intact.
const damage_case damage_cases[] = {
    {"payload_cut_short_keeps_the_sectors_before",
     image_builder()
         .track(2, 0, 0)
         .raw_sector(0, 0, 1, 0, 0x11)
         .sector_hdr(0, 0, 2, 0)
         .data_hdr(129, 0)
         .append(bytes(10, 0x22))
         .build(),
     TD_REC_PAYLOAD, 12 + 4 + 137 + 6 + 3,
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"},
    {"lone_byte_where_a_track_header_starts",
     image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x11).append({1}).build(), TD_REC_TRACK_HDR,
     12 + 4 + 137,
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"},
    {"track_short_of_sectors_is_kept_with_those_read",
     image_builder()
         .track(1, 0, 0)
         .raw_sector(0, 0, 1, 0, 0x11)
         .track(2, 1, 0)
         .raw_sector(1, 0, 1, 0, 0x22)
         .build(),
     TD_REC_SECTOR_HDR, 12 + 2 * (4 + 137),
     "track 0/0 MFM r2\n"
     "  0/0/1 z0 f00 e0 128 ok: 11*128\n"
     "track 1/0 MFM r2\n"
     "  1/0/1 z0 f00 e0 128 ok: 22*128\n"},
    {"data_header_of_length_0",
     image_builder().track(1, 0, 0).sector_hdr(0, 0, 1, 0).data_hdr(0, 0).end().build(),
     TD_REC_SECTOR_DATA_HDR, 12 + 4 + 6, "track 0/0 MFM r2\n"},
    {"comment_cut_short",
     [] {
         // Dropping the last byte leaves four of the five text bytes. The damage is placed at
         // offset 12, where the comment record starts, not where the bytes run out.
         bytes b = image_builder().comment("hello").build();
         b.pop_back();
         return b;
     }(),
     TD_REC_COMMENT_HDR, 12, ""},
};

void PrintTo(const damage_case &c, std::ostream *os) {
    *os << c.name;
}

class DamagedDisks : public testing::TestWithParam<damage_case> {};

// Loading fails and yet fills the disk, so a caller can use what came before the damage.
TEST_P(DamagedDisks, KeepWhatWasReadBefore) {
    const damage_case &c = GetParam();
    auto loaded = load_disk(c.image);
    EXPECT_EQ(loaded->status, TD_ERR_INVALID);
    EXPECT_EQ(loaded->disk.damaged, 1);
    EXPECT_EQ(loaded->disk.damage_record, c.record);
    EXPECT_EQ(loaded->disk.damage_offset, c.offset);
    EXPECT_EQ(describe_tracks(loaded->disk), c.tracks);
    // Four of the cases hold no comment; in the fifth it is cut short, and a partial comment must
    // not be reported as present.
    EXPECT_EQ(loaded->disk.has_comment, 0);
}

std::string damage_case_name(const testing::TestParamInfo<damage_case> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Disk, DamagedDisks, testing::ValuesIn(damage_cases), damage_case_name);

// The status is the same as for a damaged image, but damaged stays 0: that flag is what tells an
// image with no usable header from a disk that was partly read.
TEST(Disk, NoImageHeaderLeavesTheDiskEmpty) {
    td_test::header_fields other;
    other.signature[0] = 'X';
    // No bytes at all, 11 bytes where the image header takes 12, and a whole header with a wrong
    // signature.
    for (const bytes &image : {bytes{}, bytes(11, 'T'), image_builder(other).track(0, 0, 0).build()}) {
        auto loaded = load_disk(image);
        EXPECT_EQ(loaded->status, TD_ERR_INVALID);
        EXPECT_EQ(loaded->disk.damaged, 0);
        EXPECT_EQ(loaded->disk.track_count, 0u);
        EXPECT_EQ(loaded->disk.memory, nullptr);
    }
}

// Offsets in the model count from the start of the image, and a track names its sectors by first
// index and count in one array shared by all tracks.
TEST(Disk, HeaderCommentAndOffsets) {
    td_test::header_fields h;
    h.version = 15;
    h.data_rate = 1;
    h.sides = 1;
    // The text has zero bytes inside, so its length is given explicitly; a plain literal would end
    // after "one". The check further down compares by length for the same reason.
    bytes image = image_builder(h)
                      .comment(std::string_view("one\0two\0", 8), {80, 0, 1, 12, 30, 59})
                      .track(2, 0, 0)
                      .raw_sector(0, 0, 1, 0, 0x11)
                      .no_data_sector(0, 0, 2, 0)
                      .track(1, 1, 0)
                      .raw_sector(1, 0, 1, 0, 0x22)
                      .end()
                      .build();
    auto loaded = load_disk(image);
    const td_disk &d = loaded->disk;
    ASSERT_EQ(loaded->status, TD_OK);
    EXPECT_EQ(d.img.version, 15);
    EXPECT_EQ(d.img.sides, 1);
    ASSERT_EQ(d.has_comment, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(d.comment.text), d.comment.len),
              std::string("one\0two\0", 8));
    EXPECT_EQ(d.comment.year, 80);
    EXPECT_EQ(d.comment.hour, 12);
    EXPECT_EQ(d.comment.second, 59);
    ASSERT_EQ(d.track_count, 2u);
    ASSERT_EQ(d.sector_count, 3u);
    // The comment takes 10 bytes of header and 8 of text, so the first track is at 30. Its sectors
    // follow at 34 and 34 + 137 = 171. The second has no data and takes its 6 header bytes alone,
    // which puts the next track at 177 and that track's sector at 181.
    const uint32_t first_track = 12 + 10 + 8;
    EXPECT_EQ(d.tracks[0].offset, first_track);
    EXPECT_EQ(d.tracks[0].first, 0u);
    EXPECT_EQ(d.tracks[0].count, 2u);
    EXPECT_EQ(d.sectors[0].offset, first_track + 4);
    EXPECT_EQ(d.sectors[1].offset, first_track + 4 + 137);
    EXPECT_EQ(d.tracks[1].offset, first_track + 4 + 137 + 6);
    // The first track holds sectors 0 and 1. The sector without data counts as well, so the second
    // track starts at index 2.
    EXPECT_EQ(d.tracks[1].first, 2u);
    EXPECT_EQ(d.sectors[2].offset, first_track + 4 + 137 + 6 + 4);
    EXPECT_EQ(d.sectors[2].size, 128u);
}

TEST(Disk, LoadEmptiesTheRecordAndFreeIsSafeTwice) {
    td_disk disk;
    // Fills the record with garbage first, so that a field the load failed to set would show up as
    // nonzero below.
    std::memset(&disk, 0x5A, sizeof disk);
    bytes image = image_builder().build();
    // The vector owns these bytes and td_file merely points at them, so the image has to outlive
    // the load and the file is not freed here.
    td_file file{image.data(), static_cast<uint32_t>(image.size())};
    ASSERT_EQ(td_disk_load(&file, &disk), TD_OK);
    EXPECT_EQ(disk.track_count, 0u);
    EXPECT_EQ(disk.has_comment, 0);
    EXPECT_EQ(disk.damaged, 0);
    td_disk_free(&disk);
    // The first call must leave nothing behind to release, or this one would free the same memory
    // again.
    td_disk_free(&disk);
    EXPECT_EQ(disk.memory, nullptr);
}

TEST(Disk, PackedStreamCutShortKeepsWhatDecoded) {
    // Data that barely compresses, so that half the stream holds about
    // half the disk.
    image_builder b;
    // A fixed seed gives the same bytes on every run. The generator's low bits repeat with short
    // periods, so each byte is taken from bit 16 upwards.
    uint32_t seed = 1;
    for (uint8_t c = 0; c < 8; ++c) {
        b.track(2, c, 0);
        for (uint8_t s = 1; s <= 2; ++s) {
            bytes data(512);
            for (uint8_t &byte : data) {
                seed = seed * 1103515245u + 12345u;
                byte = static_cast<uint8_t>(seed >> 16);
            }
            b.sector(c, 0, s, 2, 0, 0, data);
        }
    }
    bytes image = b.end().build();
    for (uint8_t version : {uint8_t{10}, uint8_t{21}}) {
        image[4] = version;
        bytes packed = td_test::pack_image(image, 256); // LZW in many small blocks
        // The cut falls inside the compressed data, so how many sectors survive depends on the
        // packing. The test therefore asks for more than none and fewer than the 8 * 2 = 16
        // stored.
        packed.resize(packed.size() / 2);
        auto loaded = load_disk(packed);
        SCOPED_TRACE(unsigned{version});
        EXPECT_EQ(loaded->status, TD_ERR_INVALID);
        EXPECT_EQ(loaded->disk.damaged, 1);
        EXPECT_EQ(loaded->disk.packed, 1);
        EXPECT_GT(loaded->disk.sector_count, 0u);
        EXPECT_LT(loaded->disk.sector_count, 16u);
        // What was read is the start of the whole disk.
        auto whole = load_disk(image);
        // The description carries no sector counts, so a track that lost its last sectors still
        // reads as a beginning of the whole text, and a prefix comparison is enough.
        std::string read = describe_tracks(loaded->disk);
        EXPECT_EQ(describe_tracks(whole->disk).compare(0, read.size(), read), 0) << read;
    }
}

// The same image loads without damage when it is not packed, as the no_end_marker model shows.
// Packed, it needs the end marker even though the whole stream is there.
TEST(Disk, PackedStreamWithoutEndMarkerIsDamagedAfterItsLastRecord) {
    bytes image = image_builder().track(1, 0, 0).raw_sector(0, 0, 1, 0, 0x11).build();
    for (uint8_t version : {uint8_t{10}, uint8_t{21}}) {
        image[4] = version;
        auto loaded = load_disk(td_test::pack_image(image));
        SCOPED_TRACE(unsigned{version});
        EXPECT_EQ(loaded->status, TD_ERR_INVALID);
        EXPECT_EQ(loaded->disk.damaged, 1);
        EXPECT_EQ(loaded->disk.damage_record, 0);
        // The offset is a position in the unpacked image, 12 + 4 + 137 = 153, not in the packed
        // stream.
        EXPECT_EQ(loaded->disk.damage_offset, image.size());
        EXPECT_EQ(describe_tracks(loaded->disk), "track 0/0 MFM r2\n  0/0/1 z0 f00 e0 128 ok: 11*128\n");
    }
}

TEST(Disk, FindTrackAndSector) {
    // Indexes into d.sectors run across the tracks: 0 to 3 for the first record of track 0/0, 4
    // and 5 for the second, 6 for track 1/1. Sector 5 is at 3 and 5, both flagged with a CRC
    // error.
    bytes image = image_builder()
                      .track(4, 0, 0)
                      .sector(0, 0, 1, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x11))
                      .raw_sector(0, 0, 1, 0, 0x22)
                      .no_data_sector(0, 0, 2, 0)
                      .sector(0, 0, 5, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x55))
                      .track(2, 0, 0)
                      .raw_sector(0, 0, 3, 0, 0x33)
                      .sector(0, 0, 5, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x56))
                      .track(1, 1, 1)
                      .raw_sector(1, 1, 1, 0, 0x44)
                      .end()
                      .build();
    auto loaded = load_disk(image);
    const td_disk &d = loaded->disk;
    ASSERT_EQ(loaded->status, TD_OK);
    // Two track records share cylinder 0 and head 0; the track lookup returns the first, while the
    // sector lookup goes on into the second.
    EXPECT_EQ(td_disk_find_track(&d, 0, 0), &d.tracks[0]);
    EXPECT_EQ(td_disk_find_track(&d, 1, 1), &d.tracks[2]);
    EXPECT_EQ(td_disk_find_track(&d, 1, 0), nullptr);
    // The good copy wins over a CRC-error copy stored before it.
    EXPECT_EQ(td_disk_find_sector(&d, 0, 0, 1), &d.sectors[1]);
    EXPECT_EQ(td_disk_find_sector(&d, 0, 0, 2), nullptr) << "no data";
    // Found on the second track record of the same cylinder and head.
    EXPECT_EQ(td_disk_find_sector(&d, 0, 0, 3), &d.sectors[4]);
    // Only CRC-error copies: the first.
    EXPECT_EQ(td_disk_find_sector(&d, 0, 0, 5), &d.sectors[3]);
    EXPECT_EQ(td_disk_find_sector(&d, 0, 0, 4), nullptr);
    EXPECT_EQ(td_disk_find_sector(&d, 1, 1, 1), &d.sectors[6]);
}

// Neither copy has the CRC error flag set. The first is passed over purely because its stored CRC
// byte, one bit off, does not match its content.
TEST(Disk, CrcMismatchCountsAsAnError) {
    image_builder b;
    b.track(2, 0, 0);
    sector_with_crc(b, bytes(128, 0x11), static_cast<uint8_t>(crc_of(bytes(128, 0x11)) ^ 1));
    b.raw_sector(0, 0, 1, 0, 0x22).end();
    auto loaded = load_disk(b.build());
    EXPECT_EQ(td_disk_find_sector(&loaded->disk, 0, 0, 1), &loaded->disk.sectors[1]);
}

// The order of the sectors is the point: each follows one that differs from it in stored CRC,
// sector size or payload, or repeats it exactly, so a measure or verdict carried over wrongly
// lands on a sector that expects another.
TEST(Disk, PatternSectorsOfTheSameBytesGetEachTheirOwnVerdict) {
    // The walk reuses the measure of a pattern payload for the next one of
    // the same bytes and sector size only; the verdict compares each
    // sector's own stored CRC.
    const bytes ab = {0x00, 0x01, 'a', 'b'}; // 256 units of "ab"
    // The count is little-endian, 0x0100 = 256 units of two bytes, which exactly fills the 512
    // bytes of size code 2. Size code 4 needs 2048 bytes, four passes over the record.
    const bytes ac = {0x00, 0x01, 'a', 'c'};
    const bytes nothing = {0x00, 0x00, 'a', 'b'}; // repeats nothing
    const auto crc_byte = [](uint8_t size_code, const bytes &payload) {
        return static_cast<uint8_t>(td_test::expanded_crc(1, size_code, payload) & 0xFF);
    };
    image_builder b;
    b.track(9, 0, 0)
        .sector(0, 0, 1, 2, 0, 1, ab)
        .sector_hdr(0, 0, 2, 2, 0, static_cast<uint8_t>(crc_byte(2, ab) ^ 0x5A))
        .data_hdr(5, 1)
        .append(ab)
        .sector(0, 0, 3, 2, 0, 1, ab)
        .sector(0, 0, 4, 1, 0, 1, ab) // 256 bytes: the first 128 units
        .sector(0, 0, 5, 4, 0, 1, ab) // 2 KiB: the units replayed in passes
        .sector(0, 0, 6, 2, 0, 1, ac)
        .sector_hdr(0, 0, 7, 2, 0, 0)
        .data_hdr(5, 1)
        .append(nothing)
        .sector_hdr(0, 0, 8, 2, 0, 0)
        .data_hdr(5, 1)
        .append(nothing)
        .sector(0, 0, 9, 2, 0, 1, ab)
        .end();
    // These guard the test itself: if the CRC bytes were equal, a measure reused for the wrong
    // size or payload would still give the right verdict and go unnoticed.
    ASSERT_NE(crc_byte(1, ab), crc_byte(2, ab));
    ASSERT_NE(crc_byte(2, ab), crc_byte(2, ac));
    auto loaded = load_disk(b.build());
    ASSERT_EQ(loaded->status, TD_OK);
    ASSERT_EQ(loaded->disk.sector_count, 9u);
    const td_disk_sector *s = loaded->disk.sectors;
    struct expected {
        uint8_t crc_ok, unexpanded;
        uint32_t expanded_len;
    };
    // Sectors 7 and 8 store CRC byte 0, which is also the CRC of no bytes at all. They must still
    // be bad, so a failed expansion may not pass as an empty one that matches. Sector 9 checks
    // that a good payload recovers after them.
    const expected want[] = {{1, 0, 512}, {0, 0, 512}, {1, 0, 512}, {1, 0, 256}, {1, 0, 2048},
                             {1, 0, 512}, {0, 1, 0},   {0, 1, 0},   {1, 0, 512}};
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(s[i].crc_ok, want[i].crc_ok) << "sector " << i + 1;
        EXPECT_EQ(s[i].unexpanded, want[i].unexpanded) << "sector " << i + 1;
        EXPECT_EQ(s[i].expanded_len, want[i].expanded_len) << "sector " << i + 1;
    }
    // Sector 2 for its altered CRC, and 7 and 8 because they do not expand: both kinds are
    // counted.
    EXPECT_EQ(loaded->disk.corrupt_sectors, 3u);
}

} // namespace
