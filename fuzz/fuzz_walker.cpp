// The record walk over any bytes taken as an image, under both rules:
// every record lies inside the buffer and behind the one before it, the
// walk ends (done, or a failure that stays), and the two rules hand out the
// same records up to the first sector header that the imaging program
// writes without data (flags 0x10 or 0x20, or size code 8 and up).
#include "fuzz_target.h"
#include "teledisk.h"

#include <cstdint>
#include <vector>

namespace {

bool same_hdrs(const td_record &a, const td_record &b) {
    return a.img.sequence == b.img.sequence && a.img.check_sig == b.img.check_sig &&
           a.img.version == b.img.version && a.img.data_rate == b.img.data_rate &&
           a.img.drv_type == b.img.drv_type && a.img.has_comment == b.img.has_comment &&
           a.img.stepping == b.img.stepping && a.img.dos_alloc_flag == b.img.dos_alloc_flag &&
           a.img.sides == b.img.sides && a.img.crc == b.img.crc && a.comment.len == b.comment.len &&
           a.comment.text == b.comment.text && a.comment.crc == b.comment.crc &&
           a.track.sectors == b.track.sectors && a.track.track == b.track.track &&
           a.track.side == b.track.side && a.track.crc == b.track.crc && a.sector_index == b.sector_index &&
           a.sector.track == b.sector.track && a.sector.side == b.sector.side &&
           a.sector.sector == b.sector.sector && a.sector.size_code == b.sector.size_code &&
           a.sector.flags == b.sector.flags && a.sector.crc == b.sector.crc && a.data.len == b.data.len &&
           a.data.enc == b.data.enc && a.payload == b.payload && a.payload_len == b.payload_len;
}

bool same_record(const td_record &a, const td_record &b) {
    return a.kind == b.kind && a.offset == b.offset && a.next == b.next && a.has_data == b.has_data &&
           same_hdrs(a, b);
}

struct step {
    td_status status;
    td_record rec;
};

// Walks `file` to its end, checking every record on the way.
std::vector<step> walk_and_check(const td_file &file, td_walk_rule rule) {
    td_walk walk;
    td_walk_begin_rule(&walk, &file, rule);
    std::vector<step> steps;
    uint32_t behind = 0; // the offset behind the previous record
    // Every record but the end of a track and done takes at least one
    // byte, and each end of a track follows a track header.
    const uint64_t most = uint64_t{2} * file.size + 3;
    for (;;) {
        step s{};
        s.status = td_walk_next(&walk, &s.rec);
        const td_record &r = s.rec;
        FUZZ_CHECK(s.status == TD_OK || s.status == TD_ERR_INVALID);
        FUZZ_CHECK(r.offset >= behind);
        FUZZ_CHECK(r.next >= r.offset && r.next <= file.size);
        if (s.status != TD_OK || r.kind == TD_REC_DONE || r.kind == TD_REC_TRACK_END)
            FUZZ_CHECK(r.next == r.offset);
        if (s.status == TD_OK && r.kind == TD_REC_PAYLOAD) {
            FUZZ_CHECK(r.payload == file.data + r.offset);
            FUZZ_CHECK(r.payload_len == r.next - r.offset);
            FUZZ_CHECK(r.payload_len == r.data.len - 1u);
            // Inside the buffer: the sanitizers see every byte read.
            volatile uint8_t sum = 0;
            for (uint32_t i = 0; i < r.payload_len; ++i)
                sum = static_cast<uint8_t>(sum + r.payload[i]);
        }
        if (s.status == TD_OK && r.kind == TD_REC_COMMENT_HDR) {
            FUZZ_CHECK(r.comment.text == file.data + r.offset + TD_COMMENT_HDR_SIZE);
            FUZZ_CHECK(r.next - r.offset == TD_COMMENT_HDR_SIZE + uint32_t{r.comment.len});
        }
        if (s.status == TD_OK && r.kind == TD_REC_SECTOR_HDR) {
            FUZZ_CHECK(r.sector_index < r.track.sectors);
            FUZZ_CHECK(r.has_data == (rule == TD_WALK_DATA_ALWAYS ? 1 : td_sector_stores_data(&r.sector)));
        }
        if (s.status == TD_OK && r.kind == TD_REC_DONE)
            FUZZ_CHECK(r.offset >= file.size);
        behind = r.next;
        steps.push_back(s);
        if (s.status != TD_OK || r.kind == TD_REC_DONE)
            break;
        FUZZ_CHECK(steps.size() <= most);
    }
    // The last answer repeats.
    td_record again;
    FUZZ_CHECK(td_walk_next(&walk, &again) == steps.back().status);
    FUZZ_CHECK(same_record(again, steps.back().rec));
    return steps;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    td_file file{const_cast<uint8_t *>(data), static_cast<uint32_t>(size)};
    std::vector<step> always = walk_and_check(file, TD_WALK_DATA_ALWAYS);
    std::vector<step> no_data = walk_and_check(file, TD_WALK_NO_DATA_SECTORS);

    for (size_t i = 0; i < always.size(); ++i) {
        FUZZ_CHECK(i < no_data.size());
        const step &a = always[i];
        const step &n = no_data[i];
        FUZZ_CHECK(a.status == n.status);
        FUZZ_CHECK(a.rec.kind == n.rec.kind && a.rec.offset == n.rec.offset);
        if (a.status == TD_OK && a.rec.kind == TD_REC_SECTOR_HDR &&
            td_sector_stores_data(&a.rec.sector) == 0) {
            // Here the rules part: the sector header is the same, only
            // what follows it differs.
            FUZZ_CHECK(a.rec.next == n.rec.next && same_hdrs(a.rec, n.rec));
            FUZZ_CHECK(a.rec.has_data == 1 && n.rec.has_data == 0);
            return 0;
        }
        FUZZ_CHECK(same_record(a.rec, n.rec));
    }
    FUZZ_CHECK(no_data.size() == always.size());
    return 0;
}
