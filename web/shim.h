/*
 * shim.h - the web page's view of the library: one call reads an image the
 * way the programs do, and the page takes back what they would print or
 * write, as a JSON report and byte blocks.
 *
 * The page runs it in a worker, compiled to WebAssembly (web/CMakeLists.txt);
 * it compiles natively as well. The calling order is tdw_open, filling
 * tdw_input, tdw_read, then any number of tdw_report and tdw_output calls,
 * then tdw_close; or, to merge the file with others later, tdw_keep
 * before tdw_close, and tdw_same_disks and tdw_merge between them.
 */
#ifndef SECTORTOOLS_WEB_SHIM_H
#define SECTORTOOLS_WEB_SHIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One opened file and everything made from it. Opaque. */
typedef struct tdw_session tdw_session;

/* What tdw_output hands out. */
typedef enum tdw_output_kind {
    TDW_OUTPUT_RAW = 0,    /* the raw disk (.ima) */
    TDW_OUTPUT_IMD = 1,    /* the ImageDisk file (.imd) */
    TDW_OUTPUT_SVG = 2,    /* the picture of the disk */
    TDW_OUTPUT_HFE = 3,    /* the HFE file (.hfe) */
    TDW_OUTPUT_FILE = 5,   /* the file tdw_read_file read last */
    TDW_OUTPUT_REPORT = 4, /* sectorexport's JSON Lines report of the file
                            * (--report): its one line, with the line feed;
                            * of a merge, sectormerge's JSON report */
    TDW_OUTPUT_D88 = 6,    /* the D88 file (.d88) */
    TDW_OUTPUT_EDSK = 7    /* the Extended DSK file (.dsk) */
} tdw_output_kind;

/*
 * tdw_open: a session for a file named `name` (the name its error lines
 * use, NUL-terminated UTF-8) of `size` bytes, with a buffer for them.
 * Returns the session, or null when memory runs out.
 */
tdw_session *tdw_open(const char *name, uint32_t size);

/* tdw_input: the session's buffer of `size` bytes for the file's bytes;
 * never null (a 1-byte block for an empty file). */
uint8_t *tdw_input(tdw_session *session);

/*
 * tdw_read: reads the bytes in the buffer as the programs read a file:
 * unpacks an advanced-compression image, runs the checks of sectorlint
 * and sectorverify, loads the disk model, makes the picture and the
 * exports. `modified` is the file's modification time in seconds since
 * 1970-01-01 UTC, which an ImageDisk file of an image without a comment
 * carries (as sectorexport takes it from the file). Call it once.
 * Returns 0 when everything was read, 1 when the image is damaged or no
 * image (the report tells what was read and the error line), 2 when
 * memory ran out before the report could be made (tdw_report is then the
 * out-of-memory report).
 */
int tdw_read(tdw_session *session, double modified);

/*
 * tdw_report: the report of tdw_read as NUL-terminated JSON, valid until
 * tdw_close, never null. Its members:
 *   name, size                 the file as given
 *   form                       "normal", "advanced-lzw", "advanced-lzss-huffman"
 *                              or "none" (no image signature)
 *   error                      the error line the programs print for the
 *                              image ("" when it reads whole)
 *   header                     the image header as sectorlist prints it, one
 *                              string per line
 *   comment                    {date, text} as sectorlist prints them, and
 *                              calendar_date, the date as "YYYY-MM-DD hh:mm:ss"
 *                              with the month counted from 1 ("" when the
 *                              stored fields name no date); or null
 *   drive_type                 the image header's drive type code
 *   disk                       the disk model: {tracks, sectors, damaged, damage
 *                              (the damage warning line), geometry ({cylinders,
 *                              heads, sectors, first_sector, sector_size} or
 *                              null), states ([{name, count}] per sector state)},
 *                              or null when nothing could be read
 *   raw, imd, hfe, d88, edsk   each export: {made, size, warnings, error}, the
 *                              warning lines and error line of sectorexport
 *                              (its limit line when the export would pass
 *                              the programs' 64 MiB limit, which the page
 *                              keeps too)
 *   picture                    {made, error}: whether the picture was made,
 *                              and sectormap's limit line when it is not
 *   lint                       sectorlint's lines and error line
 *   verify                     sectorverify's lines and error line, with
 *                              mismatches, unexpanded and passed (its exit 0)
 *   files                      what is on the disk, as sectorfiles lists it:
 *                              {filesystem (td_fs_kind_str), text (its line),
 *                              list ([{name, size, readable, date (or null),
 *                              directory, deleted, broken, damaged (the byte
 *                              ranges bad sectors held, "" for none)}], index
 *                              i is file i of tdw_read_file), areas (the
 *                              damaged lines of no file), problems}, or null
 *                              without a disk
 * Lists of lines are {lines, total}: at most the first 1000 lines, and
 * how many there are. Bytes that are not UTF-8 come out as the Latin-1
 * characters of their codes. Out of memory: {error, out_of_memory: true}.
 *
 * The report of TDW_OUTPUT_REPORT is the line `sectorexport --salvage
 * --report=FILE -o . NAME` writes for the file in its own folder: the
 * source is the name given, the target ./NAME.img with the name's
 * extension replaced (the raw export, which the page offers as .ima).
 */
