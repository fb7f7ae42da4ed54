// What a reader of sector IDs can give back of sectorexport's raw export:
// the slots that are neither filled nor placed by their physical track,
// compared with another reader's raw image of the same disk; and the
// geometries floptool's "pc" format knows.
#ifndef TELEDISK_TEST_RAW_SLOTS_HPP
#define TELEDISK_TEST_RAW_SLOTS_HPP

#include "teledisk.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace td_test {

// The slots of the raw export that no reader of sector IDs can give back:
// filled, or placed by their physical track.
inline std::set<std::tuple<unsigned, unsigned, unsigned>> raw_only_slots(const td_disk &disk) {
    struct collected {
        std::set<std::tuple<unsigned, unsigned, unsigned>> slots;
        static void add(void *ctx, const td_loss *loss) {
            if (loss->kind == TD_LOSS_MISSING || loss->kind == TD_LOSS_NO_DATA ||
                loss->kind == TD_LOSS_OTHER_ID)
                static_cast<collected *>(ctx)->slots.insert({loss->cylinder, loss->head, loss->sector});
        }
    } events;
    td_loss_sink losses{&collected::add, &events};
    EXPECT_EQ(td_write_raw(&disk, nullptr, 0, nullptr, &losses), TD_OK);
    return events.slots;
}

// `theirs` equals the raw export `ours` in every slot a reader can give back.
inline void expect_same_slots(const std::string &theirs, const std::string &ours, const td_disk &disk,
                              const char *reader) {
    td_geometry g{};
    ASSERT_EQ(td_disk_geometry(&disk, &g), TD_OK);
    ASSERT_EQ(theirs.size(), ours.size()) << reader;
    auto skipped = raw_only_slots(disk);
    size_t at = 0, compared = 0;
    for (unsigned c = 0; c < g.cylinders; ++c)
        for (unsigned h = 0; h < g.heads; ++h)
            for (unsigned s = 0; s < g.sectors; ++s, at += g.sector_size) {
                if (skipped.count({c, h, g.first_sector + s}) != 0)
                    continue;
                ++compared;
                EXPECT_EQ(theirs.compare(at, g.sector_size, ours, at, g.sector_size), 0)
                    << reader << ": sector " << c << "/" << h << "/" << g.first_sector + s;
            }
    EXPECT_GT(compared, 0u) << reader;
}

// Whether floptool's "pc" format knows the geometry `g`: 512-byte sectors
// numbered from 1 in one of the PC drives' layouts.
inline bool is_pc_geometry(const td_geometry &g) {
    static const std::set<std::pair<unsigned, unsigned>> layouts = {{40, 8},  {40, 9},  {80, 8},  {80, 9},
                                                                    {80, 15}, {80, 18}, {80, 21}, {80, 36}};
    return g.sector_size == 512 && g.first_sector == 1 && g.heads >= 1 && g.heads <= 2 &&
           layouts.count({g.cylinders, g.sectors}) > 0;
}

} // namespace td_test

#endif
