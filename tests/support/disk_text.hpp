// The disk model as text, one line per track and per sector, so that a
// test states a whole model in a few readable lines; and td_disk_load on
// bytes held in a heap block of their exact size, kept as long as the disk
// that borrows them, so that the sanitizer build reports any read outside
// them.
#ifndef TELEDISK_TEST_DISK_TEXT_HPP
#define TELEDISK_TEST_DISK_TEXT_HPP

#include "teledisk.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace td_test {

// Bytes as runs: "e5*512", "01 02 00*126".
inline std::string runs(const uint8_t *data, size_t len) {
    std::string out;
    char buf[32];
    for (size_t i = 0; i < len;) {
        size_t j = i;
        while (j < len && data[j] == data[i])
            ++j;
        if (j - i == 1)
            std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", data[i]);
        else
            std::snprintf(buf, sizeof buf, "%s%02x*%zu", out.empty() ? "" : " ", data[i], j - i);
        out += buf;
        i = j;
    }
    return out;
}

// "track C/H MFM|FM rR": the track; then per sector
// "  C/H/N zCODE fFLAGS none" or "  C/H/N zCODE fFLAGS eENC LEN ok|bad[ differs]: RUNS".
inline std::string describe_tracks(const td_disk &disk) {
    std::string out;
    char buf[128];
    for (uint32_t t = 0; t < disk.track_count; ++t) {
        const td_disk_track &track = disk.tracks[t];
        std::snprintf(buf, sizeof buf, "track %u/%u %s r%u\n", track.cylinder, track.head,
                      track.fm ? "FM" : "MFM", track.data_rate);
        out += buf;
        for (uint32_t i = 0; i < track.count; ++i) {
            const td_disk_sector &s = disk.sectors[track.first + i];
            std::snprintf(buf, sizeof buf, "  %u/%u/%u z%u f%02x", s.cylinder, s.head, s.number, s.size_code,
                          s.flags);
            out += buf;
            if (s.has_data == 0) {
                out += td_disk_sector_payload(&disk, &s) == nullptr ? " none\n" : " none-with-payload!\n";
                continue;
            }
            std::snprintf(buf, sizeof buf, " e%u %u %s%s: ", s.enc, s.expanded_len, s.crc_ok ? "ok" : "bad",
                          s.length_differs ? " differs" : "");
            std::vector<uint8_t> data(s.size);
            if (td_disk_sector_read(&disk, &s, data.data()) != TD_OK)
                out += "unreadable! ";
            out += buf + runs(data.data(), data.size()) + "\n";
        }
    }
    return out;
}

struct loaded_disk {
    td_status status = TD_OK;
    td_disk disk{};
    std::unique_ptr<uint8_t[]> image; // what the disk borrows
    loaded_disk() = default;
    loaded_disk(const loaded_disk &) = delete;
    loaded_disk &operator=(const loaded_disk &) = delete;
    ~loaded_disk() { td_disk_free(&disk); }
};

// Loads a copy of `image`, which stays as long as the disk.
inline std::unique_ptr<loaded_disk> load_disk(const std::vector<uint8_t> &image) {
    auto result = std::make_unique<loaded_disk>();
    result->image.reset(new uint8_t[image.empty() ? 1 : image.size()]);
    if (!image.empty())
        std::memcpy(result->image.get(), image.data(), image.size());
    td_file file{result->image.get(), static_cast<uint32_t>(image.size())};
    result->status = td_disk_load(&file, &result->disk);
    return result;
}

} // namespace td_test

#endif
