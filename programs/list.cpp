/*
 * Prints the headers of an image in stored order, without expanding sector contents. One running
 * offset links the parsers: each starts where the last one ended and moves it on. The first
 * failure is returned at once, with the lines before it already printed.
 */
#include "list.h"

#include <cstdint>

namespace {

constexpr uint8_t end_of_image = 255;

} // namespace

td_status list_image(const td_file &image, std::FILE *out) {
    uint32_t offset = 0;
    td_img_hdr img{};
    td_status status = td_parse_img_hdr(&image, offset, &img, &offset);
    if (status != TD_OK)
        return status;
    td_print_img_hdr(out, &img);
    // Without this flag the first track header follows the image header directly.
    if (img.has_comment != 0) {
        td_comment_hdr comment{};
        if ((status = td_parse_comment_hdr(&image, offset, &comment, &offset)) != TD_OK)
            return status;
        td_print_comment_hdr(out, &comment);
    }
    std::fputc('\n', out);

    while (offset < image.size) {
        td_track_hdr track{};
        if ((status = td_parse_track_hdr(&image, offset, &track, &offset)) != TD_OK)
            return status;
        // Here 255 is a mark, not a count of sectors to read. The offset is already past this
        // header, so the loop still advances.
        if (track.sectors == end_of_image)
            continue;
        td_print_track_hdr(out, &track);
        std::fputc('\n', out);
        for (unsigned i = 0; i < track.sectors; ++i) {
            td_sector_hdr sector{};
            td_sector_data_hdr data{};
            uint32_t len = 0;
            if ((status = td_parse_sector_hdr(&image, offset, &sector, &offset)) != TD_OK)
                return status;
            td_print_sector_hdr(out, &sector);
            if ((status = td_parse_sector_data_hdr(&image, offset, &data, &offset)) != TD_OK)
                return status;
            td_print_sector_data_hdr(out, &data);
            // The payload's length must be known before the offset can skip to the next sector
            // header.
            if ((status = td_payload_bounds(&image, offset, &data, &len)) != TD_OK)
                return status;
            offset += len;
        }
        std::fputc('\n', out);
    }
    return TD_OK;
}
