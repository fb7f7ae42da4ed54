/*
 * teledisk.h - reading TeleDisk floppy-disk images (.td0)
 *
 * A small library that loads a whole image file into memory and parses its
 * records at byte offsets, with every record bounds-checked against the
 * buffer. The image format as this library reads it is described in
 * docs/format.md.
 *
 * Conventions:
 * - Operations that can fail return a `td_status`; results travel through
 *   out-parameters. Nothing prints, throws or retries.
 * - Offsets and lengths are unsigned 32-bit byte positions in `td_file.data`.
 * - All records are plain structs owned by the caller.
 *
 * This header compiles as C (C99 or later) and as C++.
 */
#ifndef TELEDISK_H
#define TELEDISK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ===== Version ========================================================== */

#define TD_VERSION_MAJOR 0
#define TD_VERSION_MINOR 1
#define TD_VERSION_RELEASE 0
/* One number for comparisons: major * 10000 + minor * 100 + release. */
#define TD_VERSION_NUMBER (TD_VERSION_MAJOR * 10000 + TD_VERSION_MINOR * 100 + TD_VERSION_RELEASE)
#define TD_VERSION_STRING "0.1.0"

/* td_version: TD_VERSION_NUMBER of the library actually linked. */
unsigned td_version(void);

/* td_version_string: TD_VERSION_STRING of the library actually linked;
 * static lifetime, never null. */
const char *td_version_string(void);

/* ===== Format constants ================================================= */

/* Record lengths in bytes (docs/format.md). */
#define TD_IMG_HDR_SIZE 12
#define TD_COMMENT_HDR_SIZE 10
#define TD_TRACK_HDR_SIZE 4
#define TD_SECTOR_HDR_SIZE 6
#define TD_SECTOR_DATA_HDR_SIZE 3

/* The sector count of the track header that ends the image. */
#define TD_END_OF_IMAGE 255

/* Payload encodings. */
#define TD_ENC_RAW 0     /* the sector's content as it stands */
#define TD_ENC_PATTERN 1 /* repeated 2-byte pattern records */
#define TD_ENC_RLE 2     /* run-length blocks */

/* What the CRCs cover: the image header's first bytes; the comment header
 * from this offset on, plus its text; the track header's first bytes. */
#define TD_IMG_HDR_CRC_COVERED 10
#define TD_COMMENT_CRC_START 2
#define TD_TRACK_HDR_CRC_COVERED 3

/* Sector flags, as the imaging program sets them. */
#define TD_FLAG_DUPLICATE 0x01 /* the sector number appeared more than once on the track */
#define TD_FLAG_CRC_ERROR 0x02 /* the sector was read with a data CRC error */
#define TD_FLAG_DELETED 0x04   /* the sector has a deleted-data address mark */
#define TD_FLAG_SKIPPED 0x10   /* not allocated by DOS: no data stored */
#define TD_FLAG_NO_DATA 0x20   /* an ID field without a data field: no data stored */

/* The lowest size code for which the imaging program stores no data. */
#define TD_NO_DATA_SIZE_CODE 8

/* ===== Status codes ===================================================== */

/* Status of every operation that can fail. */
typedef enum td_status {
    TD_OK = 0,          /* success */
    TD_ERR_IO = 1,      /* a file could not be opened, measured, read, written or closed */
    TD_ERR_INVALID = 2, /* the bytes do not form a valid image record */
    TD_ERR_NOMEM = 3    /* the image buffer could not be allocated */
} td_status;

/*
 * td_error_string: the message of a status code.
 * `status` may be any value; codes 0 to 3 give "ok", "I/O error",
 * "invalid TeleDisk image" and "out of memory", every other value
 * (negative ones included) "unknown error".
 * Returns a constant NUL-terminated text with static lifetime, never null.
 */
const char *td_error_string(int status);

/* ===== Image buffer ===================================================== */

/* The whole image file in one heap block. Empty: `data` null, `size` 0. */
typedef struct td_file {
    uint8_t *data; /* file bytes in file order; block at least 1 byte long when loaded */
    uint32_t size; /* number of file bytes in `data`, 0 to 2^31 - 1 */
} td_file;

