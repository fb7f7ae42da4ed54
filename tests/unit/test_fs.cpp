// The file-system layer: identifying FAT, CP/M and LIF, listing and reading
// files, mapping each bad sector to what it held, and hostile directories
// and allocation tables, each ending in a problem line with the rest of the
// disk still listed.
#include "fs_disks.hpp"
#include "image_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using td_test::bytes;
using td_test::cpm_volume;
using td_test::fat12_volume;
using td_test::lif_volume;
using td_test::sector_fate;

// An image, its disk and its file system, released together.
class opened {
  public:
    // The file descriptor points into image_, so the bytes are copied into the member first and
    // must outlive the disk and the file system. The result of td_fs_open() is kept in status_
    // rather than expected here, because some tests open a disk with options that must be refused.
    explicit opened(const bytes &image, const td_fs_options *options = nullptr) : image_(image) {
        file_.data = image_.data();
        file_.size = static_cast<uint32_t>(image_.size());
        EXPECT_EQ(td_disk_load(&file_, &disk_), TD_OK);
        status_ = td_fs_open(&disk_, options, &fs_);
    }
    // Released in the reverse order of opening. The members are destroyed after this body has run,
    // so the image bytes are still there while both calls work.
    ~opened() {
        td_fs_free(&fs_);
        td_disk_free(&disk_);
    }
    // A copy would hold a file_.data pointing into the other object's image_, and both destructors
    // would release the same disk and file system.
    opened(const opened &) = delete;
    opened &operator=(const opened &) = delete;

    const td_fs &fs() const { return fs_; }
    td_status status() const { return status_; }
    // The file named `name`, or null.
    const td_fs_file *file(const std::string &name) const {
        // The comparison is exact and takes the first match. A file in a subdirectory goes by its
        // path, such as SUB/INNER.TXT; a CP/M file goes by its bare name, without the user number
        // that the problem lines put in front.
        for (uint32_t i = 0; i < fs_.file_count; ++i)
            if (name == fs_.files[i].name)
                return &fs_.files[i];
        return nullptr;
    }
    // The position comes from pointer arithmetic, so f must be a non-null pointer into this
    // object's own file array, as file() returns it.
    uint32_t index(const td_fs_file *f) const { return static_cast<uint32_t>(f - fs_.files); }
    // Collects a file's content in memory through a sink. The content must be deliverable with
    // TD_OK even for a broken file, whose shorter length the tests then compare with its readable
    // count. A null f is not caught here, so a test that passes file() straight in relies on the
    // name being listed.
    bytes read(const td_fs_file *f) const {
        bytes out;
        // The lambda captures nothing, which lets it convert to the plain function pointer of
        // td_sink; the output vector travels through the context pointer instead.
        td_sink sink{[](void *ctx, const uint8_t *unit, size_t len, size_t count) {
                         auto *o = static_cast<bytes *>(ctx);
                         // A sink call describes a run, one unit of len bytes repeated count
                         // times, so the unit is appended that often and not once.
                         for (size_t i = 0; i < count; ++i)
                             o->insert(o->end(), unit, unit + len);
                         return 1;
                     },
                     &out};
        EXPECT_EQ(td_fs_read(&fs_, index(f), &sink), TD_OK);
        return out;
    }
    // Looks for a part of a line, so a test can pin the telling words and leave out numbers or
    // endings it does not care about.
    bool has_problem(const std::string &part) const {
        for (uint32_t i = 0; i < fs_.problem_count; ++i)
            if (std::string(fs_.problems[i]).find(part) != std::string::npos)
                return true;
        return false;
    }
    // Joins the problem lines for the message of a failed expectation.
    std::string problems() const {
        std::string all;
        for (uint32_t i = 0; i < fs_.problem_count; ++i)
            all += std::string(fs_.problems[i]) + "\n";
        return all;
    }

  private:
    bytes image_;
    td_file file_{};
    td_disk disk_{};
    td_fs fs_{};
    td_status status_ = TD_OK;
};

// Test content that differs from sector to sector. With i * 13 alone the bytes would repeat after
// 256, and two swapped sectors would look alike; i / 251 shifts them. With seed 1, byte 0 is 1,
// while byte 512 is 1 + 6656 + 2, which is 3 modulo 256.
bytes pattern(size_t n, uint8_t seed) {
    bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 13 + i / 251);
    return b;
}

