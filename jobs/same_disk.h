// Which loaded images are dumps of one disk without being identical: the
// rule of the collection run's `same disk:` lines (docs/collection.md),
// which the page uses as well to offer a merge of the files it shows.
#ifndef SECTORTOOLS_SAME_DISK_H
#define SECTORTOOLS_SAME_DISK_H

#include "content_hash.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One image as the grouping sees it: the content hash and the print of its
// disk, both null for an image that gave no disk.
struct disk_identity {
    const content_hash *hash = nullptr;
    const disk_print *print = nullptr;
};

// The groups of `images` that are dumps of one disk but not all identical
// (compare_prints between disks that share a rare sector content), each
// a list of indexes into `images` in their order, the identical copies of a
// member in its group; the groups in the order of their first image.
std::vector<std::vector<size_t>> same_disk_groups(const std::vector<disk_identity> &images);

// Whether a disk of this print can be in any group of same_disk_groups:
// it has a raw geometry and a good sector not filled with one byte.
bool may_be_grouped(const disk_print &print);

// The sectors in which the disks of a group's `members` (indexes into
// `images`) differ: held by only some of them, or in another state or
// with other data; identical copies count once.
uint32_t differing_sectors(const std::vector<disk_identity> &images, const std::vector<size_t> &members);

#endif
