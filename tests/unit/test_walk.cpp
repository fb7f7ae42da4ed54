// The record walk: the records it hands out, in order and with their
// offsets, for every record kind under both rules; where it stops in every
// truncation of an image; and offsets up to the top of the 32-bit range.
// Each buffer is a heap block of exactly its size, so the sanitizer build
// catches any read past its end.
#include "image_builder.hpp"
#include "packed_image.hpp"
#include "rich_image.hpp"
#include "teledisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using td_test::bytes;
using td_test::image_builder;

constexpr td_record_kind img = TD_REC_IMG_HDR;
constexpr td_record_kind comment = TD_REC_COMMENT_HDR;
constexpr td_record_kind track = TD_REC_TRACK_HDR;
constexpr td_record_kind end_hdr = TD_REC_END_HDR;
constexpr td_record_kind sector = TD_REC_SECTOR_HDR;
constexpr td_record_kind data = TD_REC_SECTOR_DATA_HDR;
constexpr td_record_kind payload = TD_REC_PAYLOAD;
constexpr td_record_kind track_end = TD_REC_TRACK_END;
constexpr td_record_kind done = TD_REC_DONE;

// A td_file over a heap copy of exactly `image`.
struct buffer {
    explicit buffer(const bytes &image) : block(new uint8_t[image.empty() ? 1 : image.size()]) {
        std::copy(image.begin(), image.end(), block.get());
        file = td_file{block.get(), static_cast<uint32_t>(image.size())};
    }
    std::unique_ptr<uint8_t[]> block;
    td_file file{};
};

// What one call of td_walk_next gave: the record's kind and bounds.
struct step {
    td_record_kind kind;
    uint32_t offset;
    uint32_t next;
    bool operator==(const step &) const = default;
};

std::ostream &operator<<(std::ostream &os, const step &s) {
    return os << "{kind " << s.kind << ", " << s.offset << ", " << s.next << "}";
}

// The walk's steps up to TD_REC_DONE or the first failure (its step is the
// record that was expected), and the status of the last call.
struct walk_log {
    std::vector<step> steps;
    td_status status = TD_OK;
};

walk_log walk_all(const td_file &file, td_walk_rule rule) {
    td_walk walk;
    td_walk_begin_rule(&walk, &file, rule);
    walk_log log;
    td_record rec;
    do {
        log.status = td_walk_next(&walk, &rec);
        log.steps.push_back({rec.kind, rec.offset, rec.next});
    } while (log.status == TD_OK && rec.kind != TD_REC_DONE &&
             log.steps.size() <= uint64_t{2} * file.size + 8);
    return log;
}

struct walk_case {
    const char *name;
    bytes image;
    td_walk_rule rule;
    std::vector<step> steps;
    td_status status; // TD_OK: the last step is TD_REC_DONE; else the expected record that failed
};

void PrintTo(const walk_case &c, std::ostream *os) {
    *os << c.name;
}

td_test::header_fields lower_case_signature() {
    td_test::header_fields h;
    h.signature[0] = 't';
    h.signature[1] = 'd';
    return h;
}

bytes cut(bytes image, size_t drop) {
    image.resize(image.size() - drop);
    return image;
}

// A track header, then the sector header at 16 (the data header at 22, the
// payload at 25).
image_builder one_track(uint8_t sectors = 1) {
    image_builder b;
    b.track(sectors, 0, 0);
    return b;
}

constexpr td_walk_rule always = TD_WALK_DATA_ALWAYS;
constexpr td_walk_rule no_data = TD_WALK_NO_DATA_SECTORS;

