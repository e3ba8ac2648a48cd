// Start-code scanning of the units the encoder hands over: Annex-B NAL
// units (H.264, H.265) and byte-aligned H.263 picture, GOB and slice starts.
#ifndef RTPPAYLOAD_STARTCODES_H
#define RTPPAYLOAD_STARTCODES_H

#include <stddef.h>
#include <stdint.h>
#include <vector>

namespace rtppayload {

struct ByteSpan {
  const uint8_t* data;
  size_t size;
};

// Splits an Annex-B buffer into its NAL units (start codes of 3 or 4 bytes,
// trailing zero bytes dropped, empty units skipped). False when the buffer
// does not begin with a start code.
bool SplitAnnexB(const uint8_t* data, size_t size, std::vector<ByteSpan>& nals);

// True when a byte-aligned H.263 start code (16 zero bits, then a 1: picture,
// GOB, slice or end of sequence) begins at data[pos].
inline bool IsH263StartCode(const uint8_t* data, size_t size, size_t pos) {
  return pos + 2 < size && data[pos] == 0 && data[pos + 1] == 0 && (data[pos + 2] & 0x80) != 0;
}

// True when data begins with an H.263 picture start code (22 bits:
// 0000 0000 0000 0000 1000 00).
inline bool IsH263PictureStart(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0 && data[1] == 0 && (data[2] & 0xFC) == 0x80;
}

// Offsets of every byte-aligned H.263 start code after offset 0, ascending.
void FindH263StartCodes(const uint8_t* data, size_t size, std::vector<size_t>& offsets);

}  // namespace rtppayload

#endif  // RTPPAYLOAD_STARTCODES_H
