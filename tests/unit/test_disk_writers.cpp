// The geometry rules and their ties, the warning lines as td_loss_line
// words them, and what the writers do with a sink that falls short, with
// no sink, with the date of an IMD header, and with the tracks an HFE file
// cannot place.
#include "disk_text.hpp"
#include "hfe_decode.hpp"
#include "image_builder.hpp"
#include "memory_sink.hpp"
#include "sector_image_decode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using td_test::bytes;
using td_test::image_builder;
using td_test::load_disk;

// One row of the geometry table. In a row that expects a failure, expected stays empty, since the
// test returns before comparing it.
struct geometry_case {
    const char *name;
    bytes image;
    td_status status;
    td_geometry expected; // cylinders, heads, sectors, first, size code, size
};

// Appends a track whose header count is taken from the list, so the header and the sectors written
// after it agree. The same c and h go to the track header and to each sector ID, so a case where
// they differ has to call the builder directly. Returning b lets a caller go on to build() or
// end().
image_builder &sectors(image_builder &b, uint8_t c, uint8_t h, std::initializer_list<uint8_t> numbers,
                       uint8_t size_code = 0) {
    b.track(static_cast<uint8_t>(numbers.size()), c, h);
    for (uint8_t n : numbers)
        b.raw_sector(c, h, n, size_code, 0x11);
    return b;
}

