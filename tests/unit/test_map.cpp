// The disk picture (td_disk_svg) and the sector states it colours by, on
// disk models filled in code, so each case shows the fields that matter.
#include "memory_sink.hpp"
#include "run.hpp"
#include "svg_facts.hpp"

#include "teledisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using td_test::svg_arc;
using td_test::svg_arcs;

constexpr double two_pi = 2 * 3.14159265358979323846;

// A sector as a case states it; the ID field names the track's cylinder
// and head unless told otherwise.
struct sector_layout {
    uint8_t number;
    uint8_t size_code = 2;
    uint8_t flags = 0;
    bool has_data = true;
    bool crc_ok = true;
    int id_cylinder = -1; // -1: the track's
    int id_head = -1;
};

// A disk model held in vectors: tracks are added in stored order.
class disk_fixture {
  public:
    disk_fixture &track(uint8_t cylinder, uint8_t head, std::vector<sector_layout> layouts, bool fm = false) {
        td_disk_track t{};
        t.cylinder = cylinder;
        t.head = head;
        t.fm = fm ? 1 : 0;
        t.first = static_cast<uint32_t>(sectors_.size());
        t.count = static_cast<uint32_t>(layouts.size());
        for (const sector_layout &layout : layouts) {
            td_disk_sector s{};
            s.cylinder = layout.id_cylinder < 0 ? cylinder : static_cast<uint8_t>(layout.id_cylinder);
            s.head = layout.id_head < 0 ? head : static_cast<uint8_t>(layout.id_head);
            s.number = layout.number;
            s.size_code = layout.size_code;
            s.flags = layout.flags;
            s.has_data = layout.has_data ? 1 : 0;
            s.crc_ok = layout.has_data && layout.crc_ok ? 1 : 0;
            s.size = layout.size_code < 24 ? uint32_t{128} << layout.size_code : 0;
            s.enc = layout.has_data ? TD_ENC_RAW : 0;
            s.expanded_len = layout.has_data ? s.size : 0;
            sectors_.push_back(s);
        }
        tracks_.push_back(t);
        return *this;
    }

    // A track of `count` good 512-byte sectors numbered from 1.
    disk_fixture &plain_track(uint8_t cylinder, uint8_t head, unsigned count = 9) {
        std::vector<sector_layout> layouts;
        for (unsigned n = 1; n <= count; ++n)
            layouts.push_back({static_cast<uint8_t>(n)});
        return track(cylinder, head, layouts);
    }

    disk_fixture &comment(std::string text) {
        comment_ = std::move(text);
        has_comment_ = true;
        return *this;
    }

    disk_fixture &damaged() {
        damaged_ = true;
        return *this;
    }

    const td_disk *disk() {
        disk_ = td_disk{};
        disk_.img.version = 21;
        disk_.img.sides = 2;
        disk_.tracks = tracks_.data();
        disk_.track_count = static_cast<uint32_t>(tracks_.size());
        disk_.sectors = sectors_.data();
        disk_.sector_count = static_cast<uint32_t>(sectors_.size());
        disk_.has_comment = has_comment_ ? 1 : 0;
        disk_.comment.len = static_cast<uint16_t>(comment_.size());
        disk_.comment.text = reinterpret_cast<const uint8_t *>(comment_.data());
        disk_.damaged = damaged_ ? 1 : 0;
        return &disk_;
    }

  private:
    std::vector<td_disk_track> tracks_;
    std::vector<td_disk_sector> sectors_;
    std::string comment_;
    bool has_comment_ = false;
    bool damaged_ = false;
    td_disk disk_{};
};

std::string svg_of(const td_disk *disk, const td_map_options *options = nullptr) {
    td_test::memory_sink out;
    td_sink sink = out.sink();
    EXPECT_EQ(td_disk_svg(disk, options, &sink), TD_OK);
    return std::string(out.data.begin(), out.data.end());
}

// Writes `svg` to a scratch file and has xmllint read it.
void expect_well_formed(const std::string &svg) {
    td_test::temp_dir dir;
    td_test::write_file(dir / "map.svg", std::vector<uint8_t>(svg.begin(), svg.end()));
    td_test::expect_well_formed(dir / "map.svg");
}

constexpr unsigned bit(td_sector_state s) {
    return 1u << s;
}

// ---- Sector states ----------------------------------------------------

struct state_case {
    const char *name;
    std::vector<sector_layout> track; // on cylinder 3, head 1
    uint32_t index;                   // the sector looked at
    td_sector_state main;
    unsigned all;
};