// A FAT12 disk of two files: DATA.BIN (3000 bytes, clusters 2-4) and
// NOTES.TXT (700 bytes, cluster 5), a subdirectory SUB (cluster 6) holding
// INNER.TXT (100 bytes, cluster 7).
fat12_volume two_file_fat() {
    // Clusters are 1024 bytes. DATA.BIN fills clusters 2 and 3 and puts its last 952 bytes in
    // cluster 4, so its final sector is used in part; the tests below count on these positions.
    fat12_volume v;
    v.root_entry(0, "DATA    BIN", 0x20, 2, 3000);
    v.chain({2, 3, 4});
    v.write({2, 3, 4}, pattern(3000, 1));
    v.root_entry(1, "NOTES   TXT", 0x20, 5, 700);
    v.chain({5});
    v.write({5}, pattern(700, 2));
    v.root_entry(2, "SUB        ", 0x10, 6, 0);
    v.chain({6});
    // The dot entries a FAT subdirectory begins with: its own cluster, then its parent's, where 0
    // stands for the root directory. They take slots 0 and 1, so the first real entry goes into
    // slot 2.
    v.dir_entry(6, 0, ".          ", 0x10, 6, 0);
    v.dir_entry(6, 1, "..         ", 0x10, 0, 0);
    v.dir_entry(6, 2, "INNER   TXT", 0x20, 7, 100);
    v.chain({7});
    v.write({7}, pattern(100, 3));
    return v;
}

TEST(FileSystemFat, ListsAndReadsFilesAndSubdirectories) {
    opened o(two_file_fat().td0());
    ASSERT_EQ(o.status(), TD_OK);
    EXPECT_EQ(o.fs().kind, TD_FS_FAT12);
    EXPECT_STREQ(o.fs().description,
                 "FAT12, 512-byte sectors, 2 a cluster, 2 FATs of 2 sectors, 112 root entries, "
                 "720 sectors, media 0xFD");
    // The four are DATA.BIN, NOTES.TXT, the directory SUB itself and SUB/INNER.TXT. The dot
    // entries of SUB are not listed.
    ASSERT_EQ(o.fs().file_count, 4u) << o.problems();
    const td_fs_file *data = o.file("DATA.BIN");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->size, 3000u);
    EXPECT_EQ(o.read(data), pattern(3000, 1));
    // The entries were made without naming a date, so the one expected here and below is what the
    // volume builder writes into them.
    EXPECT_EQ(data->date.year, 2024u);
    EXPECT_EQ(data->date.month, 9u);
    EXPECT_EQ(data->date.day, 2u);
    EXPECT_EQ(data->date.hour, 18u);
    EXPECT_EQ(data->date.minute, 30u);
    EXPECT_EQ(data->date.second, 10u);
    EXPECT_EQ(o.read(o.file("NOTES.TXT")), pattern(700, 2));
    const td_fs_file *sub = o.file("SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_NE(sub->flags & TD_FS_FILE_DIRECTORY, 0u);
    ASSERT_NE(o.file("SUB/INNER.TXT"), nullptr);
    EXPECT_EQ(o.read(o.file("SUB/INNER.TXT")), pattern(100, 3));
    EXPECT_EQ(o.fs().problem_count, 0u) << o.problems();
    EXPECT_EQ(o.fs().damage_count, 0u);
}

