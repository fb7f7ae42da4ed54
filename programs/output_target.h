// The entry point that sectorexport's single-file run still calls: the
// target of a program with options, written by write_target
// (programs/target_file.h). It goes once sectorexport writes through
// image_export.
#ifndef SECTORTOOLS_OUTPUT_TARGET_H
#define SECTORTOOLS_OUTPUT_TARGET_H

#include "command.h"
#include "target_file.h"
#include "teledisk.h"

#include <cstddef>
#include <cstdint>
#include <functional>

// write_target of program_target(line, binary) (command.h), with `reserve`
// bytes reserved in a temporary file; `produce` writes into the sink.
// Returns the exit status: 0 or 1.
inline int write_output(const command_line &line, bool binary, uint8_t *buffer, size_t size,
                        const std::function<td_status(const td_sink *)> &produce, uint64_t reserve = 0) {
    target_request request = program_target(line, binary);
    request.reserve = reserve;
    return target_status(
        write_target(request, buffer, size, [&](const td_sink &out) { return produce(&out); }));
}

#endif