// The images are built in lambdas called on the spot because sectors() takes a non-const
// reference, which a temporary builder cannot bind to. None of them calls end(), so an image that
// simply stops after its last track has to load.
const geometry_case geometry_cases[] = {
    {"size_tie_goes_to_the_smaller",
     [] {
         // Two sectors of size code 2 (512 bytes) against two of size code 1 (256 bytes): neither
         // size has a majority, and 256 is expected.
         image_builder b;
         sectors(b, 0, 0, {1, 2}, 2);
         return sectors(b, 1, 0, {1, 2}, 1).build();
     }(),
     TD_OK,
     {2, 1, 2, 1, 1, 256}},
    {"first_number_tie_goes_to_the_lower",
     [] {
         // One track starts at 1 and the other at 0, one vote each. The lower start wins, and the
         // sector count of both tracks is then measured from 0.
         image_builder b;
         sectors(b, 0, 0, {1, 2, 3});
         return sectors(b, 1, 0, {0, 1, 2}).build();
     }(),
     TD_OK,
     {2, 1, 4, 0, 0, 128}}, // 3 - 0 + 1 and 2 - 0 + 1: the tie goes to 4
    {"count_tie_goes_to_the_larger",
     [] {
         // One track needs three sectors and the other four. Taking four leaves no sector of the
         // longer track outside the geometry.
         image_builder b;
         sectors(b, 0, 0, {1, 2, 3});
         return sectors(b, 1, 0, {1, 2, 3, 4}).build();
     }(),
     TD_OK,
     {2, 1, 4, 1, 0, 128}},
    {"heads_from_the_physical_side_not_the_ids",
     [] {
         image_builder b;
         // The track header says head 1 while the sector ID says head 0. Two heads are expected,
         // although no track lies on head 0.
         b.track(1, 0, 1).raw_sector(0, 0, 1, 0, 0x11);
         return b.build();
     }(),
     TD_OK,
     {1, 2, 1, 1, 0, 128}},
    {"tracks_of_stray_sectors_add_no_cylinders",
     [] {
         // Cylinder 5 holds just number 40, outside 1 to 2, and cylinder 6 holds number 1 in size
         // code 3 (1024 bytes) instead of 128. Neither has a sector that fits the geometry, so the
         // count stays at 2 instead of growing to 7.
         image_builder b;
         sectors(b, 0, 0, {1, 2});
         sectors(b, 1, 0, {1, 2});
         sectors(b, 5, 0, {40});
         return sectors(b, 6, 0, {1}, 3).build();
     }(),
     TD_OK,
     {2, 1, 2, 1, 0, 128}},
    {"no_data_sectors_count",
     [] {
         // Sectors stored without data still have a number and a size code, and these are enough:
         // numbers 1 and 2 of size code 1 give two sectors of 256 bytes.
         image_builder b;
         b.track(2, 0, 0).no_data_sector(0, 0, 1, 1).no_data_sector(0, 0, 2, 1);
         return b.build();
     }(),
     TD_OK,
     {1, 1, 2, 1, 1, 256}},
    {"only_size_codes_above_6",
     [] {
         image_builder b;
         return sectors(b, 0, 0, {1}, 7).no_data_sector(0, 0, 2, 9, 0).build();
     }(),
     TD_ERR_INVALID,
     {}},
    {"no_sectors", image_builder().track(0, 0, 0).build(), TD_ERR_INVALID, {}},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// geometry_case. Without it a failure would print the raw bytes of the struct.
void PrintTo(const geometry_case &c, std::ostream *os) {
    *os << c.name;
}

class Geometries : public testing::TestWithParam<geometry_case> {};

TEST_P(Geometries, FromTheDisk) {
    const geometry_case &c = GetParam();
    auto loaded = load_disk(c.image);
    // No row expects 99, so a field that still holds it was not written.
    td_geometry g{99, 99, 99, 99, 99, 99};
    EXPECT_EQ(td_disk_geometry(&loaded->disk, &g), c.status);
    if (c.status != TD_OK) {
        EXPECT_EQ(g.cylinders, 99u) << "unchanged after a failure";
        return;
    }
    EXPECT_EQ(g.cylinders, c.expected.cylinders);
    EXPECT_EQ(g.heads, c.expected.heads);
    EXPECT_EQ(g.sectors, c.expected.sectors);
    EXPECT_EQ(g.first_sector, c.expected.first_sector);
    EXPECT_EQ(g.size_code, c.expected.size_code);
    EXPECT_EQ(g.sector_size, c.expected.sector_size);
}

// GoogleTest builds test names from this, so each case name must be unique and made of letters,
// digits and underscores.
std::string geometry_case_name(const testing::TestParamInfo<geometry_case> &info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Disk, Geometries, testing::ValuesIn(geometry_cases), geometry_case_name);

// Leaves the last three fields zero, which is enough for kinds worded from a position. Damage
// lines need more, and take their td_loss from td_disk_damage.
td_loss at(td_loss_kind kind, uint8_t c, uint8_t h, uint8_t s) {
    return td_loss{kind, c, h, s, 0, 0, 0};
}

// Takes count apart from positions, so a test can claim more losses than it has positions for, as
// a full log does. The length check also means that a text must fit in the 512 bytes, because
// td_loss_line returns the uncut length.
std::string line(td_loss_kind kind, uint32_t count, const std::vector<td_loss> &positions, uint8_t fill = 0,
                 const td_disk *disk = nullptr) {
    char buf[512];
    size_t len = td_loss_line(kind, count, positions.data(), static_cast<uint32_t>(positions.size()), "d.td0",
                              fill, disk, buf, sizeof buf);
    EXPECT_EQ(len, std::string(buf).size());
    return buf;
}

TEST(LossLines, CountsPositionsAndFill) {
    EXPECT_EQ(line(TD_LOSS_MISSING, 1, {at(TD_LOSS_MISSING, 0, 1, 5)}, 0xE5),
              "warning: d.td0: 1 sector missing, filled with 0xE5: 0/1/5");
    // Nine positions for a count of 12: the line prints eight and ends in an ellipsis, while the
    // number in the text comes from count.
    std::vector<td_loss> nine;
    for (uint8_t s = 1; s <= 9; ++s)
        nine.push_back(at(TD_LOSS_NO_DATA, 2, 0, s));
    EXPECT_EQ(line(TD_LOSS_NO_DATA, 12, nine), "warning: d.td0: 12 sectors without data, filled with 0x00: "
                                               "2/0/1 2/0/2 2/0/3 2/0/4 2/0/5 2/0/6 2/0/7 "
                                               "2/0/8 ...");
    // Losses of whole tracks print cylinder and head without the sector number.
    EXPECT_EQ(line(TD_LOSS_HIGH_HEAD, 2, {at(TD_LOSS_HIGH_HEAD, 3, 2, 0), at(TD_LOSS_HIGH_HEAD, 4, 5, 0)}),
              "warning: d.td0: 2 tracks on a head above 1, dropped: 3/2 4/5");
    EXPECT_EQ(line(TD_LOSS_COMMENT, 1, {at(TD_LOSS_COMMENT, 0, 0, 0)}),
              "warning: d.td0: control characters dropped from the comment");
    // A count of zero gives an empty line, and so does a value that is not a loss kind.
    EXPECT_EQ(line(TD_LOSS_DUPLICATE, 0, {}), "");
    EXPECT_EQ(line(static_cast<td_loss_kind>(TD_LOSS_KIND_COUNT), 1, {}), "");
}

TEST(LossLines, HfeKinds) {
    EXPECT_EQ(
        line(TD_LOSS_OVERFLOW, 2, {at(TD_LOSS_OVERFLOW, 6, 0, 0), at(TD_LOSS_OVERFLOW, 7, 1, 0)}),
        "warning: d.td0: 2 tracks whose sectors do not fit in one turn, sectors past the end dropped: 6/0 "
        "7/1");
    EXPECT_EQ(line(TD_LOSS_HIGH_CYLINDER, 1, {at(TD_LOSS_HIGH_CYLINDER, 255, 0, 0)}),
              "warning: d.td0: 1 track on cylinder 255, dropped: 255/0");
    // For this kind the sector field carries a rate code instead of a sector number: 2 is worded
    // as 500kbps and 0 as 250kbps, and no position is printed.
    EXPECT_EQ(line(TD_LOSS_RATE, 1, {at(TD_LOSS_RATE, 0, 0, 2)}),
              "warning: d.td0: unknown data rate, written as 500kbps");
    EXPECT_EQ(line(TD_LOSS_RATE, 1, {at(TD_LOSS_RATE, 0, 0, 0)}),
              "warning: d.td0: unknown data rate, written as 250kbps");
}

// The return value is the length of the whole line even when the buffer is too small, so a caller
// can detect the cut. Ten bytes hold nine characters and the terminator.
TEST(LossLines, CutShortLikeSnprintf) {
    td_loss loss = at(TD_LOSS_MISSING, 0, 0, 1);
    const std::string whole = "warning: d.td0: 1 sector missing, filled with 0x00: 0/0/1";
    char buf[10];
    EXPECT_EQ(td_loss_line(TD_LOSS_MISSING, 1, &loss, 1, "d.td0", 0, nullptr, buf, sizeof buf), whole.size());
    EXPECT_EQ(std::string(buf), whole.substr(0, 9));
    // With a size of 0 not even the terminator may be written, so a single char is enough to show
    // a stray write.
    char untouched = 'x';
    EXPECT_EQ(td_loss_line(TD_LOSS_MISSING, 1, &loss, 1, "d.td0", 0, nullptr, &untouched, 0), whole.size());
    EXPECT_EQ(untouched, 'x');
}

// The offsets follow from the layout: 12 bytes of file header, 4 of track header, then 6 + 3 + 128
// = 137 for each sector. The second sector starts at 153 and its payload at 162, and the image
// ends at 290. An offset names the start of the piece that could not be read, not the place where
// the bytes ran out.
TEST(LossLines, DamageSaysWhereReadingStopped) {
    image_builder b;
    sectors(b, 0, 0, {1, 2});
    bytes whole = b.build();
    struct damage {
        bytes image;
        std::string text;
    };
    bytes in_track = whole;
    // Ten bytes fewer cut into the payload of the second sector, whose headers stay whole.
    in_track.resize(whole.size() - 10);
    bytes after_track = whole;
    // One byte is too short for a track header, so reading stops at 290, right behind the intact
    // track.
    after_track.push_back(1);
    bytes comment = image_builder().comment("hello").build();
    // Dropping the last character leaves the comment shorter than its header announces. The error
    // is placed at the header, at offset 12.
    comment.pop_back();
    const damage damages[] = {
        {in_track, "reading stopped in track 0/0: sector payload not valid at offset 162"},
        {after_track, "reading stopped after track 0/0: track header not valid at offset 290"},
        {comment, "reading stopped before the first track: comment header not valid at offset 12"},
    };
    for (const damage &d : damages) {
        auto loaded = load_disk(d.image);
        ASSERT_EQ(loaded->disk.damaged, 1);
        td_loss loss{};
        ASSERT_EQ(td_disk_damage(&loaded->disk, &loss), 1);
        EXPECT_EQ(loss.kind, TD_LOSS_DAMAGE);
        EXPECT_EQ(line(TD_LOSS_DAMAGE, 1, {loss}, 0, &loaded->disk),
                  "warning: d.td0: damaged image, " + d.text);
    }
    auto fine = load_disk(whole);
    // An undamaged disk returns 0 and must leave the caller's td_loss alone, hence the
    // recognisable values.
    td_loss untouched{TD_LOSS_LENGTH, 7, 7, 7, 0, 0, 0};
    EXPECT_EQ(td_disk_damage(&fine->disk, &untouched), 0);
    EXPECT_EQ(untouched.cylinder, 7);
}

// Even numbers are reported as missing and odd ones as duplicate, ten of each, so the kinds must
// be counted and stored apart. The log keeps eight positions of a kind: the duplicates 1 to 15 are
// listed, and 17 and 19 show only in the count and the ellipsis.
TEST(LossLines, LogKeepsTheFirstPositionsOfEachKind) {
    td_loss_log log;
    td_loss_log_init(&log);
    // The sink reports into log, so log has to outlive it.
    td_loss_sink sink = td_loss_log_sink(&log);
    for (uint8_t s = 0; s < 20; ++s) {
        td_loss loss = at(s % 2 == 0 ? TD_LOSS_MISSING : TD_LOSS_DUPLICATE, 1, 0, s);
        sink.report(sink.ctx, &loss);
    }
    EXPECT_EQ(log.total, 20u);
    EXPECT_EQ(log.count[TD_LOSS_MISSING], 10u);
    char buf[512];
    td_loss_log_line(&log, TD_LOSS_DUPLICATE, "d.td0", 0, nullptr, buf, sizeof buf);
    EXPECT_EQ(std::string(buf),
              "warning: d.td0: 10 duplicate sectors, dropped: 1/0/1 1/0/3 1/0/5 1/0/7 1/0/9 1/0/11 "
              "1/0/13 1/0/15 ...");
}

// Two sectors per track, but sector 2 of cylinder 2 numbered 3.
bytes three_tracks() {
    // Counted from 1, the tracks need 2, 2 and 3 sectors, so the derived geometry is three
    // cylinders of two 128-byte sectors, 768 bytes raw. On cylinder 2, sector 2 is then missing
    // and sector 3 lies outside.
    image_builder b;
    sectors(b, 0, 0, {1, 2});
    sectors(b, 1, 0, {1, 2});
    return sectors(b, 2, 0, {1, 3}).end().build();
}

// The capacities stop the writer at once, somewhere in the middle and one byte before the end. In
// each case the sink holds exactly its capacity, so output already accepted is neither withdrawn
// nor followed by more.
TEST(Writers, SinkFallingShortKeepsWhatItAccepted) {
    auto loaded = load_disk(three_tracks());
    // The raw image is 768 bytes, the IMD file 65.
    for (size_t capacity : {size_t{0}, size_t{100}, size_t{767}}) {
        td_test::memory_sink short_sink;
        short_sink.capacity = capacity;
        td_sink sink = short_sink.sink();
        EXPECT_EQ(td_write_raw(&loaded->disk, nullptr, 0, &sink, nullptr), TD_ERR_IO) << capacity;
        EXPECT_EQ(short_sink.data.size(), capacity);
    }
    // The 65 bytes are a 31-byte header line, 1 byte ending the comment, and 11 for each of three
    // tracks: 5 of header, 2 sector numbers, and 2 bytes for each sector, as uniform data is
    // stored as a type and one value. Capacity 31 therefore fails right behind the header line.
    for (size_t capacity : {size_t{0}, size_t{31}, size_t{64}}) {
        td_test::memory_sink short_sink;
        short_sink.capacity = capacity;
        td_sink sink = short_sink.sink();
        EXPECT_EQ(td_write_imd(&loaded->disk, 0, &sink, nullptr), TD_ERR_IO) << capacity;
        EXPECT_EQ(short_sink.data.size(), capacity);
    }
}

// A null sink makes the call a dry run: it succeeds, and the losses are reported as they would be
// for a real file.
TEST(Writers, WithoutASinkOnlyTheLossesAreReported) {
    auto loaded = load_disk(three_tracks());
    td_loss_log log;
    td_loss_log_init(&log);
    td_loss_sink losses = td_loss_log_sink(&log);
    EXPECT_EQ(td_write_raw(&loaded->disk, nullptr, 0, nullptr, &losses), TD_OK);
    EXPECT_EQ(log.count[TD_LOSS_MISSING], 1u);
    EXPECT_EQ(log.count[TD_LOSS_OUTSIDE], 1u); // number 3 of two per track
    EXPECT_EQ(log.total, 2u);
}

TEST(Writers, RawHonoursAGivenGeometry) {
    auto loaded = load_disk(three_tracks());
    // Replaces the geometry derived from the disk. Sectors 1 and 2 give 256 bytes of 0x11, the
    // absent sector 3 gives 128 fill bytes, and leaving out cylinders 1 and 2 is no error.
    td_geometry g{1, 1, 3, 1, 0, 128}; // cylinder 0 only, three sectors a track
    td_test::memory_sink out;
    td_sink sink = out.sink();
    EXPECT_EQ(td_write_raw(&loaded->disk, &g, 0xAA, &sink, nullptr), TD_OK);
    EXPECT_EQ(td_test::runs(out.data.data(), out.data.size()), "11*256 aa*128");
}

TEST(Writers, HfeSinkFallingShortKeepsWhatItAccepted) {
    auto loaded = load_disk(three_tracks());
    uint64_t size = 0;
    ASSERT_EQ(td_hfe_size(&loaded->disk, &size), TD_OK);
    // One header block, one block for the track list, then the tracks. Both sides of a cylinder
    // share its blocks even on this one-sided disk: 50,000 bytes round up to 98 blocks of 512.
    EXPECT_EQ(size, 512u * (1 + 1 + 3 * 98)) << "500 kbps in a 3.5\" drive: 25,000 bytes a side";
    for (size_t capacity : {size_t{0}, size_t{700}, size_t{size - 1}}) {
        td_test::memory_sink short_sink;
        short_sink.capacity = capacity;
        td_sink sink = short_sink.sink();
        EXPECT_EQ(td_write_hfe(&loaded->disk, nullptr, &sink, nullptr), TD_ERR_IO) << capacity;
        EXPECT_EQ(short_sink.data.size(), capacity);
    }
}

// Tracks an HFE file cannot place: their warnings, and the file made of the rest.
TEST(Writers, HfePlacesTracksByCylinderAndHead) {
    image_builder b;
    sectors(b, 0, 0, {1, 2});
    sectors(b, 1, 2, {1});                                          // head 2
    sectors(b, 255, 0, {1});                                        // cylinder 255
    // Numbers 7 and 8 differ from the 1 and 2 of the first track 0/0, so the decoded file shows
    // which of the two was kept.
    b.track(2, 0, 0).raw_sector(0, 0, 7, 0).raw_sector(0, 0, 8, 0); // a second track 0/0
    // The highest track that can be placed, and the one that sets the expected 3 cylinders and 2
    // sides. The dropped tracks on cylinder 255 and head 2 must not enlarge the file.
    sectors(b, 2, 1, {1});
    auto loaded = load_disk(b.end().build());
    td_loss_log log;
    td_loss_log_init(&log);
    td_loss_sink losses = td_loss_log_sink(&log);
    td_test::memory_sink out;
    td_sink sink = out.sink();
    ASSERT_EQ(td_write_hfe(&loaded->disk, nullptr, &sink, &losses), TD_OK);
    EXPECT_EQ(log.count[TD_LOSS_HIGH_HEAD], 1u);
    EXPECT_EQ(log.count[TD_LOSS_HIGH_CYLINDER], 1u);
    EXPECT_EQ(log.count[TD_LOSS_REPEATED_TRACK], 1u);
    EXPECT_EQ(log.total, 3u);
    td_test::hfe_image file = td_test::decode_hfe(out.data);
    ASSERT_EQ(file.error, "");
    EXPECT_EQ(file.cylinders, 3u);
    EXPECT_EQ(file.sides, 2u);
    const auto &first = file.tracks[std::make_pair(0u, 0u)].sectors;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].number, 2) << "the first track of 0/0";
    // The one track of cylinder 1 was on head 2 and is dropped, yet the cylinder keeps its place
    // in the file, without sectors.
    EXPECT_TRUE(file.tracks[std::make_pair(1u, 0u)].sectors.empty()) << "unformatted";
    EXPECT_EQ(file.tracks[std::make_pair(2u, 1u)].sectors.size(), 1u);

    // Nothing to place: refused, and nothing reported.
    image_builder only_high;
    auto high = load_disk(sectors(only_high, 0, 3, {1}).end().build());
    td_loss_log none;
    td_loss_log_init(&none);
    td_loss_sink none_sink = td_loss_log_sink(&none);
    uint64_t size = 7;
    EXPECT_EQ(td_hfe_size(&high->disk, &size), TD_ERR_INVALID);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(td_write_hfe(&high->disk, nullptr, nullptr, &none_sink), TD_ERR_INVALID);
    EXPECT_EQ(td_write_hfe(&high->disk, nullptr, &sink, &none_sink), TD_ERR_INVALID);
    EXPECT_EQ(none.total, 0u);
}

