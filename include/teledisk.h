/*
 * teledisk.h - reading TeleDisk floppy-disk images (.td0)
 *
 * A small library that loads a whole image file into memory and parses its
 * records at byte offsets, with every record bounds-checked against the
 * buffer. The image format as this library reads it is described in
 * docs/format.md.
 *
 * The library is src/, by layer, each using only the ones before it:
 * src/format (the file as stored), src/codec (expansions, decoders, CRC
 * checks), src/disk (the disk model), and beside one another on the model
 * src/formats (other image formats), src/map (the picture) and src/fs (file
 * systems). It uses nothing of the project outside src/ and this header.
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
#define TD_VERSION_MINOR 2
#define TD_VERSION_RELEASE 0
/* One number for comparisons: major * 10000 + minor * 100 + release. */
#define TD_VERSION_NUMBER (TD_VERSION_MAJOR * 10000 + TD_VERSION_MINOR * 100 + TD_VERSION_RELEASE)
#define TD_VERSION_STRING "0.2.0"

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
    TD_OK = 0,           /* success */
    TD_ERR_IO = 1,       /* a file could not be opened, measured, read, written or closed */
    TD_ERR_INVALID = 2,  /* the bytes do not form a valid image record */
    TD_ERR_NOMEM = 3,    /* the image buffer could not be allocated */
    TD_ERR_TOO_LARGE = 4 /* what the call would make passes the size limit it was given */
} td_status;

/*
 * td_error_string: the message of a status code.
 * `status` may be any value; codes 0 to 4 give "ok", "I/O error",
 * "invalid TeleDisk image", "out of memory" and "larger than the size
 * limit", every other value (negative ones included) "unknown error".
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
    uint8_t month;       /* month counted from 0: 0 is January, 11 December (td_comment_date) */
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

/* What a file is, by its image header's signature and version. */
typedef enum td_image_form {
    TD_FORM_NONE = 0,        /* no image: shorter than an image header, or another signature */
    TD_FORM_NORMAL = 1,      /* a normal image: signature 'T', 'D' */
    TD_FORM_LZW = 2,         /* advanced compression (signature 't', 'd'), version below 20: LZW */
    TD_FORM_LZSS_HUFFMAN = 3 /* advanced compression, version 20 and up: LZSS with Huffman coding */
} td_image_form;

/*
 * td_file_form: the form of the loaded `file`, read from its first
 * TD_IMG_HDR_SIZE bytes: TD_FORM_NONE when it has fewer or another
 * signature. Checks nothing else: td_parse_img_hdr reads a normal image's
 * header, td_unpack turns both advanced forms into normal images.
 */
td_image_form td_file_form(const td_file *file);

/* td_parse_comment_hdr: 10 bytes plus `len` bytes of text, which must fit
 * too; `hdr->text` points at the text, `*next` behind it. */
td_status td_parse_comment_hdr(const td_file *file, uint32_t offset, td_comment_hdr *hdr, uint32_t *next);

/* The comment header's date and time as a calendar gives them. */
typedef struct td_date {
    unsigned year;   /* 1900 + the stored years */
    unsigned month;  /* 1 (January) to 12: the stored month plus 1 */
    unsigned day;    /* the day of the month, as stored */
    unsigned hour;   /* as stored */
    unsigned minute; /* as stored */
    unsigned second; /* as stored */
    int names_day;   /* 1 when the stored month is 0 to 11 and the day 1 to 31 */
    int names_time;  /* 1 when the stored time is 00:00:00 to 23:59:59 */
} td_date;

/*
 * td_comment_date: the calendar date of comment header `hdr`, which stores
 * the years since 1900 and the month counted from 0, so that a disk imaged
 * on 1 April 2008 holds 108, 3, 1 and gives 2008-04-01 here. Fills every
 * field of `*date`, out of range or not; returns 1 when both `names_day`
 * and `names_time` are 1, else 0.
 */
int td_comment_date(const td_comment_hdr *hdr, td_date *date);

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
 * td_file_walk_rule: the rule that the records of the loaded `file` walk
 * under; the one place that chooses it. It walks `file` under each rule
 * through the whole buffer, passing over end-of-image headers, and gives
 * TD_WALK_NO_DATA_SECTORS when that walk reads further than the walk under
 * TD_WALK_DATA_ALWAYS (it reaches the end of the buffer where the other
 * fails, or fails at a later record), else TD_WALK_DATA_ALWAYS. So an
 * image made in "allocated sectors only" mode walks under the first (a
 * damaged one as long as that walk gets further before the damage); one
 * that stores data for every sector, flagged sectors included, under the
 * second, as does one that reads alike under both rules. Where an image
 * ends is not asked here: td_unpack cuts behind the later of the
 * end-of-image headers that the two walks reach. Allocates nothing.
 */
td_walk_rule td_file_walk_rule(const td_file *file);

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

