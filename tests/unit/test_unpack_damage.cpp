// Damaged compressed images: truncations at every length and flipped bytes,
// through the stream decoders and td_unpack in process. Inputs sit in heap
// blocks of their exact sizes, so the sanitizer build reports any read
// outside them; every run must end with a status and bounded output.
#include "image_builder.hpp"
#include "packed_image.hpp"
#include "run.hpp"
#include "samples.hpp"
#include "stream_decode.hpp"
#include "unpack_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <set>

namespace {

using td_test::bytes;
using td_test::decode_capped;
using td_test::decode_stream;
using td_test::unpack_bytes;

std::optional<bytes> load_sample(const char *name) {
    std::filesystem::path path = std::filesystem::path(SHARED_IMAGES_DIR) / name;
    if (!std::filesystem::exists(path))
        return std::nullopt;
    std::string text = td_test::read_file(path);
    return bytes(text.begin(), text.end());
}

// A small image with every record kind, packed in the variant of `version`.
bytes built_image(uint8_t version) {
    td_test::header_fields h;
    h.version = version;
    td_test::image_builder b(h);
    b.comment("damage")
        .track(2, 0, 0)
        .raw_sector(0, 0, 1, 1, 0x31)
        .sector(0, 0, 2, 1, 0, 2, {0, 3, 'a', 'b', 'c', 3, 40, 1, 2, 3, 4, 5, 6})
        .track(1, 0, 1)
        .sector(0, 1, 1, 1, 0, 1, {8, 0, 0xF6, 0xF6})
        .end();
    return b.build();
}

bool is_prefix(const bytes &part, const bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Every length of the first 2 KiB and the last 256 bytes, every 97th
// between: the sweep stays quick in the sanitizer build.
std::vector<size_t> truncation_lengths(size_t size) {
    std::set<size_t> lengths;
    for (size_t len = 0; len <= size; ++len)
        if (len <= 2048 || size - len <= 256 || len % 97 == 0)
            lengths.insert(len);
    return {lengths.begin(), lengths.end()};
}

// A cut LZSS stream decodes to a prefix of the whole stream's output, one
// that grows with the length.
void check_lzss_huffman_truncations(const bytes &stream) {
    auto whole = decode_stream(td_lzss_huffman_decode, stream);
    ASSERT_EQ(whole.status, TD_OK);
    auto cap = static_cast<uint32_t>(whole.data.size());
    size_t previous = 0;
    for (size_t len : truncation_lengths(stream.size())) {
        auto r = decode_capped(td_lzss_huffman_decode, stream.data(), len, cap);
        EXPECT_EQ(r.status, TD_OK) << len;
        EXPECT_GE(r.data.size(), previous) << len;
        EXPECT_TRUE(is_prefix(r.data, whole.data)) << len;
        previous = r.data.size();
    }
    EXPECT_EQ(previous, whole.data.size());
}

// A cut LZW stream decodes its whole blocks and fails unless it ends
// between blocks.
void check_lzw_truncations(const bytes &stream) {
    auto whole = decode_stream(td_lzw_decode, stream);
    ASSERT_EQ(whole.status, TD_OK);
    auto cap = static_cast<uint32_t>(whole.data.size());
    // Where each block ends in the stream, and the output up to there.
    std::vector<std::pair<size_t, size_t>> block_ends = {{0, 0}};
    for (size_t at = 0; at < stream.size();) {
        at += 2 + (td_read_le16(&stream[at]) + 1u) / 2;
        block_ends.push_back({at, decode_capped(td_lzw_decode, stream.data(), at, cap).data.size()});
    }
    ASSERT_EQ(block_ends.back().first, stream.size());
    for (size_t len : truncation_lengths(stream.size())) {
        auto r = decode_capped(td_lzw_decode, stream.data(), len, cap);
        auto last_whole =
            std::prev(std::upper_bound(block_ends.begin(), block_ends.end(), std::make_pair(len, SIZE_MAX)));
        EXPECT_EQ(r.status, last_whole->first == len ? TD_OK : TD_ERR_INVALID) << len;
        EXPECT_EQ(r.data.size(), last_whole->second) << len;
        EXPECT_TRUE(is_prefix(r.data, whole.data)) << len;
    }
}

bytes stream_of(const bytes &packed) {
    return bytes(packed.begin() + 12, packed.end());
}

TEST(Damage, LzssHuffmanSampleTruncations) {
    TD_REQUIRE_SAMPLE(std::filesystem::path(SHARED_IMAGES_DIR) / "td215.adv.td0");
    auto sample = load_sample("td215.adv.td0");
    ASSERT_TRUE(sample);
    check_lzss_huffman_truncations(stream_of(*sample));
}

TEST(Damage, LzwSampleTruncations) {
    TD_REQUIRE_SAMPLE(std::filesystem::path(SHARED_IMAGES_DIR) / "td105.adv.td0");
    auto sample = load_sample("td105.adv.td0");
    ASSERT_TRUE(sample);
    check_lzw_truncations(stream_of(*sample));
}

TEST(Damage, BuiltStreamTruncations) {
    check_lzss_huffman_truncations(td_test::packed_stream(built_image(21)));
    check_lzw_truncations(td_test::packed_stream(built_image(11), 60));
}

// What td_unpack may give back: a normal image that ends with its
// end-of-image header, or a damaged stream's header and decoded bytes.
void check_unpacked(const td_test::unpacked &r, const std::string &what) {
    if (r.status == TD_OK) {
        ASSERT_TRUE(r.normal.has_value()) << what;
        ASSERT_GE(r.normal->size(), 16u) << what;
        EXPECT_EQ((*r.normal)[r.normal->size() - 4], 255) << what;
    } else {
        EXPECT_EQ(r.status, TD_ERR_INVALID) << what;
        if (r.normal) {
            EXPECT_GE(r.normal->size(), 12u) << what;
        }
    }
    if (r.normal) {
        EXPECT_EQ((*r.normal)[0], 'T') << what;
        EXPECT_EQ((*r.normal)[1], 'D') << what;
    }
}

TEST(Damage, BuiltImageEveryTruncationUnpacks) {
    for (uint8_t version : {uint8_t{21}, uint8_t{11}}) {
        bytes normal = built_image(version);
        bytes packed = td_test::pack_image(normal, 60);
        for (size_t len = 0; len <= packed.size(); ++len) {
            auto r = unpack_bytes(packed.data(), len);
            std::string what = std::to_string(version) + " at " + std::to_string(len);
            check_unpacked(r, what);
            EXPECT_EQ(r.status == TD_OK, len == packed.size()) << what;
            EXPECT_EQ(r.normal.has_value(), len >= 12) << what;
            if (r.normal) {
                EXPECT_TRUE(is_prefix(*r.normal, normal)) << what;
            }
        }
    }
}

TEST(Damage, BuiltImageEveryBitFlipUnpacks) {
    for (uint8_t version : {uint8_t{21}, uint8_t{11}}) {
        bytes packed = td_test::pack_image(built_image(version), 60);
        for (size_t at = 0; at < packed.size(); ++at) {
            for (int bit = 0; bit < 8; ++bit) {
                bytes damaged = packed;
                damaged[at] = static_cast<uint8_t>(damaged[at] ^ (1u << bit));
                check_unpacked(unpack_bytes(damaged), std::to_string(version) + " at " + std::to_string(at) +
                                                          "." + std::to_string(bit));
            }
        }
    }
}

TEST(Damage, SampleByteFlipsUnpack) {
    for (const char *name : {"td215.adv.td0", "td105.adv.td0"}) {
        TD_REQUIRE_SAMPLE(std::filesystem::path(SHARED_IMAGES_DIR) / name);
        auto sample = load_sample(name);
        ASSERT_TRUE(sample);
        // Every header byte (the version byte switches the decoder) with a
        // few values, then stream bytes across the file.
        std::vector<std::pair<size_t, uint8_t>> flips;
        for (size_t at = 0; at < 12; ++at)
            for (uint8_t x : {uint8_t{0x01}, uint8_t{0x10}, uint8_t{0xFF}})
                flips.push_back({at, x});
        for (size_t at = 12; at < sample->size(); at += 151)
            flips.push_back({at, uint8_t{0xFF}});
        flips.push_back({sample->size() - 1, uint8_t{0x01}});
        for (auto [at, x] : flips) {
            bytes damaged = *sample;
            damaged[at] = static_cast<uint8_t>(damaged[at] ^ x);
            check_unpacked(unpack_bytes(damaged), std::string(name) + " at " + std::to_string(at));
        }
    }
}

TEST(Damage, RandomStreamsUnpack) {
    std::mt19937 gen(8);
    for (uint8_t version : {uint8_t{21}, uint8_t{11}}) {
        bytes header = td_test::packed_header(built_image(version));
        for (int i = 0; i < 200; ++i) {
            bytes packed = header;
            size_t len = gen() % 3000;
            for (size_t k = 0; k < len; ++k)
                packed.push_back(static_cast<uint8_t>(gen()));
            // Some LZW streams that pass the block checks for a while.
            if (version == 11 && i % 2 == 0 && len > 3) {
                unsigned word = 3 * static_cast<unsigned>(std::min<size_t>((len - 2) * 2 / 3, 4096));
                packed[12] = static_cast<uint8_t>(word & 0xFF);
                packed[13] = static_cast<uint8_t>(word >> 8);
                packed[14] = 'x';
                packed[15] &= 0xF0;
            }
            check_unpacked(unpack_bytes(packed), std::to_string(version) + " #" + std::to_string(i));
        }
    }
}

} // namespace
