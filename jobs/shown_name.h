// File names as the lines of a run show them and as its report keeps them.
// A line shows a name as it is unless the name holds a control character
// (a newline, an escape), a byte that is not UTF-8 or a C1 control; then
// it is quoted the way ls quotes it for a shell: the plain parts in single
// quotes, each run of such bytes as $'...' with C escapes (\n, \t, \033 in
// octal), a single quote as \'. So a line stays one line, nothing reaches
// the terminal as a control sequence, and the quoted form pasted into a
// shell names the file. docs/collection.md gives examples.
#ifndef SECTORTOOLS_SHOWN_NAME_H
#define SECTORTOOLS_SHOWN_NAME_H

#include <string>
#include <string_view>

// `name` as a line shows it.
std::string shown_name(std::string_view name);

// `text` with each run of the bytes shown_name quotes written as $'...'
// and the rest left as it is: for the text around names in a line.
std::string shown_text(std::string_view text);

// Whether `text` is valid UTF-8 throughout.
bool is_utf8(std::string_view text);

// Every byte of `text` as two lower-case hexadecimal digits: the report's
// lossless form of a path that is not UTF-8.
std::string hex_bytes(std::string_view text);

#endif
