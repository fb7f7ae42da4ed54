// Disks with file systems for the tests of the file-system layer: a raw
// image turned into a TeleDisk image sector by sector (so that any sector
// can be left out, stored without data or flagged), and small FAT12, LIF
// and CP/M volumes written byte by byte, so each test shows the entries
// that matter.
#ifndef TELEDISK_TEST_FS_DISKS_HPP
#define TELEDISK_TEST_FS_DISKS_HPP

#include "image_builder.hpp"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace td_test {

// What happens to one logical sector of the raw image in the TeleDisk image.
enum class sector_fate { good, missing, no_data, read_error, corrupt };

struct raw_layout {
    uint32_t sector_size = 512;
    uint32_t sectors = 9; // per track
    uint32_t heads = 2;
    uint8_t first_sector = 1;
};

// The TeleDisk image of `raw` (cylinder by cylinder, head by head, sector
// by sector), with `fates` for the logical sectors named there.
inline bytes td0_from_raw(const bytes &raw, const raw_layout &l,
                          const std::map<uint32_t, sector_fate> &fates = {}) {
    uint8_t code = 0;
    while ((128u << code) < l.sector_size)
        ++code;
    header_fields h;
    h.sides = static_cast<uint8_t>(l.heads);
    image_builder b(h);
    const uint32_t per_track = l.sectors * l.sector_size;
    const uint32_t tracks = static_cast<uint32_t>((raw.size() + per_track - 1) / per_track);
    for (uint32_t t = 0; t < tracks; ++t) {
        const auto cyl = static_cast<uint8_t>(t / l.heads), head = static_cast<uint8_t>(t % l.heads);
        uint32_t present = 0;
        for (uint32_t s = 0; s < l.sectors; ++s) {
            auto f = fates.find(t * l.sectors + s);
            if (f == fates.end() || f->second != sector_fate::missing)
                ++present;
        }
        b.track(static_cast<uint8_t>(present), cyl, head);
        for (uint32_t s = 0; s < l.sectors; ++s) {
            const uint32_t lsn = t * l.sectors + s;
            auto f = fates.find(lsn);
            const sector_fate fate = f == fates.end() ? sector_fate::good : f->second;
            const auto number = static_cast<uint8_t>(l.first_sector + s);
            bytes data(l.sector_size, 0);
            const size_t at = size_t{lsn} * l.sector_size;
            for (size_t i = 0; i < l.sector_size && at + i < raw.size(); ++i)
                data[i] = raw[at + i];
            switch (fate) {
            case sector_fate::missing: break;
            case sector_fate::no_data: b.no_data_sector(cyl, head, number, code); break;
            case sector_fate::good: b.sector(cyl, head, number, code, 0, 0, data); break;
            case sector_fate::read_error:
                b.sector(cyl, head, number, code, TD_FLAG_CRC_ERROR, 0, data);
                break;
            case sector_fate::corrupt: {
                // The stored CRC is that of other data: the file went bad since.
                const uint16_t crc = expanded_crc(0, code, data);
                b.sector_hdr(cyl, head, number, code, 0, static_cast<uint8_t>((crc + 1) & 0xFF));
                b.data_hdr(static_cast<uint16_t>(data.size() + 1), 0);
                b.append(data);
                break;
            }
            }
        }
    }
    return b.end().build();
}

// A FAT12 volume of 360 KB (40 x 2 x 9 x 512): 1 reserved sector, 2 FATs
// of 2 sectors, 112 root entries (7 sectors), 2 sectors a cluster; data
// from sector 12, cluster 2.
class fat12_volume {
  public:
    static constexpr uint32_t sector_size = 512, per_cluster = 2, total = 720;
    static constexpr uint32_t fat_start = 1, per_fat = 2, root_start = 5, root_sectors = 7, data_start = 12;
    static constexpr uint32_t cluster_bytes = sector_size * per_cluster;

    fat12_volume() : raw_(size_t{total} * sector_size, 0) {
        uint8_t *b = raw_.data();
        b[0] = 0xEB;
        b[1] = 0x3C;
        b[2] = 0x90;
        std::memcpy(b + 3, "MSDOS5.0", 8);
        put16(11, sector_size);
        b[13] = per_cluster;
        put16(14, 1);
        b[16] = 2;
        put16(17, 112);
        put16(19, total);
        b[21] = 0xFD;
        put16(22, per_fat);
        put16(24, 9);
        put16(26, 2);
        b[510] = 0x55;
        b[511] = 0xAA;
        set_fat(0, 0xFFD);
        set_fat(1, 0xFFF);
    }

