// Reads back what a disk picture shows: its sector arcs (class, geometry,
// title) and texts, and whether an XML parser nobody here wrote accepts the
// document (xmllint, Debian's libxml2-utils).
#ifndef TELEDISK_TEST_SVG_FACTS_HPP
#define TELEDISK_TEST_SVG_FACTS_HPP

#include "run.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace td_test {

// One sector arc: <path class="C" d="MX0 Y0AR R 0 L 1 X1 Y1"><title>T</title></path>.
struct svg_arc {
    std::string css_class;
    double x0 = 0, y0 = 0, radius = 0, x1 = 0, y1 = 0;
    bool large = false;
    std::string title;
};

// The arcs of `svg` in document order: the paths that carry a title.
inline std::vector<svg_arc> svg_arcs(const std::string &svg) {
    std::vector<svg_arc> arcs;
    const std::string open = "<path class=\"";
    for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at + 1)) {
        size_t class_end = svg.find('"', at + open.size());
        size_t tag_end = svg.find('>', at);
        if (class_end == std::string::npos || tag_end == std::string::npos)
            break;
        if (svg.compare(tag_end + 1, 7, "<title>") != 0)
            continue; // a legend swatch
        svg_arc arc;
        arc.css_class = svg.substr(at + open.size(), class_end - at - open.size());
        size_t d = svg.find(" d=\"M", class_end);
        if (d == std::string::npos || d > tag_end)
            continue;
        const char *p = svg.c_str() + d + 5;
        char *end = nullptr;
        arc.x0 = std::strtod(p, &end);
        arc.y0 = std::strtod(end, &end);
        if (*end == 'A') {
            arc.radius = std::strtod(end + 1, &end);
            std::strtod(end, &end); // the second radius, the same
            std::strtod(end, &end); // rotation
            arc.large = std::strtod(end, &end) != 0;
            std::strtod(end, &end); // sweep
            arc.x1 = std::strtod(end, &end);
            arc.y1 = std::strtod(end, &end);
        }
        size_t title_end = svg.find("</title>", tag_end);
        arc.title = svg.substr(tag_end + 8, title_end - tag_end - 8);
        arcs.push_back(arc);
    }
    return arcs;
}

// The width and height the picture declares on its root element; 0 where
// it declares none.
struct svg_size {
    double width = 0, height = 0;
};

inline svg_size svg_size_of(const std::string &svg) {
    svg_size size;
    size_t root = svg.find("<svg ");
    if (root == std::string::npos)
        return size;
    size_t end = svg.find('>', root);
    auto attribute = [&](const char *name) {
        size_t at = svg.find(name, root);
        return at == std::string::npos || at > end
                   ? 0.0
                   : std::strtod(svg.c_str() + at + std::strlen(name), nullptr);
    };
    size.width = attribute(" width=\"");
    size.height = attribute(" height=\"");
    return size;
}

// The texts of `svg`'s <text> elements, in document order.
inline std::vector<std::string> svg_texts(const std::string &svg) {
    std::vector<std::string> texts;
    for (size_t at = svg.find("<text"); at != std::string::npos; at = svg.find("<text", at + 1)) {
        size_t start = svg.find('>', at);
        size_t end = svg.find("</text>", start);
        if (start == std::string::npos || end == std::string::npos)
            break;
        texts.push_back(svg.substr(start + 1, end - start - 1));
    }
    return texts;
}

// The number of arcs of each class.
inline std::map<std::string, unsigned> arcs_per_class(const std::string &svg) {
    std::map<std::string, unsigned> counts;
    for (const svg_arc &arc : svg_arcs(svg))
        ++counts[arc.css_class];
    return counts;
}

// The angle of (x, y) around (cx, cy), clockwise from the top, 0 to 2 pi.
inline double clockwise_angle(double cx, double cy, double x, double y) {
    double a = std::atan2(x - cx, cy - y);
    return a < 0 ? a + 2 * 3.14159265358979323846 : a;
}

inline std::optional<std::string> find_tool(const char *name) {
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return std::nullopt;
}

// Runs xmllint on `file`; the test fails unless it finds the document
// well-formed. Returns false (after skipping or failing) when xmllint is missing.
inline bool expect_well_formed(const std::filesystem::path &file) {
    auto xmllint = find_tool("xmllint");
    if (!xmllint) {
        if (in_ci())
            ADD_FAILURE() << "xmllint (Debian package libxml2-utils) is missing";
        return false;
    }
    run_options options;
    options.wrap = false;
    run_result r = run({*xmllint, "--noout", "--nonet", file.string()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    return true;
}

// Has rsvg-convert (Debian's librsvg2-bin) render `file` to PNG; the test
// fails unless it does, without a message. Returns false (after skipping
// the check or failing) when rsvg-convert is missing.
inline bool expect_renders(const std::filesystem::path &file) {
    auto renderer = find_tool("rsvg-convert");
    if (!renderer) {
        if (in_ci())
            ADD_FAILURE() << "rsvg-convert (Debian package librsvg2-bin) is missing";
        return false;
    }
    run_options options;
    options.wrap = false;
    std::filesystem::path png = file;
    png.replace_extension(".png");
    run_result r = run({*renderer, "--format=png", "-o", png.string(), file.string()}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GT(std::filesystem::exists(png) ? std::filesystem::file_size(png) : 0, 8u);
    return true;
}

} // namespace td_test

#endif
