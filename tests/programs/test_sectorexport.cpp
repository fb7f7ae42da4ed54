// sectorexport end to end: built images in normal form and packed in both
// advanced-compression variants, exported to raw and to IMD, comparing the
// target byte for byte, the warning lines, standard output and the exit
// status; every IMD read back by libdsk's dsktrans to the same raw disk.
#include "disk_text.hpp"
#include "image_builder.hpp"
#include "imd_file.hpp"
#include "memory_sink.hpp"
#include "messages.hpp"
#include "packed_image.hpp"
#include "program_case.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <utime.h>

namespace {

namespace fs = std::filesystem;
using td_test::bytes;
using td_test::compressed;
using td_test::concat;
using td_test::image_builder;
using td_test::imd_file;
using td_test::imd_track;
using td_test::run;
using td_test::temp_dir;
using td_test::unavailable;

// The path comes from a macro that the build has to define, so the test runs the program just
// built and not one found on the search path.
const std::string sectorexport = SECTOREXPORT_PATH;
const std::string dsktrans = DSKTRANS_PATH; // empty when libdsk-utils is missing

// Sources without a comment are dated by their modification time.
constexpr time_t source_time = 1000000000; // 2001-09-09 01:46:40 UTC
// The same instant as source_time, written as day/month/year in UTC. The two must change together:
// each expected IMD of an image without a comment carries this text in its header line.
const std::string source_date = "09/09/2001 01:46:40";

// The high digit tells the cylinder and the low digit the sector, so a sector that lands in the
// wrong slot shows in the bytes: fill_of(0, 1) is 0x11 and fill_of(1, 3) is 0x23. The digits stay
// apart up to sector 15; sector 100 on cylinder 0 gives 0x10 + 0x64 = 0x74.
uint8_t fill_of(unsigned c, unsigned s) {
    return static_cast<uint8_t>(0x10 * (c + 1) + s);
}

// Raw sectors of size code 0 numbered `numbers` on `c`/`h`, each filled with fill_of(c, number).
image_builder &plain_track(image_builder &b, uint8_t c, uint8_t h, std::initializer_list<uint8_t> numbers) {
    // The track header states the sector count before the sectors follow, so it is taken from the
    // same list that the loop walks.
    b.track(static_cast<uint8_t>(numbers.size()), c, h);
    for (uint8_t n : numbers)
        b.raw_sector(c, h, n, 0, fill_of(c, n));
    // This is the caller's own builder, so further tracks, end() and build() can be chained onto
    // the call.
    return b;
}

// Raw output: one `size`-byte sector per byte given, filled with it.
bytes sectors_of(std::initializer_list<uint8_t> fills, size_t size = 128) {
    bytes out;
    for (uint8_t f : fills)
        out.insert(out.end(), size, f);
    return out;
}

// The bytes run from 0 to 127 and are all different, so no single value stands for the sector.
// That forces the full record {1, data} in the expected IMD where sectors of one value have the
// compressed form.
bytes ramp() {
    bytes b(128);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(i);
    return b;
}

// Fields not set here keep the defaults of header_fields. The low two bits of the rate select the
// speed and 0x80 marks the whole disk as FM.
td_test::header_fields header(uint8_t data_rate, uint8_t sides = 2) {
    td_test::header_fields h;
    h.data_rate = data_rate;
    h.sides = sides;
    return h;
}

// MFM, 500 kbps: mode 3.
imd_track mfm_track(uint8_t c, uint8_t h, std::vector<uint8_t> numbers,
                    std::vector<td_test::imd_sector> sectors) {
    // The order is mode, cylinder, head, size code, sector numbers, sectors; size code 0 means 128
    // bytes. Two more lists may follow, the cylinder and head IDs, for tracks whose IDs differ
    // from their position.
    return imd_track{3, c, h, 0, std::move(numbers), std::move(sectors)};
}

// Uses the same fill_of as plain_track, so a track built there and its expected IMD sectors agree
// when both get the same cylinder and numbers.
std::vector<td_test::imd_sector> compressed_sectors(unsigned c, std::initializer_list<uint8_t> numbers) {
    std::vector<td_test::imd_sector> out;
    for (uint8_t n : numbers)
        out.push_back(compressed(fill_of(c, n)));
    return out;
}

// Positions in the warning lines read cylinder/head/sector. Here track 0/0 holds 1, 2 and 4 while
// track 1/0 holds 1 to 4, which leaves 0/0/3 as the gap.
const std::string missing_line = "warning: @S: 1 sector missing, filled with 0x00: 0/0/3\n";

// The count of 2 includes the track in which reading stopped: damaged_image has one whole track,
// 0/0, and one good sector of 1/0. @D differs between the packed and the normal form, so the test
// body puts it in.
const std::string damaged_fails = "error: `@S' is damaged: reading stopped in track 1/0: @D; --salvage "
                                  "exports the 2 tracks read before it\n";
// A usage error, which goes with exit status 2. It doesn't name the source, so there is no @S in
// it.
const std::string fill_for_imd =
    "sectorexport: --fill is for raw, HFE, D88 and EDSK targets; an ImageDisk file has no fill byte\n"
    "Try 'sectorexport --help'.\n";

// What a run prints; every line goes to standard error, the failure last
// (the `out` fields).
struct export_case {
    // Becomes part of the test's name through param_name, so it must be unique in the table and
    // hold just letters, digits and underscores, as GoogleTest requires.
    const char *name;
    bytes image;
    // Placed before the source and target on the command line, and used unchanged for the raw and
    // the IMD run.
    std::vector<std::string> options = {};
    // Any status other than 0 also means that no target file may be left behind; the `raw` bytes
    // are then not looked at.
    int raw_status = 0;
    bytes raw = {};           // the target, when the status is 0
    std::string raw_err = {}; // @S: the source; @D: the reason of a damage line
    // Appended to raw_err to make the one expected text, so warnings stand before the final error
    // line.
    std::string raw_out = {};
    int imd_status = 0;
    bytes imd = {};
    std::string imd_err = {};
    std::string imd_out = {};
    // Turn this off where dsktrans cannot be expected to agree, such as a disk that mixes FM and
    // MFM. It has an effect only in the normal-form IMD run.
    bool cross_check = true; // read the IMD back with dsktrans
};

// Sector 0/0/2 flagged 0x02, sector 0/0/3 with a stored CRC that does not
// match its data.
bytes flagged_and_mismatched() {
    // Puts two kinds of bad sector on one track, so a case can check that they are reported apart:
    // 0/0/2 was bad on the disk, 0/0/3 went bad in the image.
    image_builder b;
    b.track(3, 0, 0).raw_sector(0, 0, 1, 0, 0x11).sector(0, 0, 2, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x12));
    // Flipping the lowest bit makes the stored byte differ from the computed one whatever the CRC
    // is. The header and data are appended by hand to get this mismatch in; the block length 129
    // is the 128 data bytes plus the encoding byte.
    b.sector_hdr(0, 0, 3, 0, 0, static_cast<uint8_t>(td_crc16(bytes(128, 0x13).data(), 128, 0) ^ 1))
        .data_hdr(129, 0)
        .append(bytes(128, 0x13));
    return plain_track(b, 1, 0, {1, 2, 3}).end().build();
}

