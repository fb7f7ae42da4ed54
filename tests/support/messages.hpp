// The programs' own failure lines, for end-to-end tests.
#ifndef TELEDISK_TEST_MESSAGES_HPP
#define TELEDISK_TEST_MESSAGES_HPP

#include <filesystem>
#include <string>

namespace td_test {

// Expected output may say @S for the image path that the test chose.
inline const std::string not_valid_line = "error: `@S' is not a valid Teledisk image\n";

inline std::string with_source(std::string text, const std::filesystem::path &source) {
    for (size_t at; (at = text.find("@S")) != std::string::npos;)
        text.replace(at, 2, source.string());
    return text;
}

inline std::string cannot_open(const std::filesystem::path &p) {
    return "error: couldn't open file `" + p.string() + "'\n";
}

// The line of the programs with options, on standard error, with the
// system's reason.
inline std::string cannot_open(const std::filesystem::path &p, const std::string &reason) {
    return "error: couldn't open file `" + p.string() + "': " + reason + "\n";
}

inline std::string cannot_write(const std::filesystem::path &p, const std::string &reason) {
    return "error: couldn't write file `" + p.string() + "': " + reason + "\n";
}

} // namespace td_test

#endif