const walk_case walk_cases[] = {
    // Image and comment headers.
    {"empty_file", {}, always, {{img, 0, 0}}, TD_ERR_INVALID},
    {"eleven_bytes", bytes(11, 'T'), always, {{img, 0, 0}}, TD_ERR_INVALID},
    {"lower_case_signature",
     image_builder(lower_case_signature()).build(),
     always,
     {{img, 0, 0}},
     TD_ERR_INVALID},
    {"header_only", image_builder().build(), always, {{img, 0, 12}, {done, 12, 12}}, TD_OK},
    {"comment",
     image_builder().comment("hello").build(),
     always,
     {{img, 0, 12}, {comment, 12, 27}, {done, 27, 27}},
     TD_OK},
    {"comment_cut_in_its_text",
     cut(image_builder().comment("hello").build(), 1),
     always,
     {{img, 0, 12}, {comment, 12, 12}},
     TD_ERR_INVALID},
    {"comment_cut_in_its_header",
     cut(image_builder().comment("hello").build(), 6),
     always,
     {{img, 0, 12}, {comment, 12, 12}},
     TD_ERR_INVALID},

    // Tracks, sectors and the end-of-image header.
    {"one_sector_then_end",
     one_track().sector(0, 0, 1, 0, 0, 0, {1, 2, 3}).end().build(),
     always,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {data, 22, 25},
      {payload, 25, 28},
      {track_end, 28, 28},
      {end_hdr, 28, 32},
      {done, 32, 32}},
     TD_OK},
    {"two_sectors_no_end",
     one_track(2).sector(0, 0, 1, 0, 0, 0, {1}).sector(0, 0, 2, 0, 0, 1, {1, 0, 7, 7}).build(),
     always,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {data, 22, 25},
      {payload, 25, 26},
      {sector, 26, 32},
      {data, 32, 35},
      {payload, 35, 39},
      {track_end, 39, 39},
      {done, 39, 39}},
     TD_OK},
    {"empty_track",
     image_builder().track(0, 0, 0).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {track_end, 16, 16}, {done, 16, 16}},
     TD_OK},
    {"empty_payload",
     one_track().sector(0, 0, 1, 2, 0, 0, {}).build(),
     always,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {data, 22, 25},
      {payload, 25, 25},
      {track_end, 25, 25},
      {done, 25, 25}},
     TD_OK},
    {"end_header_does_not_stop_the_walk",
     image_builder().end().track(0, 1, 0).end().build(),
     always,
     {{img, 0, 12},
      {end_hdr, 12, 16},
      {track, 16, 20},
      {track_end, 20, 20},
      {end_hdr, 20, 24},
      {done, 24, 24}},
     TD_OK},
    {"flags_do_not_matter_under_the_default_rule",
     one_track().sector(0, 0, 1, 9, 0x37, 0, {5, 6}).build(),
     always,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {data, 22, 25},
      {payload, 25, 27},
      {track_end, 27, 27},
      {done, 27, 27}},
     TD_OK},

    // Truncation and damage inside each record.
    {"lone_end_byte",
     image_builder().append({255}).build(),
     always,
     {{img, 0, 12}, {track, 12, 12}},
     TD_ERR_INVALID},
    {"track_header_cut",
     image_builder().append({1, 0, 0}).build(),
     always,
     {{img, 0, 12}, {track, 12, 12}},
     TD_ERR_INVALID},
    {"end_header_cut",
     image_builder().append({255, 0, 0}).build(),
     always,
     {{img, 0, 12}, {track, 12, 12}},
     TD_ERR_INVALID},
    {"sector_header_missing",
     one_track(2).sector(0, 0, 1, 0, 0, 0, {1}).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {data, 22, 25}, {payload, 25, 26}, {sector, 26, 26}},
     TD_ERR_INVALID},
    {"sector_header_cut",
     one_track().append({0, 0, 1, 0, 0}).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 16}},
     TD_ERR_INVALID},
    {"data_header_cut",
     one_track().sector_hdr(0, 0, 1, 0).append({4, 0}).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {data, 22, 22}},
     TD_ERR_INVALID},
    {"data_len_0",
     one_track().sector_hdr(0, 0, 1, 0).data_hdr(0, 0).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {data, 22, 22}},
     TD_ERR_INVALID},
    {"payload_one_byte_past_end",
     one_track().sector_hdr(0, 0, 1, 0).data_hdr(5, 0).append({1, 2, 3}).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {data, 22, 25}, {payload, 25, 25}},
     TD_ERR_INVALID},

    // The rule of the imaging program: no data behind flags 0x10 and 0x20
    // and size codes from 8 on; other flags and size code 7 keep theirs.
    {"no_data_flags_0x10_and_0x20",
     one_track(3)
         .sector_hdr(0, 0, 1, 2, 0x20)
         .sector_hdr(0, 0, 2, 2, 0x10)
         .sector_hdr(0, 0, 3, 2, 0x30)
         .end()
         .build(),
     no_data,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {sector, 22, 28},
      {sector, 28, 34},
      {track_end, 34, 34},
      {end_hdr, 34, 38},
      {done, 38, 38}},
     TD_OK},
    {"no_data_size_code_8_and_up",
     one_track(2).sector_hdr(0, 0, 1, 8).sector_hdr(0, 0, 2, 255).build(),
     no_data,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {sector, 22, 28}, {track_end, 28, 28}, {done, 28, 28}},
     TD_OK},
    {"data_behind_other_flags_and_size_code_7",
     one_track(2).sector(0, 0, 1, 7, 0x07, 0, {1}).sector(0, 0, 2, 2, 0x80, 0, {2}).build(),
     no_data,
     {{img, 0, 12},
      {track, 12, 16},
      {sector, 16, 22},
      {data, 22, 25},
      {payload, 25, 26},
      {sector, 26, 32},
      {data, 32, 35},
      {payload, 35, 36},
      {track_end, 36, 36},
      {done, 36, 36}},
     TD_OK},
    // The same bytes under the default rule: the next sector header is
    // read as a data header of length 0.
    {"no_data_sectors_under_the_default_rule",
     one_track(2).sector_hdr(0, 0, 1, 2, 0x20).sector_hdr(0, 0, 2, 2).build(),
     always,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {data, 22, 22}},
     TD_ERR_INVALID},
    {"no_data_sector_cut",
     one_track(2).sector_hdr(0, 0, 1, 2, 0x20).append({0, 0, 2}).build(),
     no_data,
     {{img, 0, 12}, {track, 12, 16}, {sector, 16, 22}, {sector, 22, 22}},
     TD_ERR_INVALID},
};

