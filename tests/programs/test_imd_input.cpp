// ImageDisk files that another library writes, read by td_disk_load_imd:
// libdsk's dsktrans turns raw disks into IMD files, which read back to the
// very disks they came from (dsktrans writes from raw input only; no
// TeleDisk file goes near it).
#include "memory_sink.hpp"
#include "run.hpp"
#include "samples.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using td_test::temp_dir;

const std::string dsktrans = DSKTRANS_PATH; // empty when libdsk-utils is missing

struct raw_disk {
    const char *name;
    const char *format; // libdsk's name of the geometry
    td_geometry geometry;
};

// Reads the IMD file `imd` and writes its raw image in `geometry`.
std::string raw_of_imd(const fs::path &imd, const td_geometry &expected) {
    td_file file{};
    EXPECT_EQ(td_file_load(imd.c_str(), &file), TD_OK);
    td_disk disk{};
    EXPECT_EQ(td_disk_load_imd(&file, &disk), TD_OK);
    td_file_free(&file); // the disk owns what it read
    td_geometry g{};
    EXPECT_EQ(td_disk_geometry(&disk, &g), TD_OK);
    EXPECT_EQ(g.cylinders, expected.cylinders);
    EXPECT_EQ(g.heads, expected.heads);
    EXPECT_EQ(g.sectors, expected.sectors);
    EXPECT_EQ(g.first_sector, expected.first_sector);
    EXPECT_EQ(g.sector_size, expected.sector_size);
    td_test::memory_sink raw;
    td_sink sink = raw.sink();
    EXPECT_EQ(td_write_raw(&disk, &g, 0, &sink, nullptr), TD_OK);
    td_disk_free(&disk);
    return std::string(raw.data.begin(), raw.data.end());
}

void require_dsktrans() {
    if (dsktrans.empty()) {
        if (td_test::in_ci())
            FAIL() << "dsktrans (libdsk-utils) is missing";
        GTEST_SKIP() << "dsktrans (libdsk-utils) is not installed";
    }
}

std::string convert(const fs::path &raw, const char *format, const fs::path &imd) {
    td_test::run_options options;
    options.wrap = false;
    auto r = td_test::run(
        {dsktrans, "-itype", "raw", "-otype", "imd", "-format", format, raw.string(), imd.string()}, options);
    return r.status == 0 ? std::string() : r.err;
}

// Random disks of the common PC geometries, every byte of every sector
// read back where it stood.
TEST(ImdInputDsktrans, RandomRawDisksReadBack) {
    require_dsktrans();
    const raw_disk disks[] = {
        {"360k", "ibm360", {40, 2, 9, 1, 2, 512}},
        {"720k", "ibm720", {80, 2, 9, 1, 2, 512}},
        {"1440k", "ibm1440", {80, 2, 18, 1, 2, 512}},
    };
    temp_dir dir;
    std::mt19937 random(35);
    for (const raw_disk &d : disks) {
        std::vector<uint8_t> data(size_t{d.geometry.cylinders} * d.geometry.heads * d.geometry.sectors *
                                  d.geometry.sector_size);
        for (uint8_t &b : data)
            b = static_cast<uint8_t>(random());
        // Some sectors of one byte, which dsktrans writes as compressed records.
        std::fill(data.begin() + 512 * 3, data.begin() + 512 * 5, uint8_t{0xF6});
        fs::path raw = dir / (std::string(d.name) + ".img"), imd = dir / (std::string(d.name) + ".imd");
        td_test::write_file(raw, data);
        ASSERT_EQ(convert(raw, d.format, imd), "") << d.name;
        EXPECT_TRUE(raw_of_imd(imd, d.geometry) == std::string(data.begin(), data.end())) << d.name;
    }
}

// The real raw sample of the 360 KB disk.
TEST(ImdInputDsktrans, SampleRawDiskReadsBack) {
    require_dsktrans();
    const fs::path sample = fs::path(SHARED_IMAGES_DIR) / "sector-test-360k.img";
    TD_REQUIRE_SAMPLE(sample);
    temp_dir dir;
    fs::path imd = dir / "sample.imd";
    ASSERT_EQ(convert(sample, "ibm360", imd), "");
    EXPECT_TRUE(raw_of_imd(imd, td_geometry{40, 2, 9, 1, 2, 512}) == td_test::read_file(sample));
}

} // namespace
