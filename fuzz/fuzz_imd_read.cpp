// td_disk_load_imd on any bytes taken as an ImageDisk file. The model must
// hang together within the size limit, every sector must read, and the IMD
// file written of it must read back to a disk that writes the same file
// again (after one round for the comment's end): what the reader makes of
// its own writer's output is a fixed point.
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstring>
#include <vector>

namespace {

// The model's image is capped here, so a few bytes cannot take much memory.
constexpr uint32_t image_limit = uint32_t{16} << 20;

struct vector_sink {
    std::vector<uint8_t> data;
    static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<vector_sink *>(ctx);
        for (size_t i = 0; i < count; ++i)
            self->data.insert(self->data.end(), unit, unit + len);
        return 1;
    }
};

uint8_t sector_bytes[8192];

void check_model(const td_disk &disk) {
    uint32_t next = 0;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        FUZZ_CHECK(track.first == next && track.count < 255 && track.head <= 1);
        FUZZ_CHECK(track.header_crc_ok == 1 && track.data_rate <= 2);
        next += track.count;
    }
    FUZZ_CHECK(next == disk.sector_count);
    for (uint32_t i = 0; i < disk.sector_count; ++i) {
        const td_disk_sector &s = disk.sectors[i];
        FUZZ_CHECK(s.size_code <= 6);
        if (s.has_data == 0) {
            FUZZ_CHECK(s.flags == TD_FLAG_NO_DATA);
            continue;
        }
        // Data as stored: whole, with a CRC byte that matches it.
        FUZZ_CHECK(s.crc_ok == 1 && s.length_differs == 0 && s.expanded_len == s.size);
        FUZZ_CHECK((s.flags & ~(TD_FLAG_CRC_ERROR | TD_FLAG_DELETED)) == 0);
        FUZZ_CHECK(td_disk_sector_read(&disk, &s, sector_bytes) == TD_OK);
    }
}

vector_sink write_imd(const td_disk &disk) {
    vector_sink out;
    td_sink sink{&vector_sink::put, &out};
    td_status status = td_write_imd(&disk, 0, &sink, nullptr);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID);
    if (status != TD_OK)
        out.data.clear();
    return out;
}

// The IMD file `file` read back, checked, and written again.
vector_sink reread(vector_sink &file) {
    td_file again_file{file.data.data(), static_cast<uint32_t>(file.data.size())};
    td_disk again;
    FUZZ_CHECK(td_disk_load_imd_limited(&again_file, image_limit, &again) == TD_OK);
    check_model(again);
    vector_sink out = write_imd(again);
    FUZZ_CHECK(!out.data.empty());
    td_disk_free(&again);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    // A copy of its exact size, released before the model is used: the
    // disk must own everything it read.
    std::vector<uint8_t> copy(data, data + size);
    td_file file{copy.data(), static_cast<uint32_t>(size)};
    td_disk disk;
    td_status status = td_disk_load_imd_limited(&file, image_limit, &disk);
    copy = std::vector<uint8_t>();
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID || status == TD_ERR_NOMEM ||
               status == TD_ERR_TOO_LARGE);
    FUZZ_CHECK((status == TD_ERR_INVALID && disk.damaged != 0) || disk.damaged == 0);
    if (disk.memory == nullptr) {
        FUZZ_CHECK(status != TD_OK);
        td_disk_free(&disk);
        return 0;
    }
    FUZZ_CHECK(disk.imd == 1 && disk.image_size <= image_limit);
    FUZZ_CHECK(disk.damaged == 0 || disk.damage_offset <= size);
    check_model(disk);

    vector_sink first = write_imd(disk);
    td_disk_free(&disk);
    if (first.data.empty())
        return 0;
    // The writer drops the comment's control bytes and trailing NULs, so
    // one round trip may change the comment's end; from then on the file
    // stays as it is.
    vector_sink second = reread(first);
    vector_sink third = reread(second);
    FUZZ_CHECK(third.data == second.data);
    return 0;
}