// Counts one sector, not two: the flagged 0/0/2 is no damage to the image file, so it is absent
// from this line. The text is the same for raw and IMD, as the run stops before a target is
// written.
const std::string corrupt_fails =
    "error: `@S' is damaged: 1 sector corrupt in the image file (stored CRC does not match): 0/0/3; "
    "--salvage exports the disk with it marked as a data error in IMD, HFE, D88 and EDSK\n";

// Sector 2 has a header but no data, and `flags` says why. The table passes the skipped and the
// no-data flag in turn and expects the same output for both.
bytes allocated_only(uint8_t flags) {
    image_builder b;
    b.track(3, 0, 0)
        .raw_sector(0, 0, 1, 0, 0x11)
        .no_data_sector(0, 0, 2, 0, flags)
        .raw_sector(0, 0, 3, 0, 0x13);
    return plain_track(b, 1, 0, {1, 2, 3}).end().build();
}

// Raw has no way to say that a sector is absent, so slot 2 is there and holds the fill byte 0x00.
const bytes allocated_only_raw = sectors_of({0x11, 0x00, 0x13, 0x21, 0x22, 0x23});
// IMD keeps number 2 in the track's list with an "unavailable" record, so nothing is lost and no
// warning is expected. Globals of one file are initialised from top to bottom, so source_date has
// to stay above this and the other IMD constants.
const bytes allocated_only_imd =
    imd_file(source_date, "",
             {mfm_track(0, 0, {1, 2, 3}, {compressed(0x11), unavailable(), compressed(0x13)}),
              mfm_track(1, 0, {1, 2, 3}, compressed_sectors(1, {1, 2, 3}))});

// The full track on cylinder 1 is what makes number 3 a gap on cylinder 0, and not just a number
// that the disk doesn't use.
bytes missing_sector_image() {
    image_builder b;
    plain_track(b, 0, 0, {1, 2, 4});
    return plain_track(b, 1, 0, {1, 2, 3, 4}).end().build();
}
// The first track lists just the three sectors it has. The gap needs no filler in IMD, so the IMD
// run prints no line.
const bytes missing_sector_imd =
    imd_file(source_date, "",
             {mfm_track(0, 0, {1, 2, 4}, compressed_sectors(0, {1, 2, 4})),
              mfm_track(1, 0, {1, 2, 3, 4}, compressed_sectors(1, {1, 2, 3, 4}))});

// Cylinder 1 doesn't occur at all, not even as an empty track. Raw output still needs its two
// slots, which come out as 0x00 between 0x12 and 0x31.
bytes missing_track_image() {
    image_builder b;
    plain_track(b, 0, 0, {1, 2});
    return plain_track(b, 2, 0, {1, 2}).end().build();
}

// Numbers start at 0, so the first slot of a track belongs to sector 0 and the raw output begins
// with fill_of(0, 0) = 0x10. A writer that took 1 as the base would lose a sector per track.
bytes zero_based_image() {
    image_builder b;
    plain_track(b, 0, 0, {0, 1, 2});
    return plain_track(b, 1, 0, {0, 1, 2}).end().build();
}
const bytes zero_based_imd = imd_file(source_date, "",
                                      {mfm_track(0, 0, {0, 1, 2}, compressed_sectors(0, {0, 1, 2})),
                                       mfm_track(1, 0, {0, 1, 2}, compressed_sectors(1, {0, 1, 2}))});

