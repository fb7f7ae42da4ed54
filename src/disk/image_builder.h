// A normal image made in memory, record by record (docs/format.md), for
// the disks that come from elsewhere than a TeleDisk file: an ImageDisk
// file read in, a merge of several dumps. The disk model then reads it as
// it reads any image and owns it (td_disk_adopt_image).
#ifndef TELEDISK_DISK_IMAGE_BUILDER_H
#define TELEDISK_DISK_IMAGE_BUILDER_H

#include "teledisk.h"

#include <cstddef>
#include <cstdint>

class image_builder {
  public:
    // An image of at most `limit` bytes (capped at the largest image).
    explicit image_builder(uint64_t limit);
    ~image_builder();
    image_builder(const image_builder &) = delete;
    image_builder &operator=(const image_builder &) = delete;

    // Whether every record so far was added; once false, nothing more is.
    bool ok() const { return !too_large_ && !no_memory_; }
    bool too_large() const { return too_large_; }
    bool no_memory() const { return no_memory_; }
    uint32_t size() const { return size_; }

    // The image header, its CRC computed; `hdr->crc` is ignored. Rewrites
    // the first TD_IMG_HDR_SIZE bytes when the image has them already.
    void image_header(const td_img_hdr &hdr);
    // A comment header and its `len` bytes of text (date fields of `hdr`).
    void comment(const td_comment_hdr &hdr, const uint8_t *text, uint16_t len);
    // A track header; returns its offset, for set_track_sectors.
    uint32_t track_header(uint8_t sectors, uint8_t cylinder, uint8_t side);
    // Changes the sector count of the track header at `offset`.
    void set_track_sectors(uint32_t offset, uint8_t sectors);
    // A sector header as given (its CRC byte included).
    void sector_header(const td_sector_hdr &hdr);
    // A sector data header and its payload of `len` bytes (at most 65534).
    void sector_data(uint8_t enc, const uint8_t *payload, uint32_t len);
    // Room for `len` more bytes at the end, to be filled by the caller;
    // null when they cannot be had.
    uint8_t *extend(uint32_t len);
    // The end-of-image header.
    void end_of_image();

    // Hands the image over as a td_file (released with td_file_free); the
    // builder is empty afterwards. An empty record when not ok().
    td_file release();

  private:
    void append(const uint8_t *bytes, size_t len);

    uint8_t *data_ = nullptr;
    uint32_t size_ = 0;
    uint32_t capacity_ = 0;
    uint32_t limit_;
    bool too_large_ = false;
    bool no_memory_ = false;
};

// td_disk_adopt_image: loads the normal image `normal` into `disk` as
// td_disk_load does, and the disk takes the image over: it is released by
// td_disk_free (or here, when the load fails without a disk). `normal` is
// left empty.
td_status td_disk_adopt_image(td_file *normal, td_disk *disk);

#endif