const state_case state_cases[] = {
    {"plain_sector_is_good", {{1}, {2}}, 1, TD_STATE_GOOD, 0},
    {"flag_0x20_id_without_data", {{1}, {2, 2, 0x20, false}}, 1, TD_STATE_NO_DATA, bit(TD_STATE_NO_DATA)},
    {"flag_0x10_not_allocated", {{1}, {2, 2, 0x10, false}}, 1, TD_STATE_NO_DATA, bit(TD_STATE_NO_DATA)},
    {"size_code_8_stores_nothing",
     {{1}, {2}, {3, 8, 0, false}},
     2,
     TD_STATE_NO_DATA,
     bit(TD_STATE_NO_DATA) | bit(TD_STATE_OTHER_SIZE)},
    {"flag_0x02_crc_error", {{1}, {2, 2, 0x02}}, 1, TD_STATE_CRC_ERROR, bit(TD_STATE_CRC_ERROR)},
    // The two kinds of bad sector stay apart: the stored CRC that does not
    // match is the image file's corruption, the flag the original disk's;
    // corruption comes first.
    {"crc_that_does_not_match", {{1}, {2, 2, 0, true, false}}, 1, TD_STATE_CORRUPT, bit(TD_STATE_CORRUPT)},
    {"flagged_and_not_matching",
     {{1}, {2, 2, 0x02, true, false}},
     1,
     TD_STATE_CORRUPT,
     bit(TD_STATE_CORRUPT) | bit(TD_STATE_CRC_ERROR)},
    {"corrupt_and_deleted",
     {{1}, {2, 2, 0x04, true, false}},
     1,
     TD_STATE_CORRUPT,
     bit(TD_STATE_CORRUPT) | bit(TD_STATE_DELETED)},
    {"flag_0x04_deleted", {{1}, {2, 2, 0x04}}, 1, TD_STATE_DELETED, bit(TD_STATE_DELETED)},
    {"flag_0x01_duplicate", {{1}, {2, 2, 0x01}}, 1, TD_STATE_DUPLICATE, bit(TD_STATE_DUPLICATE)},
    {"second_copy_of_a_number", {{1}, {2}, {1}}, 2, TD_STATE_DUPLICATE, bit(TD_STATE_DUPLICATE)},
    {"first_copy_of_a_repeated_number", {{1}, {2}, {1}}, 0, TD_STATE_GOOD, 0},
    {"id_names_another_cylinder",
     {{1}, {2, 2, 0, true, true, 7}},
     1,
     TD_STATE_OTHER_ID,
     bit(TD_STATE_OTHER_ID)},
    {"id_names_another_head",
     {{1}, {2, 2, 0, true, true, -1, 0}},
     1,
     TD_STATE_OTHER_ID,
     bit(TD_STATE_OTHER_ID)},
    {"size_other_than_the_usual", {{1}, {2, 1}, {3}}, 1, TD_STATE_OTHER_SIZE, bit(TD_STATE_OTHER_SIZE)},
    {"usual_size_tie_goes_to_the_smaller",
     {{1, 3}, {2, 3}, {3, 1}, {4, 1}},
     0,
     TD_STATE_OTHER_SIZE,
     bit(TD_STATE_OTHER_SIZE)},
    {"usual_size_tie_smaller_is_usual", {{1, 3}, {2, 3}, {3, 1}, {4, 1}}, 2, TD_STATE_GOOD, 0},
    // Sectors without data have no real size: they do not outvote the
    // good sector, and are of another size themselves.
    {"sectors_without_data_do_not_count_toward_the_usual_size",
     {{1}, {2, 8, 0, false}, {3, 8, 0, false}},
     0,
     TD_STATE_GOOD,
     0},
    {"track_without_a_real_size",
     {{1, 8, 0, false}, {2, 8, 0, false}},
     0,
     TD_STATE_NO_DATA,
     bit(TD_STATE_NO_DATA) | bit(TD_STATE_OTHER_SIZE)},
    {"crc_error_before_deleted",
     {{1}, {2, 2, 0x06}},
     1,
     TD_STATE_CRC_ERROR,
     bit(TD_STATE_CRC_ERROR) | bit(TD_STATE_DELETED)},
    {"no_data_before_everything",
     {{1}, {1, 3, 0x25, false, false, 9}},
     1,
     TD_STATE_NO_DATA,
     bit(TD_STATE_NO_DATA) | bit(TD_STATE_DELETED) | bit(TD_STATE_DUPLICATE) | bit(TD_STATE_OTHER_ID) |
         bit(TD_STATE_OTHER_SIZE)},
};

class SectorStates : public testing::TestWithParam<state_case> {};

TEST_P(SectorStates, MainStateAndEveryStateThatApplies) {
    const state_case &c = GetParam();
    disk_fixture f;
    f.track(3, 1, c.track);
    const td_disk *disk = f.disk();
    unsigned all = 0xDEAD;
    EXPECT_EQ(td_disk_sector_state(disk, &disk->tracks[0], c.index, &all), c.main);
    EXPECT_EQ(all, c.all);
    EXPECT_EQ(td_disk_sector_state(disk, &disk->tracks[0], c.index, nullptr), c.main);
}