class WalkCases : public testing::TestWithParam<walk_case> {};

TEST_P(WalkCases, RecordsInFileOrder) {
    const walk_case &c = GetParam();
    buffer b(c.image);
    walk_log log = walk_all(b.file, c.rule);
    EXPECT_EQ(log.steps, c.steps);
    EXPECT_EQ(log.status, c.status);
}

// Past its end the walk keeps giving its last answer: done again, or the
// same failure at the same place.
TEST_P(WalkCases, LastAnswerRepeats) {
    const walk_case &c = GetParam();
    buffer b(c.image);
    td_walk walk;
    td_walk_begin_rule(&walk, &b.file, c.rule);
    td_record rec;
    td_status status = TD_OK;
    for (size_t i = 0; i < c.steps.size(); ++i)
        status = td_walk_next(&walk, &rec);
    const step last = c.steps.back();
    for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(td_walk_next(&walk, &rec), status);
        EXPECT_EQ((step{rec.kind, rec.offset, rec.next}), last);
    }
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkCases, testing::ValuesIn(walk_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// Every record carries the records around it, so a caller keeps nothing.
TEST(Walk, RecordsCarryTheirEnclosingRecords) {
    bytes image = image_builder()
                      .comment("note")
                      .track(2, 5, 1)
                      .sector(5, 1, 7, 1, 0x02, 0, {1, 2, 3})
                      .sector_hdr(5, 1, 8, 2, 0x20)
                      .track(1, 6, 0)
                      .sector(6, 0, 1, 0, 0, 2, {0, 1, 9})
                      .build();
    buffer b(image);
    td_walk walk;
    td_walk_begin_rule(&walk, &b.file, TD_WALK_NO_DATA_SECTORS);
    std::vector<td_record> records;
    td_record rec;
    while (td_walk_next(&walk, &rec) == TD_OK && rec.kind != TD_REC_DONE)
        records.push_back(rec);
    ASSERT_EQ(records.size(), 13u);

    const td_record &first = records[0];
    EXPECT_EQ(first.kind, TD_REC_IMG_HDR);
    EXPECT_EQ(first.img.has_comment, 1);
    EXPECT_EQ(first.img.sides, 2);
    EXPECT_EQ(first.track.sectors, 0) << "fields not yet reached are zero";
    EXPECT_EQ(first.payload, nullptr);

    const td_record &note = records[1];
    ASSERT_EQ(note.kind, TD_REC_COMMENT_HDR);
    EXPECT_EQ(note.comment.len, 4);
    EXPECT_EQ(note.comment.text, b.file.data + 22);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(note.comment.text), 4), "note");

    const td_record &pay = records[5];
    ASSERT_EQ(pay.kind, TD_REC_PAYLOAD);
    EXPECT_EQ(pay.img.sides, 2);
    EXPECT_EQ(pay.comment.text, note.comment.text);
    EXPECT_EQ((std::vector<unsigned>{pay.track.sectors, pay.track.track, pay.track.side}),
              (std::vector<unsigned>{2, 5, 1}));
    EXPECT_EQ(pay.sector_index, 0u);
    EXPECT_EQ(pay.sector.sector, 7);
    EXPECT_EQ(pay.sector.flags, 0x02);
    EXPECT_EQ(pay.has_data, 1);
    EXPECT_EQ(pay.data.len, 4);
    EXPECT_EQ(pay.data.enc, 0);
    EXPECT_EQ(pay.payload, b.file.data + pay.offset);
    EXPECT_EQ(pay.payload_len, 3u);
    EXPECT_EQ(pay.next - pay.offset, 3u);

    const td_record &no_data_sector = records[6];
    ASSERT_EQ(no_data_sector.kind, TD_REC_SECTOR_HDR);
    EXPECT_EQ(no_data_sector.sector_index, 1u);
    EXPECT_EQ(no_data_sector.sector.sector, 8);
    EXPECT_EQ(no_data_sector.has_data, 0);
    EXPECT_EQ(no_data_sector.data.len, 0) << "the previous sector's data header is gone";
    EXPECT_EQ(no_data_sector.payload, nullptr);

    const td_record &end_of_track = records[7];
    ASSERT_EQ(end_of_track.kind, TD_REC_TRACK_END);
    EXPECT_EQ(end_of_track.track.track, 5);

    const td_record &second = records[8];
    ASSERT_EQ(second.kind, TD_REC_TRACK_HDR);
    EXPECT_EQ(second.track.track, 6);
    EXPECT_EQ(second.sector.sector, 0) << "a new track starts without a sector";
    EXPECT_EQ(second.sector_index, 0u);

    const td_record &rle = records[11];
    ASSERT_EQ(rle.kind, TD_REC_PAYLOAD);
    EXPECT_EQ(rle.sector_index, 0u);
    EXPECT_EQ(rle.data.enc, 2);
    EXPECT_EQ(rle.payload_len, 3u);
}

