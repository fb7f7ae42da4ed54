// The target of a program that takes options: a file through the target
// writer (programs/target_file.h), or standard output for `-`. It prints
// the program's line for a target that cannot be opened, written or
// committed, and hands --force down to the target writer.
#ifndef SECTORTOOLS_OUTPUT_TARGET_H
#define SECTORTOOLS_OUTPUT_TARGET_H

#include "options.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

class output_target {
  public:
    output_target() : file_(target_policy::replace_complete) {}

    // Opens `path` (`-`: standard output) for the run that reads `source`.
    // `binary`: the target is no text, so a terminal is refused. False
    // after the failure line, with nothing created.
    bool open(const char *path, const char *source, bool force, bool binary);

    std::FILE *stream() const { return stream_; }

    // Reserves the blocks of `bytes` in a temporary file before it is
    // written (see target_detail::reserve).
    void reserve(uint64_t bytes);

    // Finishes the target (see target_file::commit); false after the
    // failure line.
    bool commit();

    // Gives the target up (see target_file::abandon).
    void abandon();

  private:
    target_file file_;
    std::FILE *stream_ = nullptr;
    const char *path_ = nullptr;
    bool standard_ = false;
};

// Writes a target as the programs with options do: opens `line.target`
// (see output_target::open), runs `produce` into a sink that buffers in
// `buffer` (`size` bytes), flushes and commits; after a failure the target
// is given up and its line printed (out of memory names the source; for
// TD_ERR_TOO_LARGE `produce` prints the limit line). `reserve`: the
// target's size when known beforehand, reserved in a temporary file.
// Returns the exit status: 0 or 1.
int write_output(const command_line &line, bool binary, uint8_t *buffer, size_t size,
                 const std::function<td_status(const td_sink *)> &produce, uint64_t reserve = 0);

// Opens `path` through the target writer; `force` says that a target the
// writer would keep as precious may be replaced.
target_open open_target_file(target_file &file, const char *path, const char *source, bool force);

#endif