// Each bad sector is mapped to what it held.
TEST(FileSystemFat, BadSectorsAreMappedToWhatTheyHeld) {
    struct row {
        const char *name;
        uint32_t sector;
        sector_fate fate;
        td_fs_area area;
        const char *file;     // AREA_FILE, SLACK, a subdirectory's DIRECTORY
        uint64_t first, last; // AREA_FILE
    };
    // Cluster 2 is where DATA.BIN begins, so data2 is its first sector and data2 + 1 holds its
    // bytes 512 to 1023.
    const uint32_t data2 = fat12_volume::cluster_sector(2);
    // The ranges follow from the chains. The second sector of cluster 4 starts at 2 * 1024 + 512 =
    // 2560 and would run to 3071, but the file ends at byte 2999, so the range is cut there.
    // INNER.TXT's 100 bytes end in the first sector of cluster 7, which makes the second one
    // slack.
    const row rows[] = {
        {"inside a file", data2 + 1, sector_fate::read_error, TD_FS_AREA_FILE, "DATA.BIN", 512, 1023},
        {"a file's last, partial sector", fat12_volume::cluster_sector(4) + 1, sector_fate::no_data,
         TD_FS_AREA_FILE, "DATA.BIN", 2560, 2999},
        {"a file's last cluster, behind its end", fat12_volume::cluster_sector(7) + 1, sector_fate::missing,
         TD_FS_AREA_SLACK, "SUB/INNER.TXT", 0, 0},
        {"the root directory", fat12_volume::root_start, sector_fate::corrupt, TD_FS_AREA_DIRECTORY, nullptr,
         0, 0},
        {"a subdirectory", fat12_volume::cluster_sector(6), sector_fate::read_error, TD_FS_AREA_DIRECTORY,
         "SUB", 0, 0},
        {"the first FAT", fat12_volume::fat_start, sector_fate::missing, TD_FS_AREA_FAT, nullptr, 0, 0},
        {"the boot sector (the media byte still tells the disk)", 0, sector_fate::no_data, TD_FS_AREA_BOOT,
         nullptr, 0, 0},
        {"free space", fat12_volume::cluster_sector(100), sector_fate::corrupt, TD_FS_AREA_FREE, nullptr, 0,
         0},
    };
    // The disk is built anew for each row, with a single bad sector, so exactly one damage entry
    // must come out.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        opened o(two_file_fat().td0({{r.sector, r.fate}}));
        ASSERT_EQ(o.fs().kind, TD_FS_FAT12);
        ASSERT_EQ(o.fs().damage_count, 1u);
        const td_fs_damage &d = o.fs().damage[0];
        EXPECT_EQ(d.area, r.area);
        // Turns the linear sector number into a position on a disk of 2 heads and 9 sectors a
        // track, 18 a cylinder. Sectors count from 1, cylinders and heads from 0: sector 13 is
        // cylinder 0, head 1, sector 5.
        EXPECT_EQ(d.cylinder, r.sector / 18);
        EXPECT_EQ(d.head, r.sector / 9 % 2);
        EXPECT_EQ(d.sector, r.sector % 9 + 1);
        if (r.file != nullptr) {
            ASSERT_LT(d.file, o.fs().file_count);
            EXPECT_STREQ(o.fs().files[d.file].name, r.file);
        } else {
            // Damage that belongs to no file carries this value in place of an index, so the index
            // must be checked before it is used on the file array.
            EXPECT_EQ(d.file, UINT32_MAX);
        }
        if (r.area == TD_FS_AREA_FILE) {
            EXPECT_EQ(d.first, r.first);
            EXPECT_EQ(d.last, r.last);
            const td_fs_file *f = o.file(r.file);
            EXPECT_NE(f->flags & TD_FS_FILE_DAMAGED, 0u);
            // A file's own damage is a slice of the shared file_damage array, starting at
            // damage_first and damage_count entries long. It must give the same range as the
            // disk-wide entry.
            ASSERT_EQ(f->damage_count, 1u);
            EXPECT_EQ(o.fs().file_damage[f->damage_first].first, r.first);
        }
        // The first FAT's loss is made good by the second copy.
        if (r.area == TD_FS_AREA_FAT) {
            EXPECT_EQ(o.read(o.file("DATA.BIN")), pattern(3000, 1));
        }
    }
    // The reason travels with the sector.
    opened o(two_file_fat().td0({{data2, sector_fate::corrupt}}));
    ASSERT_EQ(o.fs().damage_count, 1u);
    EXPECT_EQ(o.fs().damage[0].reason, TD_FS_BAD_CORRUPT);
    EXPECT_STREQ(td_fs_bad_str(TD_FS_BAD_CORRUPT), "corrupt in the image file");
}

