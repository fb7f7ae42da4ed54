// What a Gotek drive running FlashFloppy reads best of a disk
// (docs/gotek.md): a raw image when it keeps the disk, described by an
// IMG.CFG section unless the geometry is a PC one FlashFloppy knows by the
// image's size; an HFE file where a raw image cannot keep the disk.
#include "teledisk.h"

#include "format/facts.h"
#include "writer_output.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t drive_8_inch = 5;
constexpr uint32_t max_img_cfg_cylinders = 255;
constexpr uint32_t max_img_cfg_heads = 2;

// The PC geometries FlashFloppy takes from a raw image's size alone:
// cylinders, heads, sectors of 512 bytes numbered from 1.
struct pc_layout {
    uint32_t cylinders, heads, sectors;
};
constexpr pc_layout pc_layouts[] = {{40, 1, 8}, {40, 1, 9},  {40, 2, 8},  {40, 2, 9},
                                    {80, 2, 9}, {80, 2, 15}, {80, 2, 18}, {80, 2, 36}};

bool is_pc_geometry(const td_geometry &g) {
    if (g.sector_size != 512 || g.first_sector != 1)
        return false;
    for (const pc_layout &l : pc_layouts)
        if (l.cylinders == g.cylinders && l.heads == g.heads && l.sectors == g.sectors)
            return true;
    return false;
}

// What keeps a raw image from holding the disk: the first loss event of
// each kind of its export (the track headers and the damage do not count:
// the raw image places and holds the same sectors whatever they say).
struct raw_losses {
    bool seen[TD_LOSS_KIND_COUNT] = {};
    td_loss first[TD_LOSS_KIND_COUNT] = {};
    static void take(void *ctx, const td_loss *loss) {
        auto *self = static_cast<raw_losses *>(ctx);
        auto k = static_cast<unsigned>(loss->kind);
        if (k >= TD_LOSS_KIND_COUNT || self->seen[k] || loss->kind == TD_LOSS_TRACK_HEADER ||
            loss->kind == TD_LOSS_DAMAGE)
            return;
        self->seen[k] = true;
        self->first[k] = *loss;
    }
    // The one that explains the choice best: what the disk has that a raw
    // image drops before the slots it leaves empty.
    const td_loss *reason() const {
        static const td_loss_kind order[] = {TD_LOSS_CORRUPT_CRC, TD_LOSS_CORRUPT_PAYLOAD, TD_LOSS_CRC_ERROR,
                                             TD_LOSS_DELETED,     TD_LOSS_OTHER_ID,        TD_LOSS_DUPLICATE,
                                             TD_LOSS_OUTSIDE,     TD_LOSS_NO_DATA,         TD_LOSS_MISSING,
                                             TD_LOSS_LENGTH};
        for (td_loss_kind k : order)
            if (seen[k])
                return &first[k];
        for (unsigned k = 0; k < TD_LOSS_KIND_COUNT; ++k)
            if (seen[k])
                return &first[k];
        return nullptr;
    }
};

const char *loss_reason(td_loss_kind kind) {
    switch (kind) {
    case TD_LOSS_CORRUPT_CRC:
    case TD_LOSS_CORRUPT_PAYLOAD: return "data corrupt in the image file, which HFE marks as a data error";
    case TD_LOSS_MISSING: return "sectors missing from the geometry";
    case TD_LOSS_NO_DATA: return "sectors without data";
    case TD_LOSS_CRC_ERROR: return "a data CRC error";
    case TD_LOSS_DELETED: return "deleted data";
    case TD_LOSS_DUPLICATE: return "a repeated sector number";
    case TD_LOSS_OUTSIDE: return "mixed sizes or sector numbers outside the geometry";
    case TD_LOSS_OTHER_ID: return "an ID naming another cylinder or head";
    case TD_LOSS_LENGTH: return "data of another length than its sector";
    default: return "what a raw image cannot keep";
    }
}

// The interleave of a track whose sectors are the geometry's, each once:
// the step that FlashFloppy's placement (each sector at the next free slot,
// `interleave` slots on) takes from the first stored sector; 0 when none.
uint32_t track_interleave(const td_disk &disk, const td_disk_track &track, const td_geometry &g) {
    if (track.count != g.sectors || g.sectors > 256)
        return 0;
    int32_t slot_of[256];
    for (uint32_t i = 0; i < g.sectors; ++i)
        slot_of[i] = -1;
    for (uint32_t k = 0; k < track.count; ++k) {
        const td_disk_sector &s = disk.sectors[track.first + k];
        uint32_t i = s.number - g.first_sector;
        if (s.number < g.first_sector || i >= g.sectors || slot_of[i] >= 0)
            return 0;
        slot_of[i] = static_cast<int32_t>(k);
    }
    const uint32_t n = g.sectors;
    const uint32_t start = static_cast<uint32_t>(slot_of[0]);
    for (uint32_t step = 1; step < n || step == 1; ++step) {
        bool used[256] = {};
        uint32_t at = start;
        bool fits = true;
        for (uint32_t i = 0; i < n && fits; ++i) {
            while (used[at])
                at = (at + 1) % n;
            used[at] = true;
            fits = static_cast<uint32_t>(slot_of[i]) == at;
            at = (at + step) % n;
        }
        if (fits)
            return step;
    }
    return 0;
}