// A failure names the record it expected and keeps the enclosing records
// of the last valid ones.
TEST(Walk, FailureKeepsTheLastValidRecords) {
    bytes image = one_track(2).sector(0, 0, 1, 0, 0, 0, {1}).sector_hdr(0, 0, 2, 0).data_hdr(0, 6).build();
    buffer b(image);
    td_walk walk;
    td_walk_begin(&walk, &b.file);
    td_record rec;
    td_status status;
    while ((status = td_walk_next(&walk, &rec)) == TD_OK) {
    }
    EXPECT_EQ(status, TD_ERR_INVALID);
    EXPECT_EQ(rec.kind, TD_REC_SECTOR_DATA_HDR);
    EXPECT_EQ(rec.offset, 32u);
    EXPECT_EQ(rec.next, 32u);
    EXPECT_EQ(rec.sector.sector, 2);
    EXPECT_EQ(rec.sector_index, 1u);
    EXPECT_EQ(rec.data.len, 0);
    EXPECT_EQ(rec.data.enc, 0) << "the data header that failed is not handed out";
    EXPECT_EQ(rec.payload, nullptr);
}

TEST(Walk, WhichSectorsStoreData) {
    struct row {
        uint8_t flags, size_code;
        int stores;
    };
    const row rows[] = {
        {0x00, 0, 1}, {0x01, 2, 1}, {0x02, 2, 1}, {0x04, 2, 1}, {0x07, 7, 1}, {0x40, 2, 1},  {0x80, 2, 1},
        {0x10, 2, 0}, {0x20, 2, 0}, {0x30, 2, 0}, {0xFF, 2, 0}, {0x00, 8, 0}, {0x00, 23, 0}, {0x00, 255, 0},
    };
    for (const row &r : rows) {
        td_sector_hdr hdr{0, 0, 1, r.size_code, r.flags, 0};
        EXPECT_EQ(td_sector_stores_data(&hdr), r.stores)
            << "flags " << unsigned{r.flags} << ", size code " << unsigned{r.size_code};
    }
}

// The steps of a walk of the whole image tell where a walk of each prefix
// stops: at a track header that would start at the cut it is done, at any
// other record that the cut reaches into it fails there.
std::vector<step> expected_prefix_walk(const std::vector<step> &whole, uint32_t len) {
    std::vector<step> expected;
    for (const step &s : whole) {
        bool track_starts = s.kind == track || s.kind == end_hdr || s.kind == done;
        if (track_starts && s.offset >= len) {
            expected.push_back({done, len, len});
            return expected;
        }
        if (s.next > len) {
            // An end-of-image header is a track header until it has parsed.
            expected.push_back({s.kind == end_hdr ? track : s.kind, s.offset, s.offset});
            return expected;
        }
        expected.push_back(s);
    }
    return expected;
}