// The sector-image writers: the file's size from the model, a sink that
// falls short, and a disk with nothing to place.
TEST(Writers, D88AndEdskSizesShortSinksAndNothingToPlace) {
    // Both formats offer a size and a write function of the same shape, so one loop can check them
    // through pointers.
    struct writer {
        const char *name;
        td_status (*size)(const td_disk *, uint64_t *);
        td_status (*write)(const td_disk *, uint8_t, const td_sink *, const td_loss_sink *);
        uint64_t expected; // of three_tracks(): 6 sectors of 128 bytes on 3 one-sided cylinders
    };
    // D88 has a 0x2B0-byte header, then 16 bytes of header and 128 of data for each of six
    // sectors: 688 + 864 = 1552. EDSK has a 256-byte disk block, then for each track a 256-byte
    // block and 2 * 128 bytes of data: 256 + 1536 = 1792.
    const writer writers[] = {
        {"d88", &td_d88_size, &td_write_d88, 0x2B0 + 6 * (16 + 128)},
        {"edsk", &td_edsk_size, &td_write_edsk, 256 + 3 * 512},
    };
    auto loaded = load_disk(three_tracks());
    image_builder only_high;
    auto high = load_disk(sectors(only_high, 0, 3, {1}).end().build());
    for (const writer &w : writers) {
        SCOPED_TRACE(w.name);
        uint64_t size = 0;
        ASSERT_EQ(w.size(&loaded->disk, &size), TD_OK);
        EXPECT_EQ(size, w.expected);
        td_test::memory_sink whole;
        td_sink whole_sink = whole.sink();
        ASSERT_EQ(w.write(&loaded->disk, 0, &whole_sink, nullptr), TD_OK);
        EXPECT_EQ(whole.data.size(), size);
        // Byte 300 lies inside the D88 header but inside the first track block of the EDSK file,
        // so the middle capacity stops the two writers at different stages.
        for (size_t capacity : {size_t{0}, size_t{300}, size_t{size - 1}}) {
            td_test::memory_sink short_sink;
            short_sink.capacity = capacity;
            td_sink sink = short_sink.sink();
            EXPECT_EQ(w.write(&loaded->disk, 0, &sink, nullptr), TD_ERR_IO) << capacity;
            EXPECT_EQ(short_sink.data.size(), capacity);
        }
        td_loss_log none;
        td_loss_log_init(&none);
        td_loss_sink none_sink = td_loss_log_sink(&none);
        uint64_t unchanged = 7;
        EXPECT_EQ(w.size(&high->disk, &unchanged), TD_ERR_INVALID);
        EXPECT_EQ(unchanged, 7u);
        EXPECT_EQ(w.write(&high->disk, 0, &whole_sink, &none_sink), TD_ERR_INVALID);
        EXPECT_EQ(none.total, 0u);
    }
}