void set_why(td_gotek_plan &plan, const char *text) {
    std::snprintf(plan.why, sizeof plan.why, "%s", text);
}

} // namespace

extern "C" {

td_status td_gotek_plan_disk(const td_disk *disk, td_gotek_plan *plan) {
    *plan = td_gotek_plan{};
    plan->kind = TD_GOTEK_HFE;
    td_geometry g{};
    if (td_disk_geometry(disk, &g) != TD_OK) {
        set_why(*plan, "no sector a raw image can hold");
        return TD_OK;
    }
    plan->geometry = g;
    char shape[64];
    std::snprintf(shape, sizeof shape, "%ux%ux%ux%u", g.cylinders, g.heads, g.sectors, g.sector_size);
    raw_losses raw;
    td_loss_sink losses{&raw_losses::take, &raw};
    if (td_write_raw(disk, &g, 0, nullptr, &losses) != TD_OK) {
        set_why(*plan, "no sector a raw image can hold");
        return TD_OK;
    }
    if (const td_loss *reason = raw.reason()) {
        const td_loss &l = *reason;
        std::snprintf(plan->why, sizeof plan->why, "%s (%u/%u/%u), which a raw image cannot keep",
                      loss_reason(l.kind), unsigned{l.cylinder}, unsigned{l.head}, unsigned{l.sector});
        return TD_OK;
    }
    // One recording mode for the whole disk.
    int fm = -1;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.count == 0 || track.cylinder >= g.cylinders || track.head >= g.heads)
            continue;
        if (fm >= 0 && fm != track.fm) {
            set_why(*plan, "FM and MFM tracks on one disk, which one IMG.CFG mode cannot describe");
            return TD_OK;
        }
        fm = track.fm;
    }
    plan->fm = static_cast<uint8_t>(fm > 0 ? 1 : 0);
    if (g.cylinders > max_img_cfg_cylinders || g.heads > max_img_cfg_heads) {
        std::snprintf(plan->why, sizeof plan->why, "%s has more cylinders or heads than IMG.CFG describes",
                      shape);
        return TD_OK;
    }
    // The interleave of the first full track; whether the others share it.
    plan->interleave = 1;
    plan->order_kept = 1;
    bool found = false;
    for (uint32_t t = 0; t < disk->track_count; ++t) {
        const td_disk_track &track = disk->tracks[t];
        if (track.count == 0 || track.cylinder >= g.cylinders || track.head >= g.heads)
            continue;
        uint32_t step = track_interleave(*disk, track, g);
        if (step == 0 || (found && step != plan->interleave)) {
            plan->order_kept = 0;
            continue;
        }
        if (!found)
            plan->interleave = step;
        found = true;
    }
    // The data rate and rotation as the HFE writer takes them (docs/hfe.md);
    // FM at half the controller's setting.
    unsigned code = td_format::data_rate_code(disk->img.data_rate);
    uint8_t drive = disk->img.drv_type;
    plan->rate = code == td_format::unknown_data_rate ? 0 : code == 2 ? 500 : 250;
    if (plan->fm != 0)
        plan->rate /= 2;
    plan->rpm = drive == drive_8_inch || (code == 2 && drive <= 2) ? 360 : 300;
    const bool pc = plan->fm == 0 && plan->interleave == 1 && is_pc_geometry(g);
    plan->kind = pc ? TD_GOTEK_RAW_PC : TD_GOTEK_RAW_CFG;
    std::snprintf(plan->why, sizeof plan->why, "%s%s %s%s", shape, plan->fm != 0 ? " FM" : "",
                  pc ? "is a PC geometry FlashFloppy knows by the image's size"
                     : "is no PC geometry, so IMG.CFG describes it",
                  plan->order_kept != 0 ? "" : "; the sector order of some tracks is not kept");
    return TD_OK;
}

size_t td_img_cfg_section(const td_gotek_plan *plan, const char *tag, char *buf, size_t size) {
    const td_geometry &g = plan->geometry;
    int n = std::snprintf(buf, size,
                          "[%s]\ncyls = %u\nheads = %u\nsecs = %u\nbps = %u\nid = %u\nmode = %s\n"
                          "interleave = %u\nrate = %u\nrpm = %u\n",
                          tag, g.cylinders, g.heads, g.sectors, g.sector_size, g.first_sector,
                          plan->fm != 0 ? "fm" : "mfm", plan->interleave, plan->rate, plan->rpm);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

} // extern "C"