// Two tracks of which the second is cut short after one sector.
bytes damaged_image() {
    image_builder b;
    plain_track(b, 0, 0, {1, 2});
    // The track header promises two sectors, one follows, and end() is left out on purpose. The
    // reader runs out of data where the second sector header should be.
    return b.track(2, 1, 0).raw_sector(1, 0, 1, 0, fill_of(1, 1)).build();
}

// Stored order and number order differ here: raw must sort the sectors by number, while IMD must
// keep the order 1, 3, 5, 7, 9, 2, 4, 6, 8. Sector 5 holds the ramp, so one track also mixes full
// and compressed records.
bytes interleaved_image() {
    image_builder b;
    b.track(9, 0, 0);
    for (uint8_t n : std::initializer_list<uint8_t>{1, 3, 5, 7, 9, 2, 4, 6, 8}) {
        if (n == 5)
            b.sector(0, 0, 5, 0, 0, 0, ramp());
        else
            b.raw_sector(0, 0, n, 0, fill_of(0, n));
    }
    return b.end().build();
}

// An 8" single-sided FM disk: 77 cylinders of 26 sectors of 128 bytes.
constexpr uint8_t eight_inch_sectors = 26;
// The largest value is 76 * 3 + 26 = 254, so it fits a byte without wrapping. The same sector on
// the next cylinder is 3 higher, which makes a swapped cylinder visible.
uint8_t eight_inch_fill(unsigned c, unsigned s) {
    return static_cast<uint8_t>(c * 3 + s);
}

bytes eight_inch_image() {
    // Bit 0x80 makes all tracks FM, so the track calls below pass a plain head number. The
    // remaining low bits are 0, the 250 kbps setting.
    td_test::header_fields h = header(0x80, 1); // FM, 250 kbps
    h.drv_type = 5;
    image_builder b(h);
    for (uint8_t c = 0; c < 77; ++c) {
        b.track(eight_inch_sectors, c, 0);
        for (uint8_t s = 1; s <= eight_inch_sectors; ++s)
            b.raw_sector(c, 0, s, 0, eight_inch_fill(c, s));
    }
    return b.end().build();
}
// Cylinders on the outside, sectors on the inside, one head: 77 * 26 * 128 = 256256 bytes. The
// fill comes from the same function as in the image.
bytes eight_inch_raw() {
    bytes out;
    for (unsigned c = 0; c < 77; ++c)
        for (unsigned s = 1; s <= eight_inch_sectors; ++s)
            out.insert(out.end(), 128, eight_inch_fill(c, s));
    return out;
}
bytes eight_inch_imd() {
    std::vector<imd_track> tracks;
    for (uint8_t c = 0; c < 77; ++c) {
        // Numbers and sectors start empty and are filled together below, since the two lists must
        // have the same length and order.
        imd_track t{2, c, 0, 0, {}, {}}; // FM, 250 kbps
        for (uint8_t s = 1; s <= eight_inch_sectors; ++s) {
            t.numbers.push_back(s);
            t.sectors.push_back(compressed(eight_inch_fill(c, s)));
        }
        tracks.push_back(t);
    }
    return imd_file(source_date, "", tracks);
}