// Hostile allocation tables and directories: each gets its line, the other
// files are still listed and read, the work stays bounded.
TEST(FileSystemFat, HostileChainsAndDirectories) {
    struct row {
        const char *name;
        void (*spoil)(fat12_volume &);
        const char *problem;
        // Null where the row checks only the problem line and leaves open which file bears the
        // mark.
        const char *broken; // the file marked broken
    };
    // Each row changes one entry of the good disk. Pointing cluster 4 back to 3 gives the chain 2,
    // 3, 4, 3; an end mark (0xFFF) in cluster 3 leaves two clusters where 3000 bytes need three.
    // NOTES.TXT owns one cluster, so a claimed size of 0xFFFFFFFF runs out after that one.
    const row rows[] = {
        {"a chain that loops", [](fat12_volume &v) { v.set_fat(4, 3); }, "DATA.BIN: cluster 3 is used again",
         "DATA.BIN"},
        {"a cross-link", [](fat12_volume &v) { v.set_fat(5, 3); }, "is used again", nullptr},
        {"a chain that leaves the volume", [](fat12_volume &v) { v.set_fat(3, 4000); },
         "DATA.BIN: its chain leaves the volume at cluster 4000", "DATA.BIN"},
        {"a chain shorter than the size", [](fat12_volume &v) { v.set_fat(3, 0xFFF); },
         "DATA.BIN: its chain ends after 2 clusters", "DATA.BIN"},
        {"a directory that contains itself",
         [](fat12_volume &v) { v.dir_entry(6, 3, "LOOP       ", 0x10, 6, 0); },
         "SUB/LOOP: cluster 6 is used again", "SUB/LOOP"},
        {"a size of 4 GiB", [](fat12_volume &v) { v.root_entry(1, "NOTES   TXT", 0x20, 5, 0xFFFFFFFF); },
         "NOTES.TXT: its chain ends after 1 clusters", "NOTES.TXT"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh volume for each row keeps one row's spoiling out of the next.
        fat12_volume v = two_file_fat();
        r.spoil(v);
        opened o(v.td0());
        ASSERT_EQ(o.fs().kind, TD_FS_FAT12);
        EXPECT_TRUE(o.has_problem(r.problem)) << o.problems();
        if (r.broken != nullptr) {
            const td_fs_file *f = o.file(r.broken);
            ASSERT_NE(f, nullptr);
            EXPECT_NE(f->flags & TD_FS_FILE_BROKEN, 0u);
            // DATA.BIN's 3000 bytes are the most that a file on this disk really holds, so a size
            // claimed by a directory entry must not pass into the readable count.
            EXPECT_LE(f->readable, 3000u);
            EXPECT_EQ(o.read(f).size(), f->readable);
        }
        // The inner file is listed and read whatever happened elsewhere.
        ASSERT_NE(o.file("SUB/INNER.TXT"), nullptr);
        EXPECT_EQ(o.read(o.file("SUB/INNER.TXT")), pattern(100, 3));
    }
}

// A directory as large as the disk, every entry a file cross-linked with
// another: each is listed once, its chain not followed twice, and the
// problem lines stop at their limit with the rest counted.
TEST(FileSystemFat, ADirectoryOfThousandsOfCrossLinkedEntries) {
    fat12_volume v = two_file_fat();
    std::vector<uint32_t> chain;
    // The new chain begins at SUB's own cluster 6 and runs through cluster 305, taking in cluster
    // 7, which INNER.TXT still claims.
    for (uint32_t c = 6; c < 6 + 300; ++c)
        chain.push_back(c);
    v.chain(chain); // SUB's directory now spans 300 clusters
    uint32_t written = 0;
    // A cluster holds 32 entries of 32 bytes. The first three slots of cluster 6 keep the dot
    // entries and INNER.TXT, so the loop writes 29 + 299 * 32 = 9597 entries, each of them
    // claiming DATA.BIN's first cluster.
    for (uint32_t c : chain)
        for (uint32_t i = (c == 6 ? 3 : 0); i < 32; ++i, ++written) {
            // An F, seven digits and BIN make the 11 characters of a directory name without its
            // dot; the twelfth byte is for the terminator.
            char name[12];
            std::snprintf(name, sizeof name,
                          "F%07u"
                          "BIN",
                          written);
            v.dir_entry(c, i, name, 0x20, 2, 1024);
        }
    opened o(v.td0());
    ASSERT_EQ(o.fs().kind, TD_FS_FAT12);
    EXPECT_EQ(o.fs().file_count, 4u + written); // INNER.TXT's cluster is SUB's now: a problem of its own
    EXPECT_TRUE(o.has_problem("SUB/INNER.TXT: cluster 7 is used again")) << o.problems();
    // The lines kept stop at the limit and the remainder is only counted. With 9597 cross-linked
    // entries, well over 8000 must have been dropped.
    EXPECT_EQ(o.fs().problem_count, uint32_t{TD_FS_MAX_PROBLEMS});
    EXPECT_GT(o.fs().problems_dropped, 8000u);
    EXPECT_TRUE(o.has_problem("SUB/F0000000.BIN: cluster 2 is used again")) << o.problems();
    // DATA.BIN still holds its own clusters.
    EXPECT_EQ(o.read(o.file("DATA.BIN")), pattern(3000, 1));
}

TEST(FileSystemFat, LongNamesDeletedEntriesAndLabel) {
    fat12_volume v;
    // "Long file name.txt" in two pieces before its short entry LONGFI~1.TXT.
    const std::string long_name = "Long file name.txt";
    // The name as the directory entry stores it, 8 + 3 characters without the dot. The checksum
    // below is taken over exactly these 11 bytes.
    const char short83[] = "LONGFI~1TXT";
    // The checksum that ties the long-name pieces to their short entry: rotate right by one bit,
    // then add the next character, in 8 bits. After L it is 0x4C; rotated that is 0x26, and adding
    // O (0x4F) gives 0x75.
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(short83[i]));
    // Writes one long-name piece straight into a root directory slot: index is the slot, seq the
    // sequence byte and from the position in the name of the piece's first character.
    auto lfn = [&](uint32_t index, uint8_t seq, size_t from) {
        bytes &raw = v.raw();
        const size_t at = size_t{fat12_volume::root_start} * 512 + size_t{index} * 32;
        std::fill(raw.begin() + static_cast<std::ptrdiff_t>(at),
                  raw.begin() + static_cast<std::ptrdiff_t>(at + 32), 0xFF);
        raw[at] = seq;
        // This attribute value marks the slot as a long-name piece and not a file.
        raw[at + 11] = 0x0F;
        raw[at + 12] = 0;
        raw[at + 13] = sum;
        raw[at + 26] = raw[at + 27] = 0;
        // Where the 13 two-byte characters of a piece lie within its 32 bytes. The gaps hold the
        // attribute, type and checksum at 11 to 13 and the cluster field at 26 and 27, which stays
        // zero.
        static const size_t offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (size_t i = 0; i < 13; ++i) {
            // The name is followed by one zero unit, and the rest of the piece is filled with
            // 0xFFFF. The name has 18 characters, so the piece that starts at 13 holds 5 of them,
            // the zero and 7 fillers.
            const size_t c = from + i;
            uint16_t unit = c < long_name.size()    ? static_cast<uint8_t>(long_name[c])
                            : c == long_name.size() ? 0
                                                    : 0xFFFF;
            raw[at + offsets[i]] = static_cast<uint8_t>(unit);
            raw[at + offsets[i] + 1] = static_cast<uint8_t>(unit >> 8);
        }
    };
    v.root_entry(0, "MYDISK     ", 0x08, 0, 0);
    // The pieces are stored last first and directly before their short entry. In 0x42 the bit 0x40
    // marks the last piece and 2 is its number; the slots 1, 2 and 3 must stay in this order for
    // the name to be put together.
    lfn(1, 0x42, 13);
    lfn(2, 0x01, 0);
    v.root_entry(3, short83, 0x20, 2, 10);
    v.chain({2});
    v.write({2}, pattern(10, 9));
    // A deleted file whose cluster is still free.
    v.root_entry(4,
                 "\xE5"
                 "ONE    BIN",
                 0x20, 3, 600);
    // The data is written but no chain is set, which leaves cluster 3 marked free in the FAT, as
    // deleting a file does. The 600 bytes fit in that one cluster, so they can be read back
    // without a chain.
    v.write({3}, pattern(600, 4));
    {
        opened o(v.td0());
        ASSERT_EQ(o.fs().kind, TD_FS_FAT12);
        EXPECT_STREQ(o.fs().label, "MYDISK");
        // Without the option, neither the volume label nor the deleted entry counts as a file.
        ASSERT_EQ(o.fs().file_count, 1u) << o.problems();
        EXPECT_STREQ(o.fs().files[0].name, "Long file name.txt");
        EXPECT_STREQ(o.fs().files[0].short_name, "LONGFI~1.TXT");
    }
    td_fs_options options{};
    options.deleted = 1;
    opened o(v.td0(), &options);
    ASSERT_EQ(o.fs().file_count, 2u);
    // Deleting overwrote the first character of the name with the mark 0xE5, so an underscore
    // stands in its place.
    const td_fs_file *gone = o.file("_ONE.BIN");
    ASSERT_NE(gone, nullptr);
    EXPECT_NE(gone->flags & TD_FS_FILE_DELETED, 0u);
    EXPECT_EQ(o.read(gone), pattern(600, 4));
}