/*
 * td_file_load: reads the file at `path` into one new heap block.
 * The caller passes a NUL-terminated path and a record; the record is
 * emptied first and is not released, so release a loaded record with
 * td_file_free before loading it again.
 * Returns TD_OK with the record loaded (a zero-length file gives `size` 0
 * and a 1-byte block); TD_ERR_IO when the file cannot be opened, measured
 * (pipes, files of 2^31 bytes or more), read whole or closed; TD_ERR_NOMEM
 * when the block cannot be allocated.
 * After a failure the record is empty, the file closed and nothing allocated.
 */
td_status td_file_load(const char *path, td_file *file);

/*
 * td_file_free: releases the block of `file` and leaves the record empty.
 * Safe on an empty record and when called twice.
 */
void td_file_free(td_file *file);

/*
 * td_read_le16: the unsigned little-endian 16-bit value of the two bytes at
 * `bytes` (no alignment needed), whatever the host's byte order.
 */
uint16_t td_read_le16(const uint8_t *bytes);

/*
 * td_crc16: continues the image format's CRC-16 (polynomial 0xA097,
 * most significant bit first, no reflection, no final XOR) over the `len`
 * bytes at `bytes`, from the running value `crc`. Start with 0; feed the
 * result back in to cover several pieces. "123456789" gives 0x0FB3.
 */
uint16_t td_crc16(const uint8_t *bytes, size_t len, uint16_t crc);

/*
 * td_crc16_repeat: continues td_crc16 over `count` copies of the `len`
 * bytes at `unit`, from the running value `crc`, as if the copies stood one
 * after another, without making them: the CRC after one copy is an affine
 * map of the CRC before it, and the map is raised to the power `count` by
 * squaring, so the time grows with the logarithm of `count`.
 * `unit` holds `len` readable bytes (any pointer when `len` is 0).
 * Returns the new running value; `crc` itself when `count` or `len` is 0.
 */
uint16_t td_crc16_repeat(const uint8_t *unit, size_t len, size_t count, uint16_t crc);

/* ===== Advanced compression ============================================= */

/*
 * The largest normal image td_unpack makes: 64 MiB, twenty times the
 * largest floppy disk. A stream that would expand beyond it is refused
 * before it takes more memory; td_unpack_limited sets another limit.
 */
#define TD_UNPACK_DEFAULT_MAX_SIZE 67108864u

/*
 * td_unpack: turns an image made with "advanced compression" (signature
 * 't', 'd') into the equivalent normal image, in a new heap block of
 * `normal`; release it with td_file_free. The normal image is the packed
 * image's header with the signature 'T', 'D' and the CRC recomputed (bytes
 * 2 to 9 kept, the version byte too), followed by the decoded stream, cut
 * right behind the first end-of-image header that a walk of its records
 * reaches. The version byte selects the stream's variant: below 20 LZW in
 * blocks, 20 and up LZSS with adaptive Huffman coding (see
 * docs/advanced-compression.md). A normal image (signature 'T', 'D') is
 * copied as it stands, unchecked, whatever its size.
 * The same as td_unpack_limited with a `max_size` of
 * TD_UNPACK_DEFAULT_MAX_SIZE and no `too_large`.
 */
td_status td_unpack(const td_file *packed, td_file *normal);

