// td_fs_open and td_fs_read on any bytes taken as the sectors of a disk:
// the first byte chooses the geometry (a FAT, a LIF, two CP/M layouts)
// and what is asked (deleted files, a forced kind), the rest is the raw
// volume, stored as a TeleDisk image with every sector of the bytes given.
// Whatever the directory and allocation tables hold, the listing is bounded
// by the volume, each file reads exactly its readable bytes, and every
// damage range lies inside its file.
#include "fs_disks.hpp"
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstring>
#include <string>

namespace {

struct counting {
    uint64_t bytes = 0;
};

int count(void *ctx, const uint8_t *, size_t len, size_t n) {
    static_cast<counting *>(ctx)->bytes += uint64_t{len} * n;
    return 1;
}

const td_test::raw_layout layouts[] = {
    {512, 9, 2, 1},  // FAT 360 KB
    {256, 16, 1, 0}, // LIF, HP-85
    {512, 10, 1, 1}, // CP/M, Kaypro II
    {128, 26, 1, 1}, // CP/M, 8-inch
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 256 * 1024)
        return 0;
    const uint8_t choice = data[0];
    const td_test::raw_layout &layout = layouts[choice & 3];
    td_test::bytes raw(data + 1, data + size);
    // Sectors of the raw image's last bytes are stored whole, padded.
    const td_test::bytes image = td_test::td0_from_raw(raw, layout);
    td_file file{const_cast<uint8_t *>(image.data()), static_cast<uint32_t>(image.size())};
    td_disk disk{};
    if (td_disk_load(&file, &disk) != TD_OK) {
        td_disk_free(&disk);
        return 0;
    }
    td_fs_options options{};
    options.deleted = (choice & 4) != 0 ? 1 : 0;
    static const td_fs_kind kinds[] = {TD_FS_UNKNOWN, TD_FS_FAT12, TD_FS_CPM, TD_FS_LIF};
    options.kind = kinds[choice >> 3 & 3];
    td_fs fs{};
    const td_status status = td_fs_open(&disk, &options, &fs);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_NOMEM);
    if (status == TD_OK) {
        const uint64_t volume = uint64_t{disk.sector_count} * layout.sector_size;
        FUZZ_CHECK(fs.description != nullptr && fs.label != nullptr);
        FUZZ_CHECK(fs.file_count <= volume / 32 + 1);
        FUZZ_CHECK(fs.problem_count <= TD_FS_MAX_PROBLEMS);
        FUZZ_CHECK(fs.damage_count <= disk.sector_count + 1);
        uint64_t readable = 0;
        for (uint32_t i = 0; i < fs.file_count; ++i) {
            const td_fs_file &f = fs.files[i];
            FUZZ_CHECK(f.name != nullptr && f.name[0] != '\0' && f.short_name != nullptr);
            FUZZ_CHECK(f.readable <= f.size);
            counting c;
            td_sink sink{&count, &c};
            FUZZ_CHECK(td_fs_read(&fs, i, &sink) == TD_OK);
            FUZZ_CHECK(c.bytes == f.readable);
            // A deleted entry's clusters may have gone to another file since.
            if ((f.flags & TD_FS_FILE_DELETED) == 0)
                readable += f.readable;
            for (uint32_t k = 0; k < f.damage_count; ++k) {
                const td_fs_damage &d = fs.file_damage[f.damage_first + k];
                FUZZ_CHECK(d.file == i && d.first <= d.last && d.last < f.size);
            }
        }
        // Every block or cluster is read for one file at most (of the files
        // that are not deleted).
        FUZZ_CHECK(readable <= volume);
        FUZZ_CHECK(td_fs_read(&fs, fs.file_count, nullptr) == TD_ERR_INVALID);
    }
    td_fs_free(&fs);
    td_disk_free(&disk);
    return 0;
}