// A DOS 1.x disk has no parameter block: the media byte of the first FAT
// says which of the four disks it is.
TEST(FileSystemFat, DosOneDiskByItsMediaByte) {
    fat12_volume v = two_file_fat();
    std::fill(v.raw().begin() + 3, v.raw().begin() + 62, 0); // no parameter block
    opened o(v.td0());
    ASSERT_EQ(o.fs().kind, TD_FS_FAT12);
    EXPECT_NE(std::string(o.fs().description).find("DOS 1.x, no parameter block"), std::string::npos);
    EXPECT_EQ(o.read(o.file("DATA.BIN")), pattern(3000, 1));

    // A media byte that names another disk than the geometry's is no FAT.
    fat12_volume w = two_file_fat();
    std::fill(w.raw().begin() + 3, w.raw().begin() + 62, 0);
    // The low eight bits of FAT entry 0 are the media byte, so this changes it to 0xFE. The disk
    // itself still has 2 heads of 9 sectors, and the two must not be reconciled.
    w.set_fat(0, 0xFFE); // 160 KB: one head of eight sectors
    opened p(w.td0());
    EXPECT_EQ(p.fs().kind, TD_FS_UNKNOWN);
    EXPECT_NE(std::string(p.fs().description).find("its media byte names a 160 KB disk"), std::string::npos)
        << p.fs().description;
}

// A parameter block whose geometry is not the disk's is refused.
TEST(FileSystemFat, ParameterBlockIsCheckedAgainstTheGeometry) {
    fat12_volume v = two_file_fat();
    v.raw()[24] = 18;    // sectors per track
    v.set_fat(0, 0xFF0); // and no DOS 1.x media byte to fall back on
    opened o(v.td0());
    EXPECT_EQ(o.fs().kind, TD_FS_UNKNOWN);
    EXPECT_NE(std::string(o.fs().description).find("names 2 heads of 18 sectors, the disk has 2 of 9"),
              std::string::npos)
        << o.fs().description;
}

// A LIF volume of two files, as the documented layout has it.
lif_volume two_file_lif() {
    lif_volume v;
    // Packed decimal, two digits a byte from year to second: 15 April 1986, 13:45:30.
    const uint8_t date[6] = {0x86, 0x04, 0x15, 0x13, 0x45, 0x30};
    v.entry(0, "PROG1     ", 0xE020, 10, 3, date);
    v.fill(10, 3, 0x11);
    // Given no date, so the listing must show year 0 for this file.
    v.entry(1, "DATA      ", 0xE0D0, 13, 2);
    v.fill(13, 2, 0x22);
    return v;
}

// Cuts the expected content out of the volume's raw bytes, start and length being counted in
// 256-byte blocks. The copy lets raw() be called without touching v, and both iterators must come
// from that same copy.
bytes lif_bytes(const lif_volume &v, uint32_t start, uint32_t length) {
    lif_volume copy = v;
    return bytes(copy.raw().begin() + start * 256, copy.raw().begin() + (start + length) * 256);
}