/*
 * td_unpack_limited: td_unpack with a limit of `max_size` bytes on the
 * normal image, header included (values above 2^31 - 1, the most
 * td_file_load can load, count as 2^31 - 1).
 * The caller passes a loaded `packed`, a different record `normal`, which
 * is emptied first and not released, and `too_large` (may be null), which
 * is set to 0 first.
 * Returns TD_OK with `normal` loaded. When the stream decodes to more than
 * `max_size` bytes but the walk reaches an end-of-image header within
 * them, the rest of the stream is not decoded: it would be cut off.
 * Returns TD_ERR_INVALID with `normal` empty when `packed` is shorter than
 * an image header (12 bytes) or has another signature.
 * Returns TD_ERR_INVALID with `normal` empty and `*too_large` set to 1
 * when the stream decodes to more than `max_size` bytes and no end-of-image
 * header lies within them: decoding stops at the limit.
 * Returns TD_ERR_INVALID with `normal` loaded when the stream is damaged:
 * the walk reaches no end-of-image header (a truncated file, or the first
 * file of a multi-volume set) or the stream stops decoding (an LZW block
 * that is malformed or runs past the end of the file). `normal` then holds
 * the header and everything decoded before the damage, cut behind an
 * end-of-image header if the walk reached one, so that the records before
 * the damage can still be read.
 * Returns TD_ERR_NOMEM with `normal` empty when the block cannot be
 * allocated or grown.
 * Memory: the stream is decoded once, into a block that grows (by
 * doubling) only as output is made and is cut to the image at the end, so
 * a run takes the normal image plus a few KiB of decoder state, never more
 * than about twice `max_size` in address space.
 */
td_status td_unpack_limited(const td_file *packed, uint32_t max_size, td_file *normal, int *too_large);

/* ===== Records ========================================================== */

/* Image header: 12 bytes at offset 0. */
typedef struct td_img_hdr {
    uint8_t sequence;       /* sequence byte, as stored */
    uint8_t check_sig;      /* check signature byte, as stored */
    uint8_t version;        /* format version number, e.g. 21 for 2.1 */
    uint8_t data_rate;      /* data-rate code, whole byte; 0 to 2 are named */
    uint8_t drv_type;       /* drive-type code; 0 to 6 are named */
    uint8_t has_comment;    /* 1 when a comment header follows, else 0 */
    uint8_t stepping;       /* stepping code, 0 to 3; 0 to 2 are named */
    uint8_t dos_alloc_flag; /* nonzero when only DOS-allocated sectors were kept */
    uint8_t sides;          /* number of sides */
    uint16_t crc;           /* stored CRC, not verified */
} td_img_hdr;

/* Comment header: 10 bytes, then `len` bytes of text. */
typedef struct td_comment_hdr {
    uint16_t crc;        /* stored CRC, not verified */
    uint16_t len;        /* length of the text in bytes */
    uint8_t year;        /* years since 1900 */
    uint8_t month;       /* month, as stored */
    uint8_t day;         /* day of the month */
    uint8_t hour;        /* hour */
    uint8_t minute;      /* minute */
    uint8_t second;      /* second */
    const uint8_t *text; /* first text byte, inside the td_file block; not NUL-terminated */
} td_comment_hdr;

/* Track header: 4 bytes. */
typedef struct td_track_hdr {
    uint8_t sectors; /* sector records that follow; 255 marks the end of the image */
    uint8_t track;   /* cylinder number */
    uint8_t side;    /* head number */
    uint8_t crc;     /* stored CRC byte, not verified */
} td_track_hdr;

/* Sector header: 6 bytes. */
typedef struct td_sector_hdr {
    uint8_t track;     /* cylinder number the sector itself carries */
    uint8_t side;      /* head number the sector itself carries */
    uint8_t sector;    /* sector number */
    uint8_t size_code; /* the sector holds 128 << size_code bytes (see td_sector_size) */
    uint8_t flags;     /* flags, as stored; not decoded */
    uint8_t crc;       /* stored CRC byte, not verified */
} td_sector_hdr;

/* Sector data header: 3 bytes, then the payload of `len` - 1 bytes. */
typedef struct td_sector_data_hdr {
    uint16_t len; /* bytes behind this field: the encoding byte plus the payload; never 0 */
    uint8_t enc;  /* payload encoding: 0 raw, 1 repeated 2-byte pattern, 2 run-length blocks */
} td_sector_data_hdr;

/* ===== Parsers ========================================================== */

/*
 * The parsers share one shape: they read the record that starts at
 * `offset` in the loaded `file`, fill `hdr` and store the offset behind the
 * record in `*next`. `offset` is taken by value, so `next` may point at the
 * caller's walking offset.
 * Every parser fails with TD_ERR_INVALID, reading nothing, when `offset` is
 * beyond `file->size` or the record does not fit in the bytes left.
 * After a failure `*next` is unchanged and so is `hdr` (except for
 * td_parse_sector_data_hdr, see there).
 */

