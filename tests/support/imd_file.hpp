// Composes ImageDisk files for expected test output, field by field as
// docs/imd.md lays them out, so that a test states each track record.
#ifndef TELEDISK_TEST_IMD_FILE_HPP
#define TELEDISK_TEST_IMD_FILE_HPP

#include <cstdint>
#include <string>
#include <vector>

namespace td_test {

struct imd_sector {
    uint8_t type;              // data record type, 0 to 8
    std::vector<uint8_t> data; // nothing, the fill byte, or the whole sector
};

inline imd_sector unavailable() {
    return {0, {}};
}
// A compressed record (types 2, 4, 6, 8) of `fill`.
inline imd_sector compressed(uint8_t fill, uint8_t type = 2) {
    return {type, {fill}};
}

struct imd_track {
    uint8_t mode, cylinder, head, size_code;
    std::vector<uint8_t> numbers;
    std::vector<imd_sector> sectors;
    std::vector<uint8_t> cylinders = {}; // the cylinder map, when not empty
    std::vector<uint8_t> heads = {};     // the head map, when not empty
};

inline std::vector<uint8_t> imd_file(const std::string &date, const std::string &comment,
                                     const std::vector<imd_track> &tracks) {
    std::string text = "IMD 1.18: " + date + "\r\n" + comment;
    std::vector<uint8_t> out(text.begin(), text.end());
    out.push_back(0x1A);
    for (const imd_track &t : tracks) {
        uint8_t head =
            static_cast<uint8_t>(t.head | (t.cylinders.empty() ? 0 : 0x80) | (t.heads.empty() ? 0 : 0x40));
        out.insert(out.end(),
                   {t.mode, t.cylinder, head, static_cast<uint8_t>(t.numbers.size()), t.size_code});
        out.insert(out.end(), t.numbers.begin(), t.numbers.end());
        out.insert(out.end(), t.cylinders.begin(), t.cylinders.end());
        out.insert(out.end(), t.heads.begin(), t.heads.end());
        for (const imd_sector &s : t.sectors) {
            out.push_back(s.type);
            out.insert(out.end(), s.data.begin(), s.data.end());
        }
    }
    return out;
}

} // namespace td_test

#endif
