// td_unpack: the header conversion, the choice of decoder, the cut behind
// the end-of-image header, what a damaged stream leaves, and the real
// sample images against their normal forms.
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "packed_image.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "unpack_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

using td_test::bytes;
using td_test::concat;
using td_test::image_builder;
using td_test::pack_image;
using td_test::unpack_bytes;

td_test::header_fields fields(uint8_t version) {
    td_test::header_fields h;
    h.sequence = 0x00;
    h.check_sig = 0x5A;
    h.version = version;
    h.data_rate = 1;
    h.drv_type = 3;
    h.stepping = 0x01;
    h.dos_alloc_flag = 1;
    h.sides = 1;
    return h;
}

// A comment, all three payload encodings, an empty track; no end marker.
image_builder body(uint8_t version) {
    image_builder b(fields(version));
    b.comment(std::string_view("made for\0the tests\0", 19))
        .track(3, 0, 0)
        .raw_sector(0, 0, 1, 2, 0x11)
        .sector(0, 0, 2, 2, 0, 1, {0, 1, 0xE5, 0xF6})
        .sector(0, 0, 3, 2, 0, 2, {0, 4, 'd', 'a', 't', 'a', 2, 100, 1, 2, 3, 4})
        .track(0, 1, 0)
        .track(1, 1, 0)
        .raw_sector(1, 0, 1, 1, 0x22);
    return b;
}

bytes image(uint8_t version) {
    return body(version).end().build();
}
bytes image_without_end(uint8_t version) {
    return body(version).build();
}

bytes with_signature(bytes b, uint8_t first, uint8_t second) {
    b[0] = first;
    b[1] = second;
    return b;
}

bytes normal_header(const bytes &img) {
    return bytes(img.begin(), img.begin() + 12);
}

// Sectors stored without data, as the imaging program writes them: this
// body walks only under TD_WALK_NO_DATA_SECTORS.
bytes no_data_image(uint8_t version) {
    return image_builder(fields(version))
        .track(3, 0, 0)
        .raw_sector(0, 0, 1, 2, 0x11)
        .no_data_sector(0, 0, 2, 2, TD_FLAG_SKIPPED)
        .raw_sector(0, 0, 3, 2, 0x33)
        .track(2, 1, 0)
        .no_data_sector(1, 0, 1, 8, 0)
        .raw_sector(1, 0, 2, 2, 0x44)
        .end()
        .build();
}

// A no-data body that, walked as if every sector had data, meets a stray
// end-of-image header early: the no-data sector takes the next track
// header (1, 1, 0) for a data header of length 257, whose payload ends
// 246 bytes into the next sector's payload, where 255 stands.
bytes stray_end_image(uint8_t version) {
    bytes payload(512, 0x66);
    payload[246] = 255;
    return image_builder(fields(version))
        .track(1, 0, 0)
        .no_data_sector(0, 0, 1, 2, TD_FLAG_NO_DATA)
        .track(1, 1, 0)
        .sector(1, 0, 1, 2, 0, 0, payload)
        .end()
        .build();
}

struct unpack_case {
    const char *name;
    bytes packed;
    td_status status;
    std::optional<bytes> normal; // nullopt: the record stays empty
};

