// A small JSON writer for the web report: objects, arrays, numbers and
// strings, appended to one std::string with commas placed for the caller.
#ifndef SECTORTOOLS_WEB_JSON_WRITER_H
#define SECTORTOOLS_WEB_JSON_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class json_writer {
  public:
    json_writer &begin_object() { return open('{'); }
    json_writer &end_object() { return close('}'); }
    json_writer &begin_array() { return open('['); }
    json_writer &end_array() { return close(']'); }

    // The name of the next member of the open object.
    json_writer &key(std::string_view name);

    json_writer &string(std::string_view bytes);
    json_writer &number(uint64_t value);
    json_writer &boolean(bool value);
    json_writer &null();

    const std::string &text() const { return out_; }

  private:
    json_writer &open(char bracket);
    json_writer &close(char bracket);
    void separate();

    std::string out_;
    bool first_ = true;      // nothing written yet in the open object or array
    bool after_key_ = false; // a key was written; its value follows without a comma
};

// Bytes as a JSON string body: UTF-8 sequences as they stand, every other
// byte of 0x80 and up as the Latin-1 character of that code, so that any
// text an image holds comes out as valid JSON.
void append_json_string(std::string &out, std::string_view bytes);

#endif