/* td_parse_img_hdr: 12 bytes; also fails unless they begin with 'T', 'D'. */
td_status td_parse_img_hdr(const td_file *file, uint32_t offset, td_img_hdr *hdr, uint32_t *next);

/* td_parse_comment_hdr: 10 bytes plus `len` bytes of text, which must fit
 * too; `hdr->text` points at the text, `*next` behind it. */
td_status td_parse_comment_hdr(const td_file *file, uint32_t offset, td_comment_hdr *hdr, uint32_t *next);

/* td_parse_track_hdr: 4 bytes. The end-of-image header (255 sectors) must
 * be complete as well. */
td_status td_parse_track_hdr(const td_file *file, uint32_t offset, td_track_hdr *hdr, uint32_t *next);

/* td_parse_sector_hdr: 6 bytes. */
td_status td_parse_sector_hdr(const td_file *file, uint32_t offset, td_sector_hdr *hdr, uint32_t *next);

/* td_parse_sector_data_hdr: 3 bytes; `*next` is the payload's offset.
 * Also fails when the decoded `len` is 0; `hdr` then holds `len` 0 and the
 * encoding byte. */
td_status td_parse_sector_data_hdr(const td_file *file, uint32_t offset, td_sector_data_hdr *hdr,
                                   uint32_t *next);

/*
 * td_payload_bounds: checks that the payload described by `hdr` lies inside
 * `file` from `offset` (the offset td_parse_sector_data_hdr returned).
 * Returns TD_OK with `*len` = `hdr->len` - 1, the payload length (0 is
 * fine, even at the very end of the buffer); TD_ERR_INVALID when
 * `hdr->len` is 0, `offset` is beyond the buffer or the payload runs past
 * its end, leaving `*len` unchanged. Advances nothing.
 */
td_status td_payload_bounds(const td_file *file, uint32_t offset, const td_sector_data_hdr *hdr,
                            uint32_t *len);

/*
 * td_sector_size: the sector size in bytes of `hdr->size_code`: 128 shifted
 * left by the code for codes 0 to 23 (up to 2^30), 0 for codes 24 to 255.
 */
uint32_t td_sector_size(const td_sector_hdr *hdr);

/*
 * td_enc2_len, td_enc2_count: unit length and repeat count of the
 * run-length block whose two header bytes are at `block` (two readable
 * bytes required). First byte 0: a literal block, unit length = second
 * byte, count 1. First byte n > 0: a pattern block, unit length 2n, count =
 * second byte.
 */
unsigned td_enc2_len(const uint8_t *block);
unsigned td_enc2_count(const uint8_t *block);

/* ===== Walking an image ================================================= */

/*
 * The way to read an image: td_walk_begin, then td_walk_next until it
 * returns a record of kind TD_REC_DONE or a failure. The walk hands out
 * every record in file order and checks each against the buffer before
 * it hands it out:
 *
 *   image header, [comment header,]
 *   then per track:   track header, per sector (sector header,
 *                     [sector data header, payload]), end of track
 *   or, for a track header with TD_END_OF_IMAGE sectors: end-of-image
 *   header (no sectors, no end of track),
 *   and at the end of the buffer, where a track header would start: done.
 *
 * The end-of-image header does not stop the walk: a caller that ends its
 * reading there just stops pulling. A caller that stops early releases
 * nothing; the walk holds no resources.
 */

/* Which sector headers are followed by a sector data header. */
typedef enum td_walk_rule {
    TD_WALK_DATA_ALWAYS = 0,    /* every sector header (the default) */
    TD_WALK_NO_DATA_SECTORS = 1 /* all but those td_sector_stores_data rejects, as the
                                   imaging program writes its images */
} td_walk_rule;