TEST(FileSystemLif, ListsAndReadsFiles) {
    lif_volume v = two_file_lif();
    opened o(v.td0());
    ASSERT_EQ(o.fs().kind, TD_FS_LIF);
    EXPECT_STREQ(o.fs().label, "TESTS");
    ASSERT_EQ(o.fs().file_count, 2u);
    const td_fs_file *p = o.file("PROG1");
    ASSERT_NE(p, nullptr);
    // Three blocks of 256 bytes. The directory gives the length in blocks, so the size is a whole
    // number of them.
    EXPECT_EQ(p->size, 768u);
    EXPECT_EQ(p->lif_type, 0xE020u);
    EXPECT_EQ(p->date.year, 1986u);
    EXPECT_EQ(p->date.month, 4u);
    EXPECT_EQ(p->date.day, 15u);
    EXPECT_EQ(p->date.hour, 13u);
    EXPECT_EQ(o.read(p), lif_bytes(v, 10, 3));
    EXPECT_EQ(o.read(o.file("DATA")), lif_bytes(v, 13, 2));
    EXPECT_EQ(o.file("DATA")->date.year, 0u);

    // A bad block of a file: its byte range; one of the directory's: the directory.
    opened d(v.td0({{11, sector_fate::read_error}, {3, sector_fate::missing}}));
    const td_fs_file *q = d.file("PROG1");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(d.fs().damage_count, 2u);
    // The damage comes in disk order: block 3 of the directory is first, although block 11 was
    // passed before it. Block 11 is the second of PROG1's blocks 10 to 12, hence bytes 256 to 511
    // below.
    EXPECT_EQ(d.fs().damage[0].area, TD_FS_AREA_DIRECTORY);
    EXPECT_EQ(d.fs().damage[0].reason, TD_FS_BAD_MISSING);
    ASSERT_EQ(q->damage_count, 1u);
    EXPECT_EQ(d.fs().file_damage[q->damage_first].first, 256u);
    EXPECT_EQ(d.fs().file_damage[q->damage_first].last, 511u);
}

TEST(FileSystemLif, HostileEntries) {
    struct row {
        const char *name;
        void (*spoil)(lif_volume &);
        const char *problem;
        const char *broken;
    };
    // The end named in a problem line is start plus length, one past the last block: 500 + 100 =
    // 600. For HUGE, 20 + 0xFFFFFFFF would wrap to 19 in 32 bits and seem to fit the volume, so
    // this row fails if the sum is taken too narrow. Block 14 is the second block of DATA.
    const row rows[] = {
        {"an entry past the end", [](lif_volume &v) { v.entry(2, "FAR       ", 0xE020, 500, 100); },
         "FAR: blocks 500 to 600 lie past the end of the volume (560 blocks)", "FAR"},
        {"an entry of 4 G blocks", [](lif_volume &v) { v.entry(2, "HUGE      ", 0xE020, 20, 0xFFFFFFFF); },
         "HUGE: blocks 20 to", "HUGE"},
        {"files that overlap", [](lif_volume &v) { v.entry(2, "OVER      ", 0xE020, 14, 4); },
         "OVER: block 14 belongs to the directory or another file", "OVER"},
        {"a file over the directory", [](lif_volume &v) { v.entry(2, "DIRS      ", 0xE020, 3, 1); },
         "DIRS: block 3 belongs to the directory or another file", "DIRS"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        lif_volume v = two_file_lif();
        r.spoil(v);
        opened o(v.td0());
        ASSERT_EQ(o.fs().kind, TD_FS_LIF);
        EXPECT_TRUE(o.has_problem(r.problem)) << o.problems();
        const td_fs_file *f = o.file(r.broken);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->flags & TD_FS_FILE_BROKEN, 0u);
        EXPECT_EQ(o.read(f).size(), f->readable);
        // PROG1 was entered before the spoilt entry and does not share its blocks with it, so it
        // must read back whole in each row.
        EXPECT_EQ(o.read(o.file("PROG1")), lif_bytes(two_file_lif(), 10, 3));
    }
    // A directory that lies past the end of the volume is no LIF volume.
    lif_volume w = two_file_lif();
    // The highest byte of the big-endian directory length in the volume header. It makes the
    // directory more than two billion blocks long on a volume of 560.
    w.raw()[16] = 0x7F;
    opened o(w.td0());
    EXPECT_EQ(o.fs().kind, TD_FS_UNKNOWN);
    EXPECT_NE(std::string(o.fs().description).find("its LIF directory"), std::string::npos);
}