const unpack_case unpack_cases[] = {
    {"normal_image_copied_with_what_follows_its_end", concat({image(21), {1, 2, 3}}), TD_OK,
     concat({image(21), {1, 2, 3}})},
    {"normal_image_copied_unchecked", concat({normal_header(image(21)), {9}}), TD_OK,
     concat({normal_header(image(21)), {9}})},
    {"shorter_than_a_header", bytes{'t', 'd', 0, 0, 21, 0, 0, 0, 0, 0, 0}, TD_ERR_INVALID, std::nullopt},
    {"other_signature", with_signature(pack_image(image(21)), 'T', 'd'), TD_ERR_INVALID, std::nullopt},
    {"lzss_huffman_stream", pack_image(image(21)), TD_OK, image(21)},
    {"lzw_stream", pack_image(image(11)), TD_OK, image(11)},
    {"version_20_is_lzss_huffman", pack_image(image(20)), TD_OK, image(20)},
    {"version_19_is_lzw", pack_image(image(19)), TD_OK, image(19)},
    {"version_255_is_lzss_huffman", pack_image(image(255)), TD_OK, image(255)},
    {"version_0_is_lzw", pack_image(image(0)), TD_OK, image(0)},
    {"lzw_blocks_of_odd_code_counts", pack_image(image(11), 51), TD_OK, image(11)},
    {"lzss_huffman_junk_behind_end_cut", pack_image(concat({image(21), {0, 0, 0x44}})), TD_OK, image(21)},
    {"lzw_junk_behind_end_cut", pack_image(concat({image(11), {0xFF, 0xFF}})), TD_OK, image(11)},
    {"packed_header_crc_not_checked",
     [] {
         bytes b = pack_image(image(21));
         b[10] ^= 0xFF;
         return b;
     }(),
     TD_OK, image(21)},
    {"empty_stream", td_test::packed_header(image(21)), TD_ERR_INVALID, normal_header(image(21))},
    {"lzss_huffman_stream_without_end", pack_image(image_without_end(21)), TD_ERR_INVALID,
     image_without_end(21)},
    {"lzw_stream_without_end", pack_image(image_without_end(11)), TD_ERR_INVALID, image_without_end(11)},
    {"lzss_huffman_body_with_no_data_sectors", pack_image(no_data_image(21)), TD_OK, no_data_image(21)},
    {"lzw_body_with_no_data_sectors", pack_image(no_data_image(11)), TD_OK, no_data_image(11)},
    {"no_data_body_not_cut_at_a_stray_early_end", pack_image(stray_end_image(21)), TD_OK,
     stray_end_image(21)},
    {"lzw_fault_behind_end_keeps_the_whole_image", concat({pack_image(image(11)), {1}}), TD_ERR_INVALID,
     image(11)},
};

void PrintTo(const unpack_case &c, std::ostream *os) {
    *os << c.name;
}

class UnpackImages : public testing::TestWithParam<unpack_case> {};

TEST_P(UnpackImages, StatusAndNormalImage) {
    const unpack_case &c = GetParam();
    auto r = unpack_bytes(c.packed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.normal, c.normal);
}

