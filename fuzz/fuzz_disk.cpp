// td_disk_load on any bytes taken as an image, then both writers and every
// warning line of what they report. The model must hang together, the raw
// image must be exactly as long as its geometry says, and the IMD file
// must parse back record by record to its very end, and so must the HFE
// file, with the tests' reader, to its last block.
#include "fuzz_target.h"
#include "hfe_decode.hpp"
#include "sector_image_decode.hpp"
#include "teledisk.h"

#include <cstring>
#include <vector>

namespace {

// Raw images larger than this are written into a sink that stops there.
constexpr uint64_t raw_cap = uint64_t{4} << 20;

struct counting_sink {
    uint64_t bytes = 0;
    uint64_t cap = UINT64_MAX;
    static int put(void *ctx, const uint8_t *, size_t len, size_t count) {
        auto *self = static_cast<counting_sink *>(ctx);
        FUZZ_CHECK(len > 0 && count > 0);
        uint64_t total = uint64_t{len} * count;
        if (self->bytes + total > self->cap)
            return 0;
        self->bytes += total;
        return 1;
    }
};

// Keeps the IMD file, up to a limit, to parse it afterwards.
struct keeping_sink {
    uint8_t *data;
    size_t capacity, used = 0;
    bool overflow = false;
    static int put(void *ctx, const uint8_t *unit, size_t len, size_t count) {
        auto *self = static_cast<keeping_sink *>(ctx);
        for (size_t i = 0; i < count; ++i) {
            if (self->capacity - self->used < len) {
                self->overflow = true;
                return 1;
            }
            std::memcpy(self->data + self->used, unit, len);
            self->used += len;
        }
        return 1;
    }
};

struct losses_seen {
    td_loss_log log;
    static void add(void *ctx, const td_loss *loss) {
        FUZZ_CHECK(loss->kind >= 0 && loss->kind < TD_LOSS_KIND_COUNT);
        td_loss_log_add(&static_cast<losses_seen *>(ctx)->log, loss);
    }
};

uint8_t sector_bytes[1 << 16], put_bytes[1 << 16];

void check_model(const td_disk &disk) {
    uint32_t next = 0;
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        FUZZ_CHECK(track.first == next && track.count <= 255);
        FUZZ_CHECK(track.head < 128 && track.data_rate <= 3);
        next += track.count;
    }
    FUZZ_CHECK(next == disk.sector_count);
    FUZZ_CHECK(disk.trailing_bytes <= disk.image_size &&
               (disk.trailing_bytes != 0 || disk.trailing_padding == 0));
    uint32_t corrupt = 0;
    for (uint32_t i = 0; i < disk.sector_count; ++i) {
        const td_disk_sector &s = disk.sectors[i];
        // Corrupt in the image file: data whose CRC does not match, which a
        // payload that does not expand never has.
        const td_corruption how = td_sector_corrupt(&s);
        FUZZ_CHECK((how != TD_CORRUPT_NONE) == (s.has_data != 0 && s.crc_ok == 0));
        FUZZ_CHECK((how == TD_CORRUPT_PAYLOAD) == (s.unexpanded != 0));
        FUZZ_CHECK(s.unexpanded == 0 || s.length_differs != 0);
        corrupt += how != TD_CORRUPT_NONE ? 1 : 0;
        const uint8_t *payload = td_disk_sector_payload(&disk, &s);
        FUZZ_CHECK((s.has_data != 0) == (payload != nullptr));
        FUZZ_CHECK(s.has_data == 0 || s.size_code < TD_NO_DATA_SIZE_CODE);
        FUZZ_CHECK(s.has_data != 0 || (s.crc_ok == 0 && s.expanded_len == 0 && s.payload_len == 0));
        if (s.has_data == 0)
            continue;
        // The payload lies inside the image the disk borrows.
        FUZZ_CHECK(payload >= disk.image && payload + s.payload_len <= disk.image + disk.image_size);
        if (s.crc_ok != 0) // the payload expanded whole
            FUZZ_CHECK(s.length_differs == (s.expanded_len != s.size ? 1 : 0));
        // What td_disk_sector_put gives is exactly min(expanded, size) bytes
        // and the start of what td_disk_sector_read gives.
        if (s.size <= sizeof sector_bytes) {
            FUZZ_CHECK(td_disk_sector_read(&disk, &s, sector_bytes) == TD_OK);
            keeping_sink keep{put_bytes, sizeof put_bytes};
            td_sink sink{&keeping_sink::put, &keep};
            FUZZ_CHECK(td_disk_sector_put(&disk, &s, &sink) == TD_OK);
            FUZZ_CHECK(keep.used == (s.expanded_len < s.size ? s.expanded_len : s.size));
            FUZZ_CHECK(std::memcmp(put_bytes, sector_bytes, keep.used) == 0);
            for (size_t b = keep.used; b < s.size; ++b)
                FUZZ_CHECK(sector_bytes[b] == 0);
        }
    }
    FUZZ_CHECK(corrupt == disk.corrupt_sectors);
}