INSTANTIATE_TEST_SUITE_P(Table, SectorStates, testing::ValuesIn(state_cases),
                         [](const testing::TestParamInfo<state_case> &param) { return param.param.name; });

TEST(SectorStates, NamesAndCounts) {
    const char *names[TD_SECTOR_STATES] = {"good",           "no data",
                                           "data CRC error", "deleted data",
                                           "duplicate",      "other cylinder/head",
                                           "other size",     "corrupt in the image file"};
    for (int s = 0; s < TD_SECTOR_STATES; ++s)
        EXPECT_STREQ(td_sector_state_str(static_cast<td_sector_state>(s)), names[s]);
    // Through an int, as a C caller may pass any value.
    volatile int unknown = TD_SECTOR_STATES;
    EXPECT_STREQ(td_sector_state_str(static_cast<td_sector_state>(unknown)), "unknown");

    // The repeated number counts on its own track only.
    disk_fixture f;
    f.track(0, 0, {{1}, {2, 2, 0x02}, {1}}).track(0, 1, {{1}, {2, 2, 0x20, false}, {3, 1}}).plain_track(1, 0);
    uint32_t counts[TD_SECTOR_STATES];
    std::memset(counts, 0xFF, sizeof counts);
    td_disk_state_counts(f.disk(), counts);
    const uint32_t expected[TD_SECTOR_STATES] = {11, 1, 1, 0, 1, 0, 1};
    for (int s = 0; s < TD_SECTOR_STATES; ++s)
        EXPECT_EQ(counts[s], expected[s]) << td_sector_state_str(static_cast<td_sector_state>(s));
}

// ---- "Other size" is what the IMD export drops -------------------------

struct size_case {
    const char *name;
    std::vector<sector_layout> track;
    std::vector<uint8_t> other_size; // sector numbers, in stored order
};

const size_case size_cases[] = {
    {"one_of_another_size", {{1}, {2, 1}, {3}}, {2}},
    // A tie goes to the smaller size, here the later one.
    {"two_1024_then_two_512", {{1, 3}, {2, 3}, {3, 2}, {4, 2}}, {1, 2}},
    {"two_512_then_two_1024", {{1, 2}, {2, 2}, {3, 3}, {4, 3}}, {3, 4}},
    {"more_sectors_without_data_than_with", {{1}, {2, 8, 0, false}, {3, 8, 0, false}}, {2, 3}},
    {"more_16k_sectors_than_real_ones", {{1, 7}, {2, 7}, {3}}, {1, 2}},
    {"flagged_without_data_keeps_its_size",
     {{1, 1, TD_FLAG_NO_DATA, false}, {2, 1, TD_FLAG_SKIPPED, false}, {3}},
     {3}},
};

class OtherSize : public testing::TestWithParam<size_case> {};

TEST_P(OtherSize, PictureAndImdExportAgree) {
    const size_case &c = GetParam();
    disk_fixture f;
    f.track(0, 0, c.track);
    const td_disk *disk = f.disk();
    std::vector<uint8_t> other;
    for (uint32_t i = 0; i < disk->tracks[0].count; ++i) {
        unsigned all = 0;
        td_disk_sector_state(disk, &disk->tracks[0], i, &all);
        if ((all & bit(TD_STATE_OTHER_SIZE)) != 0)
            other.push_back(disk->sectors[i].number);
    }
    EXPECT_EQ(other, c.other_size);

    // What the IMD writer drops for its size: another one than the track's,
    // or one IMD cannot hold.
    std::vector<uint8_t> dropped;
    td_loss_sink losses{[](void *ctx, const td_loss *loss) {
                            if (loss->kind == TD_LOSS_MIXED_SIZE || loss->kind == TD_LOSS_LARGE)
                                static_cast<std::vector<uint8_t> *>(ctx)->push_back(loss->sector);
                        },
                        &dropped};
    td_write_imd(disk, 0, nullptr, &losses);
    std::sort(dropped.begin(), dropped.end());
    EXPECT_EQ(dropped, c.other_size);
}

INSTANTIATE_TEST_SUITE_P(Table, OtherSize, testing::ValuesIn(size_cases),
                         [](const testing::TestParamInfo<size_case> &param) { return param.param.name; });

// ---- The picture -----------------------------------------------------

// Where the arcs of one disk are centred: the disk's square below the header.
struct disk_centre {
    double x, y;
};

disk_centre centre_of(const std::string &svg, unsigned disk, double size) {
    // The empty-ring circle of each disk is drawn at its centre.
    size_t at = 0;
    for (unsigned d = 0; d <= disk; ++d)
        at = svg.find("<circle cx=\"", at + 1);
    const char *p = svg.c_str() + at + 12;
    char *end = nullptr;
    double x = std::strtod(p, &end);
    double y = std::strtod(end + 6, &end);
    EXPECT_NEAR(x, size * disk + size / 2, 0.06);
    return {x, y};
}

