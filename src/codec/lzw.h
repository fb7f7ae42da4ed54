// The stream decoder of advanced-compression images of versions below 20:
// blocks of 12-bit LZW codes, each block with a fresh dictionary
// (docs/advanced-compression.md). Internal to the library; the fuzz targets
// and the unit tests call it directly.
#ifndef TELEDISK_LZW_H
#define TELEDISK_LZW_H

#include "teledisk.h"

#include "decode_output.h"

#include <cstddef>
#include <cstdint>

/*
 * td_lzw_decode: decodes the blocks in the `len` bytes at `in` (any bytes
 * at all; a null `in` is fine when `len` is 0) into `out`, at most `cap`
 * bytes. `out` may be null to measure the decoded length only; otherwise it
 * has room for `cap` bytes.
 * The last block must end exactly at the end of the input.
 * Returns TD_OK with `*out_len` the decoded length (0 for no input).
 * Returns TD_ERR_INVALID, with `*out_len` the bytes decoded before the
 * fault and those bytes written, when a lone byte stands where a block
 * header should, a block header announces no codes, a count that is not a
 * multiple of 3 or more than 4096 codes, a block runs past the end of the
 * input (nothing of it is decoded), a block begins with a code of 256 or
 * more, or a code lies beyond the dictionary; also when the stream decodes
 * to more than `cap` bytes, with the first `cap` of them written.
 * Reads nothing outside the input, writes nothing beyond `cap`, allocates
 * nothing.
 */
td_status td_lzw_decode(const uint8_t *in, size_t len, uint8_t *out, uint32_t cap,
                        uint32_t *out_len) noexcept;

/*
 * td_lzw_decode_into: the same decoding into `output`, which bounds it and
 * may grow its own block (decode_output.h); the status as above, with
 * output.full() telling a stream that decodes to more than the output's cap
 * and output.out_of_memory() one whose block could not grow.
 */
td_status td_lzw_decode_into(const uint8_t *in, size_t len, decode_output &output) noexcept;

#endif