/* ===== Payload expansion and CRCs ======================================= */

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
 * right behind the later of the first end-of-image headers that the walks
 * of its records under TD_WALK_DATA_ALWAYS and TD_WALK_NO_DATA_SECTORS
 * reach (a walk under the wrong rule can stop early on a stray byte 255,
 * and passes the true end at most into the few bytes behind it). The
 * image's form (td_file_form) selects the stream's variant: below version
 * 20 LZW in blocks, 20 and up LZSS with adaptive Huffman coding (see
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

/* ===== Disk model ======================================================= */

/*
 * The disk an image describes: its tracks and sectors in stored order, each
 * sector as a small fixed record that says where its payload lies in the
 * image and how it is stored. The model borrows the image: no sector is
 * expanded when the disk loads, and a writer, lookup or picture expands the
 * one it needs when it needs it (td_disk_sector_read, td_disk_sector_put).
 * The writers below make raw and ImageDisk (IMD) images of it, and report
 * what a target format cannot keep as loss events.
 */

/*
 * Two kinds of bad sector, named apart everywhere (docs/format.md, "Bad
 * sectors"):
 * - a "data CRC error": flag TD_FLAG_CRC_ERROR, a sector the original disk
 *   could not read when it was imaged. It is the disk's own history: IMD
 *   and HFE keep the mark, a raw image loses it (a loss, never damage);
 * - "corrupt in the image file": a sector whose stored CRC does not match
 *   its data, or whose payload does not expand. The image file went bad
 *   after it was made: the image is damaged, and an export salvaged from
 *   it marks every such sector as a data error where the format can.
 */

/* One sector as the disk holds it, in stored (physical) order. */
typedef struct td_disk_sector {
    uint8_t cylinder;       /* ID field: cylinder, as stored */
    uint8_t head;           /* ID field: head, as stored */
    uint8_t number;         /* ID field: sector number */
    uint8_t size_code;      /* ID field: size code */
    uint8_t flags;          /* flags, as stored (TD_FLAG_*) */
    uint8_t crc;            /* stored CRC byte of the content */
    uint8_t has_data;       /* 1 when a data block was stored, else 0 */
    uint8_t enc;            /* encoding of the stored payload; 0 without data */
    uint8_t crc_ok;         /* 1 when has_data and the low byte of the content's CRC equals `crc` */
    uint8_t length_differs; /* 1 when the payload expands to another length than `size`, or fails to
                               expand */
    uint8_t unexpanded;     /* 1 when has_data and the payload does not expand (an unknown encoding
                               or a malformed payload): corrupt in the image file */
    uint16_t payload_len;   /* has_data: the stored payload's bytes (0 to 65534); else 0 */
    uint32_t size;          /* sector size in bytes: 128 << size_code; 0 for codes 24 and up */
    uint32_t expanded_len;  /* bytes the payload expands to (saturating at UINT32_MAX), up to where
                               it fails; 0 without data */
    uint32_t offset;        /* offset of the sector header in the disk's image (`td_disk.image`); a
                               payload begins TD_SECTOR_HDR_SIZE + TD_SECTOR_DATA_HDR_SIZE behind it */
} td_disk_sector;

/* One track in stored order. */
typedef struct td_disk_track {
    uint8_t cylinder; /* physical cylinder: the track header's, or its sectors' (see header_crc_ok) */
    uint8_t head;     /* physical head: low 7 bits of the track header's side byte, or its sectors' */
    uint8_t fm;       /* 1 when FM (bit 7 of the image's data-rate byte or of the side byte), 0 MFM */
    uint8_t
        data_rate; /* image header's data-rate byte & 0x03: 0 250 kbps, 1 300 kbps, 2 500 kbps, 3 unknown */
    uint8_t header_crc_ok;   /* 1 when the track header's CRC byte matches its first three bytes */
    uint8_t stored_cylinder; /* the cylinder byte of the track header, as stored */
    uint8_t stored_head;     /* low 7 bits of the side byte, as stored */
    uint8_t placed_by_ids;   /* 1 when the header's CRC fails and `cylinder`, `head` come from the ID
                                fields of its sectors, which all agree (they differ from the stored ones) */
    uint32_t first;          /* index of its first sector in td_disk.sectors */
    uint32_t count;          /* number of its sectors, 0 to 255 */
    uint32_t offset;         /* offset of the track header in the disk's image */
} td_disk_track;

/* A loaded disk. Every field is read-only for the caller; the pointers
 * point into the disk's image (the caller's, or for an advanced-compression
 * image the disk's own unpacked copy) and its own memory, valid until
 * td_disk_free. */
typedef struct td_disk {
    td_img_hdr img;         /* the image header (of the normal image) */
    int has_comment;        /* 1 when the image has a comment header */
    td_comment_hdr comment; /* date fields; `text` points into `image` */
    td_disk_track *tracks;  /* `track_count` tracks in stored order (end-of-image headers left out) */
    uint32_t track_count;
    td_disk_sector *sectors; /* all sectors, track by track */
    uint32_t sector_count;
    int damaged;              /* 1 when td_disk_load stopped at damage (it then returned TD_ERR_INVALID) */
    uint32_t damage_offset;   /* where the invalid record was expected (in the normal image) */
    int damage_record;        /* the td_record_kind expected there; 0 when every decoded record was
                                 valid but the advanced-compression stream broke off */
    int packed;               /* 1 when the image was made with advanced compression */
    int imd;                  /* 1 when the disk was read from an ImageDisk file (td_disk_load_imd);
                                 `damage_offset` then counts in that file */
    uint32_t corrupt_sectors; /* sectors corrupt in the image file (td_sector_corrupt): the disk is
                                 then damaged as an image, though every record was read */
    uint32_t trailing_bytes;  /* bytes behind the end-of-image header, which are no records and are
                                 not read (td_trailing_line) */
    int trailing_padding;     /* 1 when every trailing byte is 0x1A or 0x00, as file transfers pad */
    const uint8_t *image;     /* the normal image the offsets count in: the caller's `image->data`, or
                                 the disk's own unpacked copy */
    uint32_t image_size;      /* its bytes */
    void *memory;             /* private: the disk's own memory */
} td_disk;

/*
 * The size limit shared by everything a small file can inflate: the
 * unpacked image (td_unpack), the raw and IMD exports and the picture.
 * 64 MiB by default, twenty times the largest floppy disk.
 */
#define TD_DEFAULT_MAX_SIZE TD_UNPACK_DEFAULT_MAX_SIZE

/*
 * td_disk_load: reads the disk of `image` into `disk`. A normal image
 * (signature 'T', 'D') is read where it stands, an advanced-compression one
 * ('t', 'd', both variants) through td_unpack into a normal image the disk
 * owns. The records are walked once under TD_WALK_NO_DATA_SECTORS, as the
 * imaging program writes them, up to the first end-of-image header or the
 * end of the image. Each sector with data gets its payload's place,
 * encoding and stored length, the length it expands to and whether its
 * CRC matches the stored byte, all computed from the stored payload
 * without expanding it (a sector of 1 GiB costs its stored bytes). Each
 * track header's CRC is checked: a track whose header CRC fails is placed
 * by its sectors' ID fields when they all name the same cylinder and head
 * (`placed_by_ids`), else where the header says.
 * The same as td_disk_load_limited with a `max_size` of TD_DEFAULT_MAX_SIZE.
 */
td_status td_disk_load(const td_file *image, td_disk *disk);

/*
 * td_disk_load_limited: td_disk_load with a limit of `max_size` bytes on
 * the unpacked image of an advanced-compression image (see
 * td_unpack_limited; a normal image is read as it stands, whatever its size).
 * The caller passes a loaded `image`, which must stay loaded and unchanged
 * until td_disk_free (the disk borrows a normal image), and a record
 * `disk`, which is emptied first and not released: release a loaded disk
 * with td_disk_free before loading it again.
 * Returns TD_OK with the whole disk read.
 * Returns TD_ERR_INVALID with `damaged` 1 when a record after the image
 * header is not valid (a truncated image, a record past the end) or the
 * advanced-compression stream is damaged: the disk then holds every track
 * and every complete sector read before the damage (a track cut short
 * keeps the sectors read), `damage_offset` and `damage_record` tell where
 * and what, and td_disk_free must still be called.
 * Returns TD_ERR_INVALID with `damaged` 0 and the disk empty when the
 * image header is not valid (too short, another signature).
 * Returns TD_ERR_TOO_LARGE with the disk empty when the stream unpacks to
 * more than `max_size` bytes without reaching its end.
 * Returns TD_ERR_NOMEM with the disk empty when memory runs out.
 * Memory: the image (borrowed) or its unpacked copy, plus 24 bytes per
 * sector and 20 per track, whatever the sectors' sizes.
 */
td_status td_disk_load_limited(const td_file *image, uint32_t max_size, td_disk *disk);

/*
 * Reading a sector's data. The data of a sector with data is its
 * payload's expansion cut to the sector size, padded with 0x00 where the
 * expansion is shorter (`length_differs` tells); a payload that fails to
 * expand keeps what it expanded to before it failed.
 *
 * td_disk_sector_payload: the first of the `sector->payload_len` stored
 * payload bytes of `sector` (inside `disk->image`); null without data.
 *
 * td_disk_sector_read: writes the `sector->size` bytes of the data of
 * `sector` into `buf`, which holds that many. Returns TD_OK; TD_ERR_INVALID,
 * writing nothing, when the sector has no data.
 *
 * td_disk_sector_put: puts the data of `sector` without its padding into
 * `sink`: exactly min(`expanded_len`, `size`) bytes, nothing for a sector
 * without data. Returns TD_OK; TD_ERR_IO when the sink fell short.
 *
 * `sector` is one of `disk->sectors`. Both expand into the caller's buffer
 * or sink only: no memory of their own, time the stored payload plus the
 * bytes written.
 */
const uint8_t *td_disk_sector_payload(const td_disk *disk, const td_disk_sector *sector);
td_status td_disk_sector_read(const td_disk *disk, const td_disk_sector *sector, uint8_t *buf);
td_status td_disk_sector_put(const td_disk *disk, const td_disk_sector *sector, const td_sink *sink);

/* td_disk_free: releases what `disk` holds and leaves it empty. Safe on an
 * empty disk and when called twice. */
void td_disk_free(td_disk *disk);

/* How the data of a sector is corrupt in the image file. */
typedef enum td_corruption {
    TD_CORRUPT_NONE = 0,   /* sound, or no data stored */
    TD_CORRUPT_CRC = 1,    /* the payload expands, but the stored CRC does not match what it gives */
    TD_CORRUPT_PAYLOAD = 2 /* the payload does not expand (an unknown encoding or a malformed payload) */
} td_corruption;

/*
 * td_sector_corrupt: whether the data of `sector` (one of a loaded disk's)
 * is corrupt in the image file, and how. Flag TD_FLAG_CRC_ERROR alone is
 * no corruption: the data was stored as the original disk gave it.
 */
td_corruption td_sector_corrupt(const td_disk_sector *sector);

/*
 * td_disk_find_track: the first track in stored order whose physical
 * `cylinder` and `head` are those given, or null when there is none.
 */
const td_disk_track *td_disk_find_track(const td_disk *disk, unsigned cylinder, unsigned head);

/*
 * td_disk_find_sector: among the sectors numbered `number` on every track
 * of physical `cylinder` and `head`, of any size, in stored order: the
 * first with data and without a CRC error (neither TD_FLAG_CRC_ERROR nor
 * a CRC that does not match), else the first with data; null when no
 * such sector has data. td_write_raw picks the same way among the
 * sectors of the geometry's size.
 */
const td_disk_sector *td_disk_find_sector(const td_disk *disk, unsigned cylinder, unsigned head,
                                          unsigned number);

/* The layout of a raw image: cylinder by cylinder, head by head, sector
 * numbers `first_sector` to `first_sector` + `sectors` - 1. */
typedef struct td_geometry {
    uint32_t cylinders, heads, sectors; /* cylinders 1-256, heads 1-128, sectors per track 1-256 */
    uint32_t first_sector;              /* lowest sector number, 0-255 */
    uint8_t size_code;                  /* size code of every sector, 0-6 */
    uint32_t sector_size;               /* 128 << size_code */
} td_geometry;

/*
 * td_disk_geometry: the geometry a raw image of `disk` gets, read from the
 * disk so that stray sectors do not distort it:
 * - sector size: the most common size code among the sector headers with
 *   codes 0 to 6 (ties: the smaller);
 * - first sector: over the tracks with sectors of that size, the most
 *   common lowest number among them (ties: the lower);
 * - sectors per track: over the same tracks, the most common highest
 *   number of that size - first + 1, tracks whose highest number is below
 *   the first left out (ties: the larger);
 * - cylinders and heads: the highest physical cylinder and head of a track
 *   holding a sector of that size with a number inside the range, plus 1,
 *   over the tracks on heads 0 and 1 (the two sides of a floppy; a track
 *   on another head is a stray that td_write_raw drops with a
 *   TD_LOSS_HIGH_HEAD event), over every head where neither side holds
 *   such a sector.
 * Returns TD_OK with `*geometry` filled; TD_ERR_INVALID, leaving it
 * unchanged, when no sector has a size code of 0 to 6 (nothing can be
 * exported).
 */
td_status td_disk_geometry(const td_disk *disk, td_geometry *geometry);

/*
 * The states of a sector, as a disk model (td_disk_load) gives it. A sector
 * may be in several at once; its main state, the one the picture colours it
 * by, is the first that applies in this order: no data, corrupt in the
 * image file, data CRC error, deleted data, duplicate, other cylinder/head,
 * other size; TD_STATE_GOOD applies only when no other does.
 */
typedef enum td_sector_state {
    TD_STATE_GOOD = 0,       /* data stored, its CRC matches, and none of the states below */
    TD_STATE_NO_DATA = 1,    /* no data stored (flags TD_FLAG_SKIPPED or TD_FLAG_NO_DATA, or a size
                                code of TD_NO_DATA_SIZE_CODE or more): `has_data` is 0 */
    TD_STATE_CRC_ERROR = 2,  /* data CRC error: flag TD_FLAG_CRC_ERROR, the original disk's */
    TD_STATE_DELETED = 3,    /* deleted data: flag TD_FLAG_DELETED */
    TD_STATE_DUPLICATE = 4,  /* flag TD_FLAG_DUPLICATE, or a sector number that stands earlier on
                                the same track */
    TD_STATE_OTHER_ID = 5,   /* the ID field names another cylinder or head than its track's */
    TD_STATE_OTHER_SIZE = 6, /* a size code other than the track's usual one: the most common
                                of its sectors' size codes 0 to 6 (ties: the smaller); every
                                size code on a track without such a sector */
    TD_STATE_CORRUPT = 7     /* corrupt in the image file (td_sector_corrupt): a stored CRC that
                                does not match, or a payload that does not expand */
} td_sector_state;

/* The number of states, for arrays indexed by td_sector_state. */
#define TD_SECTOR_STATES 8

/*
 * td_disk_sector_state: the states of sector `index` of `track`.
 * `track` is one of `disk->tracks` of a loaded (or damaged) `disk`, and
 * `index` is below `track->count` (it counts within the track, in stored
 * order). `all` may be null; otherwise it is set to the mask of every state
 * that applies, bit (1u << state) for each, 0 for a good sector.
 * Returns the main state: TD_STATE_GOOD when `*all` is 0, else the first
 * state in the order above whose bit is set. Writes nothing else.
 */
td_sector_state td_disk_sector_state(const td_disk *disk, const td_disk_track *track, uint32_t index,
                                     unsigned *all);

/*
 * td_sector_state_str: the name of `state`: "good", "no data",
 * "data CRC error", "deleted data", "duplicate", "other cylinder/head",
 * "other size", "corrupt in the image file"; "unknown" for any other
 * value. Static lifetime, never null.
 */
const char *td_sector_state_str(td_sector_state state);

/*
 * td_disk_state_counts: counts every sector of `disk` by its main state
 * into `counts`, which has TD_SECTOR_STATES elements; the counts add up to
 * `disk->sector_count`. Overwrites every element.
 */
void td_disk_state_counts(const td_disk *disk, uint32_t counts[TD_SECTOR_STATES]);

/* ===== Loss reports ===================================================== */

/*
 * What a target format cannot keep of a disk, one event per sector (or
 * per track, or per image). The writers report events in the order they
 * meet them; td_loss_line turns them into the warning lines the programs
 * print, in the order of the kinds below.
 */
typedef enum td_loss_kind {
    TD_LOSS_DAMAGE = 0,      /* the image is damaged; what was read before is exported (image) */
    TD_LOSS_CORRUPT_CRC,     /* corrupt in the image file: the stored CRC does not match; written as
                                stored, marked as a data error where the format can (`marked`) */
    TD_LOSS_CORRUPT_PAYLOAD, /* corrupt in the image file: the payload does not expand; written as
                                what it expands to before the fault, padded with the fill byte,
                                marked as a data error where the format can (`marked`) */
    TD_LOSS_MISSING,         /* raw: no sector of that number on its track; filled */
    TD_LOSS_NO_DATA,         /* raw: a sector without data (flags 0x10, 0x20, size code 8+); filled */
    TD_LOSS_CRC_ERROR,       /* raw: a data CRC error of the original disk (flag 0x02); written as
                                read, the mark lost */
    TD_LOSS_DELETED,         /* raw: deleted data (flag 0x04); the mark is lost */
    TD_LOSS_DUPLICATE,       /* another copy of a sector number on its track; dropped */
    TD_LOSS_OUTSIDE,         /* raw: another size, or a number outside the geometry; dropped */
    TD_LOSS_OTHER_ID,        /* raw: the ID field names another cylinder or head; placed by its track */
    TD_LOSS_LENGTH,          /* the payload expands to another length than the sector size; padded
                                with the fill byte or cut */
    TD_LOSS_LARGE,           /* IMD: a size code above 6; dropped */
    TD_LOSS_MIXED_SIZE,      /* IMD: another size than the track's most common one; dropped */
    TD_LOSS_HIGH_HEAD,       /* IMD, HFE: a track on a head above 1; dropped (track) */
    TD_LOSS_REPEATED_TRACK,  /* IMD, HFE: a second track of the same cylinder and head; dropped (track) */
    TD_LOSS_COMMENT,         /* IMD: control characters dropped from the comment (image) */
    TD_LOSS_OVERFLOW,        /* HFE: the sectors of a track do not fit in one turn even with minimal
                                gaps; those past its end dropped (track) */
    TD_LOSS_RATE,            /* HFE: the image's data rate is unknown (3); the file gets the lowest
                                that holds every track, its code (0 or 2) in `sector` (image) */
    TD_LOSS_HIGH_CYLINDER,   /* HFE: a track on cylinder 255, beyond the file's 255 tracks; dropped
                                (track) */
    TD_LOSS_TRACK_HEADER,    /* a track header whose CRC fails; placed by its sectors' IDs where
                                they agree, else as stored (track) */
    TD_LOSS_UNAVAILABLE,     /* IMD: data that expands to nothing; written as data unavailable */
    TD_LOSS_CYLINDER_RANGE,  /* D88, EDSK: a track past the last cylinder the file's table holds;
                                dropped (track) */
    TD_LOSS_SECTOR_LIMIT,    /* EDSK: a track of more than 29 sectors; those past the 29th dropped
                                (track) */
    TD_LOSS_KIND_COUNT       /* the number of kinds */
} td_loss_kind;

/* One loss event. */
typedef struct td_loss {
    td_loss_kind kind;
    uint8_t cylinder;        /* physical cylinder of the track (sector and track kinds) */
    uint8_t head;            /* physical head of the track (sector and track kinds) */
    uint8_t sector;          /* sector number (sector kinds); 0 otherwise */
    uint8_t stored_cylinder; /* TD_LOSS_TRACK_HEADER: the cylinder and head the header stores; */
    uint8_t stored_head;     /* equal to `cylinder`, `head` when the track stays there; else 0 */
    uint8_t marked;          /* TD_LOSS_CORRUPT_*: 1 when the target marks the sector as a data
                                error (IMD, HFE), 0 when it cannot (raw) */
} td_loss;

/* A receiver of loss events: `report` is called once per event. */
typedef struct td_loss_sink {
    void (*report)(void *ctx, const td_loss *loss);
    void *ctx;
} td_loss_sink;

/*
 * td_disk_header_losses: reports to `losses` (may be null) one
 * TD_LOSS_TRACK_HEADER event per track of `disk` whose header CRC fails,
 * in stored order. Both writers report these first.
 */
void td_disk_header_losses(const td_disk *disk, const td_loss_sink *losses);

/*
 * td_disk_damage: the TD_LOSS_DAMAGE event of a damaged `disk`, its track
 * the last one read (0/0 when none was). Returns 1 with `*loss` filled
 * when `disk->damaged`, else 0 with `*loss` unchanged.
 */
int td_disk_damage(const td_disk *disk, td_loss *loss);

/* How many positions a warning line lists. */
#define TD_LOSS_POSITIONS 8

/* A collection of loss events for the grouped warning lines: per kind the
 * count and the first TD_LOSS_POSITIONS events. Plain data, no memory of
 * its own. */
typedef struct td_loss_log {
    uint32_t count[TD_LOSS_KIND_COUNT];                   /* events per kind */
    td_loss first[TD_LOSS_KIND_COUNT][TD_LOSS_POSITIONS]; /* the first events of each kind */
    uint32_t total;                                       /* events of every kind */
} td_loss_log;

/* td_loss_log_init: empties `log`. */
void td_loss_log_init(td_loss_log *log);

/* td_loss_log_add: counts `loss` in `log` (kinds outside the enumeration
 * are ignored). Counts saturate at UINT32_MAX. */
void td_loss_log_add(td_loss_log *log, const td_loss *loss);

/* td_loss_log_sink: a td_loss_sink that adds every event to `log`. */
td_loss_sink td_loss_log_sink(td_loss_log *log);

/*
 * td_loss_line: formats one warning line, without a line feed:
 *   "warning: SOURCE: 12 sectors without data, filled with 0x00: 0/0/5 0/0/6 ..."
 * `count` events of `kind`, of which the `listed` at `positions` (at most
 * TD_LOSS_POSITIONS are used) are given as cylinder/head/sector (tracks as
 * cylinder/head; a TD_LOSS_TRACK_HEADER event as "C/H -> C/H", stored
 * then placed, or "C/H" when it stays), followed by " ..." when `count`
 * exceeds what is listed.
 * `source` names the image; `fill` is the byte the texts of filled and
 * padded sectors name (0 for IMD); `disk` gives the reason of a
 * TD_LOSS_DAMAGE line and may be null for the other kinds.
 * Writes at most `size` bytes including a terminating NUL into `buf` (cut
 * short but terminated when it does not fit; nothing for `size` 0) and
 * returns the length of the whole line, as snprintf does;
 * strlen(`source`) + 256 bytes always hold it. A `count` of 0 or an
 * unknown kind gives an empty line and returns 0.
 */
size_t td_loss_line(td_loss_kind kind, uint32_t count, const td_loss *positions, uint32_t listed,
                    const char *source, uint8_t fill, const td_disk *disk, char *buf, size_t size);

/*
 * td_trailing_line: the note on the `count` bytes behind an image's
 * end-of-image header (a disk's `trailing_bytes`), which are no records
 * and are not read, without a line feed:
 *   "note: SOURCE: 128 bytes behind the end of the image, probably transfer padding; not read"
 * ("probably transfer padding" only with `padding`, a disk's
 * `trailing_padding`). They are no damage and no loss. Writes into `buf`
 * as td_loss_line does and returns the whole line's length; an empty line
 * and 0 for a `count` of 0.
 */
size_t td_trailing_line(uint32_t count, int padding, const char *source, char *buf, size_t size);

/* td_loss_log_line: td_loss_line for the events of `kind` in `log`. */
size_t td_loss_log_line(const td_loss_log *log, td_loss_kind kind, const char *source, uint8_t fill,
                        const td_disk *disk, char *buf, size_t size);

/* ===== Size limit ======================================================= */

/*
 * How a writer joins the size limit (TD_DEFAULT_MAX_SIZE, or what the
 * caller chooses): its output size is known, or bounded, before a target
 * is kept. A writer whose size follows from the model is measured before
 * it runs (td_raw_size for td_write_raw). Every other one (td_write_imd,
 * td_disk_svg, any writer that puts its bytes into a td_sink) writes
 * through a td_limit_sink: the sink passes bytes on up to the limit and,
 * past it, only counts them, so that the writer runs to its end, the
 * caller learns the whole size and drops what was written (the programs
 * write a temporary file and remove it; no target is made).
 */
typedef struct td_limit_sink {
    const td_sink *out; /* where the bytes go; may be null to count only */
    uint64_t limit;     /* the most bytes passed on */
    uint64_t total;     /* every byte put so far, passed on or not */
    int short_out;      /* 1 when `out` fell short */
} td_limit_sink;

/* td_limit_begin: sets up `limit` to pass at most `max_size` bytes on to
 * `out` (may be null). */
void td_limit_begin(td_limit_sink *limit, const td_sink *out, uint64_t max_size);

/* td_limit_as_sink: the td_sink of `limit`; it falls short only where `out`
 * does. */
td_sink td_limit_as_sink(td_limit_sink *limit);

/* td_limit_passed: 1 when more than the limit was put, else 0. */
int td_limit_passed(const td_limit_sink *limit);

/* td_raw_size: the bytes of the raw image of `geometry`: cylinders x heads
 * x sectors x sector size. */
uint64_t td_raw_size(const td_geometry *geometry);

/* ===== Writers ========================================================== */

/*
 * td_write_raw: writes the raw image of `disk` to `out`: for each cylinder,
 * each head, each sector number of `geometry` in turn, the data of the
 * sector of that number and size on that physical track (among its
 * copies, chosen as td_disk_find_sector does), its expansion cut or
 * padded with `fill`; `geometry->sector_size` bytes of `fill` where no
 * such sector has data. Every loss is reported to `losses` (may be null):
 * first the track headers (td_disk_header_losses), then in raw order: for
 * each track position its sectors' events, then the sectors dropped from
 * it; the sectors of tracks outside the geometry last (a track on a head
 * above 1 outside it as one TD_LOSS_HIGH_HEAD event). The image has
 * td_raw_size bytes.
 * `geometry` may be null for td_disk_geometry's; `out` may be null to
 * report the losses and write nothing.
 * Returns TD_OK with the image written; TD_ERR_INVALID, writing and
 * reporting nothing, when `geometry` is null and the disk has no geometry;
 * TD_ERR_IO when `out` fell short, with what it accepted left in it and
 * the losses of the positions before reported; TD_ERR_NOMEM, writing
 * nothing, when its index of the tracks (4 bytes per track and sector)
 * cannot be allocated.
 */
td_status td_write_raw(const td_disk *disk, const td_geometry *geometry, uint8_t fill, const td_sink *out,
                       const td_loss_sink *losses);

/*
 * td_imd_mode: the ImageDisk mode byte of `track` on `disk`: 0 to 2 for
 * FM at 500, 300, 250 kbps, 3 to 5 for MFM at the same rates; -1 when the
 * data rate is unknown (3).
 */
int td_imd_mode(const td_disk *disk, const td_disk_track *track);

/*
 * td_write_imd: writes `disk` as an ImageDisk file (docs/imd.md) to `out`:
 * the header line "IMD 1.18: dd/mm/yyyy hh:mm:ss" with the date of the
 * image's comment header or, without a comment or with fields out of
 * range, `fallback_time` (seconds since 1970-01-01 UTC; the source file's
 * modification time, so that the same input gives the same bytes); the
 * comment text with NUL bytes as CR LF; then one track record per stored
 * track in stored order, with its interleave, cylinder and head maps
 * where IDs differ from the track, and every sector's data record type.
 * What IMD cannot hold is dropped and reported to `losses` (may be null),
 * after the track headers (td_disk_header_losses): sectors with size codes
 * above 6, sectors of another size than their track's usual one (those the
 * picture marks TD_STATE_OTHER_SIZE), second copies of a number, tracks on
 * a head above 1, second tracks of a cylinder and head, control characters
 * of the comment; so are payloads that expand to another length, and
 * data that expands to nothing (written as data unavailable). Sectors
 * corrupt in the image file (td_sector_corrupt) are written as far as
 * they expand, padded with 0x00, with the data-error bit, and reported
 * marked (TD_LOSS_CORRUPT_CRC, TD_LOSS_CORRUPT_PAYLOAD); so is flag
 * TD_FLAG_CRC_ERROR, without a loss. Tracks left without sectors are
 * not written. `out` may be null to report the losses and write nothing.
 * Returns TD_OK with the file written; TD_ERR_INVALID, writing and
 * reporting nothing, when the data rate is unknown (td_imd_mode -1) or no
 * track would be written (nothing to export); TD_ERR_IO when `out` fell
 * short, with what it accepted left in it.
 */
td_status td_write_imd(const td_disk *disk, int64_t fallback_time, const td_sink *out,
                       const td_loss_sink *losses);

/*
 * td_file_is_imd: 1 when the loaded `file` begins as an ImageDisk file
 * does, with the four bytes "IMD " (docs/imd.md), else 0. Checks nothing
 * else.
 */
int td_file_is_imd(const td_file *file);

/*
 * td_disk_load_imd: reads the ImageDisk file `file` into `disk`, as the
 * same disk model a TeleDisk image gives (docs/imd.md, "Reading"): the
 * header line's date and the comment (each CR LF a NUL) as the comment
 * header; one track per track record, in file order, FM for modes 0 to 2,
 * the image header's data rate that of the first track (a disk of mixed
 * rates keeps only that one); each sector with its numbering, cylinder
 * and head maps' IDs and its size (the size table's for size code 0xFF),
 * data records of types 5 to 8 flagged TD_FLAG_CRC_ERROR, of types 3, 4, 7
 * and 8 TD_FLAG_DELETED, type 0 TD_FLAG_NO_DATA without data, and a CRC
 * byte that matches the data. The disk owns what it reads: `file` may be
 * released once the call returns. `imd` is 1.
 * The same as td_disk_load_imd_limited with a `max_size` of
 * TD_DEFAULT_MAX_SIZE.
 */
td_status td_disk_load_imd(const td_file *file, td_disk *disk);

/*
 * td_disk_load_imd_limited: td_disk_load_imd with a limit of `max_size`
 * bytes on the model's image (about the file's size; at most six and a
 * half times it, for a file of compressed records).
 * The caller passes a loaded `file` and a record `disk`, which is emptied
 * first and not released: release a loaded disk with td_disk_free before
 * loading it again.
 * Returns TD_OK with the whole file read.
 * Returns TD_ERR_INVALID with `damaged` 1 when a track record is not
 * valid (a mode above 5, a head byte with bits 1 to 5 set, a size code
 * other than 0 to 6 and 0xFF, a size table entry that is no size of 128
 * to 8192 bytes, a data record type above 8, 255 sectors on a track, or a
 * file that ends inside the record): the disk then holds the tracks
 * before it and the complete sectors of that track, `damage_offset` is
 * the offset of the record in the file and `damage_record` 0; td_disk_free
 * must still be called.
 * Returns TD_ERR_INVALID with `damaged` 0 and the disk empty when the file
 * does not begin with "IMD " or has no 0x1A ending its text part.
 * Returns TD_ERR_TOO_LARGE with the disk empty when the model's image
 * would pass `max_size`.
 * Returns TD_ERR_NOMEM with the disk empty when memory runs out.
 * Memory: the model's image, built once, plus 24 bytes per sector and 20
 * per track.
 */
td_status td_disk_load_imd_limited(const td_file *file, uint32_t max_size, td_disk *disk);

/* What td_write_hfe takes besides the disk; a null pointer means all zero. */
typedef struct td_hfe_options {
    uint8_t fill; /* the data of sectors left out as unallocated (TD_FLAG_SKIPPED), and the padding
                     of data that expands short */
} td_hfe_options;

/*
 * td_hfe_size: the length in bytes of the HFE file td_write_hfe writes of
 * `disk`, computed from the model alone (it depends on the cylinders, the
 * sides, the data rate and the drive type, never on the sectors' data):
 * at most 12,796,416 bytes (255 cylinders of 25,000 bytes a side).
 * Returns TD_OK with `*size` set; TD_ERR_INVALID, leaving it unchanged,
 * when td_write_hfe would refuse the disk (no track it can place).
 */
td_status td_hfe_size(const td_disk *disk, uint64_t *size);

/*
 * td_write_hfe: writes `disk` as an HFE file, version 1 (docs/hfe.md), to
 * `out`: one track per cylinder and head that the image has a track with
 * sectors for, as the bit cells an IBM controller formats (MFM or FM as
 * stored, the data rate and rotation from the image header), its sectors
 * in stored order with their ID fields as stored, deleted data with the
 * deleted mark, flag TD_FLAG_CRC_ERROR as an inverted data CRC, sectors
 * flagged TD_FLAG_NO_DATA or of size code 8 and up as an ID field alone,
 * sectors flagged TD_FLAG_SKIPPED as `options->fill` with a good CRC, and
 * gap 3 fitted to the track; places without a track are unformatted
 * (gap bytes, no marks). What HFE cannot keep is dropped or changed and
 * reported to `losses` (may be null): second copies of a sector number
 * (the kept one stands at the first place and holds the first copy with
 * data and without a CRC error, else the first with data), sectors past
 * the end of a track they overflow, tracks on a head above 1 or on
 * cylinder 255, second tracks of a cylinder and head, an unknown data
 * rate; so are sectors corrupt in the image file (td_sector_corrupt:
 * written with an inverted CRC, as flag TD_FLAG_CRC_ERROR is, and
 * reported marked) and data that expands to another length (cut, or
 * padded with the fill byte). With `out` the losses are reported after the file is
 * written; `out` may be null to report them and write nothing.
 * Returns TD_OK with exactly td_hfe_size bytes written; TD_ERR_INVALID,
 * writing and reporting nothing, when no track can be placed (nothing to
 * export); TD_ERR_IO when `out` fell short, with what it accepted left in
 * it; TD_ERR_NOMEM, writing nothing, when its buffers (about 90 KiB)
 * cannot be allocated.
 */
td_status td_write_hfe(const td_disk *disk, const td_hfe_options *options, const td_sink *out,
                       const td_loss_sink *losses);

/*
 * td_d88_size: the length in bytes of the D88 file td_write_d88 writes of
 * `disk`, computed from the model alone (the placed tracks' sectors and
 * their sizes, never their data).
 * Returns TD_OK with `*size` set; TD_ERR_INVALID, leaving it unchanged,
 * when td_write_d88 would refuse the disk (no track it can place).
 */
td_status td_d88_size(const td_disk *disk, uint64_t *size);

/*
 * td_write_d88: writes `disk` as a D88 file (docs/d88.md) to `out`: the
 * 0x2B0-byte header with the media type (from the data rate, the
 * cylinders and the sides placed) and 164 track offsets, then per
 * cylinder and head the track the image has with sectors there, its
 * sectors in stored order with their ID fields, sizes and density as
 * stored, repeated numbers included: deleted data with the deleted flag,
 * a data CRC error (flag TD_FLAG_CRC_ERROR) and data corrupt in the image
 * file as status 0xB0 with the data as read, sectors flagged TD_FLAG_NO_DATA
 * or of size code 8 and up as an ID field alone (status 0xF0), sectors
 * flagged TD_FLAG_SKIPPED as `fill` bytes. What D88 cannot keep is
 * dropped or changed and reported to `losses` (may be null), after the
 * track headers (td_disk_header_losses): tracks on a head above 1, on
 * cylinder 82 and beyond, second tracks of a cylinder and head, an unknown
 * data rate (the media type from the tracks, its code 0 or 2 in
 * `sector`); so are data corrupt in the image file (TD_LOSS_CORRUPT_CRC,
 * TD_LOSS_CORRUPT_PAYLOAD, `marked` 1: written as a data error) and data
 * that expands to another length (cut, or padded with `fill`). `out` may be
 * null to report the losses and write nothing.
 * Returns TD_OK with exactly td_d88_size bytes written; TD_ERR_INVALID,
 * writing and reporting nothing, when no track can be placed (nothing to
 * export); TD_ERR_IO when `out` fell short, with what it accepted left in
 * it; TD_ERR_NOMEM, writing nothing, when its sector buffer (16 KiB)
 * cannot be allocated.
 */
td_status td_write_d88(const td_disk *disk, uint8_t fill, const td_sink *out, const td_loss_sink *losses);

/*
 * td_edsk_size: the length in bytes of the EDSK file td_write_edsk writes
 * of `disk`, computed from the model alone.
 * Returns TD_OK with `*size` set; TD_ERR_INVALID, leaving it unchanged,
 * when td_write_edsk would refuse the disk (no track it can place).
 */
td_status td_edsk_size(const td_disk *disk, uint64_t *size);

/*
 * td_write_edsk: writes `disk` as an Extended DSK file (docs/edsk.md) to
 * `out`: the disk information block with its table of track sizes, then
 * per cylinder and side the track the image has with sectors there: its
 * track information block (data rate, FM or MFM, the usual size code) and
 * its sectors in stored order with their ID fields and sizes as stored,
 * repeated numbers included, and the controller's status bytes ST1 and
 * ST2: deleted data as a control mark (ST2 0x40), a data CRC error (flag
 * TD_FLAG_CRC_ERROR) and data corrupt in the image file as 0x20 in both
 * with the data as read, sectors flagged TD_FLAG_NO_DATA or of size code 8 and
 * up as an ID field alone (a missing data mark, 0x01 in both), sectors
 * flagged TD_FLAG_SKIPPED as `fill` bytes. What EDSK cannot keep is
 * dropped or changed and reported to `losses` (may be null), after the
 * track headers (td_disk_header_losses): tracks on a head above 1, past
 * the table's 204 tracks, second tracks of a cylinder and head; sectors
 * past the 29th of a track, and those past the largest track block
 * (0xFF00 bytes); data corrupt in the image file (TD_LOSS_CORRUPT_CRC,
 * TD_LOSS_CORRUPT_PAYLOAD, `marked` 1: written as a data error) and data
 * that expands to another length (cut, or padded with `fill`). `out` may be
 * null to report the losses and write nothing.
 * Returns TD_OK with exactly td_edsk_size bytes written; TD_ERR_INVALID,
 * writing and reporting nothing, when no track can be placed (nothing to
 * export); TD_ERR_IO when `out` fell short, with what it accepted left in
 * it; TD_ERR_NOMEM, writing nothing, when its sector buffer (16 KiB)
 * cannot be allocated.
 */
td_status td_write_edsk(const td_disk *disk, uint8_t fill, const td_sink *out, const td_loss_sink *losses);

/* ===== Gotek drives (FlashFloppy) ======================================= */

/* What a Gotek drive running FlashFloppy gets of a disk (docs/gotek.md). */
typedef enum td_gotek_kind {
    TD_GOTEK_RAW_PC = 0,  /* a raw image of a PC geometry, which FlashFloppy knows by its size */
    TD_GOTEK_RAW_CFG = 1, /* a raw image and the IMG.CFG section that describes its geometry */
    TD_GOTEK_HFE = 2      /* an HFE file: a raw image cannot keep the disk */
} td_gotek_kind;

typedef struct td_gotek_plan {
    td_gotek_kind kind;
    td_geometry geometry; /* the raw kinds: the raw image's geometry (td_disk_geometry) */
    uint8_t fm;           /* the raw kinds: 1 when every track is FM, 0 MFM */
    uint8_t order_kept;   /* the raw kinds: 1 when every full track's sectors stand in the order
                             `interleave` gives, 0 when some do not */
    uint32_t interleave;  /* the raw kinds: that of the first track holding the geometry's sectors
                             each once; 1 when none does */
    uint32_t rate;        /* the raw kinds: data rate in kbit/s (FM at half the controller's
                             setting, as docs/hfe.md); 0 for an unknown rate */
    uint32_t rpm;         /* the raw kinds: 300 or 360, as the HFE writer takes it */
    char why[160];        /* why this kind, NUL-terminated: the geometry, or the first thing
                             a raw image cannot keep with its position */
} td_gotek_plan;

/*
 * td_gotek_plan_disk: decides what FlashFloppy reads best of `disk`
 * without loss: a raw image where td_write_raw keeps every sector (no
 * loss event but track headers and damage), every track of the geometry
 * is of one recording mode and the geometry fits IMG.CFG (at most 255
 * cylinders and 2 heads): TD_GOTEK_RAW_PC for 512-byte sectors numbered
 * from 1 in MFM, interleave 1, on 40 x 1 or 2 x 8 or 9 and 80 x 2 x 9, 15,
 * 18 or 36, else TD_GOTEK_RAW_CFG; otherwise TD_GOTEK_HFE, `why` naming the
 * first loss and its cylinder/head/sector.
 * Returns TD_OK with `*plan` filled (every field zero but those named).
 */
td_status td_gotek_plan_disk(const td_disk *disk, td_gotek_plan *plan);

/*
 * td_img_cfg_section: the IMG.CFG section of a raw kind's `plan` under the
 * tag `tag` (NUL-terminated; an image named NAME.TAG.img takes it):
 * "[TAG]" and one "key = value" line each for cyls, heads, secs, bps, id,
 * mode (fm or mfm), interleave, rate and rpm, in FlashFloppy's syntax.
 * Writes at most `size` bytes including a NUL into `buf`, as snprintf
 * does, and returns the whole section's length.
 */
size_t td_img_cfg_section(const td_gotek_plan *plan, const char *tag, char *buf, size_t size);

/* ===== Merging dumps of one disk ======================================= */

/*
 * Several dumps of one disk (TeleDisk images, ImageDisk files, any disk
 * model), each missing or misreading other sectors, made into one best
 * disk. Sectors are matched by the physical cylinder and head of their
 * track, their sector number and their size code; for each, every dump's
 * copy is ranked, and the account says which copy was taken and why.
 */

/* What one dump holds of a sector. */
typedef enum td_copy_state {
    TD_COPY_ABSENT = 0,  /* no sector of that place, number and size */
    TD_COPY_NO_DATA = 1, /* an ID field without data */
    TD_COPY_BAD = 2,     /* data with a CRC error (flag TD_FLAG_CRC_ERROR or a CRC that does not
                            match), or that expands to another length than the sector's */
    TD_COPY_GOOD = 3     /* data whose CRC matches, no error flag */
} td_copy_state;

/* Why the merged sector holds what it holds. */
typedef enum td_merge_choice {
    TD_MERGE_GOOD = 0,     /* good copies that all agree: the first taken */
    TD_MERGE_MAJORITY = 1, /* a conflict: good copies that disagree; the data most of them hold
                              taken (the first such copy) */
    TD_MERGE_CONFLICT = 2, /* a conflict without a majority: the first good copy taken and
                              flagged TD_FLAG_CRC_ERROR, as its data is in doubt */
    TD_MERGE_BAD = 3,      /* only bad copies: each byte the most common among them (ties: the
                              earlier dump's), flagged TD_FLAG_CRC_ERROR */
    TD_MERGE_MISSING = 4   /* no copy has data: the first copy's ID field, without data */
} td_merge_choice;

/* The account of one merged sector. */
typedef struct td_merge_sector {
    uint8_t cylinder;  /* physical cylinder of its track */
    uint8_t head;      /* physical head of its track */
    uint8_t number;    /* sector number */
    uint8_t size_code; /* size code */
    uint8_t choice;    /* td_merge_choice */
    uint32_t taken;    /* index of the dump whose copy was taken (TD_MERGE_BAD: the first bad copy's) */
    uint32_t good;     /* copies in each state, adding up to the number of dumps */
    uint32_t bad;
    uint32_t no_data;
    uint32_t absent;
    uint32_t agreeing;     /* good copies whose data equals what was taken */
    const uint8_t *states; /* one td_copy_state per dump, in dump order */
} td_merge_sector;

/* Why dumps are refused as dumps of one disk. */
typedef enum td_merge_refusal {
    TD_MERGE_SAME_DISK = 0,      /* not refused */
    TD_MERGE_OTHER_GEOMETRY = 1, /* the raw geometries differ in sector size, sectors per track or
                                    first sector number (td_disk_geometry), or one has none */
    TD_MERGE_OTHER_CONTENT = 2   /* more than a tenth of the sectors good in both hold other data
                                    (sectors alike and filled with one byte not counted) */
} td_merge_refusal;

/* What td_merge_dumps takes besides the dumps; a null pointer means all zero. */
typedef struct td_merge_options {
    int force;         /* 1: merge dumps that the checks call different disks */
    uint64_t max_size; /* the largest merged image in bytes; 0 for TD_DEFAULT_MAX_SIZE */
} td_merge_options;

/* A merge: the merged disk and its account. Read-only for the caller;
 * valid until td_merge_free. */
typedef struct td_merge {
    td_disk disk;               /* the merged disk: every writer takes it */
    uint32_t dump_count;        /* the number of dumps */
    td_merge_sector *sectors;   /* one per sector of `disk`, in the same order */
    uint32_t sector_count;      /* = disk.sector_count */
    uint32_t *taken;            /* per dump: the sectors taken from it */
    uint32_t *lacking;          /* per dump: the sectors it holds no data for (absent or no data) */
    uint32_t choices[5];        /* sectors per td_merge_choice */
    uint32_t confirmed;         /* TD_MERGE_GOOD sectors with more than one good copy */
    int refusal;                /* td_merge_refusal: why the dumps were refused (or are, with `force`) */
    uint32_t refused_dump;      /* the dump that differs from the first (the first such) */
    td_geometry geometry;       /* TD_MERGE_OTHER_GEOMETRY: the first dump's geometry ... */
    td_geometry other_geometry; /* ... and that of `refused_dump` (all zero where there is none) */
    uint32_t compared; /* TD_MERGE_OTHER_CONTENT: sectors good in both, but those alike and of one byte ... */
    uint32_t differing; /* ... and those of them whose data differ */
    void *memory;       /* private */
} td_merge;

/*
 * td_merge_dumps: merges the `count` disks at `dumps` (loaded, damaged
 * ones too; the first is the reference) into `merge->disk`:
 * - every sector any dump holds, once: its track's cylinder and head,
 *   number and size code as the key; tracks and sectors in the order the
 *   dumps hold them (the first dump's order, then what later dumps add);
 *   within one dump, the copy td_disk_find_sector would pick stands for it;
 * - each sector's copies ranked as td_merge_choice says; a good copy keeps
 *   its stored bytes and ID field; the data of bad reads (one, or their
 *   byte-wise majority) is stored raw with a CRC byte of its own and flag
 *   TD_FLAG_CRC_ERROR, so that the merged image itself is never corrupt;
 * - the image header and comment of the first dump; each track FM or MFM
 *   as the first dump that holds it has it.
 * Before that, each later dump is compared with the first: a different
 * geometry or content refuses the merge (`refusal`, `refused_dump` and the
 * measure that decided), unless `options->force`.
 * The dumps are borrowed and not changed; the merge holds its own image
 * (about the size of the largest dump plus the raw majorities) and
 * account (40 bytes plus one per dump for each sector), and reads the dumps
 * only while it runs.
 * The caller passes a record `merge`, which is emptied first and not
 * released; release it with td_merge_free after success.
 * Returns TD_OK with the merge made. Returns TD_ERR_INVALID with no disk
 * (but the refusal fields set) when the dumps are refused, and with
 * everything zero when `count` is 0 or no dump holds a sector. Returns
 * TD_ERR_TOO_LARGE when the merged image passes the size limit,
 * TD_ERR_NOMEM when memory runs out; the merge is then empty.
 */
td_status td_merge_dumps(const td_disk *const *dumps, uint32_t count, const td_merge_options *options,
                         td_merge *merge);

/* td_merge_free: releases what `merge` holds and leaves it empty. Safe on
 * an empty merge and when called twice. */
void td_merge_free(td_merge *merge);

/* td_merge_choice_str: "good", "majority", "conflict", "bad", "missing";
 * "unknown" for any other value. td_copy_state_str: "absent", "no data",
 * "bad", "good"; "unknown" otherwise. Static lifetime, never null. */
const char *td_merge_choice_str(int choice);
const char *td_copy_state_str(int state);

/* ===== Disk picture ===================================================== */

/* Width and height in pixels of each disk of the picture. */
#define TD_MAP_DEFAULT_SIZE 800
#define TD_MAP_MIN_SIZE 100
#define TD_MAP_MAX_SIZE 10000

/* What td_disk_svg draws besides the disk itself. */
typedef struct td_map_options {
    uint32_t size;    /* pixels per disk, TD_MAP_MIN_SIZE to TD_MAP_MAX_SIZE; 0 for TD_MAP_DEFAULT_SIZE */
    const char *name; /* the image's name for the header: NUL-terminated UTF-8 (bytes that are not
                         are shown as U+FFFD), or null for none */
} td_map_options;

/*
 * td_disk_svg: draws `disk` as one self-contained SVG document (UTF-8; no
 * scripts, no fonts, links or images from elsewhere) into `sink`:
 * - one disk per head that holds a sector of the raw geometry
 *   (td_disk_geometry; on a disk without one, per head that has a track;
 *   head 0 alone when none has), at most two, side by side, each `size`
 *   pixels square, seen from above: one ring per cylinder from cylinder 0
 *   on the outside to the highest cylinder of a track on a head drawn, so
 *   that a missing track is an empty ring. Of more than two such heads the
 *   two with the most sectors of the geometry are drawn (ties: the lower
 *   head). Every other head with a track is listed in the header with its
 *   numbers of tracks and sectors ("head H: T tracks, S sectors"), and its
 *   sectors are not drawn;
 * - where a cylinder and head holds more than one track (stored again),
 *   its first track in stored order is drawn, the titles of its arcs end
 *   in "; track stored N times, the first drawn", and a header line counts
 *   such places and names the first six with their numbers of tracks;
 * - on each ring, the sectors of its track as arcs in stored order,
 *   clockwise from the top, each as long as its size (size codes above 6
 *   count as the track's usual size, or as 512 bytes on a track without
 *   one); a full ring is the most common total size of a track drawn
 *   (ties: the larger), so that a track with less leaves a gap and a
 *   track with more is squeezed into the ring;
 * - each arc coloured by its main state (class attribute: "good",
 *   "no-data", "crc-error", "deleted", "duplicate", "other-id",
 *   "other-size"), with a <title> naming the physical cylinder, head and
 *   sector number (and the ID field where it differs), size, flags,
 *   recording (FM or MFM), the payload's encoding and every state;
 * - above the disks a header: `options->name`, the first line of the
 *   comment (its bytes read as code page 437, the DOS character set), the
 *   geometry td_disk_geometry gives (or that there is none), the numbers
 *   of tracks and sectors, "damaged after track C/H" for a damaged disk
 *   (C/H the physical cylinder and head of the last track read), and a
 *   legend with the count of sectors in each main state
 *   (td_disk_state_counts: every sector, drawn or not).
 * Every text from the image or the options is escaped for XML. The same
 * disk and options give the same bytes. The picture is bounded by the
 * disk, whatever the image's size: at most 2 x `size` pixels wide, at most
 * 2 x 256 tracks of up to 255 arcs each (a few hundred bytes per arc), a
 * line per listed head; put it through a td_limit_sink to bound the bytes
 * further.
 * `disk` is loaded (or damaged); `options` may be null for the defaults.
 * Returns TD_OK with the whole document put; TD_ERR_INVALID, with nothing
 * put, for a size outside TD_MAP_MIN_SIZE to TD_MAP_MAX_SIZE; TD_ERR_IO
 * when the sink fell short, what it accepted left in it; TD_ERR_NOMEM when
 * working memory (about 21 KiB plus 8 bytes per track) cannot be
 * allocated, with nothing put.
 */
td_status td_disk_svg(const td_disk *disk, const td_map_options *options, const td_sink *sink);

/* ===== File systems ===================================================== */

/*
 * What is on a disk: its file system, its files, and what each sector that
 * is not good held. td_fs_open identifies the file system of a loaded disk
 * (FAT12 and FAT16, CP/M 2.2 and 3, HP's LIF), lists its files and maps
 * every bad sector of the volume to what it held; td_fs_read reads a file.
 * The file system is read through the raw geometry of the disk
 * (td_disk_geometry): logical sector n is the n-th sector of the raw image.
 * Everything on the disk is treated as hostile: a chain, extent or entry
 * that loops, crosses another or leaves the volume gets a problem line and
 * the rest is still listed; every cluster or block is visited at most once,
 * so time and memory follow the size of the disk. How CP/M parameters are
 * found is told in docs/cpm-detection.md.
 */

/* The kinds of file system. */
typedef enum td_fs_kind {
    TD_FS_UNKNOWN = 0, /* none recognised: `reason` says why */
    TD_FS_FAT12 = 1,   /* FAT with 12-bit entries (fewer than 4085 clusters) */
    TD_FS_FAT16 = 2,   /* FAT with 16-bit entries */
    TD_FS_CPM = 3,     /* CP/M 2.2 or 3 */
    TD_FS_LIF = 4      /* HP's Logical Interchange Format */
} td_fs_kind;

/* td_fs_kind_str: "unknown", "FAT12", "FAT16", "CP/M", "LIF"; "unknown"
 * for any other value. Static lifetime, never null. */
const char *td_fs_kind_str(td_fs_kind kind);

/* How the logical tracks of a two-sided CP/M disk run. */
#define TD_CPM_SIDES_ALTERNATE 0 /* cylinder by cylinder, head 0 then head 1 (the raw image's order) */
#define TD_CPM_SIDES_OUT_OUT 1   /* head 0 from cylinder 0 outward, then head 1 from cylinder 0 */

/* The largest number of sectors a CP/M track of td_cpm_params holds. */
#define TD_CPM_MAX_SECTORS 256

/* The parameters of a CP/M file system. */
typedef struct td_cpm_params {
    uint32_t sector_size;     /* bytes per sector, 128 to 8192; 0 in a forced set: the geometry's */
    uint32_t sectors;         /* sectors per track, 1 to TD_CPM_MAX_SECTORS; 0: the geometry's */
    uint32_t tracks;          /* logical tracks of the file system, reserved ones included; 0: all */
    uint32_t reserved_tracks; /* system tracks before the directory, 0 to 255 */
    uint32_t block_size;      /* bytes per allocation block: 1024, 2048, 4096, 8192 or 16384 */
    uint32_t dir_entries;     /* directory entries of 32 bytes, 16 to 8192 */
    uint32_t dir_blocks;      /* blocks set aside for the directory; 0: as many as its entries fill */
    uint32_t skew;            /* logical sector i is physical sector (i x skew) mod `sectors`, moved on
                                 past those taken; 1 (or 0) for none; unused with a `skew_table` */
    uint32_t skew_table_len;  /* 0, or `sectors`: physical position (from 0) of each logical sector */
    uint8_t skew_table[TD_CPM_MAX_SECTORS]; /* the table, `skew_table_len` entries */
    uint8_t side_order;                     /* TD_CPM_SIDES_ALTERNATE or TD_CPM_SIDES_OUT_OUT */
    uint8_t block_bits;                     /* 8 or 16: the width of block numbers; 0: by the volume's size */
    uint8_t version;  /* 2 for CP/M 2.2, 3 for CP/M 3 (labels, date stamps); 0 in a forced set: 3 */
    char diskdef[64]; /* the cpmtools definition they match, NUL-terminated; "" for none */
} td_cpm_params;

/*
 * td_cpm_params_parse: reads a parameter set from `text`, a list of
 * NAME=VALUE separated by commas: sector=BYTES, sectors=N, tracks=N,
 * reserved=N (also boot=N), block=BYTES (or 1K, 2K, ...), dir=N,
 * dirblocks=N, skew=N,
 * sides=alternate|outout, bits=8|16, version=2|3. `block` and `dir` are
 * needed; every other name keeps its default (the geometry's sector size
 * and sectors, every track, no reserved track, no skew, alternate sides,
 * block width by size, version 3).
 * Returns TD_OK with `*params` set; TD_ERR_INVALID for an unknown name, a
 * value out of range or a missing `block` or `dir`, leaving it unchanged.
 */
td_status td_cpm_params_parse(const char *text, td_cpm_params *params);

/*
 * td_cpm_params_text: the parameters of `params` as a user checks them,
 * e.g. "512-byte sectors, 10 a track, 40 tracks (1 reserved), 1K blocks,
 * 64 directory entries, skew 1, 8-bit block numbers", into `buf`: at most
 * `size` bytes with the terminating NUL (cut short but terminated when it
 * does not fit; nothing for `size` 0). Returns the length of the whole
 * text, as snprintf does; 256 bytes always hold it.
 */
size_t td_cpm_params_text(const td_cpm_params *params, char *buf, size_t size);

/* What td_fs_open looks for; a null pointer means all zero. */
typedef struct td_fs_options {
    td_fs_kind kind;          /* TD_FS_UNKNOWN: identify; else only this kind is read (FAT12 and FAT16
                                 both stand for FAT) */
    const td_cpm_params *cpm; /* CP/M: these parameters, not detected (kind TD_FS_CPM or unknown) */
    const char *diskdefs;     /* the text of a cpmtools diskdefs file (NUL-terminated), whose
                                 definitions CP/M detection tries too; null: none */
    const char *diskdef;      /* CP/M: this definition of `diskdefs`, not detected; null: detect */
    int deleted;              /* 1: list deleted entries too (marked TD_FS_FILE_DELETED) */
} td_fs_options;

/* What a listed file is, besides a plain file (td_fs_file.flags). */
#define TD_FS_FILE_DIRECTORY 0x01 /* a FAT subdirectory; its files follow with its path */
#define TD_FS_FILE_DELETED 0x02   /* a deleted entry (only with td_fs_options.deleted) */
#define TD_FS_FILE_DAMAGED 0x04   /* a bad sector held part of it (see its damage ranges) */
#define TD_FS_FILE_BROKEN                                                                                    \
    0x08 /* its chain, extents or entry are inconsistent: `readable` bytes                                   \
            can be read, a problem line says why */

/* A date and time kept by the file system. */
typedef struct td_fs_date {
    uint16_t year;  /* full year, e.g. 1986; 0: no date kept */
    uint8_t month;  /* 1 to 12 */
    uint8_t day;    /* 1 to 31 */
    uint8_t hour;   /* 0 to 23 */
    uint8_t minute; /* 0 to 59 */
    uint8_t second; /* 0 to 59 */
} td_fs_date;

/* One listed file. */
typedef struct td_fs_file {
    const char *name;       /* UTF-8, NUL-terminated; FAT: the path from the root, '/' between names, the
                               long name where one is kept; never empty */
    const char *short_name; /* FAT: the 8.3 name ("NAME.EXT"); CP/M, LIF: `name` */
    uint64_t size;          /* bytes: FAT its size field; CP/M its records x 128; LIF its blocks x 256 */
    uint64_t readable;      /* bytes td_fs_read gives: `size`, or fewer for a broken or deleted file */
    uint32_t flags;         /* TD_FS_FILE_* */
    uint8_t attributes;     /* FAT: the attribute byte; CP/M: 1 read-only, 2 system, 4 archived */
    uint8_t user;           /* CP/M: the user area, 0 to 15; else 0 */
    uint16_t lif_type;      /* LIF: the file type; else 0 */
    td_fs_date date;        /* FAT: last written; CP/M 3: updated (or created); LIF: made */
    uint32_t damage_first;  /* index of its first range in td_fs.damage */
    uint32_t damage_count;  /* its ranges (sectors that held part of it), in byte order */
} td_fs_file;

/* What a sector of the volume held (td_fs_damage.area). */
typedef enum td_fs_area {
    TD_FS_AREA_FILE = 0,      /* bytes `first` to `last` of file `file` */
    TD_FS_AREA_SLACK = 1,     /* the space behind the end of file `file` in its last cluster or block */
    TD_FS_AREA_DIRECTORY = 2, /* the directory (the root's, or subdirectory `file`'s) */
    TD_FS_AREA_FAT = 3,       /* the file allocation table */
    TD_FS_AREA_BOOT = 4,      /* the boot sector, reserved sectors or system tracks */
    TD_FS_AREA_FREE = 5,      /* space no file uses */
    TD_FS_AREA_OUTSIDE = 6    /* past the end of the file system */
} td_fs_area;

/* td_fs_area_str: "file", "slack", "directory", "FAT", "boot area", "free
 * space", "outside the file system"; "unknown" for any other value. */
const char *td_fs_area_str(td_fs_area area);

/* Why a sector is bad (td_fs_damage.reason). */
typedef enum td_fs_bad {
    TD_FS_BAD_MISSING = 0,    /* no sector of that number on its track */
    TD_FS_BAD_NO_DATA = 1,    /* the sector was found but no data was stored */
    TD_FS_BAD_READ_ERROR = 2, /* the original disk gave a data error (flag TD_FLAG_CRC_ERROR) */
    TD_FS_BAD_CORRUPT = 3     /* corrupt in the image file: its CRC does not match, or it does not
                                 expand to the sector size */
} td_fs_bad;

/* td_fs_bad_str: "missing", "no data", "data error", "corrupt in the
 * image file"; "unknown" for any other value. */
const char *td_fs_bad_str(td_fs_bad reason);

/* One bad sector of the volume and what it held. */
typedef struct td_fs_damage {
    uint8_t cylinder; /* its physical cylinder */
    uint8_t head;     /* its physical head */
    uint8_t sector;   /* its sector number */
    uint8_t reason;   /* td_fs_bad */
    uint8_t area;     /* td_fs_area */
    uint32_t file;    /* index in td_fs.files for AREA_FILE, AREA_SLACK and a subdirectory's
                         AREA_DIRECTORY; UINT32_MAX otherwise */
    uint64_t first;   /* AREA_FILE: first byte of the file it held */
    uint64_t last;    /* AREA_FILE: last byte it held (inclusive) */
} td_fs_damage;

/* The file system of a disk, as td_fs_open reads it. Every field is
 * read-only; the pointers point into its own memory, valid until
 * td_fs_free. */
typedef struct td_fs {
    td_fs_kind kind;                 /* what it is */
    const char *description;         /* one line a user can check, e.g. "FAT12, 512-byte sectors, 2 a cluster,
                                        2 FATs of 2 sectors, 112 root entries, 720 sectors, media 0xFD";
                                        for TD_FS_UNKNOWN the reason */
    const char *label;               /* volume label, "" for none */
    int ambiguous;                   /* CP/M: 1 when other parameter sets read the directory as well but give
                                        other files; the files are those of `cpm`, the others in `candidates` */
    td_cpm_params cpm;               /* TD_FS_CPM: the parameters it was read with */
    const td_cpm_params *candidates; /* CP/M: the sets that read the directory as well as `cpm` */
    uint32_t candidate_count;
    const td_fs_file *files; /* `file_count` files in directory order, a subdirectory's after it */
    uint32_t file_count;
    const td_fs_damage *damage; /* one per bad sector of the volume, in logical order */
    uint32_t damage_count;
    const td_fs_damage *file_damage; /* the AREA_FILE ranges, grouped by file (td_fs_file.damage_first) */
    uint32_t file_damage_count;
    const char *const *problems; /* `problem_count` lines naming what is wrong and where */
    uint32_t problem_count;
    uint32_t problems_dropped; /* further problems, not kept (at most TD_FS_MAX_PROBLEMS are) */
    const td_disk *disk;       /* the disk read; it must stay loaded while the record is used */
    void *memory;              /* private */
} td_fs;

/* The most problem lines a td_fs keeps. */
#define TD_FS_MAX_PROBLEMS 1000

/*
 * td_fs_open: identifies the file system of the loaded (or damaged) `disk`
 * and reads its directory into `fs`. Without a kind in `options` it tries
 * FAT (a parameter block that fits the geometry, or a DOS 1.x media byte),
 * LIF (the volume header's identifier) and CP/M (the parameter sets that
 * read the directory best, see td_fs.ambiguous), in this order.
 * The caller passes a record `fs`, emptied first and not released:
 * release it with td_fs_free. `disk` must stay loaded while `fs` is used.
 * Returns TD_OK with `fs` read; its kind is TD_FS_UNKNOWN, with the reason
 * in `description`, when nothing was recognised (or not the forced kind).
 * Returns TD_ERR_INVALID with `fs` empty when `options` name a diskdef
 * that `diskdefs` does not define, or a CP/M set that does not fit the
 * disk. Returns TD_ERR_NOMEM with `fs` empty when memory runs out.
 * Time and memory: linear in the disk's sectors.
 */
td_status td_fs_open(const td_disk *disk, const td_fs_options *options, td_fs *fs);

/*
 * td_fs_read: puts the `readable` bytes of file `index` of `fs` into
 * `sink` (nothing for a directory). Bytes of bad sectors are put as the
 * sector holds them (or 0x00 where it holds none): the damage ranges of
 * the file say which they are.
 * Returns TD_OK; TD_ERR_INVALID, putting nothing, for an index out of
 * range; TD_ERR_IO when the sink fell short; TD_ERR_NOMEM when a sector
 * buffer cannot be allocated.
 */
td_status td_fs_read(const td_fs *fs, uint32_t index, const td_sink *sink);

/* td_fs_free: releases what `fs` holds and leaves it empty. Safe on an
 * empty record and when called twice. */
void td_fs_free(td_fs *fs);

#ifdef __cplusplus
}
#endif

#endif /* TELEDISK_H */