double start_angle(const svg_arc &a, disk_centre c) {
    return td_test::clockwise_angle(c.x, c.y, a.x0, a.y0);
}
double end_angle(const svg_arc &a, disk_centre c) {
    double e = td_test::clockwise_angle(c.x, c.y, a.x1, a.y1);
    return e < start_angle(a, c) ? e + two_pi : e;
}

TEST(DiskPicture, OneArcPerSectorInStoredOrderSizedBySize) {
    // An interleaved track with one double-size sector, and a full track
    // that sets the ring's revolution.
    disk_fixture f;
    f.track(0, 0, {{1}, {4}, {2}, {5, 3}, {3}}).track(1, 0, {{1}, {2}, {3}, {4}, {5}, {6}});
    std::string svg = svg_of(f.disk());
    expect_well_formed(svg);
    std::vector<svg_arc> arcs = svg_arcs(svg);
    ASSERT_EQ(arcs.size(), 11u);
    const char *numbers[] = {"0/0/1,", "0/0/4,", "0/0/2,", "0/0/5,", "0/0/3,"};
    disk_centre c = centre_of(svg, 0, 800);
    double unit = two_pi / 6; // one 512-byte sector of the six-sector revolution
    double expected_start = 0;
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(arcs[i].title.rfind(numbers[i], 0), 0u) << arcs[i].title;
        double length = i == 3 ? 2 * unit : unit;
        // Each arc leaves 4% of its length free at both ends.
        EXPECT_NEAR(start_angle(arcs[i], c), expected_start + 0.04 * length, 0.01);
        EXPECT_NEAR(end_angle(arcs[i], c), expected_start + 0.96 * length, 0.01);
        expected_start += length;
    }
    EXPECT_EQ(arcs[3].css_class, "other-size");
    EXPECT_EQ(arcs[3].title, "0/0/5, 1024 bytes, flags 0x00, MFM, stored raw: other size");
    EXPECT_EQ(arcs[0].css_class, "good");
    EXPECT_EQ(arcs[0].title, "0/0/1, 512 bytes, flags 0x00, MFM, stored raw: good");
}

TEST(DiskPicture, ShortTrackLeavesAGapLongTrackIsSqueezed) {
    disk_fixture f;
    f.plain_track(0, 0).plain_track(1, 0).plain_track(2, 0, 8).plain_track(3, 0, 12);
    std::string svg = svg_of(f.disk());
    std::vector<svg_arc> arcs = svg_arcs(svg);
    ASSERT_EQ(arcs.size(), 9u + 9 + 8 + 12);
    disk_centre c = centre_of(svg, 0, 800);
    // Cylinder 2: eight ninths of the ring, the last arc ends before 8/9.
    EXPECT_NEAR(end_angle(arcs[25], c), two_pi * (7 + 0.96) / 9, 0.01);
    // Cylinder 3: twelve sectors in one turn.
    EXPECT_NEAR(end_angle(arcs[37], c), two_pi * (11 + 0.96) / 12, 0.01);
}

TEST(DiskPicture, RingPerCylinderFromTheOutsideAndEmptyRingsForMissingTracks) {
    disk_fixture f;
    f.plain_track(0, 0, 2).plain_track(3, 0, 2);
    std::string svg = svg_of(f.disk());
    std::vector<svg_arc> arcs = svg_arcs(svg);
    ASSERT_EQ(arcs.size(), 4u);
    // Four rings between the outer edge and the hub, cylinder 0 outermost:
    // cylinders 1 and 2 are empty rings between them.
    double outer = 400 - 16, hub = outer * 0.18, pitch = (outer - hub) / 4;
    EXPECT_NEAR(arcs[0].radius, outer - 0.5 * pitch, 0.06);
    EXPECT_NEAR(arcs[2].radius, outer - 3.5 * pitch, 0.06);
    // Arcs fill 82% of their ring's width: 78.72 * 0.82.
    EXPECT_NE(svg.find("<g fill=\"none\" stroke-width=\"64.6\">"), std::string::npos);
}