// The bytes that matter of a small D88 and EDSK file: the headers, a
// sector whose stored CRC does not match (marked as a data error, with a
// warning) and the track offsets and sizes.
TEST(Writers, D88AndEdskHeadersAndADataErrorByMismatch) {
    image_builder b;
    b.track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x11);
    // The length 129 covers the encoding byte and the 128 data bytes. The sector is complete, so
    // nothing but the CRC comparison can reveal the error.
    b.sector_hdr(0, 0, 2, 0, 0, 0x55).data_hdr(129, 0).append(bytes(128, 0x22)); // CRC byte 0x55: wrong
    b.track(1, 1, 1).raw_sector(1, 1, 1, 1, 0x33);
    auto loaded = load_disk(b.end().build());
    td_loss_log log;
    td_loss_log_init(&log);
    td_loss_sink losses = td_loss_log_sink(&log);
    td_test::memory_sink d88;
    td_sink d88_sink = d88.sink();
    ASSERT_EQ(td_write_d88(&loaded->disk, 0, &d88_sink, &losses), TD_OK);
    EXPECT_EQ(log.count[TD_LOSS_CORRUPT_CRC], 1u);
    EXPECT_EQ(log.first[TD_LOSS_CORRUPT_CRC][0].marked, 1) << "marked as a data error";
    EXPECT_EQ(log.total, 1u);
    const bytes &f = d88.data;
    ASSERT_EQ(f.size(), 0x2B0u + 2 * (16 + 128) + 16 + 256);
    EXPECT_EQ(f[0x1B], 0x20) << "500 kbps: 2HD";
    EXPECT_EQ(td_test::le(f, 0x1C, 4), f.size());
    // The offset table starts at 0x20 with 4 bytes per track, in the order cylinder * 2 + head.
    // Track 1/1 is entry 3, at 0x2C, and absent tracks hold 0. Its data starts behind the two
    // 144-byte sectors of 0/0.
    EXPECT_EQ(td_test::le(f, 0x20, 4), 0x2B0u) << "0/0";
    EXPECT_EQ(td_test::le(f, 0x24, 4), 0u) << "0/1 absent";
    EXPECT_EQ(td_test::le(f, 0x28, 4), 0u) << "1/0 absent";
    EXPECT_EQ(td_test::le(f, 0x2C, 4), 0x2B0u + 2 * 144) << "1/1";
    EXPECT_EQ(bytes(f.begin() + 0x2B0, f.begin() + 0x2C0),
              (bytes{0, 0, 1, 0, 2, 0, 0, 0, 0x00, 0, 0, 0, 0, 0, 128, 0}));
    // The second sector starts 144 bytes (0x90) after 0x2B0, at 0x340. Its header differs from the
    // first in the sector number and in the status byte, 0xB0 instead of 0, and its data follows
    // 16 bytes on.
    EXPECT_EQ(bytes(f.begin() + 0x340, f.begin() + 0x350),
              (bytes{0, 0, 2, 0, 2, 0, 0, 0, 0xB0, 0, 0, 0, 0, 0, 128, 0}))
        << "a data error, the data as read";
    EXPECT_EQ(f[0x350], 0x22);

    td_test::memory_sink edsk;
    td_sink edsk_sink = edsk.sink();
    ASSERT_EQ(td_write_edsk(&loaded->disk, 0, &edsk_sink, nullptr), TD_OK);
    const bytes &e = edsk.data;
    ASSERT_EQ(e.size(), 256u + 512 + 512);
    EXPECT_EQ(std::string(e.begin(), e.begin() + 34), "EXTENDED CPC DSK File\r\nDisk-Info\r\n");
    // From 0x34 on there is one byte per track, its size in units of 256 bytes. Both stored tracks
    // come to 512 bytes, one as 256 + 2 * 128 and the other as 256 + 256, hence 2 for each, and 0
    // for the absent 0/1 and 1/0.
    EXPECT_EQ(bytes(e.begin() + 0x30, e.begin() + 0x38), (bytes{2, 2, 0, 0, 2, 0, 0, 2}))
        << "2 cylinders, 2 sides; blocks of 512 bytes at 0/0 and 1/1";
    EXPECT_EQ(std::string(e.begin() + 256, e.begin() + 268), "Track-Info\r\n");
    EXPECT_EQ(bytes(e.begin() + 256 + 0x10, e.begin() + 256 + 0x28),
              (bytes{0, 0, 2, 2, 0, 2, 32, 0xE5, 0, 0, 1, 0, 0, 0, 128, 0, 0, 0, 2, 0, 0x20, 0x20, 128, 0}))
        << "500 kbps MFM, size code 0, gap 32; sector 2 a data error in the data field";
    // Disk block, track block and the 128 bytes of sector 1 come first, so this is the first data
    // byte of sector 2.
    EXPECT_EQ(e[256 + 256 + 128], 0x22);
    // The second track block starts at 256 + 512 = 768, directly behind track 0/0, because absent
    // tracks take no space.
    EXPECT_EQ(bytes(e.begin() + 768 + 0x10, e.begin() + 768 + 0x12), (bytes{1, 1}));
}