// One entry gives six tests: three forms of the image times two targets. A field left out keeps
// its default, so a missing `raw_err` or `imd_err` means that the run must print nothing there.
// Designated initialisers have to follow the order of the fields in export_case.
const export_case export_cases[] = {
    {.name = "allocated_only_sectors_filled",
     .image = allocated_only(TD_FLAG_SKIPPED),
     .raw = allocated_only_raw,
     .raw_err = "warning: @S: 1 sector without data, filled with 0x00: 0/0/2\n",
     .imd = allocated_only_imd},
    {.name = "id_only_sectors_filled",
     .image = allocated_only(TD_FLAG_NO_DATA),
     .raw = allocated_only_raw,
     .raw_err = "warning: @S: 1 sector without data, filled with 0x00: 0/0/2\n",
     .imd = allocated_only_imd},
    {.name = "size_code_8_without_data",
     .image =
         [] {
             // Size code 8 would be 128 << 8 = 32768 bytes. IMD ends at 8192, so it drops the
             // sector and lists just 1 and 3; raw goes by the 128-byte slots of the disk and fills
             // slot 2.
             image_builder b;
             b.track(3, 0, 0)
                 .raw_sector(0, 0, 1, 0, 0x11)
                 .no_data_sector(0, 0, 2, 8, 0)
                 .raw_sector(0, 0, 3, 0, 0x13);
             return plain_track(b, 1, 0, {1, 2, 3}).end().build();
         }(),
     .raw = allocated_only_raw,
     .raw_err = "warning: @S: 1 sector without data, filled with 0x00: 0/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 3}, {compressed(0x11), compressed(0x13)}),
                      mfm_track(1, 0, {1, 2, 3}, compressed_sectors(1, {1, 2, 3}))}),
     .imd_err = "warning: @S: 1 sector larger than 8192 bytes, dropped: 0/0/2\n"},
    {.name = "interleave_1_3_5_7_9_2_4_6_8",
     .image = interleaved_image(),
     .raw = concat({sectors_of({0x11, 0x12, 0x13, 0x14}), ramp(), sectors_of({0x16, 0x17, 0x18, 0x19})}),
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 3, 5, 7, 9, 2, 4, 6, 8},
                                {compressed(0x11),
                                 compressed(0x13),
                                 {1, ramp()},
                                 compressed(0x17),
                                 compressed(0x19),
                                 compressed(0x12),
                                 compressed(0x14),
                                 compressed(0x16),
                                 compressed(0x18)})})},
    {.name = "missing_sector_filled",
     .image = missing_sector_image(),
     .raw = sectors_of({0x11, 0x12, 0x00, 0x14, 0x21, 0x22, 0x23, 0x24}),
     .raw_err = missing_line,
     .imd = missing_sector_imd},
    {.name = "missing_track_filled",
     .image = missing_track_image(),
     .raw = sectors_of({0x11, 0x12, 0x00, 0x00, 0x31, 0x32}),
     .raw_err = "warning: @S: 2 sectors missing, filled with 0x00: 1/0/1 1/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2})),
                      mfm_track(2, 0, {1, 2}, compressed_sectors(2, {1, 2}))})},
    {.name = "trailing_unformatted_tracks_add_nothing",
     .image =
         [] {
             // Cylinders 2 and 3 have track headers with no sectors. They must not lengthen the
             // raw file or appear as IMD tracks, and neither run prints a line about them.
             image_builder b;
             plain_track(b, 0, 0, {1, 2});
             return plain_track(b, 1, 0, {1, 2}).track(0, 2, 0).track(0, 3, 0).end().build();
         }(),
     .raw = sectors_of({0x11, 0x12, 0x21, 0x22}),
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2})),
                      mfm_track(1, 0, {1, 2}, compressed_sectors(1, {1, 2}))})},
    {.name = "stray_sector_100_dropped_from_raw",
     .image =
         [] {
             // Number 100 sits far above the 1 to 3 of all tracks. If it stretched the geometry,
             // raw would need slots up to 100 on each track; the expected output has three per
             // track instead. IMD lists numbers freely and keeps it.
             image_builder b;
             plain_track(b, 0, 0, {1, 2, 3, 100});
             plain_track(b, 1, 0, {1, 2, 3});
             return plain_track(b, 2, 0, {1, 2, 3}).end().build();
         }(),
     .raw = sectors_of({0x11, 0x12, 0x13, 0x21, 0x22, 0x23, 0x31, 0x32, 0x33}),
     .raw_err = "warning: @S: 1 sector of another size or outside the geometry, dropped: 0/0/100\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2, 3, 100}, compressed_sectors(0, {1, 2, 3, 100})),
                      mfm_track(1, 0, {1, 2, 3}, compressed_sectors(1, {1, 2, 3})),
                      mfm_track(2, 0, {1, 2, 3}, compressed_sectors(2, {1, 2, 3}))})},
    {.name = "duplicate_good_copy_wins_over_crc_error_copy",
     .image =
         [] {
             // The bad copy, filled with 0xEE, comes first. An exporter that simply kept the first
             // copy would write 0xEE, so the expected 0x12 shows that the good one was chosen.
             image_builder b;
             b.track(4, 0, 0)
                 .raw_sector(0, 0, 1, 0, 0x11)
                 .sector(0, 0, 2, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0xEE))
                 .raw_sector(0, 0, 2, 0, 0x12)
                 .raw_sector(0, 0, 3, 0, 0x13);
             return plain_track(b, 1, 0, {1, 2, 3}).end().build();
         }(),
     .raw = sectors_of({0x11, 0x12, 0x13, 0x21, 0x22, 0x23}),
     .raw_err = "warning: @S: 1 duplicate sector, dropped: 0/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2, 3}, compressed_sectors(0, {1, 2, 3})),
                      mfm_track(1, 0, {1, 2, 3}, compressed_sectors(1, {1, 2, 3}))}),
     .imd_err = "warning: @S: 1 duplicate sector, dropped: 0/0/2\n"},
    // Flag 0x02 is the original disk's data CRC error: lost in raw, kept by
    // IMD. A stored CRC that does not match is corruption in the image
    // file: the image is damaged, exported only with --salvage, and then
    // marked as a data error where the format can.
    {.name = "crc_error_flagged_and_mismatched",
     .image = flagged_and_mismatched(),
     .raw_status = 1,
     .raw_err = corrupt_fails,
     .imd_status = 1,
     .imd_err = corrupt_fails},
    {.name = "crc_error_flagged_and_mismatched_salvaged",
     .image = flagged_and_mismatched(),
     .options = {"--salvage"},
     .raw = sectors_of({0x11, 0x12, 0x13, 0x21, 0x22, 0x23}),
     .raw_err = "warning: @S: 1 sector corrupt in the image file (stored CRC does not match), written as "
                "stored, with no mark of the error: 0/0/3\n"
                "warning: @S: 1 sector with a data CRC error, written as read: 0/0/2\n",
     .imd =
         imd_file(source_date, "",
                  {mfm_track(0, 0, {1, 2, 3}, {compressed(0x11), compressed(0x12, 6), compressed(0x13, 6)}),
                   mfm_track(1, 0, {1, 2, 3}, compressed_sectors(1, {1, 2, 3}))}),
     .imd_err = "warning: @S: 1 sector corrupt in the image file (stored CRC does not match), written as "
                "stored, marked as a data error: 0/0/3\n"},
    {.name = "crc_error_flagged_only",
     .image =
         [] {
             // The counterpart of the two cases above without the mismatched CRC: a flag alone
             // lets the export succeed without --salvage. Record type 6 in the IMD is a compressed
             // sector with a data error.
             image_builder b;
             b.track(2, 0, 0)
                 .raw_sector(0, 0, 1, 0, 0x11)
                 .sector(0, 0, 2, 0, TD_FLAG_CRC_ERROR, 0, bytes(128, 0x12));
             return b.end().build();
         }(),
     .raw = sectors_of({0x11, 0x12}),
     .raw_err = "warning: @S: 1 sector with a data CRC error, written as read: 0/0/2\n",
     .imd = imd_file(source_date, "", {mfm_track(0, 0, {1, 2}, {compressed(0x11), compressed(0x12, 6)})})},
    {.name = "deleted_data_mark_lost_in_raw",
     .image =
         [] {
             // IMD record type 4 is a compressed sector with a deleted-data mark, so that target
             // loses nothing and stays silent, while raw has to warn.
             image_builder b;
             b.track(2, 0, 0)
                 .raw_sector(0, 0, 1, 0, 0x11)
                 .sector(0, 0, 2, 0, TD_FLAG_DELETED, 0, bytes(128, 0x12));
             return b.end().build();
         }(),
     .raw = sectors_of({0x11, 0x12}),
     .raw_err = "warning: @S: 1 sector with deleted data, written as normal data: 0/0/2\n",
     .imd = imd_file(source_date, "", {mfm_track(0, 0, {1, 2}, {compressed(0x11), compressed(0x12, 4)})})},
    {.name = "custom_cylinder_and_head_ids",
     .image =
         [] {
             image_builder b;
             plain_track(b, 0, 0, {1, 2});
             // The track lies at 1/0 but its IDs say cylinder 5, head 1. Raw places it by
             // position; IMD stores the position in the track header and the IDs in the two maps
             // {5, 5} and {1, 1}. The fill uses cylinder 1 to match the position.
             b.track(2, 1, 0).raw_sector(5, 1, 1, 0, fill_of(1, 1)).raw_sector(5, 1, 2, 0, fill_of(1, 2));
             return b.end().build();
         }(),
     .raw = sectors_of({0x11, 0x12, 0x21, 0x22}),
     .raw_err =
         "warning: @S: 2 sectors whose ID names another cylinder or head, placed by physical track: 1/0/1 "
         "1/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2})),
                      imd_track{3, 1, 0, 0, {1, 2}, compressed_sectors(1, {1, 2}), {5, 5}, {1, 1}}})},
    {.name = "fm_track_0_of_128_bytes_then_mfm_256",
     .image =
         [] {
             // The header sets MFM at 250 kbps, and the head byte 0x80 turns just this track to
             // FM. With raw slots of 256 bytes its two 128-byte sectors fit nowhere, so they are
             // reported twice: as slots filled and as sectors dropped. The IMD modes are 2 for FM
             // and 5 for MFM.
             image_builder b(header(0));
             b.track(2, 0, 0x80).raw_sector(0, 0, 1, 0, 0x11).raw_sector(0, 0, 2, 0, 0x12);
             for (uint8_t c = 1; c <= 2; ++c)
                 b.track(2, c, 0).raw_sector(c, 0, 1, 1, fill_of(c, 1)).raw_sector(c, 0, 2, 1, fill_of(c, 2));
             return b.end().build();
         }(),
     .raw = sectors_of({0x00, 0x00, 0x21, 0x22, 0x31, 0x32}, 256),
     .raw_err = "warning: @S: 2 sectors missing, filled with 0x00: 0/0/1 0/0/2\n"
                "warning: @S: 2 sectors of another size or outside the geometry, dropped: 0/0/1 0/0/2\n",
     .imd = imd_file(source_date, "",
                     {imd_track{2, 0, 0, 0, {1, 2}, compressed_sectors(0, {1, 2})},
                      imd_track{5, 1, 0, 1, {1, 2}, compressed_sectors(1, {1, 2})},
                      imd_track{5, 2, 0, 1, {1, 2}, compressed_sectors(2, {1, 2})}}),
     .cross_check = false}, // one format of libdsk cannot read both modes
    {.name = "eight_inch_77_cylinders",
     .image = eight_inch_image(),
     .raw = eight_inch_raw(),
     .imd = eight_inch_imd()},
    {.name = "zero_based_sector_numbers",
     .image = zero_based_image(),
     .raw = sectors_of({0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
     .imd = zero_based_imd},
    {.name = "mixed_sizes_on_a_track_and_more_than_8_positions",
     .image =
         [] {
             // Twelve sectors without data are more than the eight positions a warning line lists,
             // so the line must end in "...". The second track adds a 256-byte sector among twelve
             // of 128 bytes, which both targets drop, each with its own wording.
             image_builder b;
             b.track(12, 0, 0);
             for (uint8_t n = 1; n <= 12; ++n)
                 b.no_data_sector(0, 0, n, 0, TD_FLAG_SKIPPED);
             b.track(13, 1, 0);
             for (uint8_t n = 1; n <= 12; ++n)
                 b.raw_sector(1, 0, n, 0, fill_of(1, n));
             return b.raw_sector(1, 0, 13, 1, 0x77).end().build();
         }(),
     .raw = concat({bytes(12 * 128, 0),
                    sectors_of({0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C})}),
     .raw_err =
         "warning: @S: 12 sectors without data, filled with 0x00: 0/0/1 0/0/2 0/0/3 0/0/4 0/0/5 0/0/6 0/0/7 "
         "0/0/8 ...\n"
         "warning: @S: 1 sector of another size or outside the geometry, dropped: 1/0/13\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                std::vector<td_test::imd_sector>(12, unavailable())),
                      mfm_track(1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                                compressed_sectors(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}))}),
     .imd_err = "warning: @S: 1 sector of another size than most on its track, dropped: 1/0/13\n"},
    {.name = "head_above_1_and_repeated_track",
     .image =
         [] {
             image_builder b;
             plain_track(b, 0, 0, {1, 2});
             b.track(2, 0, 2).raw_sector(0, 2, 1, 0, 0x31).raw_sector(0, 2, 2, 0, 0x32);
             // The second track 0/0 has other fill bytes than the first, so the output tells which
             // one was used: 0x11 and 0x12 mean the first. Raw counts the loss per sector, as two
             // duplicates, and IMD counts it as one track.
             b.track(2, 0, 0).raw_sector(0, 0, 1, 0, 0x41).raw_sector(0, 0, 2, 0, 0x42);
             return b.end().build();
         }(),
     // A floppy has two sides: the track on head 2 is a stray, left out of
     // the raw geometry (one head here) with a loss line.
     .raw = sectors_of({0x11, 0x12}),
     .raw_err = "warning: @S: 2 duplicate sectors, dropped: 0/0/1 0/0/2\n"
                "warning: @S: 1 track on a head above 1, dropped: 0/2\n",
     .imd = imd_file(source_date, "", {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2}))}),
     .imd_err = "warning: @S: 1 track on a head above 1, dropped: 0/2\n"
                "warning: @S: 1 second track of the same cylinder and head, dropped: 0/0\n",
     .cross_check = false},
    {.name = "comment_dates_the_imd",
     .image =
         [] {
             image_builder b;
             // The length 24 is given because the text has zero bytes inside, where a plain string
             // literal would end. Each line ends in a zero byte, which becomes CR LF; the extra
             // one at the end adds no blank line, and \x01 is dropped with a warning. The date
             // counts years from 1900 and months from 0, so {97, 3, 5} is 5 April 1997.
             b.comment(std::string_view("first line\0second\x01line\0\0", 24), {97, 3, 5, 9, 4, 0});
             return plain_track(b, 0, 0, {1, 2}).end().build();
         }(),
     .raw = sectors_of({0x11, 0x12}),
     .imd = imd_file("05/04/1997 09:04:00", "first line\r\nsecondline\r\n",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2}))}),
     .imd_err = "warning: @S: control characters dropped from the comment\n"},
    {.name = "damaged_image_fails",
     .image = damaged_image(),
     .raw_status = 1,
     .raw_err = damaged_fails,
     .imd_status = 1,
     .imd_err = damaged_fails},
    {.name = "damaged_image_salvaged",
     .image = damaged_image(),
     .options = {"--salvage"},
     .raw = sectors_of({0x11, 0x12, 0x21, 0x00}),
     .raw_err = "warning: @S: damaged image, reading stopped in track 1/0: @D\n"
                "warning: @S: 1 sector missing, filled with 0x00: 1/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2})),
                      mfm_track(1, 0, {1}, compressed_sectors(1, {1}))}),
     .imd_err = "warning: @S: damaged image, reading stopped in track 1/0: @D\n"},
    {.name = "strict_fails_on_a_loss",
     .image = allocated_only(TD_FLAG_SKIPPED),
     .options = {"--strict"},
     .raw_status = 1,
     // Nothing is written: the line says what was found, not what a writer
     // would have done with it.
     .raw_err = "warning: @S: 1 sector without data: 0/0/2\n",
     .raw_out = "error: `@S' cannot be exported without loss\n",
     .imd = allocated_only_imd},
    {.name = "strict_passes_without_loss",
     .image = zero_based_image(),
     .options = {"--strict"},
     .raw = sectors_of({0x10, 0x11, 0x12, 0x20, 0x21, 0x22}),
     .imd = zero_based_imd},
    {.name = "fill_byte_for_raw_only",
     .image = missing_sector_image(),
     .options = {"--fill=0xE5"},
     .raw = sectors_of({0x11, 0x12, 0xE5, 0x14, 0x21, 0x22, 0x23, 0x24}),
     .raw_err = "warning: @S: 1 sector missing, filled with 0xE5: 0/0/3\n",
     .imd_status = 2,
     .imd_err = fill_for_imd},
    {.name = "fill_byte_in_decimal",
     .image = missing_sector_image(),
     .options = {"--fill=229"},
     .raw = sectors_of({0x11, 0x12, 0xE5, 0x14, 0x21, 0x22, 0x23, 0x24}),
     .raw_err = "warning: @S: 1 sector missing, filled with 0xE5: 0/0/3\n",
     .imd_status = 2,
     .imd_err = fill_for_imd},
    {.name = "format_option_over_the_target_name",
     .image = zero_based_image(),
     .options = {"--format=imd"},
     .raw = zero_based_imd,
     .imd = zero_based_imd},
    {.name = "quiet",
     .image = missing_sector_image(),
     .options = {"--quiet"},
     .raw = sectors_of({0x11, 0x12, 0x00, 0x14, 0x21, 0x22, 0x23, 0x24}),
     .imd = missing_sector_imd},
    {.name = "verbose_one_line_per_sector",
     .image = missing_track_image(),
     .options = {"--verbose"},
     .raw = sectors_of({0x11, 0x12, 0x00, 0x00, 0x31, 0x32}),
     .raw_err = "warning: @S: 1 sector missing, filled with 0x00: 1/0/1\n"
                "warning: @S: 1 sector missing, filled with 0x00: 1/0/2\n",
     .imd = imd_file(source_date, "",
                     {mfm_track(0, 0, {1, 2}, compressed_sectors(0, {1, 2})),
                      mfm_track(2, 0, {1, 2}, compressed_sectors(2, {1, 2}))})},
    {.name = "nothing_to_export",
     .image = image_builder().track(0, 0, 0).end().build(),
     .raw_status = 1,
     .raw_out = "error: `@S' holds no sectors to export\n",
     .imd_status = 1,
     .imd_out = "error: `@S' holds no sectors to export\n"},
    {.name = "unknown_data_rate_has_no_imd_mode",
     .image =
         [] {
             // Rate bits 3 stand for no known speed. Raw doesn't record the speed and succeeds; an
             // IMD track must begin with a mode that includes it, so that export fails.
             image_builder b(header(3));
             return plain_track(b, 0, 0, {1}).end().build();
         }(),
     .raw = sectors_of({0x11}),
     .imd_status = 1,
     .imd_out = "error: `@S' has an unknown data rate, which IMD cannot hold\n"},
};

