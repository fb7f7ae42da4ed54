// Writes examples/sample.td0: a 360 KB 5.25" double-sided disk with a FAT12
// file system holding two text files and one of binary noise. Each sector is stored the way an
// imaging program would store it: an unused sector as one repeated 2-byte
// pattern, a sector that run-length encoding shortens as run-length blocks,
// every other sector raw.
//
//   make_sample OUTPUT.td0
#include "image_builder.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using td_test::bytes;

// The geometry gives 40 * 2 * 9 = 720 sectors, or 368,640 bytes. The text of notes_text repeats
// these figures and has to be changed with them.
constexpr unsigned cylinders = 40;
constexpr unsigned heads = 2;
constexpr unsigned sectors_per_track = 9;
constexpr unsigned sector_size = 512;
constexpr unsigned total_sectors = cylinders * heads * sectors_per_track;
constexpr uint8_t unused_fill = 0xF6;

// In sectors from the start of the disk: boot sector 0, FAT copies at 1-2 and 3-4, root directory
// at 5-11, clusters from 12. The numbers are written out, so a change to one means adjusting those
// after it.
constexpr unsigned fat_start = 1, fat_sectors = 2, root_start = 5, root_sectors = 7, data_start = 12;
constexpr unsigned sectors_per_cluster = 2;

const char readme_text[] = "SECTORTOOLS SAMPLE DISK\r\n"
                           "=======================\r\n"
                           "\r\n"
                           "This 360 KB double-sided disk image was made for the quick start of the\r\n"
                           "sectortools project. Convert it to a raw sector image with\r\n"
                           "\r\n"
                           "    sectorcat sample.td0 sample.ima\r\n"
                           "\r\n"
                           "and the result can be mounted or listed by any FAT12 tool. The image\r\n"
                           "stores its sectors in all three encodings: unused sectors as a repeated\r\n"
                           "two-byte pattern, sectors with long runs as run-length blocks, and the\r\n"
                           "rest of the data as it is.\r\n"
                           "\r\n"
                           "Check an image before converting it with sectorlint, and list every\r\n"
                           "header it holds with sectorlist.\r\n";

const char notes_text[] = "Disk layout\r\n"
                          "-----------\r\n"
                          "40 cylinders, 2 heads, 9 sectors of 512 bytes per track.\r\n"
                          "Boot sector, two copies of the FAT, a root directory of 112 entries,\r\n"
                          "then clusters of two sectors.\r\n";

// Bytes without runs, which only raw sectors can hold.
std::string noise(size_t size) {
    std::string out(size, '\0');
    // A fixed seed makes the sample come out the same on every run.
    uint32_t state = 0x19970305;
    for (auto &c : out) {
        state = state * 1103515245u + 12345u;
        // Takes the top byte because the low bits of such a generator repeat after short periods.
        c = static_cast<char>(state >> 24);
    }
    return out;
}