/* The kinds of record a walk hands out. */
typedef enum td_record_kind {
    TD_REC_IMG_HDR = 1,     /* `img` */
    TD_REC_COMMENT_HDR,     /* `comment`, text included in the record's bytes */
    TD_REC_TRACK_HDR,       /* `track`, a track with `track.sectors` sectors */
    TD_REC_END_HDR,         /* `track`, the end-of-image header */
    TD_REC_SECTOR_HDR,      /* `sector`, `sector_index`, `has_data` */
    TD_REC_SECTOR_DATA_HDR, /* `data` */
    TD_REC_PAYLOAD,         /* `payload`, `payload_len`: inside the buffer */
    TD_REC_TRACK_END,       /* the current track's last sector is behind; no bytes */
    TD_REC_DONE             /* the end of the buffer; no bytes */
} td_record_kind;

/*
 * One record of a walk. Besides the record itself it carries the records
 * that enclose it, so that a caller needs to keep nothing: at a payload,
 * `track`, `sector` and `data` describe its track, sector and data header.
 * Fields not yet reached are zero.
 */
typedef struct td_record {
    td_record_kind kind;     /* what this record is (on failure: what was expected) */
    uint32_t offset;         /* offset of its first byte (on failure: where it was expected) */
    uint32_t next;           /* offset behind it; `offset` for the records without bytes */
    td_img_hdr img;          /* the image header, from TD_REC_IMG_HDR on */
    td_comment_hdr comment;  /* the comment header, from TD_REC_COMMENT_HDR on */
    td_track_hdr track;      /* the current track header, from its record to TD_REC_TRACK_END */
    uint32_t sector_index;   /* index of the current sector in its track, 0 to 254 */
    td_sector_hdr sector;    /* the current sector header, from its record to the payload */
    int has_data;            /* 1 when a sector data header and payload follow `sector`, else 0 */
    td_sector_data_hdr data; /* the current sector data header, at it and at the payload */
    const uint8_t *payload;  /* TD_REC_PAYLOAD: first payload byte, inside the buffer */
    uint32_t payload_len;    /* TD_REC_PAYLOAD: payload bytes, 0 to 65534 */
} td_record;

/* The state of a walk. All fields are private: set them only through
 * td_walk_begin and td_walk_begin_rule, and read them not at all. */
typedef struct td_walk {
    const td_file *file; /* private */
    td_record current;   /* private */
    uint32_t offset;     /* private */
    uint32_t sectors;    /* private */
    int rule;            /* private */
    int state;           /* private */
} td_walk;

/*
 * td_walk_begin: starts a walk of `file` under TD_WALK_DATA_ALWAYS.
 * td_walk_begin_rule: the same under `rule`.
 * `file` must stay loaded and unchanged while the walk is used; the walk
 * keeps a pointer to it and allocates nothing.
 */
void td_walk_begin(td_walk *walk, const td_file *file);
void td_walk_begin_rule(td_walk *walk, const td_file *file, td_walk_rule rule);

/*
 * td_walk_next: hands out the next record of `walk` in `*record`.
 * Returns TD_OK with the record filled; after TD_REC_DONE every further
 * call gives TD_REC_DONE again.
 * Returns TD_ERR_INVALID when the next record is not valid (the parser of
 * its kind fails, or a payload runs past the buffer): `record->kind` and
 * `record->offset` then tell what was expected where, and the enclosing
 * records are those of the last valid ones. The walk stays there: every
 * further call fails the same way.
 */
td_status td_walk_next(td_walk *walk, td_record *record);

/*
 * td_sector_stores_data: 0 when the imaging program writes no data header
 * for the sector of `hdr` (flags TD_FLAG_SKIPPED or TD_FLAG_NO_DATA, or a
 * size code of TD_NO_DATA_SIZE_CODE or more), else 1.
 */
int td_sector_stores_data(const td_sector_hdr *hdr);

/* ===== Field texts ====================================================== */

/*
 * The description functions map a coded field to a constant text with
 * static lifetime; no value is rejected and the result is never null.
 */

/* td_data_rate_str: "250kbps", "300kbps", "500kbps" for 0 to 2, else "invalid". */
const char *td_data_rate_str(uint8_t data_rate);

/* td_drv_type_str: "[0] 5.25 96 tpi disk in 48 tpi drive", "[1] 5.25",
 * "[2] 5.25 48-tpi", "[3] 3.5", "[4] 3.5", "[5] 8-inch", "[6] 3.5" for 0
 * to 6, else "invalid". */