// param_name uses these values as an index into its list of suffixes, so the order here and there
// must match.
enum class form { normal, lzw, lzss_huffman };
enum class target_format { raw, imd };

using export_param = std::tuple<const export_case *, form, target_format>;

// Takes the image by value, so setting the version byte leaves the table's copy alone for the
// other forms.
bytes in_form(bytes image, form f) {
    if (f == form::normal)
        return image;
    image[4] = f == form::lzw ? 10 : 21; // the version byte picks the variant
    return td_test::pack_image(image);
}

// Each search starts again from the beginning, so `value` must not contain `key`, or the loop
// would not end. A text without the key comes back unchanged, which is what happens for all cases
// that have no @D.
std::string replaced(std::string text, const std::string &key, const std::string &value) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
        text.replace(at, key.size(), value);
    return text;
}

// Both sides of the target comparison go through this, so a failing test prints text in place of
// two long byte vectors.
std::string as_text(const bytes &b) {
    return td_test::runs(b.data(), b.size());
}

// The reason a damage line gives for `image` in `f`.
std::string damage_reason(const bytes &image, form f) {
    // In packed data the break shows up in the decompressor, before any sector header can be
    // judged, so the reason is the same whatever the place.
    if (f != form::normal)
        return "compressed data damaged or cut short";
    // Asks the loader where it stopped instead of fixing a number here, so the expected line
    // follows changes in the built image. `image` must be the unpacked one.
    auto loaded = td_test::load_disk(image);
    return "sector header not valid at offset " + std::to_string(loaded->disk.damage_offset);
}