// A Kaypro II disk of three files, one of them in user area 3.
cpm_volume three_file_cpm() {
    cpm_volume v;
    // Blocks 0 and 1 hold the directory; the files follow.
    v.entry(0, 0, "STAT    COM", 0, 41, {2, 3, 4, 5, 6, 7});
    // Each block of a file gets a fill value of its own, so a block read in the wrong order or
    // from the wrong place shows in the content.
    for (uint32_t b = 2; b <= 7; ++b)
        v.fill_block(b, static_cast<uint8_t>(b));
    v.entry(1, 0, "README  TXT", 0, 8, {8});
    v.fill_block(8, 0x40);
    // Lengths are counted in records of 128 bytes. This entry is full: 128 records are 16 blocks
    // of 1024 bytes, as many as its 16 block numbers can name. The last 3 records therefore need a
    // second entry with extent number 1.
    v.entry(2, 3, "GAME    BAS", 0, 128, {9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    v.entry(3, 3, "GAME    BAS", 1, 3, {25});
    for (uint32_t b = 9; b <= 25; ++b)
        v.fill_block(b, static_cast<uint8_t>(b * 5));
    return v;
}

// The expected content of a file: its blocks joined in the given order, then cut to size.
// STAT.COM's six blocks are 6144 bytes, of which 41 * 128 = 5248 belong to the file. Were size
// larger than the blocks, resize() would pad with zeros.
bytes cpm_blocks(const cpm_volume &v, std::vector<uint32_t> blocks, size_t size) {
    cpm_volume copy = v;
    bytes out;
    for (uint32_t b : blocks)
        out.insert(out.end(), copy.raw().begin() + static_cast<std::ptrdiff_t>(cpm_volume::block_offset(b)),
                   copy.raw().begin() + static_cast<std::ptrdiff_t>(cpm_volume::block_offset(b) + 1024));
    out.resize(size);
    return out;
}

TEST(FileSystemCpm, FindsTheParametersByItself) {
    cpm_volume v = three_file_cpm();
    opened o(v.td0());
    ASSERT_EQ(o.fs().kind, TD_FS_CPM) << o.fs().description;
    const td_cpm_params &p = o.fs().cpm;
    EXPECT_EQ(p.reserved_tracks, 1u);
    EXPECT_EQ(p.block_size, 1024u);
    EXPECT_EQ(p.dir_entries, 64u);
    EXPECT_EQ(p.block_bits, 8u);
    // A single set of parameters must fit the disk; the nonzero case would mean that the choice
    // was not clear.
    EXPECT_EQ(o.fs().ambiguous, 0);
    EXPECT_STREQ(o.fs().description,
                 "CP/M 2.2, 512-byte sectors, 10 a track, 40 tracks (1 reserved), 1K blocks, "
                 "64 directory entries, skew 1, 8-bit block numbers");
    ASSERT_EQ(o.fs().file_count, 3u) << o.problems();
    EXPECT_EQ(o.read(o.file("STAT.COM")), cpm_blocks(v, {2, 3, 4, 5, 6, 7}, 41 * 128));
    const td_fs_file *game = o.file("GAME.BAS");
    ASSERT_NE(game, nullptr);
    EXPECT_EQ(game->user, 3u);
    // The two directory entries are joined into one file: 128 records of extent 0 and 3 of extent
    // 1.
    EXPECT_EQ(game->size, 131u * 128);
    std::vector<uint32_t> blocks;
    for (uint32_t b = 9; b <= 25; ++b)
        blocks.push_back(b);
    EXPECT_EQ(o.read(game), cpm_blocks(v, blocks, 131 * 128));

    // A bad sector of the second block of STAT.COM: bytes 1024 to 1535.
    const uint32_t lsn = static_cast<uint32_t>(cpm_volume::block_offset(3) / 512);
    opened d(v.td0({{lsn, sector_fate::read_error}}));
    const td_fs_file *stat = d.file("STAT.COM");
    ASSERT_NE(stat, nullptr);
    ASSERT_EQ(stat->damage_count, 1u);
    EXPECT_EQ(d.fs().file_damage[stat->damage_first].first, 1024u);
    EXPECT_EQ(d.fs().file_damage[stat->damage_first].last, 1535u);
}

TEST(FileSystemCpm, ForcedParametersAndDiskdefs) {
    cpm_volume v = three_file_cpm();
    td_cpm_params p{};
    ASSERT_EQ(td_cpm_params_parse("block=1K,dir=64,reserved=1,version=2", &p), TD_OK);
    td_fs_options options{};
    // The options keep a pointer to p, not a copy. Parsing into p again below therefore changes
    // what the next open sees, with no need to set the option anew.
    options.cpm = &p;
    opened o(v.td0(), &options);
    ASSERT_EQ(o.fs().kind, TD_FS_CPM);
    EXPECT_EQ(o.fs().file_count, 3u);

    // Parameters that do not fit the disk.
    ASSERT_EQ(td_cpm_params_parse("block=1K,dir=64,sector=1024", &p), TD_OK);
    // The text itself parses; it is the disk, with its 512-byte sectors, that the parameters do
    // not fit, so the refusal comes from opening.
    opened bad(v.td0(), &options);
    EXPECT_EQ(bad.status(), TD_ERR_INVALID);
    // In turn: nothing at all, each of the two required keys left out, a block size that is not
    // offered, a value that is no number, an unknown value, an unknown key and an empty item
    // between two commas.
    for (const char *wrong : {"", "block=1K", "dir=64", "block=3K,dir=64", "block=1K,dir=64,skew=x",
                              "block=1K,dir=64,sides=both", "block=1K,dir=64,color=red", "block=1K,,dir=64"})
        EXPECT_EQ(td_cpm_params_parse(wrong, &p), TD_ERR_INVALID) << wrong;

    // A definition of a diskdefs file names the format.
    const char defs[] = "# test\ndiskdef mykay\n  seclen 512\n  tracks 40\n  sectrk 10\n  blocksize 1024\n"
                        "  maxdir 64\n  skew 0\n  boottrk 1\n  os 2.2\nend\n";
    td_fs_options with_defs{};
    // The option takes the text of the definitions, not a path, and the array must live as long as
    // the options are used.
    with_defs.diskdefs = defs;
    // No definition is asked for by name here, so mykay must be found by its fit to the disk.
    opened named(v.td0(), &with_defs);
    EXPECT_STREQ(named.fs().cpm.diskdef, "mykay");
    EXPECT_NE(std::string(named.fs().description).find(", diskdef mykay"), std::string::npos);
    // A name that the definitions do not contain is an error; the open must not fall back on
    // mykay, which would fit.
    with_defs.diskdef = "nosuch";
    opened missing(v.td0(), &with_defs);
    EXPECT_EQ(missing.status(), TD_ERR_INVALID);
}

TEST(FileSystemCpm, HostileExtents) {
    struct row {
        const char *name;
        void (*spoil)(cpm_volume &);
        const char *problem;
        const char *broken;
    };
    // Rows reuse a slot number to overwrite a good entry. Block 7 is the last of STAT.COM. The 39
    // tracks after the reserved one hold 195 blocks, so 250 lies outside. Renumbering GAME.BAS's
    // second extent from 1 to 2 leaves a gap between 0 and 2.
    const row rows[] = {
        {"a block used twice", [](cpm_volume &v) { v.entry(1, 0, "README  TXT", 0, 8, {7}); },
         "0:README.TXT: block 7 is used twice", "README.TXT"},
        {"a block past the end", [](cpm_volume &v) { v.entry(1, 0, "README  TXT", 0, 8, {250}); },
         "0:README.TXT: block 250 lies past the end of the volume", "README.TXT"},
        {"an extent missing", [](cpm_volume &v) { v.entry(3, 3, "GAME    BAS", 2, 3, {25}); },
         "3:GAME.BAS: no extent 1", "GAME.BAS"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        cpm_volume v = three_file_cpm();
        r.spoil(v);
        // The parameters are given: a spoilt directory reads worse under every set.
        td_cpm_params p{};
        ASSERT_EQ(td_cpm_params_parse("block=1K,dir=64,reserved=1", &p), TD_OK);
        td_fs_options options{};
        options.cpm = &p;
        opened o(v.td0(), &options);
        ASSERT_EQ(o.fs().kind, TD_FS_CPM);
        EXPECT_TRUE(o.has_problem(r.problem)) << o.problems();
        const td_fs_file *f = o.file(r.broken);
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->flags & TD_FS_FILE_BROKEN, 0u);
        EXPECT_EQ(o.read(f).size(), f->readable);
        // STAT.COM must stay whole even in the row where README.TXT claims its block 7: the file
        // listed first keeps the block.
        EXPECT_EQ(o.read(o.file("STAT.COM")), cpm_blocks(three_file_cpm(), {2, 3, 4, 5, 6, 7}, 41 * 128));
    }
    // A block number that points into the directory.
    cpm_volume v = three_file_cpm();
    // The directory's 64 entries of 32 bytes take 2048 bytes, which are blocks 0 and 1, so a
    // file's blocks can start at 2 at the earliest.
    v.entry(1, 0, "README  TXT", 0, 8, {1});
    td_cpm_params p{};
    ASSERT_EQ(td_cpm_params_parse("block=1K,dir=64,reserved=1", &p), TD_OK);
    td_fs_options options{};
    options.cpm = &p;
    opened o(v.td0(), &options);
    EXPECT_TRUE(o.has_problem("0:README.TXT: block 1 lies in the directory")) << o.problems();
}

// A disk with no file system says why.
TEST(FileSystem, UnknownWithTheReasons) {
    // Finding no file system is not an error: the open returns TD_OK with an unknown kind, and the
    // description says why each format was ruled out, LIF among them.
    opened o(td_test::two_sector_disk());
    ASSERT_EQ(o.status(), TD_OK);
    EXPECT_EQ(o.fs().kind, TD_FS_UNKNOWN);
    EXPECT_STREQ(td_fs_kind_str(o.fs().kind), "unknown");
    EXPECT_NE(std::string(o.fs().description).find("no LIF volume header"), std::string::npos)
        << o.fs().description;
    EXPECT_EQ(o.fs().file_count, 0u);
    // Freeing must cope with a zeroed structure that was not opened, and with a second call on the
    // same one.
    td_fs empty{};
    td_fs_free(&empty);
    td_fs_free(&empty);
}

} // namespace