TEST(DiskPicture, OneDiskPerHeadSideBySide) {
    struct layout_case {
        const char *name;
        std::vector<uint8_t> heads; // one track each, on cylinder 0
        uint32_t size;
        std::vector<std::string> labels;
    };
    const layout_case cases[] = {
        {"two_heads", {0, 1}, 800, {"head 0", "head 1"}},
        {"head_1_alone", {1}, 800, {"head 1"}},
        {"no_track_draws_head_0", {}, 300, {"head 0"}},
        {"heads_in_stored_order_drawn_ascending", {1, 0}, 100, {"head 0", "head 1"}},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        disk_fixture f;
        for (uint8_t head : c.heads)
            f.plain_track(0, head, 3);
        td_map_options options{c.size, "x.td0"};
        std::string svg = svg_of(f.disk(), &options);
        std::string width = "width=\"" + std::to_string(c.size * c.labels.size()) + "\"";
        EXPECT_NE(svg.find(width), std::string::npos);
        size_t at = 0;
        for (const std::string &label : c.labels) {
            at = svg.find(">" + label + "</text>", at);
            EXPECT_NE(at, std::string::npos) << label;
        }
        EXPECT_EQ(svg_arcs(svg).size(), 3 * c.heads.size());
        if (!c.heads.empty()) {
            // head 1's arcs sit in the second square when there are two.
            disk_centre centre = centre_of(svg, static_cast<unsigned>(c.labels.size() - 1), c.size);
            for (const svg_arc &a : svg_arcs(svg)) {
                if (a.title.find("/1/") == 1) {
                    EXPECT_NEAR(std::hypot(a.x0 - centre.x, a.y0 - centre.y), a.radius, 0.2);
                }
            }
        }
    }
}

TEST(DiskPicture, HeaderTextsAreEscapedAndWellFormed) {
    disk_fixture f;
    // The comment's first line, in code page 437, with every XML special
    // character and a control character; the second line is not shown.
    f.comment(std::string("Disk <1> & \"2\" 'x' \x82t\x82 \x01\xB0  \rsecond line\0more", 44))
        .track(0, 0, {{1}, {2, 2, 0x02}})
        .damaged();
    std::string name = "a<b>&\"c\"'d' \xC3\xA9 \xFF\xE2\x82 end";
    td_map_options options{0, name.c_str()};
    std::string svg = svg_of(f.disk(), &options);
    expect_well_formed(svg);
    EXPECT_NE(svg.find(">Disk &lt;1&gt; &amp; &quot;2&quot; &apos;x&apos; \xC3\xA9t\xC3\xA9 "
                       "\xEF\xBF\xBD\xE2\x96\x91</text>"),
              std::string::npos)
        << svg.substr(0, 2000);
    EXPECT_EQ(svg.find("second line"), std::string::npos);
    std::string shown_name =
        "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos; \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD end";
    EXPECT_NE(svg.find("<title>" + shown_name + "</title>"), std::string::npos);
    EXPECT_NE(svg.find(" class=\"name\">" + shown_name + "</text>"), std::string::npos);
    EXPECT_NE(svg.find("2 sectors"), std::string::npos);
    EXPECT_NE(svg.find("damaged after track 0/0"), std::string::npos);
    EXPECT_NE(svg.find(">good 1</text>"), std::string::npos);
    EXPECT_NE(svg.find(">data CRC error 1</text>"), std::string::npos);
    EXPECT_NE(svg.find(">no data 0</text>"), std::string::npos);
    EXPECT_NE(svg.find("<path stroke=\"#ececec\""), std::string::npos);
    EXPECT_NE(svg.find(">no sector</text>"), std::string::npos);
}

TEST(DiskPicture, LongCommentLineIsCut) {
    disk_fixture f;
    f.comment(std::string(300, 'c')).plain_track(0, 0, 1);
    std::string svg = svg_of(f.disk());
    EXPECT_NE(svg.find(">" + std::string(120, 'c') + "\xE2\x80\xA6</text>"), std::string::npos);
}

TEST(DiskPicture, NoTrackAndDamageBeforeTheFirstTrack) {
    disk_fixture f;
    f.damaged();
    std::string svg = svg_of(f.disk());
    expect_well_formed(svg);
    EXPECT_TRUE(svg_arcs(svg).empty());
    EXPECT_NE(svg.find("damaged before the first track"), std::string::npos);
    EXPECT_NE(svg.find("0 tracks, 0 sectors"), std::string::npos);
}

TEST(DiskPicture, SizeOutOfRangeWritesNothing) {
    disk_fixture f;
    f.plain_track(0, 0);
    for (uint32_t size : {uint32_t{1}, uint32_t{TD_MAP_MIN_SIZE - 1}, uint32_t{TD_MAP_MAX_SIZE + 1}}) {
        td_test::memory_sink out;
        td_sink sink = out.sink();
        td_map_options options{size, nullptr};
        EXPECT_EQ(td_disk_svg(f.disk(), &options, &sink), TD_ERR_INVALID) << size;
        EXPECT_EQ(out.calls, 0u);
    }
    for (uint32_t size : {uint32_t{TD_MAP_MIN_SIZE}, uint32_t{TD_MAP_MAX_SIZE}}) {
        td_map_options options{size, nullptr};
        std::string svg = svg_of(f.disk(), &options);
        EXPECT_NE(svg.find("width=\"" + std::to_string(size) + "\""), std::string::npos);
    }
    // No options and size 0 are the default size.
    td_map_options zero{0, nullptr};
    EXPECT_EQ(svg_of(f.disk()), svg_of(f.disk(), &zero));
    EXPECT_NE(svg_of(f.disk()).find("width=\"800\""), std::string::npos);
}