const char *td_drv_type_str(uint8_t drv_type);

/* td_dos_alloc_flag_str: "Not used" for 0, "Used" for every other value. */
const char *td_dos_alloc_flag_str(uint8_t dos_alloc_flag);

/* td_stepping_str: "Single-step", "Double-step",
 * "Even-only step (96 tpi disk in 48 tpi drive)" for 0 to 2, else "invalid". */
const char *td_stepping_str(uint8_t stepping);

/*
 * td_enc_str: the text of encoding method `enc`.
 * Methods 0 to 2 return "0 (raw sector data)", "1 (repeated 2-byte
 * pattern)" or "2 (RLE data)" and leave `buf` alone. Any other method is
 * formatted as "%u (unknown)" into `buf`, at most `size` bytes including
 * the NUL (cut short but terminated when it does not fit; nothing written
 * for `size` 0), and `buf` is returned. 14 bytes always hold the whole text.
 */
const char *td_enc_str(uint8_t enc, char *buf, size_t size);

/* ===== Printers ========================================================= */

/*
 * Each printer writes the lines of one decoded record to `out` and nothing
 * else: no heading and no blank line around them. Write errors are not
 * reported. Numbers are unsigned decimal.
 */

/* td_print_img_hdr: seven lines, "Version: " to "Sides: ". */
void td_print_img_hdr(FILE *out, const td_img_hdr *hdr);

/* td_print_comment_hdr: the "Date: " line, then "Comment: " and the
 * `len` text bytes as stored, each NUL written as a line feed, then a line
 * feed. Reads `len` bytes at `hdr->text`. */
void td_print_comment_hdr(FILE *out, const td_comment_hdr *hdr);

/* td_print_track_hdr: "Track: %u Side: %u Sectors: %u". */
void td_print_track_hdr(FILE *out, const td_track_hdr *hdr);

/* td_print_sector_hdr: "Track: %u Side: %u Sector: %u Size: %u bytes Flags: %u",
 * the size as td_sector_size gives it. */
void td_print_sector_hdr(FILE *out, const td_sector_hdr *hdr);

/* td_print_sector_data_hdr: "Len: %u Enc: %s", the text as td_enc_str forms it. */
void td_print_sector_data_hdr(FILE *out, const td_sector_data_hdr *hdr);

/* ===== Payload expansion ================================================ */

/*
 * A destination for expanded sector bytes. `put` appends `count` copies of
 * the `len` bytes at `unit` (len > 0, count > 0) and returns nonzero when
 * all of them were accepted, 0 when the output fell short.
 */
typedef struct td_sink {
    int (*put)(void *ctx, const uint8_t *unit, size_t len, size_t count);
    void *ctx;
} td_sink;

/*
 * td_expand_pattern: expands a payload of encoding 1 (repeated 2-byte
 * pattern records) to exactly the sector size of `hdr`, replaying the
 * records from the first as often as needed.
 * `payload` holds `len` readable bytes; only whole 4-byte records are read.
 * Returns TD_OK; TD_ERR_INVALID when a sector of nonzero size has no record
 * or only records with a repeat count of 0 (nothing is written then);
 * TD_ERR_IO when the sink fell short, with what it accepted left in it.
 */
td_status td_expand_pattern(const uint8_t *payload, uint32_t len, const td_sector_hdr *hdr,
                            const td_sink *sink);

/*
 * td_expand_rle: expands a payload of encoding 2 (run-length blocks) to
 * what its blocks describe, whatever the sector size.
 * `payload` holds `len` readable bytes; nothing outside them is read.
 * Returns TD_OK (an empty payload writes nothing); TD_ERR_INVALID when a
 * lone byte is left where a block header should start or a unit runs past
 * the payload, with the blocks before it already written; TD_ERR_IO when
 * the sink fell short.
 */
td_status td_expand_rle(const uint8_t *payload, uint32_t len, const td_sink *sink);