// Walks an IMD file: the header line, the comment up to 0x1A, then whole
// track records up to the end.
void check_imd(const uint8_t *f, size_t n) {
    FUZZ_CHECK(n >= 32 && std::memcmp(f, "IMD 1.18: ", 10) == 0 && f[29] == '\r' && f[30] == '\n');
    size_t at = 31;
    while (at < n && f[at] != 0x1A)
        ++at;
    FUZZ_CHECK(at < n);
    ++at;
    bool seen[256][2] = {};
    while (at < n) {
        FUZZ_CHECK(n - at >= 5);
        uint8_t mode = f[at], cylinder = f[at + 1], head = f[at + 2], count = f[at + 3],
                size_code = f[at + 4];
        FUZZ_CHECK(mode <= 5 && (head & 0x3E) == 0 && count > 0 && size_code <= 6);
        FUZZ_CHECK(!seen[cylinder][head & 1]);
        seen[cylinder][head & 1] = true;
        at += 5;
        size_t maps = size_t{1} + ((head & 0x80) != 0 ? 1u : 0u) + ((head & 0x40) != 0 ? 1u : 0u);
        FUZZ_CHECK(n - at >= maps * count);
        for (unsigned i = 0; i < count; ++i)
            for (unsigned j = 0; j < i; ++j)
                FUZZ_CHECK(f[at + i] != f[at + j]); // each number once
        at += maps * count;
        size_t size = size_t{128} << size_code;
        for (unsigned i = 0; i < count; ++i) {
            FUZZ_CHECK(at < n && f[at] <= 8);
            uint8_t type = f[at++];
            size_t len = type == 0 ? 0 : (type % 2 == 0 ? 1 : size);
            FUZZ_CHECK(n - at >= len);
            at += len;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file image{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    td_disk disk;
    td_status status = td_disk_load(&image, &disk);
    FUZZ_CHECK(status == TD_OK || status == TD_ERR_INVALID || status == TD_ERR_NOMEM ||
               status == TD_ERR_TOO_LARGE);
    FUZZ_CHECK((status == TD_ERR_INVALID && disk.damaged != 0) || disk.damaged == 0);
    if (disk.memory == nullptr) {
        FUZZ_CHECK(status != TD_OK || disk.track_count == 0);
        td_disk_free(&disk);
        return 0;
    }
    check_model(disk);
    // The model's memory: a fixed record per track and sector, at most one
    // per header the image holds; a normal image is borrowed, not copied.
    FUZZ_CHECK(disk.track_count <= disk.image_size / TD_TRACK_HDR_SIZE);
    FUZZ_CHECK(disk.sector_count <= disk.image_size / TD_SECTOR_HDR_SIZE);
    FUZZ_CHECK(disk.packed != 0 || disk.image == data);

    td_geometry g{};
    if (td_disk_geometry(&disk, &g) == TD_OK) {
        FUZZ_CHECK(g.cylinders >= 1 && g.cylinders <= 256 && g.heads >= 1 && g.heads <= 128);
        FUZZ_CHECK(g.sectors >= 1 && g.sectors <= 256 && g.size_code <= 6 &&
                   g.sector_size == 128u << g.size_code);
        uint64_t raw_size = uint64_t{g.cylinders} * g.heads * g.sectors * g.sector_size;
        counting_sink count;
        count.cap = raw_cap;
        td_sink out{&counting_sink::put, &count};
        FUZZ_CHECK(td_raw_size(&g) == raw_size);
        if (raw_size > raw_cap) {
            // A huge geometry from a few bytes: the sink stops the writer early.
            FUZZ_CHECK(td_write_raw(&disk, &g, 0xE5, &out, nullptr) == TD_ERR_IO);
        } else {
            losses_seen only, written;
            td_loss_log_init(&only.log);
            td_loss_log_init(&written.log);
            td_loss_sink only_sink{&losses_seen::add, &only};
            td_loss_sink written_sink{&losses_seen::add, &written};
            FUZZ_CHECK(td_write_raw(&disk, &g, 0xE5, nullptr, &only_sink) == TD_OK);
            FUZZ_CHECK(td_write_raw(&disk, &g, 0xE5, &out, &written_sink) == TD_OK);
            FUZZ_CHECK(count.bytes == raw_size);
            FUZZ_CHECK(std::memcmp(only.log.count, written.log.count, sizeof only.log.count) == 0);
            char line[64];
            for (int k = 0; k < TD_LOSS_KIND_COUNT; ++k) {
                size_t len = td_loss_log_line(&only.log, static_cast<td_loss_kind>(k), "f", 0xE5, &disk, line,
                                              sizeof line);
                FUZZ_CHECK((len == 0) == (only.log.count[k] == 0));
                FUZZ_CHECK(std::strlen(line) == (len < sizeof line ? len : sizeof line - 1));
            }
        }
    } else {
        FUZZ_CHECK(td_write_raw(&disk, nullptr, 0, nullptr, nullptr) == TD_ERR_INVALID);
    }

    static uint8_t imd[1 << 22];
    keeping_sink keep{imd, sizeof imd};
    td_sink imd_out{&keeping_sink::put, &keep};
    losses_seen imd_losses;
    td_loss_log_init(&imd_losses.log);
    td_loss_sink imd_loss_sink{&losses_seen::add, &imd_losses};
    td_status written = td_write_imd(&disk, 0, &imd_out, &imd_loss_sink);
    FUZZ_CHECK(written == TD_OK || written == TD_ERR_INVALID);
    if (written == TD_OK && !keep.overflow) {
        check_imd(imd, keep.used);
        // Through the size limit, half the file: no more is passed on, and
        // the whole size is counted.
        static uint8_t half[sizeof imd];
        keeping_sink kept{half, sizeof half};
        td_sink half_out{&keeping_sink::put, &kept};
        td_limit_sink limit;
        td_limit_begin(&limit, &half_out, keep.used / 2);
        td_sink limited = td_limit_as_sink(&limit);
        FUZZ_CHECK(td_write_imd(&disk, 0, &limited, nullptr) == TD_OK);
        FUZZ_CHECK(limit.total == keep.used && td_limit_passed(&limit) == (keep.used > keep.used / 2));
        FUZZ_CHECK(kept.used <= keep.used / 2 && std::memcmp(half, imd, kept.used) == 0);
    }
    if (written == TD_ERR_INVALID)
        FUZZ_CHECK(keep.used == 0 && imd_losses.log.total == 0);

    // HFE: exactly td_hfe_size bytes, sound to its last block, the tracks
    // of files up to 512 KiB read back mark by mark; files of more than
    // 2 MiB (fuzzed cylinder numbers) checked by their losses alone, so
    // that the runs stay quick.
    static uint8_t hfe[size_t{2} << 20];
    keeping_sink keep_hfe{hfe, sizeof hfe};
    td_sink hfe_out{&keeping_sink::put, &keep_hfe};
    losses_seen hfe_losses, hfe_only;
    td_loss_log_init(&hfe_losses.log);
    td_loss_log_init(&hfe_only.log);
    td_loss_sink hfe_loss_sink{&losses_seen::add, &hfe_losses};
    td_loss_sink hfe_only_sink{&losses_seen::add, &hfe_only};
    td_hfe_options hfe_options{0xE5};
    uint64_t hfe_size = 0;
    td_status sized = td_hfe_size(&disk, &hfe_size);
    bool small = sized == TD_OK && hfe_size <= sizeof hfe;
    td_status hfe_written = td_write_hfe(&disk, &hfe_options, small ? &hfe_out : nullptr, &hfe_loss_sink);
    FUZZ_CHECK(hfe_written == sized || hfe_written == TD_ERR_NOMEM);
    FUZZ_CHECK(td_write_hfe(&disk, &hfe_options, nullptr, &hfe_only_sink) == sized);
    FUZZ_CHECK(std::memcmp(hfe_only.log.count, hfe_losses.log.count, sizeof hfe_only.log.count) == 0);
    if (hfe_written == TD_OK && small) {
        FUZZ_CHECK(!keep_hfe.overflow && keep_hfe.used == hfe_size);
        td_test::hfe_image read =
            td_test::decode_hfe(hfe, keep_hfe.used, keep_hfe.used <= (size_t{512} << 10));
        FUZZ_CHECK(read.error.empty());
        size_t sectors = 0;
        for (const auto &track : read.tracks)
            for (const auto &sector : track.second.sectors) {
                FUZZ_CHECK(sector.id_crc_ok);
                ++sectors;
            }
        FUZZ_CHECK(sectors <= disk.sector_count);
    } else if (hfe_written != TD_OK) {
        FUZZ_CHECK(keep_hfe.used == 0 && hfe_losses.log.total == 0);
    }

    // D88 and EDSK: sized from the model, the same losses with and
    // without a file, and a file of up to 2 MiB read back whole.
    struct sector_image_writer {
        td_status (*size)(const td_disk *, uint64_t *);
        td_status (*write)(const td_disk *, uint8_t, const td_sink *, const td_loss_sink *);
        td_test::sector_image_file (*decode)(const std::vector<uint8_t> &);
    };
    static const sector_image_writer sector_image_writers[] = {
        {&td_d88_size, &td_write_d88, &td_test::decode_d88},
        {&td_edsk_size, &td_write_edsk, &td_test::decode_edsk},
    };
    for (const sector_image_writer &w : sector_image_writers) {
        keeping_sink keep_file{hfe, sizeof hfe};
        td_sink file_out{&keeping_sink::put, &keep_file};
        losses_seen with_file, without;
        td_loss_log_init(&with_file.log);
        td_loss_log_init(&without.log);
        td_loss_sink with_sink{&losses_seen::add, &with_file};
        td_loss_sink without_sink{&losses_seen::add, &without};
        uint64_t file_size = 0;
        td_status file_sized = w.size(&disk, &file_size);
        bool fits = file_sized == TD_OK && file_size <= sizeof hfe;
        td_status file_written = w.write(&disk, 0xE5, fits ? &file_out : nullptr, &with_sink);
        FUZZ_CHECK(file_written == file_sized || file_written == TD_ERR_NOMEM);
        FUZZ_CHECK(w.write(&disk, 0xE5, nullptr, &without_sink) == file_sized);
        FUZZ_CHECK(std::memcmp(with_file.log.count, without.log.count, sizeof without.log.count) == 0);
        if (file_written == TD_OK && fits) {
            FUZZ_CHECK(!keep_file.overflow && keep_file.used == file_size);
            td_test::sector_image_file read = w.decode(std::vector<uint8_t>(hfe, hfe + keep_file.used));
            FUZZ_CHECK(read.error.empty());
            size_t sectors = 0;
            for (const auto &track : read.tracks)
                sectors += track.second.sectors.size();
            FUZZ_CHECK(sectors <= disk.sector_count);
        }
    }

    td_loss damage{};
    if (td_disk_damage(&disk, &damage) != 0) {
        char line[256];
        FUZZ_CHECK(td_loss_line(TD_LOSS_DAMAGE, 1, &damage, 1, "f", 0, &disk, line, sizeof line) > 0);
    }
    td_disk_free(&disk);
    return 0;
}
