// The image of a program without options (sectorcat, sectorlint,
// sectorlist), mapped rather than read: its pages are the system's cached
// pages of the file, with no copy and no fresh memory to fault in, which
// on a large image is a good part of a run.
//
// A mapped file that is cut while it is read would end the program by
// SIGBUS at the first page past its new end. While an image is mapped, a
// handler puts zero pages in place of the lost ones and notes the cut, so
// the run goes on to its end and `cut()` tells it that the image it read is
// not the file it found. A file cut within its last page faults nothing
// (the rest of that page reads as zeros): the file, open while it is
// mapped, shorter than when it was mapped is cut as well. Only faults inside the mapping are taken; any
// other SIGBUS keeps its default action.
#ifndef SECTORTOOLS_MAPPED_IMAGE_H
#define SECTORTOOLS_MAPPED_IMAGE_H

#include "teledisk.h"

// Loads the image at `path` into `file` the way td_file_load does, with
// the same statuses: a non-empty regular file is mapped (`*mapped` true;
// release it with unmap_image), anything else is read by td_file_load
// (`*mapped` false; release it with td_file_free). One image is mapped at
// a time.
td_status map_image(const char *path, td_file *file, bool *mapped);

// Unmaps what map_image mapped and leaves `file` empty.
void unmap_image(td_file *file);

// Whether the file of the image mapped now was cut while it was mapped:
// a fault past its end, or the file now shorter than the mapping.
bool mapped_image_cut();

#endif