TEST(DiskPicture, SinkThatFallsShortIsAnIoError) {
    disk_fixture f;
    for (uint8_t c = 0; c < 40; ++c)
        f.plain_track(c, 0, 18);
    std::string whole = svg_of(f.disk());
    ASSERT_GT(whole.size(), 100000u);
    // A sink that takes `capacity` bytes, then refuses, and counts the puts
    // it gets after refusing.
    struct short_sink {
        std::string data;
        size_t capacity;
        bool refused = false;
        unsigned puts_after_refusal = 0;
        static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
            auto *self = static_cast<short_sink *>(ctx);
            if (self->refused) {
                ++self->puts_after_refusal;
                return 0;
            }
            for (size_t i = 0; i < count; ++i)
                self->data.append(reinterpret_cast<const char *>(unit), len);
            if (self->data.size() > self->capacity) {
                self->data.resize(self->capacity);
                self->refused = true;
                return 0;
            }
            return 1;
        }
    };
    for (size_t capacity : {size_t{0}, size_t{10}, size_t{16384}, size_t{50000}, whole.size() - 1}) {
        short_sink out{{}, capacity};
        td_sink sink{&short_sink::put, &out};
        EXPECT_EQ(td_disk_svg(f.disk(), nullptr, &sink), TD_ERR_IO) << capacity;
        EXPECT_TRUE(out.refused);
        EXPECT_EQ(out.puts_after_refusal, 0u);
        EXPECT_EQ(out.data, whole.substr(0, capacity));
    }
}

// ---- Heads drawn as disks, heads listed, tracks stored again ----------

struct bounded_case {
    const char *name;
    void (*build)(disk_fixture &);
    std::vector<std::string> disks;  // the disk labels, left to right
    std::vector<std::string> listed; // the heads not drawn, in order
    std::string stored_again;        // the header line on tracks stored again; "" for none
    size_t arcs;
    double max_height; // of the whole picture, its cylinder scale included
};

std::vector<std::string> listed_heads_2_to_127() {
    std::vector<std::string> listed;
    for (unsigned h = 2; h < 128; ++h)
        listed.push_back("head " + std::to_string(h) + ": 1 track, 3 sectors");
    return listed;
}

const bounded_case bounded_cases[] = {
    {"two_sides_draw_two_disks_and_list_nothing",
     [](disk_fixture &f) {
         for (uint8_t c = 0; c < 3; ++c)
             f.plain_track(c, 0).plain_track(c, 1);
     },
     {"head 0", "head 1"},
     {},
     "",
     54,
     1050},
    // Every head holds a sector of the raw geometry: two are drawn, the
    // other 126 listed in rows (one per line would be 3000 pixels).
    {"track_on_each_of_128_heads",
     [](disk_fixture &f) {
         for (uint8_t h = 0; h < 128; ++h)
             f.plain_track(0, h, 3);
     },
     {"head 0", "head 1"},
     listed_heads_2_to_127(),
     "",
     6,
     1700},
    {"many_copies_of_one_track",
     [](disk_fixture &f) {
         for (int i = 0; i < 50; ++i)
             f.plain_track(0, 0);
         f.plain_track(1, 0);
     },
     {"head 0"},
     {},
     "1 cylinder/head holds more than one track, each drawn once: 0/0 \xC3\x97"
     "50",
     18,
     1050},
    {"copies_of_several_tracks_first_six_named",
     [](disk_fixture &f) {
         for (int i = 0; i < 3; ++i)
             for (uint8_t c = 0; c < 8; ++c)
                 f.plain_track(c, 0, 2).plain_track(c, 1, 2);
     },
     {"head 0", "head 1"},
     {},
     "16 cylinders/heads hold more than one track, each drawn once: 0/0 \xC3\x97"
     "3, 1/0 \xC3\x97"
     "3, 2/0 \xC3\x97"
     "3, 3/0 \xC3\x97"
     "3, 4/0 \xC3\x97"
     "3, 5/0 \xC3\x97"
     "3, \xE2\x80\xA6",
     32,
     1050},
    // A stray head whose sectors are of another size: listed, and its
    // cylinder adds no rings to the disk drawn.
    {"one_stray_head_of_another_size",
     [](disk_fixture &f) {
         for (uint8_t c = 0; c < 40; ++c)
             f.plain_track(c, 0);
         f.track(70, 5, {{1, 3}, {2, 3}});
     },
     {"head 0"},
     {"head 5: 1 track, 2 sectors"},
     "",
     360,
     1050},
    {"empty_track_on_the_other_side",
     [](disk_fixture &f) {
         for (uint8_t c = 0; c < 3; ++c)
             f.plain_track(c, 0);
         f.track(0, 1, {});
     },
     {"head 0"},
     {"head 1: 1 track, 0 sectors"},
     "",
     27,
     1050},
    // Side 1 in another sector size than the raw geometry's (a real kind
    // of disk): both sides of a floppy are drawn.
    {"side_1_of_another_size_is_drawn",
     [](disk_fixture &f) {
         for (uint8_t c = 0; c < 3; ++c)
             f.plain_track(c, 0).track(c, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}});
     },
     {"head 0", "head 1"},
     {},
     "",
     39,
     1050},
    // A stray head that holds sectors of the geometry is a disk of it.
    {"stray_head_in_the_geometry_is_drawn",
     [](disk_fixture &f) {
         for (uint8_t c = 0; c < 3; ++c)
             f.plain_track(c, 0);
         f.plain_track(1, 64);
     },
     {"head 0", "head 64"},
     {},
     "",
     36,
     1050},
    // Three heads in the geometry: the two with the most of its sectors
    // are drawn.
    {"heads_with_the_most_geometry_sectors_are_drawn",
     [](disk_fixture &f) {
         f.plain_track(0, 1, 1);
         for (uint8_t c = 0; c < 3; ++c)
             f.plain_track(c, 0).plain_track(c, 2);
     },
     {"head 0", "head 2"},
     {"head 1: 1 track, 1 sector"},
     "",
     54,
     1050},
};