INSTANTIATE_TEST_SUITE_P(Unpack, UnpackImages, testing::ValuesIn(unpack_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The stray end is real: a walk that expects data behind every sector
// header does reach an end-of-image header before the true end.
TEST(Unpack, StrayEndImageEndsEarlyUnderTheOtherRule) {
    bytes img = stray_end_image(21);
    td_file file{img.data(), static_cast<uint32_t>(img.size())};
    td_walk walk;
    td_record rec;
    td_walk_begin(&walk, &file);
    while (td_walk_next(&walk, &rec) == TD_OK && rec.kind != TD_REC_END_HDR && rec.kind != TD_REC_DONE) {
    }
    EXPECT_EQ(rec.kind, TD_REC_END_HDR);
    EXPECT_LT(rec.next, img.size());
}

TEST(Unpack, LzwFaultMidwayKeepsTheBlocksBeforeIt) {
    bytes img = image(11);
    bytes body(img.begin() + 12, img.end());
    td_test::lzw_encoded encoded = td_test::lzw_encode(body, 40);
    ASSERT_GT(encoded.blocks, 3u);
    // Find the third block and spoil its first code.
    bytes packed = concat({td_test::packed_header(img), encoded.stream});
    size_t at = 12;
    for (int block = 0; block < 2; ++block)
        at += 2 + (td_read_le16(&packed[at]) + 1u) / 2;
    packed[at + 3] = static_cast<uint8_t>(packed[at + 3] | 0x0F); // first code 0xF00 or more
    auto r = unpack_bytes(packed);
    EXPECT_EQ(r.status, TD_ERR_INVALID);
    EXPECT_EQ(r.normal, bytes(img.begin(), img.begin() + 12 + static_cast<long>(encoded.block_ends[1])));
}

TEST(Unpack, LzssHuffmanTruncatedKeepsWhatDecoded) {
    bytes img = image(21);
    bytes packed = pack_image(img);
    packed.resize(packed.size() / 2);
    auto r = unpack_bytes(packed);
    EXPECT_EQ(r.status, TD_ERR_INVALID);
    ASSERT_TRUE(r.normal.has_value());
    EXPECT_GT(r.normal->size(), 12u);
    EXPECT_LT(r.normal->size(), img.size());
    EXPECT_TRUE(std::equal(r.normal->begin(), r.normal->end(), img.begin()));
}

// Images of a few megabytes: the decoded stream outgrows its first blocks
// and then the large ones (whole huge pages), and keeps every byte on the
// way. Sectors of varied bytes, so the stream holds literals and matches.
TEST(Unpack, LargeImagesKeepEveryByteAsTheirBlockGrows) {
    for (uint8_t version : {uint8_t{11}, uint8_t{21}}) {
        image_builder b(fields(version));
        uint32_t state = 1;
        for (uint8_t track = 0; track < 80; ++track) {
            b.track(18, track, 0);
            for (uint8_t sector = 1; sector <= 18; ++sector) {
                bytes data(2048);
                for (auto &byte : data) {
                    state = state * 1103515245u + 12345u;
                    byte = static_cast<uint8_t>((state >> 16) % 24 + 'a'); // compresses a little
                }
                b.sector(track, 0, sector, 4, 0, 0, data);
            }
        }
        bytes img = b.end().build();
        ASSERT_GT(img.size(), size_t{5} << 19) << "more than two huge pages and a half";
        auto r = unpack_bytes(pack_image(img));
        EXPECT_EQ(r.status, TD_OK) << "version " << int{version};
        EXPECT_TRUE(r.normal == img) << "version " << int{version};
    }
}

TEST(Unpack, RecordEmptiedFirst) {
    uint8_t stale = 0;
    td_file normal{&stale, 1};
    bytes packed = {'x', 'y'};
    td_file file{packed.data(), static_cast<uint32_t>(packed.size())};
    EXPECT_EQ(td_unpack(&file, &normal), TD_ERR_INVALID);
    EXPECT_EQ(normal.data, nullptr);
    EXPECT_EQ(normal.size, 0u);
}

bytes hex(const std::string &digits) {
    bytes out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string raw_image(const bytes &img) {
    td_file file{const_cast<uint8_t *>(img.data()), static_cast<uint32_t>(img.size())};
    td_test::memory_sink out;
    td_sink sink = out.sink();
    EXPECT_EQ(td_convert_image(&file, &sink, nullptr, nullptr), TD_OK);
    return std::string(out.data.begin(), out.data.end());
}

TEST(Unpack, RealSamplesMatchTheirNormalForms) {
    namespace fs = std::filesystem;
    const fs::path images = SHARED_IMAGES_DIR;
    struct sample {
        const char *packed, *normal, *header;
    };
    // The headers as converted; each pair was made by separate runs, so the
    // check-signature byte and with it the CRC differ from the normal file.
    const sample samples[] = {
        {"td215.adv.td0", "td215.norm.td0", "5444000c1500010000026e19"},
        {"td105.adv.td0", "td105.norm.td0", "5444001a0b000f0000020826"},
    };
    for (const sample &s : samples) {
        TD_REQUIRE_SAMPLE(images / s.packed);
        TD_REQUIRE_SAMPLE(images / s.normal);
        std::string packed = td_test::read_file(images / s.packed);
        std::string normal_text = td_test::read_file(images / s.normal);
        bytes normal(normal_text.begin(), normal_text.end());
        auto r = unpack_bytes(bytes(packed.begin(), packed.end()));
        EXPECT_EQ(r.status, TD_OK) << s.packed;
        ASSERT_TRUE(r.normal.has_value()) << s.packed;
        const bytes &got = *r.normal;
        ASSERT_EQ(got.size(), normal.size()) << s.packed;
        EXPECT_EQ(bytes(got.begin(), got.begin() + 12), hex(s.header)) << s.packed;
        EXPECT_TRUE(std::equal(got.begin() + 12, got.end(), normal.begin() + 12)) << s.packed;
        std::string raw = raw_image(got);
        EXPECT_EQ(raw.size(), 377856u) << s.packed;
        EXPECT_TRUE(raw == raw_image(normal)) << s.packed;
    }
}

} // namespace