    // FAT entry `cluster` in both copies.
    void set_fat(uint32_t cluster, uint32_t value) {
        for (uint32_t copy = 0; copy < 2; ++copy) {
            uint8_t *fat = raw_.data() + size_t{fat_start + copy * per_fat} * sector_size;
            const size_t at = size_t{cluster} * 3 / 2;
            if ((cluster & 1) != 0) {
                fat[at] = static_cast<uint8_t>((fat[at] & 0x0F) | (value << 4 & 0xF0));
                fat[at + 1] = static_cast<uint8_t>(value >> 4);
            } else {
                fat[at] = static_cast<uint8_t>(value);
                fat[at + 1] = static_cast<uint8_t>((fat[at + 1] & 0xF0) | (value >> 8 & 0x0F));
            }
        }
    }
    // A chain through `clusters`, ended.
    void chain(const std::vector<uint32_t> &clusters) {
        for (size_t i = 0; i < clusters.size(); ++i)
            set_fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0xFFF);
    }

    // A directory entry at byte `at` of the volume: `name83` is 11 bytes.
    void entry(size_t at, const char *name83, uint8_t attributes, uint32_t cluster, uint32_t size,
               uint16_t date = 0x5922, uint16_t time = 0x93C5) {
        std::memcpy(raw_.data() + at, name83, 11);
        raw_[at + 11] = attributes;
        put16(at + 22, time);
        put16(at + 24, date);
        put16(at + 26, cluster);
        put32(at + 28, size);
    }
    // Root entry `index`.
    void root_entry(uint32_t index, const char *name83, uint8_t attributes, uint32_t cluster, uint32_t size) {
        entry(size_t{root_start} * sector_size + size_t{index} * 32, name83, attributes, cluster, size);
    }
    // Entry `index` of the directory in `cluster`.
    void dir_entry(uint32_t cluster, uint32_t index, const char *name83, uint8_t attributes, uint32_t first,
                   uint32_t size) {
        entry(cluster_offset(cluster) + size_t{index} * 32, name83, attributes, first, size);
    }
    // Fills the clusters with the bytes of `data`.
    void write(const std::vector<uint32_t> &clusters, const bytes &data) {
        for (size_t i = 0; i < data.size(); ++i)
            raw_[cluster_offset(clusters[i / cluster_bytes]) + i % cluster_bytes] = data[i];
    }
    static size_t cluster_offset(uint32_t cluster) {
        return (size_t{data_start} + size_t{cluster - 2} * per_cluster) * sector_size;
    }
    static uint32_t cluster_sector(uint32_t cluster) { return data_start + (cluster - 2) * per_cluster; }

    bytes &raw() { return raw_; }
    bytes td0(const std::map<uint32_t, sector_fate> &fates = {}) const {
        return td0_from_raw(raw_, raw_layout{}, fates);
    }

  private:
    void put16(size_t at, uint32_t v) {
        raw_[at] = static_cast<uint8_t>(v);
        raw_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v & 0xFFFF);
        put16(at + 2, v >> 16);
    }
    bytes raw_;
};

// A LIF volume of 256-byte blocks: `blocks` blocks, the directory at block
// 2, `dir_blocks` long.
class lif_volume {
  public:
    explicit lif_volume(uint32_t blocks = 16 * 35, uint32_t dir_blocks = 4) : raw_(size_t{blocks} * 256, 0) {
        put16(0, 0x8000);
        std::memcpy(raw_.data() + 2, "TESTS ", 6);
        put32(8, 2);
        put16(12, 0x1000);
        put32(16, dir_blocks);
        for (uint32_t i = 0; i < dir_blocks * 8; ++i)
            put16(2 * 256 + size_t{i} * 32 + 10, 0xFFFF); // every entry the end until written
    }
    // Directory entry `index`: a file of `type` (0: purged) from `start`, `length` blocks.
    void entry(uint32_t index, const char *name10, uint16_t type, uint32_t start, uint32_t length,
               const uint8_t *bcd_date = nullptr) {
        const size_t at = 2 * 256 + size_t{index} * 32;
        std::memcpy(raw_.data() + at, name10, 10);
        put16(at + 10, type);
        put32(at + 12, start);
        put32(at + 16, length);
        if (bcd_date != nullptr)
            std::memcpy(raw_.data() + at + 20, bcd_date, 6);
        put16(at + 26, 0x8001);
    }
    void fill(uint32_t start, uint32_t length, uint8_t seed) {
        for (size_t i = 0; i < size_t{length} * 256; ++i)
            raw_[size_t{start} * 256 + i] = static_cast<uint8_t>(seed + i * 7);
    }
    bytes &raw() { return raw_; }
    bytes td0(const std::map<uint32_t, sector_fate> &fates = {}) const {
        raw_layout l;
        l.sector_size = 256;
        l.sectors = 16;
        l.heads = 1;
        l.first_sector = 0;
        return td0_from_raw(raw_, l, fates);
    }

  private:
    void put16(size_t at, uint32_t v) {
        raw_[at] = static_cast<uint8_t>(v >> 8);
        raw_[at + 1] = static_cast<uint8_t>(v);
    }
    void put32(size_t at, uint32_t v) {
        put16(at, v >> 16);
        put16(at + 2, v & 0xFFFF);
    }
    bytes raw_;
};

// A CP/M 2.2 volume in the Kaypro II format (40 tracks of 10 x 512, 1
// system track, 1K blocks, 64 entries in 2 blocks, 8-bit block numbers),
// the system track and the free space 0xE5.
class cpm_volume {
  public:
    static constexpr uint32_t sector_size = 512, track_bytes = 10 * 512, block = 1024;
    cpm_volume() : raw_(size_t{40} * track_bytes, 0xE5) {}
    // Directory entry `index`.
    void entry(uint32_t index, uint8_t user, const char *name11, uint8_t extent, uint8_t records,
               const std::vector<uint8_t> &blocks) {
        uint8_t *e = raw_.data() + track_bytes + size_t{index} * 32;
        std::memset(e, 0, 32);
        e[0] = user;
        std::memcpy(e + 1, name11, 11);
        e[12] = extent;
        e[15] = records;
        for (size_t i = 0; i < blocks.size() && i < 16; ++i)
            e[16 + i] = blocks[i];
    }
    void fill_block(uint32_t b, uint8_t seed) {
        for (size_t i = 0; i < block; ++i)
            raw_[track_bytes + size_t{b} * block + i] = static_cast<uint8_t>(seed + i * 3);
    }
    static size_t block_offset(uint32_t b) { return track_bytes + size_t{b} * block; }
    bytes &raw() { return raw_; }
    bytes td0(const std::map<uint32_t, sector_fate> &fates = {}) const {
        raw_layout l;
        l.sectors = 10;
        l.heads = 1;
        return td0_from_raw(raw_, l, fates);
    }

  private:
    bytes raw_;
};

} // namespace td_test

#endif