// The rich image under the default rule, and one with sectors that store
// no data under the imaging program's rule.
struct prefix_case {
    const char *name;
    bytes image;
    td_walk_rule rule;
};

void PrintTo(const prefix_case &c, std::ostream *os) {
    *os << c.name;
}

bytes no_data_image() {
    return image_builder()
        .comment("x")
        .track(3, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x11)
        .sector_hdr(0, 0, 2, 2, 0x20)
        .sector(0, 0, 3, 0, 0x01, 2, {0, 2, 'a', 'b'})
        .track(2, 1, 0)
        .sector_hdr(1, 0, 1, 8)
        .sector(1, 0, 2, 1, 0, 1, {1, 0, 'p', 'q'})
        .end()
        .build();
}

class EveryPrefix : public testing::TestWithParam<prefix_case> {};

TEST_P(EveryPrefix, EndsOrFailsWhereTheCutIs) {
    const prefix_case &c = GetParam();
    buffer whole(c.image);
    walk_log full = walk_all(whole.file, c.rule);
    ASSERT_EQ(full.status, TD_OK);
    ASSERT_EQ(full.steps.back(), (step{done, whole.file.size, whole.file.size}));
    for (size_t len = 0; len <= c.image.size(); ++len) {
        buffer prefix(bytes(c.image.begin(), c.image.begin() + static_cast<std::ptrdiff_t>(len)));
        walk_log log = walk_all(prefix.file, c.rule);
        std::vector<step> expected = expected_prefix_walk(full.steps, static_cast<uint32_t>(len));
        EXPECT_EQ(log.steps, expected) << "prefix of " << len << " bytes";
        EXPECT_EQ(log.status, expected.back().kind == done ? TD_OK : TD_ERR_INVALID) << "prefix of " << len;
    }
}