const char *tdw_report(const tdw_session *session);

/*
 * tdw_read_file: reads file `index` of the disk's file system (the order
 * of the report's files.list) into the session, for tdw_output with
 * TDW_OUTPUT_FILE, replacing the file read before. Returns 0; 1 for an
 * index out of range or no file system; 2 when memory ran out (nothing
 * kept).
 */
int tdw_read_file(tdw_session *session, uint32_t index);

/* tdw_output, tdw_output_size: the bytes of `kind` and their count; null
 * and 0 when they were not made. Valid until tdw_close. */
const uint8_t *tdw_output(const tdw_session *session, int kind);
uint32_t tdw_output_size(const tdw_session *session, int kind);

/*
 * tdw_keep: after tdw_read and the outputs taken, releases everything the
 * session holds but its disk model and what the disk reads from, and
 * takes the disk's content hash and print, as the collection run groups
 * dumps of one disk by them. Then only tdw_same_disks, tdw_merge and
 * tdw_close take the session. Returns 1 when the session keeps a disk
 * (read whole or damaged); 0 when it has none, when the disk can be in no
 * group (no raw geometry, no good sector not filled with one byte) or
 * memory ran out: the session then holds the disk no more than the
 * rest, but waits for tdw_close all the same.
 */
int tdw_keep(tdw_session *session);

/*
 * tdw_same_disks: which of the `count` sessions at `sessions` (kept ones;
 * others, and null, count as no disk) are dumps of one disk without being
 * identical, by the collection run's rule for its `same disk:` lines:
 * NUL-terminated JSON, [{"members": [indexes into `sessions`, ascending],
 * "differing": the sectors in which they differ}, ...], the groups in the
 * order of their first member; "[]" for none or when memory runs out.
 * Valid until the next call.
 */
const char *tdw_same_disks(tdw_session *const *sessions, uint32_t count);

/*
 * tdw_merge: a new session holding the merge of the disks of the `count`
 * kept sessions at `sessions`, the first the reference, as `sectormerge
 * DUMP... NAME.EXT` makes it for each name the downloads take, `name`
 * (NUL-terminated UTF-8) and the extension of the format: .ima, .imd,
 * .hfe, .d88, .dsk. The dumps are not changed; the merged disk itself is
 * released once its outputs are made. Its report (tdw_report):
 *   name, dumps                the name given, the dumps' names
 *   error                      sectormerge's line for a merge it does not
 *                              make (dumps of different disks: the refusal
 *                              with its measure), "" when it is made
 *   account                    the account lines sectormerge prints
 *   counts                     {sectors, confirmed, majority, conflict, bad,
 *                              missing} of the account
 *   disk                       the merged disk, as tdw_report's disk
 *   raw, imd, hfe, d88, edsk   each export, as tdw_report's
 * account, counts and disk only when the merge is made. TDW_OUTPUT_REPORT
 * is the JSON that `sectormerge --report=FILE DUMP... NAME.ima` writes.
 * Returns null for a `count` of 0, a session that is not kept, or memory
 * running out before the session was made; release the session with
 * tdw_close.
 */
tdw_session *tdw_merge(tdw_session *const *sessions, uint32_t count, const char *name);

/* tdw_close: releases the session and everything it holds; null is fine. */
void tdw_close(tdw_session *session);

#ifdef __cplusplus
}
#endif

#endif