void PrintTo(const bounded_case &c, std::ostream *os) {
    *os << c.name;
}

class BoundedPicture : public testing::TestWithParam<bounded_case> {};

TEST_P(BoundedPicture, DisksListedHeadsAndCopies) {
    const bounded_case &c = GetParam();
    disk_fixture f;
    c.build(f);
    std::string svg = svg_of(f.disk());
    td_test::svg_size size = td_test::svg_size_of(svg);
    EXPECT_EQ(size.width, 800.0 * static_cast<double>(c.disks.size()));
    EXPECT_GT(size.height, 800.0);
    EXPECT_LE(size.height, c.max_height);
    std::vector<std::string> texts = td_test::svg_texts(svg);

    std::vector<std::string> disks;
    for (const std::string &text : texts)
        if (text.rfind("head ", 0) == 0 && text.find(':') == std::string::npos)
            disks.push_back(text);
    EXPECT_EQ(disks, c.disks);

    auto lead = std::find(texts.begin(), texts.end(), "not drawn as disks:");
    std::vector<std::string> listed;
    if (lead != texts.end())
        for (auto at = lead + 1; at != texts.end() && at->rfind("head ", 0) == 0; ++at)
            listed.push_back(*at);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(lead != texts.end(), !c.listed.empty());

    auto again = std::find_if(texts.begin(), texts.end(), [](const std::string &t) {
        return t.find("more than one track") != std::string::npos;
    });
    EXPECT_EQ(again == texts.end() ? std::string() : *again, c.stored_again);

    std::vector<svg_arc> arcs = svg_arcs(svg);
    EXPECT_EQ(arcs.size(), c.arcs);
    // The legend still counts every sector, drawn or not.
    EXPECT_NE(svg.find(">good " + std::to_string(f.disk()->sector_count) + "</text>"), std::string::npos);
    // Each drawn arc costs a few hundred bytes; listing a head, one line.
    EXPECT_LE(svg.size(), 6000 + 300 * arcs.size() + 100 * c.listed.size());
    expect_well_formed(svg);
    td_test::temp_dir dir;
    td_test::write_file(dir / "map.svg", std::vector<uint8_t>(svg.begin(), svg.end()));
    td_test::expect_renders(dir / "map.svg");
}

INSTANTIATE_TEST_SUITE_P(Table, BoundedPicture, testing::ValuesIn(bounded_cases),
                         [](const testing::TestParamInfo<bounded_case> &param) { return param.param.name; });