INSTANTIATE_TEST_SUITE_P(Walk, EveryPrefix,
                         testing::Values(prefix_case{"rich_image", td_test::make_rich_image().image, always},
                                         prefix_case{"no_data_sectors", no_data_image(), no_data}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The prefixes at which the rich image's walk is done are exactly the ends
// of whole track records.
TEST(Walk, RichImageIsDoneExactlyAtItsCleanEnds) {
    const td_test::rich_image rich = td_test::make_rich_image();
    for (size_t len = 0; len <= rich.image.size(); ++len) {
        buffer prefix(bytes(rich.image.begin(), rich.image.begin() + static_cast<std::ptrdiff_t>(len)));
        EXPECT_EQ(walk_all(prefix.file, always).status == TD_OK, rich.clean_ends.count(len) == 1) << len;
    }
}

// An image of 4 GiB less one byte, for offsets at the top of the 32-bit
// range. Its 2^16 track records of 64 KiB each (one raw sector) come from
// one 64 MiB window of memory mapped over and over, so it costs a few MiB.
// The first window starts with the image header and a comment in place of
// its first track; the last one is a private copy whose last track each
// case rewrites.
class top_of_the_range {
  public:
    static constexpr uint64_t span = uint64_t{1} << 32;
    static constexpr uint32_t record = 1u << 16;
    static constexpr uint32_t window = 1u << 26;
    static constexpr uint32_t last_track = static_cast<uint32_t>(span - record);

    top_of_the_range() {
        void *area = mmap(nullptr, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t *>(area);
        int fd = memfd_create("td_walk_window", 0);
        if (fd < 0 || ftruncate(fd, window) != 0)
            return;
        for (uint32_t at = 0; at < window; at += record)
            write_track(fd, at);
        bool mapped = true;
        for (uint64_t at = 0; at < span && mapped; at += window) {
            int share = at == 0 || at + window == span ? MAP_PRIVATE : MAP_SHARED;
            mapped = mmap(base_ + at, window, PROT_READ | PROT_WRITE, share | MAP_FIXED, fd, 0) != MAP_FAILED;
        }
        close(fd);
        if (!mapped)
            return;
        // The image header with its comment bit, and a comment whose text
        // runs to the end of the first track record.
        const uint8_t hdr[] = {'T', 'D', 0, 0, 21, 2, 4, 0x80, 0, 2, 0, 0};
        std::memcpy(base_, hdr, sizeof hdr);
        constexpr uint16_t text_len = record - TD_IMG_HDR_SIZE - TD_COMMENT_HDR_SIZE;
        const uint8_t comment_hdr[] = {0, 0, text_len & 0xFF, text_len >> 8, 97, 1, 1, 0, 0, 0};
        std::memcpy(base_ + TD_IMG_HDR_SIZE, comment_hdr, sizeof comment_hdr);
        ready_ = true;
    }
    ~top_of_the_range() {
        if (base_ != nullptr)
            munmap(base_, span);
    }
    top_of_the_range(const top_of_the_range &) = delete;
    top_of_the_range &operator=(const top_of_the_range &) = delete;

    bool ready() const { return ready_; }
    uint8_t *at(uint32_t offset) { return base_ + offset; }
    td_file file(uint32_t size) const { return td_file{base_, size}; }

    // Rewrites the data header length of the last track's sector.
    void set_last_data_len(uint16_t len) {
        uint8_t *d = at(last_track + TD_TRACK_HDR_SIZE + TD_SECTOR_HDR_SIZE);
        d[0] = static_cast<uint8_t>(len & 0xFF);
        d[1] = static_cast<uint8_t>(len >> 8);
    }

  private:
    // A track of one raw sector whose payload fills the record.
    static void write_track(int fd, uint32_t at) {
        constexpr uint16_t len =
            record - TD_TRACK_HDR_SIZE - TD_SECTOR_HDR_SIZE - TD_SECTOR_DATA_HDR_SIZE + 1;
        const uint8_t hdrs[] = {1, 0, 0, 0, 0, 0, 1, 2, 0, 0, len & 0xFF, len >> 8, 0};
        if (pwrite(fd, hdrs, sizeof hdrs, at) != static_cast<ssize_t>(sizeof hdrs))
            std::abort();
    }

    uint8_t *base_ = nullptr;
    bool ready_ = false;
};

struct top_case {
    const char *name;
    uint16_t last_data_len;              // of the last track's sector
    std::vector<uint8_t> behind_payload; // bytes written right behind its payload
    std::vector<step> last_steps;        // the steps of the walk from the last track header on
    td_status status;
};

constexpr uint32_t top = UINT32_MAX;
constexpr uint32_t last_track = top_of_the_range::last_track;
constexpr uint32_t last_payload = last_track + 13;

const top_case top_cases[] = {
    // Offset plus length is exactly 2^32, 0 in 32 bits.
    {"payload_ends_at_2_32",
     65524,
     {},
     {{track, last_track, last_track + 4},
      {sector, last_track + 4, last_track + 10},
      {data, last_track + 10, last_payload},
      {payload, last_payload, last_payload}},
     TD_ERR_INVALID},
    {"largest_payload_past_the_end",
     65535,
     {},
     {{track, last_track, last_track + 4},
      {sector, last_track + 4, last_track + 10},
      {data, last_track + 10, last_payload},
      {payload, last_payload, last_payload}},
     TD_ERR_INVALID},
    {"payload_ends_at_the_last_byte",
     65523,
     {},
     {{track, last_track, last_track + 4},
      {sector, last_track + 4, last_track + 10},
      {data, last_track + 10, last_payload},
      {payload, last_payload, top},
      {track_end, top, top},
      {done, top, top}},
     TD_OK},
    {"track_header_of_the_last_four_bytes",
     65519,
     {0, 0, 0, 0},
     {{track, last_track, last_track + 4},
      {sector, last_track + 4, last_track + 10},
      {data, last_track + 10, last_payload},
      {payload, last_payload, top - 4},
      {track_end, top - 4, top - 4},
      {track, top - 4, top},
      {track_end, top, top},
      {done, top, top}},
     TD_OK},
    {"track_header_cut_by_the_last_byte",
     65520,
     {},
     {{track, last_track, last_track + 4},
      {sector, last_track + 4, last_track + 10},
      {data, last_track + 10, last_payload},
      {payload, last_payload, top - 3},
      {track_end, top - 3, top - 3},
      {track, top - 3, top - 3}},
     TD_ERR_INVALID},
};

void PrintTo(const top_case &c, std::ostream *os) {
    *os << c.name;
}

class TopOfTheRange : public testing::TestWithParam<top_case> {
  protected:
    static void SetUpTestSuite() { image = new top_of_the_range; }
    static void TearDownTestSuite() {
        delete image;
        image = nullptr;
    }
    static top_of_the_range *image;
};

top_of_the_range *TopOfTheRange::image = nullptr;

TEST_P(TopOfTheRange, OffsetsNeverWrap) {
    if (!image->ready())
        GTEST_SKIP() << "cannot map 4 GiB of address space here";
    const top_case &c = GetParam();
    image->set_last_data_len(c.last_data_len);
    uint32_t behind = last_payload + c.last_data_len - 1u;
    std::copy(c.behind_payload.begin(), c.behind_payload.end(), image->at(behind));

    td_file file = image->file(top);
    walk_log log = walk_all(file, always);
    // Every record lies behind the one before it; a wrap would go back.
    for (size_t i = 1; i < log.steps.size(); ++i) {
        ASSERT_GE(log.steps[i].offset, log.steps[i - 1].next) << "step " << i;
        ASSERT_GE(log.steps[i].next, log.steps[i].offset) << "step " << i;
    }
    ASSERT_GE(log.steps.size(), c.last_steps.size());
    auto tail_start = log.steps.end() - static_cast<std::ptrdiff_t>(c.last_steps.size());
    EXPECT_EQ(std::vector<step>(tail_start, log.steps.end()), c.last_steps);
    // Before the last track: the image header, the comment, and every other
    // track as a track header, sector header, data header, payload and end.
    constexpr size_t tracks_before = top_of_the_range::span / top_of_the_range::record - 2;
    EXPECT_EQ(static_cast<size_t>(tail_start - log.steps.begin()), 2 + 5 * tracks_before);
    EXPECT_EQ(std::count_if(log.steps.begin(), tail_start, [](const step &s) { return s.kind == track; }),
              static_cast<std::ptrdiff_t>(tracks_before));
    EXPECT_EQ(log.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Walk, TopOfTheRange, testing::ValuesIn(top_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---- The rule an image walks under ------------------------------------

// What td_file_walk_rule gives, and where td_unpack cuts the same image's
// decoded body: behind the later of the end-of-image headers the two walks
// reach (0: neither reaches one, and the stream counts as damaged).
struct rule_case {
    const char *name;
    bytes image;
    td_walk_rule rule;
    uint32_t end;
};

void PrintTo(const rule_case &c, std::ostream *os) {
    *os << c.name;
}

uint32_t size_of(const bytes &image) {
    return static_cast<uint32_t>(image.size());
}

// How far a walk reads the whole buffer: the offset of the record that
// fails, or UINT32_MAX at the end of the buffer.
uint32_t reach(const td_file &file, td_walk_rule rule) {
    walk_log log = walk_all(file, rule);
    return log.status == TD_OK ? UINT32_MAX : log.steps.back().offset;
}

// Whether the walk under `rule` meets an end-of-image header.
bool reaches_an_end(const td_file &file, td_walk_rule rule) {
    walk_log log = walk_all(file, rule);
    return std::any_of(log.steps.begin(), log.steps.end(),
                       [](const auto &step) { return step.kind == TD_REC_END_HDR; });
}

bytes allocated_only() {
    return one_track(2).raw_sector(0, 0, 1).no_data_sector(0, 0, 2, 2).end().build();
}

bytes flagged_with_data() {
    return one_track().sector(0, 0, 1, 2, TD_FLAG_SKIPPED, TD_ENC_RAW, bytes(512, 0)).end().build();
}

const rule_case rule_cases[] = {
    // Alike under both rules: the default.
    {"header_only", image_builder().build(), always, 0},
    {"no_end_of_image_header", one_track().raw_sector(0, 0, 1).build(), always, 0},
    {"every_sector_with_data", one_track().raw_sector(0, 0, 1).end().build(), always,
     size_of(one_track().raw_sector(0, 0, 1).end().build())},
    // Both walks reach the same end-of-image header and fail alike in the
    // two bytes behind it.
    {"same_end_then_junk", one_track().raw_sector(0, 0, 1).end().append({1, 2}).build(), always,
     size_of(one_track().raw_sector(0, 0, 1).end().build())},
    // Images whose sectors without data need the imaging program's rule:
    // read as if it had data, the sector without data takes the
    // end-of-image header for its data header, whose payload runs past the
    // buffer.
    {"sector_without_data", allocated_only(), no_data, size_of(allocated_only())},
    {"size_code_8_without_data", one_track(2).raw_sector(0, 0, 1).no_data_sector(0, 0, 2, 8, 0).end().build(),
     no_data, size_of(one_track(2).raw_sector(0, 0, 1).no_data_sector(0, 0, 2, 8, 0).end().build())},
    // Damaged, cut in the last sector's payload: the walk under the
    // imaging program's rule gets there; the other takes the next sector
    // header's bytes (0, 0, 2) for a data header of length 0 right behind
    // the sector without data.
    {"sector_without_data_cut_short",
     cut(one_track(2).no_data_sector(0, 0, 1, 2).raw_sector(0, 0, 2).build(), 100), no_data, 0},
    // Images that store data for every sector, flagged ones included. Read
    // without it, the walk takes the data header for a sector header and
    // fails in the payload's zeros (a data header of length 0).
    {"flagged_sector_with_data", flagged_with_data(), always, size_of(flagged_with_data())},
    // The same with a data header of length 255: read without data, it is
    // an end-of-image header before the true one.
    {"flagged_sector_with_data_and_a_stray_255",
     one_track().sector(0, 0, 1, 2, TD_FLAG_NO_DATA, TD_ENC_RAW, bytes(254, 0)).end().build(), always,
     size_of(one_track().sector(0, 0, 1, 2, TD_FLAG_NO_DATA, TD_ENC_RAW, bytes(254, 0)).end().build())},
    // Damaged, cut in the second sector's payload: only the walk with data
    // gets there.
    {"flagged_sector_with_data_cut_short",
     cut(one_track(2)
             .sector(0, 0, 1, 2, TD_FLAG_SKIPPED, TD_ENC_RAW, bytes(512, 0))
             .raw_sector(0, 0, 2)
             .build(),
         100),
     always, 0},
    // A sector without data, the end-of-image header at 26, then 253 zeros:
    // read as if the sector had data, the end-of-image header and the
    // zeros are its 254-byte payload, which ends with the buffer, while the
    // imaging program's rule reaches the end-of-image header. The rule
    // that reaches an end-of-image header wins, whatever follows it.
    {"sector_without_data_then_zeros_that_read_as_its_data",
     one_track().no_data_sector(0, 0, 1, 2).end().append(bytes(253, 0)).build(), no_data, 26},
    // A whole image followed by transfer padding: both rules reach the
    // end-of-image header, the default stands, though neither walk reads
    // the padding as records.
    {"padding_behind_the_end", one_track().raw_sector(0, 0, 1).end().append(bytes(128, 0x1A)).build(), always,
     size_of(one_track().raw_sector(0, 0, 1).end().build())},
    {"allocated_only_then_padding", [] {
         bytes b = allocated_only();
         b.insert(b.end(), 128, 0x1A);
         return b;
     }(), no_data, size_of(allocated_only())},
};

class WalkRule : public testing::TestWithParam<rule_case> {};

TEST_P(WalkRule, OfTheImageAndWhereItEnds) {
    const rule_case &c = GetParam();
    buffer b(c.image);
    EXPECT_EQ(td_file_walk_rule(&b.file), c.rule);
    // The rule's walk reaches an end-of-image header where either does;
    // where neither does, it reads at least as far as the other, further
    // when it is not the default.
    const td_walk_rule other = c.rule == always ? no_data : always;
    if (reaches_an_end(b.file, other)) {
        EXPECT_TRUE(reaches_an_end(b.file, c.rule));
    } else if (!reaches_an_end(b.file, c.rule)) {
        if (c.rule == always)
            EXPECT_GE(reach(b.file, always), reach(b.file, no_data));
        else
            EXPECT_GT(reach(b.file, c.rule), reach(b.file, other));
    }

    buffer packed(td_test::pack_image(c.image));
    td_file normal{};
    td_status status = td_unpack(&packed.file, &normal);
    if (c.end == 0) {
        EXPECT_EQ(status, TD_ERR_INVALID);
    } else {
        EXPECT_EQ(status, TD_OK);
        EXPECT_EQ(normal.size, c.end);
        EXPECT_TRUE(normal.data != nullptr &&
                    std::equal(normal.data, normal.data + std::min(normal.size, c.end), c.image.begin()));
    }
    td_file_free(&normal);
}

INSTANTIATE_TEST_SUITE_P(Walk, WalkRule, testing::ValuesIn(rule_cases),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

} // namespace
