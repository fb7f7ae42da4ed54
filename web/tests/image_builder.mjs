// A tiny builder of normal TeleDisk images for the page tests
// (docs/format.md): the bytes of each record, with their CRCs, so that a
// test shows the disk it reads. What the page makes of them is compared
// with what the native programs make of the same bytes.

export function crc16(bytes, crc = 0) {
    for (const byte of bytes) {
        crc ^= byte << 8;
        for (let bit = 0; bit < 8; ++bit) crc = crc & 0x8000 ? ((crc << 1) ^ 0xa097) & 0xffff : (crc << 1) & 0xffff;
    }
    return crc;
}

function le16(value) {
    return [value & 0xff, (value >> 8) & 0xff];
}

// A deterministic byte pattern (xorshift), so raw sectors do not compress.
export function noise(length, seed) {
    const out = new Uint8Array(length);
    let x = seed >>> 0 || 1;
    for (let i = 0; i < length; ++i) {
        x ^= x << 13;
        x >>>= 0;
        x ^= x >>> 17;
        x ^= x << 5;
        x >>>= 0;
        out[i] = x & 0xff;
    }
    return out;
}

// An image from a plain description:
//   { version, dataRate, driveType, stepping, sides, dosAlloc,
//     comment: { text (or bytes), date: [year - 1900, month, day, hour, minute, second] },
//     tracks: [{ cylinder, head, sectors: [sector] }], end: true }
// A sector: { cylinder, head, number, sizeCode, flags, data (Uint8Array of
// the content), enc (0 raw, 1 pattern from `pattern`, 2 one literal block),
// noData (no data header: flags 0x10/0x20), crc (the stored byte; default
// the content's) }.
export function buildImage(disk) {
    const bytes = [];
    const header = [
        0x54, 0x44, 0, 0, disk.version ?? 21, disk.dataRate ?? 0, disk.driveType ?? 1,
        (disk.stepping ?? 0) | (disk.comment ? 0x80 : 0), disk.dosAlloc ?? 0, disk.sides ?? 2,
    ];
    bytes.push(...header, ...le16(crc16(header)));
    if (disk.comment) {
        const text = disk.comment.bytes ?? new TextEncoder().encode(disk.comment.text);
        const fields = [...le16(text.length), ...(disk.comment.date ?? [97, 3, 5, 9, 0, 0])];
        bytes.push(...le16(crc16(text, crc16(fields))), ...fields, ...text);
    }
    for (const track of disk.tracks) {
        const trackHeader = [track.sectors.length, track.cylinder, track.head];
        bytes.push(...trackHeader, crc16(trackHeader) & 0xff);
        for (const sector of track.sectors) {
            const size = 128 << (sector.sizeCode ?? 2);
            const data = sector.data ?? new Uint8Array(size);
            const crc = sector.crc ?? crc16(data) & 0xff;
            bytes.push(sector.cylinder ?? track.cylinder, sector.head ?? track.head, sector.number,
                       sector.sizeCode ?? 2, sector.flags ?? 0, crc);
            if (sector.noData) continue;
            let payload;
            if (sector.enc === 1) payload = [...le16(size / 2), ...sector.pattern];
            else if (sector.enc === 2) payload = [0, data.length, ...data];
            else payload = [...data];
            bytes.push(...le16(payload.length + 1), sector.enc ?? 0);
            for (const b of payload) bytes.push(b);
        }
    }
    if (disk.end !== false) bytes.push(255, 0, 0, 0);
    return Uint8Array.from(bytes);
}

// A 2.88 MB disk: 80 cylinders, 2 heads, 36 sectors of 512 bytes, every
// sector stored raw with its own content.
export function extraDensityDisk() {
    const tracks = [];
    for (let cylinder = 0; cylinder < 80; ++cylinder)
        for (let head = 0; head < 2; ++head) {
            const sectors = [];
            for (let number = 1; number <= 36; ++number)
                sectors.push({ number, sizeCode: 2, data: noise(512, (cylinder * 2 + head) * 64 + number) });
            tracks.push({ cylinder, head, sectors });
        }
    return buildImage({ dataRate: 2, driveType: 4, comment: { text: '2.88 MB test disk' }, tracks });
}

// A small disk with one sector of each irregularity: a data CRC error,
// deleted data, a sector without data, a duplicate, an ID of another
// cylinder, interleave, and a missing sector.
export function irregularDisk() {
    const sector = (number, extra = {}) => ({ number, data: noise(512, number * 7 + 1), ...extra });
    const tracks = [];
    for (let cylinder = 0; cylinder < 3; ++cylinder)
        for (let head = 0; head < 2; ++head)
            tracks.push({ cylinder, head, sectors: [1, 6, 2, 7, 3, 8, 4, 9, 5].map((n) => sector(n)) });
    // The original disk's data CRC error: flagged, stored as read, its
    // stored CRC that of the data (a CRC that does not match would be
    // corruption in the image file).
    tracks[1].sectors[2] = sector(2, { flags: 0x02 });
    tracks[2].sectors[4] = sector(3, { flags: 0x04 });
    tracks[3].sectors[1] = sector(6, { flags: 0x20, noData: true });
    tracks[4].sectors.push(sector(9, { flags: 0x01, data: noise(512, 99) }));
    tracks[5].sectors[0] = sector(1, { cylinder: 9 });
    tracks[5].sectors.splice(3, 1);
    tracks[0].sectors[5] = sector(8, { enc: 1, pattern: [0xe5, 0xe5], data: new Uint8Array(512).fill(0xe5) });
    // A comment with markup, quotes, a backslash, a byte of another code
    // page and two lines.
    const comment = Uint8Array.from([...new TextEncoder().encode('irregular <b>disk</b> "q" \\ '), 0xe9, 0,
                                     ...new TextEncoder().encode('second line'), 0]);
    return buildImage({ comment: { bytes: comment }, tracks });
}
