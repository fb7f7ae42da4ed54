#include "convert.h"

#include "sector_content.h"

namespace {

constexpr uint8_t end_of_image = 255;

// Writes one sector's payload; `result` tells what stopped the walk.
bool convert_sector(const uint8_t *payload, uint32_t len, const td_sector_hdr &sector,
                    const td_sector_data_hdr &data, const td_sink &sink, convert_result &result) {
    if (!known_encoding(data.enc)) {
        result.unknown_encoding = true;
        result.enc = data.enc;
        return false;
    }
    result.status = put_sector_content(sector, data.enc, payload, len, sink);
    return result.status == TD_OK;
}

} // namespace

convert_result convert_image(const td_file &image, const td_sink &sink) {
    convert_result result;
    uint32_t offset = 0;
    td_img_hdr img{};
    if ((result.status = td_parse_img_hdr(&image, offset, &img, &offset)) != TD_OK)
        return result;
    if (img.has_comment != 0) {
        td_comment_hdr comment{};
        if ((result.status = td_parse_comment_hdr(&image, offset, &comment, &offset)) != TD_OK)
            return result;
    }

    while (offset < image.size) {
        td_track_hdr track{};
        if ((result.status = td_parse_track_hdr(&image, offset, &track, &offset)) != TD_OK)
            return result;
        if (track.sectors == end_of_image)
            break;
        for (unsigned i = 0; i < track.sectors; ++i) {
            td_sector_hdr sector{};
            td_sector_data_hdr data{};
            uint32_t len = 0;
            if ((result.status = td_parse_sector_hdr(&image, offset, &sector, &offset)) != TD_OK ||
                (result.status = td_parse_sector_data_hdr(&image, offset, &data, &offset)) != TD_OK ||
                (result.status = td_payload_bounds(&image, offset, &data, &len)) != TD_OK)
                return result;
            if (!convert_sector(image.data + offset, len, sector, data, sink, result))
                return result;
            offset += len;
        }
    }
    return result;
}