// Stores the low byte first, as FAT structures need, whatever the byte order of the host. Bits
// above the 16th are dropped.
void put16(bytes &b, size_t at, unsigned v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(bytes &b, size_t at, unsigned v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Sets one 12-bit entry in both FAT copies. Two entries share three bytes, so entry n starts at
// byte n * 3 / 2: entry 4 takes byte 6 and the low half of byte 7, entry 5 the high half of byte 7
// and byte 8. The masks keep the neighbour's half, so entries can be set in any order once the
// FATs are cleared.
void set_fat12(bytes &disk, unsigned cluster, unsigned value) {
    for (unsigned copy = 0; copy < 2; ++copy) {
        size_t at = (fat_start + copy * fat_sectors) * sector_size + cluster * 3 / 2;
        if (cluster % 2 == 0) {
            disk[at] = static_cast<uint8_t>(value & 0xFF);
            disk[at + 1] = static_cast<uint8_t>((disk[at + 1] & 0xF0) | ((value >> 8) & 0x0F));
        } else {
            disk[at] = static_cast<uint8_t>((disk[at] & 0x0F) | ((value << 4) & 0xF0));
            disk[at + 1] = static_cast<uint8_t>(value >> 4);
        }
    }
}

// Places a file in consecutive clusters from `*next_cluster` and adds its
// directory entry.
void add_file(bytes &disk, unsigned entry, const char name[11], const std::string &text,
              unsigned *next_cluster) {
    auto size = static_cast<unsigned>(text.size());
    unsigned cluster_size = sectors_per_cluster * sector_size;
    // Rounds up to whole clusters of 1024 bytes: the 1536 bytes of noise take 2.
    unsigned clusters = (size + cluster_size - 1) / cluster_size;
    unsigned first = *next_cluster;
    // Cluster numbers start at 2, so cluster 2 lies at data_start. Cluster 4 is at sector 12 + 2 *
    // 2 = 16, byte 8192.
    size_t at = (data_start + (first - 2) * sectors_per_cluster) * sector_size;
    std::memcpy(disk.data() + at, text.data(), size);
    // Clears the rest of the last cluster, which would otherwise still hold the fill bytes.
    std::memset(disk.data() + at + size, 0, clusters * cluster_size - size);
    // Each entry names the next cluster of the file, and 0xFFF ends the chain.
    for (unsigned c = 0; c < clusters; ++c)
        set_fat12(disk, first + c, c + 1 == clusters ? 0xFFF : first + c + 1);
    *next_cluster = first + clusters;

    size_t dir = root_start * sector_size + entry * 32;
    std::memset(disk.data() + dir, 0, 32);
    std::memcpy(disk.data() + dir, name, 11);
    disk[dir + 11] = 0x20;                              // archive
    // The hour sits in the top five bits: 9 << 11 is 0x4800. In the date below, years count from
    // 1980, so 17 means 1997.
    put16(disk, dir + 22, 0x4800);                      // 09:00:00
    put16(disk, dir + 24, (17u << 9) | (3u << 5) | 5u); // 1997-03-05
    put16(disk, dir + 26, first);
    put32(disk, dir + 28, size);
}

bytes make_disk() {
    // Everything starts as fill, so clusters that no file takes remain uniform and are later
    // stored as pattern records.
    bytes disk(size_t{total_sectors} * sector_size, unused_fill);
    // Boot sector with the BIOS parameter block of a 360 KB disk.
    std::memset(disk.data(), 0, sector_size);
    // The jump goes to offset 2 + 0x3C = 62, just past the fields written below, which end at 43 +
    // 19.
    const uint8_t jump[3] = {0xEB, 0x3C, 0x90};
    std::memcpy(disk.data(), jump, 3);
    std::memcpy(disk.data() + 3, "SECTTOOL", 8);
    put16(disk, 11, sector_size);
    disk[13] = sectors_per_cluster;
    put16(disk, 14, fat_start);
    disk[16] = 2;
    // 112 entries of 32 bytes are 3584 bytes, exactly the 7 sectors of root_sectors; the two must
    // agree.
    put16(disk, 17, 112);
    put16(disk, 19, total_sectors);
    disk[21] = 0xFD;
    put16(disk, 22, fat_sectors);
    put16(disk, 24, sectors_per_track);
    put16(disk, 26, heads);
    // Marks the serial number, volume label and file system type that follow as present.
    disk[38] = 0x29;
    put32(disk, 39, 0x19970305);
    std::memcpy(disk.data() + 43, "SAMPLE     FAT12   ", 19);
    disk[510] = 0x55;
    disk[511] = 0xAA;
    // Empty FATs and root directory.
    std::memset(disk.data() + fat_start * sector_size, 0, (2 * fat_sectors + root_sectors) * sector_size);
    // The first two entries are reserved. The low byte of entry 0 repeats the media byte 0xFD
    // stored at offset 21 of the boot sector.
    set_fat12(disk, 0, 0xFFD);
    set_fat12(disk, 1, 0xFFF);
    size_t label = root_start * sector_size;
    std::memcpy(disk.data() + label, "SAMPLE     ", 11);
    // The volume label attribute. The label occupies directory entry 0, so the files start at
    // entry 1.
    disk[label + 11] = 0x08;
    unsigned next_cluster = 2;
    add_file(disk, 1, "README  TXT", readme_text, &next_cluster);
    add_file(disk, 2, "NOTES   TXT", notes_text, &next_cluster);
    add_file(disk, 3, "NOISE   BIN", noise(1536), &next_cluster);
    return disk;
}

// Run-length blocks for `s`: runs of a repeated 2-byte unit of 4 or more
// repetitions as pattern blocks, everything else as literal blocks.
bytes rle_encode(const uint8_t *s, size_t n) {
    bytes out;
    size_t literal_start = 0;
    // Writes the bytes not yet covered, up to `until`, as literal blocks of at most 255, since the
    // length is a single byte.
    auto flush_literal = [&](size_t until) {
        while (literal_start < until) {
            size_t chunk = std::min<size_t>(255, until - literal_start);
            out.push_back(0);
            out.push_back(static_cast<uint8_t>(chunk));
            out.insert(out.end(), s + literal_start, s + literal_start + chunk);
            literal_start += chunk;
        }
    };
    size_t i = 0;
    while (i + 1 < n) {
        size_t reps = 1;
        // Counts how often the pair at i repeats, stopping at 255, the most a one-byte count
        // holds, and before reading past n.
        while (reps < 255 && i + 2 * reps + 1 < n && s[i + 2 * reps] == s[i] &&
               s[i + 2 * reps + 1] == s[i + 1])
            ++reps;
        // A pattern block costs 4 bytes, and splitting a literal can add a 2-byte header. Three
        // repetitions cover just 6 bytes and might gain nothing; four cover 8.
        if (reps >= 4) {
            flush_literal(i);
            out.insert(out.end(), {1, static_cast<uint8_t>(reps), s[i], s[i + 1]});
            i += 2 * reps;
            literal_start = i;
        } else {
            i += 2;
        }
    }
    // Also picks up an odd last byte, which the loop over pairs never looks at.
    flush_literal(n);
    return out;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: make_sample OUTPUT.td0\n", stdout);
        return 1;
    }
    bytes disk = make_disk();

    td_test::header_fields h;
    h.version = 21;
    h.data_rate = 0; // 250 kbps
    h.drv_type = 1;  // 5.25"
    h.dos_alloc_flag = 0;
    h.sides = heads;
    td_test::image_builder image(h);
    // The length passed below is sizeof, so the text after the inner NUL is kept and the closing
    // NUL is included.
    const char comment[] = "sectortools sample disk\0FAT12, 360 KB, three files";
    // 5 March 1997, the date of its files: the header counts months from 0.
    image.comment(std::string_view(comment, sizeof comment), {97, 2, 5, 9, 0, 0});

    for (unsigned cyl = 0; cyl < cylinders; ++cyl) {
        for (unsigned head = 0; head < heads; ++head) {
            auto c = static_cast<uint8_t>(cyl);
            auto hd = static_cast<uint8_t>(head);
            image.track(sectors_per_track, c, hd);
            for (unsigned sec = 1; sec <= sectors_per_track; ++sec) {
                // The disk is ordered by cylinder, head, then sector, and sectors count from 1:
                // cylinder 1, head 0, sector 1 is sector 18, at byte 9216.
                const uint8_t *s =
                    disk.data() + ((cyl * heads + head) * sectors_per_track + sec - 1) * sector_size;
                auto number = static_cast<uint8_t>(sec);
                bool uniform = true;
                // Uniform means that every byte equals the first or second one, by even or odd
                // position.
                for (unsigned i = 2; i < sector_size && uniform; ++i)
                    uniform = s[i] == s[i % 2];
                bytes rle = rle_encode(s, sector_size);
                // Uniform goes first: its 4-byte record, a count of 256 stored low byte first and
                // the pair, beats any run-length form. Run-length blocks are used only when
                // strictly shorter than the sector; 512 bytes of noise would become three literal
                // blocks, 518 bytes, and so stay raw.
                if (uniform)
                    image.sector(c, hd, number, 2, 0, 1, {0, 1, s[0], s[1]});
                else if (rle.size() < sector_size)
                    image.sector(c, hd, number, 2, 0, 2, rle);
                else
                    image.sector(c, hd, number, 2, 0, 0, bytes(s, s + sector_size));
            }
        }
    }
    image.end();

    const bytes &out = image.build();
    std::FILE *f = std::fopen(argv[1], "wb");
    // fclose is part of the test because buffered bytes may fail to be written only at that point.
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::printf("error: couldn't write `%s'\n", argv[1]);
        return 1;
    }
    return 0;
}