/*
 * td_expand_sector: puts the content of one sector into `sink`: the `len`
 * payload bytes at `payload` as they stand for TD_ENC_RAW (nothing for an
 * empty payload), their expansion by td_expand_pattern (sized by `hdr`)
 * for TD_ENC_PATTERN and by td_expand_rle for TD_ENC_RLE.
 * `unknown_enc` may be null; otherwise it is set to 1 when `enc` is none
 * of the three, else 0.
 * Returns what the expansion returns; for an unknown encoding
 * TD_ERR_INVALID with nothing put.
 */
td_status td_expand_sector(const td_sector_hdr *hdr, uint8_t enc, const uint8_t *payload, uint32_t len,
                           const td_sink *sink, int *unknown_enc);

/* ===== Whole operations ================================================= */

/*
 * td_convert_image: puts the content of every sector of `file` into `sink`,
 * as td_expand_sector gives it, in the order in which the sectors stand in
 * the image and with nothing before, between or after them: the raw sector
 * image that sectorcat writes. The walk is that of td_walk_begin and ends
 * at the first end-of-image header or at the end of the buffer; nothing
 * behind an end-of-image header is read.
 * The caller passes a loaded `file`. `last` may be null; otherwise it
 * receives the record at which the conversion stopped: the end-of-image
 * header or TD_REC_DONE after success, the payload that did not expand (or
 * whose encoding is unknown, `last->data.enc`), or the record that the walk
 * expected where it failed. `unknown_enc` may be null; otherwise it is set
 * to 1 when the conversion stopped at a sector of an unknown encoding,
 * else 0.
 * Returns TD_OK when the walk reached its end.
 * Returns TD_ERR_INVALID when a record does not parse or a payload does
 * not expand, with the sectors before it put (and the pieces of a
 * run-length payload before its fault), and for an unknown encoding, with
 * nothing put for that sector and `*unknown_enc` set.
 * Returns TD_ERR_IO when the sink fell short, with what it accepted left
 * in it.
 */
td_status td_convert_image(const td_file *file, const td_sink *sink, td_record *last, int *unknown_enc);

/* The outcome of the CRC check of one record. */
typedef struct td_crc_check {
    int has_crc;       /* 1 when the record stores a CRC, else 0 and the other fields are 0 */
    unsigned bits;     /* 16 for the image and comment headers; 8 for track headers and sectors,
                          which store the low byte */
    uint16_t stored;   /* the CRC as stored, 0 to 2^bits - 1 */
    uint16_t computed; /* the CRC of what it covers, cut to `bits`; it matches when equal to `stored` */
} td_crc_check;

/*
 * td_check_crc: computes the CRC of one record of a walk of `file` and
 * gives it together with the stored one (docs/format.md, "CRC"). The
 * records that store a CRC:
 *   TD_REC_IMG_HDR      bytes 0 to 9 of the image header (TD_IMG_HDR_CRC_COVERED);
 *   TD_REC_COMMENT_HDR  the comment header from TD_COMMENT_CRC_START on, then the text;
 *   TD_REC_TRACK_HDR    the first TD_TRACK_HDR_CRC_COVERED bytes of the track header;
 *   TD_REC_PAYLOAD      the sector's content as td_expand_sector gives it, its CRC
 *                       computed from the payload without expanding it, compared
 *                       with the CRC byte of its sector header.
 * Every other kind, the end-of-image header included, stores none.
 * The caller passes a record that td_walk_next handed out with TD_OK for
 * the same `file`, which is still loaded.
 * Returns TD_OK with `*check` filled; `has_crc` is 0 for a record that
 * stores no CRC.
 * Returns TD_ERR_INVALID when the payload cannot be expanded (an unknown
 * encoding or a malformed payload); `*check` then holds `has_crc` 1,
 * `bits` 8, the stored CRC and `computed` 0.
 * Allocates nothing; no sector is ever held in memory, whatever its size.
 * Time: the payload's stored length times the logarithm of the sector size
 * (a pattern record or run-length block costs the same whatever its
 * count), never the size of the expansion.
 */
td_status td_check_crc(const td_file *file, const td_record *record, td_crc_check *check);

#ifdef __cplusplus
}
#endif

#endif /* TELEDISK_H */