// The arcs of a track stored again are those of its first copy, each with
// the count in its title; a stray head's cylinder adds no rings.
TEST(BoundedPicture, FirstCopyDrawnWithTheCountAndRingsOfTheDrawnHeads) {
    disk_fixture f;
    f.plain_track(0, 0, 2).track(0, 0, {{7}, {8}, {9}}).plain_track(1, 0, 2);
    std::vector<svg_arc> arcs = svg_arcs(svg_of(f.disk()));
    ASSERT_EQ(arcs.size(), 4u);
    EXPECT_EQ(arcs[0].title,
              "0/0/1, 512 bytes, flags 0x00, MFM, stored raw: good; track stored 2 times, the first drawn");
    EXPECT_EQ(arcs[1].title.rfind("0/0/2, ", 0), 0u);
    EXPECT_EQ(arcs[2].title, "1/0/1, 512 bytes, flags 0x00, MFM, stored raw: good");

    disk_fixture plain, stray;
    for (uint8_t c = 0; c < 40; ++c) {
        plain.plain_track(c, 0);
        stray.plain_track(c, 0);
    }
    // More stray tracks than drawn ones, each longer: they set neither
    // the rings nor the length of a full ring.
    for (uint8_t c = 150; c < 200; ++c)
        stray.track(c, 9, {{1, 6}, {2, 6}});
    std::vector<svg_arc> without = svg_arcs(svg_of(plain.disk())), with = svg_arcs(svg_of(stray.disk()));
    ASSERT_EQ(with.size(), without.size());
    for (size_t i = 0; i < with.size(); ++i) {
        EXPECT_EQ(with[i].radius, without[i].radius) << i;
        // The header is taller by the list: only the heights differ.
        EXPECT_EQ(with[i].x0, without[i].x0) << i;
        EXPECT_EQ(with[i].x1, without[i].x1) << i;
    }
}

} // namespace

// The comment's date in the header as a calendar date: the stored month
// counts from 0. Fields that name no date are shown as stored, and said so.
TEST(DiskPicture, CommentDateIsTheCalendarDate) {
    struct date_case {
        uint8_t year, month, day, hour, minute, second;
        const char *shown;
    };
    const date_case cases[] = {
        {108, 3, 1, 9, 5, 7, ">imaged 2008-04-01 09:05:07</text>"},
        {80, 0, 1, 0, 2, 2, ">imaged 1980-01-01 00:02:02</text>"},
        {99, 11, 31, 23, 59, 59, ">imaged 1999-12-31 23:59:59</text>"},
        {99, 12, 1, 0, 0, 0, ">date stored as 1999-12-1 0:0:0, which is no calendar date</text>"},
        {99, 1, 0, 0, 0, 0, ">date stored as 1999-1-0 0:0:0, which is no calendar date</text>"},
        {99, 1, 1, 24, 0, 0, ">date stored as 1999-1-1 24:0:0, which is no calendar date</text>"},
    };
    for (const date_case &c : cases) {
        disk_fixture f;
        f.comment("dated").plain_track(0, 0, 1);
        td_disk disk = *f.disk();
        disk.comment.year = c.year;
        disk.comment.month = c.month;
        disk.comment.day = c.day;
        disk.comment.hour = c.hour;
        disk.comment.minute = c.minute;
        disk.comment.second = c.second;
        EXPECT_NE(svg_of(&disk).find(c.shown), std::string::npos) << c.shown;
    }
    disk_fixture undated;
    undated.plain_track(0, 0, 1);
    EXPECT_EQ(svg_of(undated.disk()).find("imaged"), std::string::npos);
}

// The cylinder scale under each disk: a tick every 10 cylinders, numbered
// as often as the numbers fit (every 50 on 255 cylinders at 800 pixels).
TEST(DiskPicture, CylinderScaleTicksEveryTenCylinders) {
    struct scale_case {
        uint8_t last_cylinder;
        size_t ticks;
        std::vector<std::string> numbers;
    };
    const scale_case cases[] = {
        {0, 1, {"0"}},
        {34, 4, {"0", "10", "20", "30"}},
        {79, 8, {"0", "10", "20", "30", "40", "50", "60", "70"}},
        {254, 26, {"0", "50", "100", "150", "200", "250"}},
    };
    for (const scale_case &c : cases) {
        disk_fixture f;
        f.plain_track(0, 0, 1).plain_track(c.last_cylinder, 1, 1);
        std::string svg = svg_of(f.disk());
        expect_well_formed(svg);
        SCOPED_TRACE(int{c.last_cylinder});
        // One scale per disk (two heads), each with its ticks.
        size_t scales = 0;
        for (size_t at = svg.find("<path class=\"scale\""); at != std::string::npos;
             at = svg.find("<path class=\"scale\"", at + 1)) {
            ++scales;
            std::string d = svg.substr(at, svg.find("/>", at) - at);
            EXPECT_EQ(static_cast<size_t>(std::count(d.begin(), d.end(), 'v')), c.ticks);
        }
        EXPECT_EQ(scales, 2u);
        std::vector<std::string> numbers;
        for (size_t at = svg.find("<text text-anchor=\"middle\" x=\""); at != std::string::npos;
             at = svg.find("<text text-anchor=\"middle\" x=\"", at + 1)) {
            size_t start = svg.find('>', at) + 1;
            numbers.push_back(svg.substr(start, svg.find('<', start) - start));
        }
        std::vector<std::string> both = c.numbers;
        both.insert(both.end(), c.numbers.begin(), c.numbers.end());
        EXPECT_EQ(numbers, both);
        EXPECT_NE(svg.find(">cylinder</text>"), std::string::npos);
    }
}