// Returns the first line of the IMD file, which has a fixed length: 10 characters up to the date,
// 10 of date, a space, 8 of time and CR LF make 31. The fallback is a time in seconds since 1970,
// used when the image gives no valid date.
std::string imd_header(const bytes &image, int64_t fallback) {
    auto loaded = load_disk(image);
    td_test::memory_sink out;
    td_sink sink = out.sink();
    EXPECT_EQ(td_write_imd(&loaded->disk, fallback, &sink, nullptr), TD_OK);
    return std::string(out.data.begin(), out.data.begin() + 31);
}

TEST(Writers, ImdHeaderDate) {
    image_builder plain;
    sectors(plain, 0, 0, {1});
    EXPECT_EQ(imd_header(plain.build(), 0), "IMD 1.18: 01/01/1970 00:00:00\r\n");
    // Day 11016 after the epoch, a leap day in a year divisible by 400.
    EXPECT_EQ(imd_header(plain.build(), 951782400), "IMD 1.18: 29/02/2000 00:00:00\r\n");
    // Times before 1970 must round down to the previous day: second -1 is 23:59:59 of day -1, not
    // a negative time on day 0.
    EXPECT_EQ(imd_header(plain.build(), -1), "IMD 1.18: 31/12/1969 23:59:59\r\n");
    EXPECT_EQ(imd_header(plain.build(), int64_t{1} << 50), "IMD 1.18: 01/01/1970 00:00:00\r\n")
        << "out of range";
    image_builder dated;
    // The stamp counts years from 1900 and months from 0, so 126 and 11 mean December 2026. It
    // takes precedence over the fallback of 0.
    dated.comment("", {126, 11, 31, 23, 59, 59});
    EXPECT_EQ(imd_header(sectors(dated, 0, 0, {1}).build(), 0), "IMD 1.18: 31/12/2026 23:59:59\r\n");
    image_builder bad_month;
    // Month 12 is past the last valid value, 11, so the whole stamp is passed over and the
    // fallback of 86400 seconds gives the second day of 1970.
    bad_month.comment("", {97, 12, 5, 9, 4, 0});
    EXPECT_EQ(imd_header(sectors(bad_month, 0, 0, {1}).build(), 86400), "IMD 1.18: 02/01/1970 00:00:00\r\n");
}

} // namespace
