// The stream decoder of advanced-compression images of version 20 and up:
// LZSS over a 4 KiB window, with the symbols coded by an adaptive Huffman
// tree (docs/advanced-compression.md). Internal to the library; the fuzz
// targets and the unit tests call it directly.
#ifndef TELEDISK_LZSS_HUFFMAN_H
#define TELEDISK_LZSS_HUFFMAN_H

#include "teledisk.h"

#include "decode_output.h"

#include <cstddef>
#include <cstdint>

/*
 * td_lzss_huffman_decode: decodes the `len` bytes at `in` (any bytes at all; a
 * null `in` is fine when `len` is 0) into `out`, at most `cap` bytes.
 * `out` may be null to measure the decoded length only; otherwise it has
 * room for `cap` bytes.
 * The stream has no end mark: decoding stops when the input runs out, and
 * an item whose code or position is cut by the end of the input is dropped.
 * Returns TD_OK with `*out_len` the decoded length; TD_ERR_INVALID when the
 * stream decodes to more than `cap` bytes, with the first `cap` of them
 * written and `*out_len` = `cap`. Reads nothing outside the input, writes
 * nothing beyond `cap`, allocates nothing.
 */
td_status td_lzss_huffman_decode(const uint8_t *in, size_t len, uint8_t *out, uint32_t cap,
                                 uint32_t *out_len) noexcept;

/*
 * td_lzss_huffman_decode_into: the same decoding into `output`, which bounds it and
 * may grow its own block (decode_output.h); the status as above, with
 * output.full() telling a stream that decodes to more than the output's cap
 * and output.out_of_memory() one whose block could not grow.
 */
td_status td_lzss_huffman_decode_into(const uint8_t *in, size_t len, decode_output &output) noexcept;

#endif
