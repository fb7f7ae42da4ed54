// The words of the loss lines for the front ends that say what an export
// found without doing it: an export refused by --strict, a damaged image
// left unexported.
#ifndef TELEDISK_DISK_LOSS_TEXT_H
#define TELEDISK_DISK_LOSS_TEXT_H

#include "teledisk.h"

#include <cstdint>
#include <string>

// td_loss_line without what the writer did with the sectors ("1 sector with
// a data CRC error: 0/0/5"): after "warning: SOURCE: " when `source` is not
// null, else bare.
std::string loss_finding(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                         const char *source, const td_disk *disk);

#endif
