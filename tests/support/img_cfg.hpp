// The tests' reader of FlashFloppy's IMG.CFG, written from its documented
// syntax (docs/gotek.md): sections "[tag]" with "name = value" lines, a
// value ending at the first character that is not a letter, a digit or
// one of ", - . _ :"; lines of unknown names (comments) ignored; the tag
// of an image the text between the last two dots of its name, matched
// without regard to case. And FlashFloppy's placement of a track's
// sectors: sector i at the next free slot, `interleave` slots on.
#ifndef TELEDISK_TEST_IMG_CFG_HPP
#define TELEDISK_TEST_IMG_CFG_HPP

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace td_test {

using img_cfg_section = std::map<std::string, std::string>;

struct img_cfg {
    std::vector<std::pair<std::string, img_cfg_section>> sections; // in file order
    std::string error;

    // The section of an image named `name`, or null when its tag has none.
    const img_cfg_section *for_image(const std::string &name) const {
        size_t last = name.rfind('.');
        if (last == std::string::npos || last == 0)
            return nullptr;
        size_t before = name.rfind('.', last - 1);
        if (before == std::string::npos)
            return nullptr;
        std::string tag = name.substr(before + 1, last - before - 1);
        for (const auto &[section, keys] : sections) {
            if (section.size() != tag.size())
                continue;
            bool same = true;
            for (size_t i = 0; i < tag.size() && same; ++i)
                same = std::tolower(static_cast<unsigned char>(tag[i])) ==
                       std::tolower(static_cast<unsigned char>(section[i]));
            if (same)
                return &keys;
        }
        return nullptr;
    }
};

inline bool is_value_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == ',' || c == '-' || c == '.' || c == '_' ||
           c == ':';
}

inline img_cfg parse_img_cfg(const std::string &text) {
    static const std::vector<std::string> known = {
        "cyls",  "heads", "secs", "bps",  "id",    "mode", "interleave", "rate",        "rpm",    "cskew",
        "hskew", "h",     "gap2", "gap3", "gap4a", "iam",  "step",       "file-layout", "tracks", "img_bps"};
    img_cfg cfg;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos)
            continue;
        if (line[at] == '[') {
            size_t end = line.find(']', at);
            if (end == std::string::npos)
                return cfg.error = "unclosed section: " + line, cfg;
            cfg.sections.push_back({line.substr(at + 1, end - at - 1), {}});
            continue;
        }
        size_t name_end = at;
        while (name_end < line.size() && line[name_end] != ' ' && line[name_end] != '\t' &&
               line[name_end] != '=')
            ++name_end;
        std::string name = line.substr(at, name_end - at);
        bool is_known = false;
        for (const std::string &k : known)
            is_known = is_known || k == name;
        if (!is_known)
            continue; // a comment, or a name FlashFloppy does not know
        if (cfg.sections.empty())
            return cfg.error = "a key before any section: " + line, cfg;
        size_t value = line.find_first_not_of(" \t=", name_end);
        size_t value_end = value;
        while (value_end < line.size() && is_value_char(line[value_end]))
            ++value_end;
        cfg.sections.back().second[name] =
            value == std::string::npos ? "" : line.substr(value, value_end - value);
    }
    return cfg;
}

// The rotational order of a track of `secs` sectors laid out with
// `interleave`, from slot 0: which sector index stands in each slot.
inline std::vector<unsigned> flashfloppy_order(unsigned secs, unsigned interleave) {
    std::vector<int> slot(secs, -1);
    unsigned at = 0;
    for (unsigned i = 0; i < secs; ++i) {
        while (slot[at] >= 0)
            at = (at + 1) % secs;
        slot[at] = static_cast<int>(i);
        at = (at + interleave) % secs;
    }
    return std::vector<unsigned>(slot.begin(), slot.end());
}

} // namespace td_test

#endif