// The libdsk format that reads `disk` with `geometry`, in $HOME/.libdskrc.
void write_libdskrc(const fs::path &home, const td_disk &disk, const td_geometry &g) {
    // The mask removes the FM bit 0x80. The list has no entry for rate 3, so a disk with an
    // unknown rate must not get here; its IMD export fails and the test returns before the
    // cross-check.
    static const char *const rates[] = {"SD", "DD", "HD"}; // 250, 300, 500 kbps
    std::ofstream rc(home / ".libdskrc");
    // The section name has to be the one passed to dsktrans as -format. "sides = alt" gives
    // cylinder by cylinder with the heads in turn, the same order as our raw file. One "fm" value
    // covers the whole disk and is read from its first track.
    rc << "[sectortest]\ndescription = test\nsides = alt\n"
       << "cylinders = " << g.cylinders << "\nheads = " << g.heads << "\nsectors = " << g.sectors
       << "\nsecbase = " << g.first_sector << "\nsecsize = " << g.sector_size
       << "\ndatarate = " << rates[disk.img.data_rate & 3] << "\nfm = " << (disk.tracks[0].fm ? "Y" : "N")
       << "\n";
}

// Reads the IMD at `imd` back with dsktrans and compares it with our raw
// export of the same image, sector by sector, except where our raw export
// fills a slot or places a sector by its track (dsktrans, like any reader,
// knows nothing of what was missing, and looks sectors up by their IDs).
void cross_check(const bytes &image, const fs::path &imd, const temp_dir &dir) {
    // `disk` refers into `loaded`, which must stay alive until the end of the function.
    auto loaded = td_test::load_disk(image);
    const td_disk &disk = loaded->disk;
    td_geometry g{};
    ASSERT_EQ(td_disk_geometry(&disk, &g), TD_OK);
    struct collected {
        std::set<std::tuple<unsigned, unsigned, unsigned>> skipped;
        // A static function, because the sink takes a plain function pointer; the set reaches it
        // through the context pointer. Other kinds of loss are ignored, so those slots are still
        // compared.
        static void add(void *ctx, const td_loss *loss) {
            if (loss->kind == TD_LOSS_MISSING || loss->kind == TD_LOSS_NO_DATA ||
                loss->kind == TD_LOSS_OTHER_ID)
                static_cast<collected *>(ctx)->skipped.insert({loss->cylinder, loss->head, loss->sector});
        }
    } events;
    td_loss_sink losses{&collected::add, &events};
    td_test::memory_sink ours;
    td_sink sink = ours.sink();
    // Makes the raw bytes in memory through the library and collects the losses in the same pass,
    // so the skipped positions belong to exactly these bytes.
    ASSERT_EQ(td_write_raw(&disk, &g, 0, &sink, &losses), TD_OK);

    fs::path home = dir / "home";
    fs::create_directories(home);
    write_libdskrc(home, disk, g);
    td_test::run_options options;
    options.wrap = false;
    // libdsk looks for .libdskrc in $HOME. Pointing that into the temporary directory makes it
    // find the format written above and keeps the user's own settings out of the test.
    options.env = {{"HOME", home.string()}};
    fs::path back = dir / "back.raw";
    // -stubborn makes dsktrans carry on past sectors it can't read. Without it the first gap or
    // data error in the IMD would end the copy.
    auto r = run({dsktrans, "-itype", "imd", "-otype", "raw", "-format", "sectortest", "-stubborn",
                  imd.string(), back.string()},
                 options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string theirs = td_test::read_file(back);
    // Must hold before the loop, which uses the same offset into both buffers.
    ASSERT_EQ(theirs.size(), ours.data.size());
    size_t at = 0, compared = 0;
    for (unsigned c = 0; c < g.cylinders; ++c)
        for (unsigned h = 0; h < g.heads; ++h)
            for (unsigned s = 0; s < g.sectors; ++s, at += g.sector_size) {
                // The offset advances in the loop header, so `continue` still steps over the slot
                // and the following sectors stay aligned.
                if (events.skipped.count({c, h, g.first_sector + s}) != 0)
                    continue;
                ++compared;
                EXPECT_EQ(
                    theirs.compare(at, g.sector_size,
                                   std::string(ours.data.begin() + static_cast<long>(at),
                                               ours.data.begin() + static_cast<long>(at + g.sector_size))),
                    0)
                    << "sector " << c << "/" << h << "/" << g.first_sector + s;
            }
    // Guards against a test that passes because every slot was skipped.
    EXPECT_GT(compared, 0u);
}

class SectorexportImages : public testing::TestWithParam<export_param> {};

// Turns one table entry into a program run, lets run_case check status, printed lines and the
// presence of a target, then compares the target's content here. The expected bytes don't depend
// on the form, so packed images must export exactly as the plain one does.
TEST_P(SectorexportImages, TargetLinesAndStatus) {
    const auto &[c, f, as] = GetParam();
    bool imd = as == target_format::imd;
    td_test::program_case pc;
    pc.name = c->name;
    pc.program = sectorexport;
    pc.args = c->options;
    pc.args.push_back("@S");
    pc.args.push_back("@T");
    pc.image = in_form(c->image, f);
    // The reason is worked out from the unpacked image and the form, not from the bytes handed to
    // the program. It is the one part of the expected text that varies with the form.
    pc.err =
        replaced(imd ? c->imd_err + c->imd_out : c->raw_err + c->raw_out, "@D", damage_reason(c->image, f));
    pc.status = imd ? c->imd_status : c->raw_status;
    if (pc.status != 0)
        pc.target = td_test::no_target();
    // With no --format option the extension picks the target format. The
    // format_option_over_the_target_name case relies on this: its raw run writes to disk.img and
    // must still get an IMD.
    pc.target_name = imd ? "disk.imd" : "disk.img";
    // Has to happen after the source file is written and before the program starts, as writing it
    // would set a new time. An IMD of an image without a comment would otherwise carry the date of
    // the test run.
    pc.before_run = [](const fs::path &source) {
        utimbuf times{source_time, source_time};
        ASSERT_EQ(utime(source.c_str(), &times), 0);
    };
    // Owned by the test and not by run_case, so the target is still there to be read below.
    temp_dir dir;
    td_test::run_case(pc, dir);
    if (pc.status != 0)
        return;
    auto target = dir / pc.target_name;
    std::string written = td_test::read_file(target);
    EXPECT_EQ(as_text(bytes(written.begin(), written.end())), as_text(imd ? c->imd : c->raw));
    // The packed forms have just been compared with the same expected bytes, so reading their IMD
    // back with dsktrans would add nothing.
    if (imd && c->cross_check && f == form::normal) {
        // On a developer's machine a missing dsktrans skips the rest, but in CI it is a failure,
        // so the cross-check can't drop out unnoticed. The byte comparison above has run in either
        // case.
        if (dsktrans.empty()) {
            if (td_test::in_ci())
                FAIL() << "dsktrans (libdsk-utils) is missing";
            GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
        }
        cross_check(c->image, target, dir);
    }
}

std::vector<export_param> every_param() {
    std::vector<export_param> out;
    // By reference, because the parameter keeps the address of the entry; a copy would be gone
    // after each round. The table is a global and outlives the tests.
    for (const export_case &c : export_cases)
        for (form f : {form::normal, form::lzw, form::lzss_huffman})
            for (target_format t : {target_format::raw, target_format::imd})
                out.emplace_back(&c, f, t);
    return out;
}

// Builds names such as missing_sector_filled_lzw_imd. The normal form adds no suffix of its own,
// which gives missing_sector_filled_imd.
std::string param_name(const testing::TestParamInfo<export_param> &info) {
    static const char *const forms[] = {"", "_lzw", "_lzss_huffman"};
    const auto &[c, f, as] = info.param;
    return std::string(c->name) + forms[static_cast<int>(f)] + (as == target_format::imd ? "_imd" : "_raw");
}

INSTANTIATE_TEST_SUITE_P(Sectorexport, SectorexportImages, testing::ValuesIn(every_param()), param_name);

} // namespace
