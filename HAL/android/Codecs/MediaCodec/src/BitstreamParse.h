// Reading H.264 and H.265 byte streams (Annex B): NAL units, and picture
// sizes from sequence parameter sets. The input comes from the far end: every
// read is bounded by the bytes given, and a parameter set that is truncated
// or gives sizes outside 16..4096 (even) reports no size.
#ifndef HAL_CODECS_BITSTREAMPARSE_H
#define HAL_CODECS_BITSTREAMPARSE_H

#include <cstdint>

#include "android/RefBase.h"
#include "media/ABitReader.h"
#include "media/ABuffer.h"

// One ue(v) value. More than 31 leading zero bits, or a reader that runs
// out, gives 0xFFFFFFFF (no valid element of these parameter sets has it).
uint32_t parseUE(android::ABitReader* reader);

// Sizes of an H.264 SPS starting at its NAL header byte. flag: no VUI and
// picture order count type 0. A malformed SPS gives 0 for every size and
// flag false.
void FindAVCDimensions(const unsigned char* sps, int length, int* width, int* height,
                       int* cropWidth, int* cropHeight, bool& flag);

// Next NAL unit of an Annex-B buffer: 0 with the unit (trailing zeros
// removed), -11 when the data holds no complete unit.
int getNextNALUnit(const unsigned char** data, unsigned long* size, const unsigned char** nalStart,
                   unsigned long* nalSize, bool startCodeFollows);

// A copy of the first H.265 NAL unit of that type, without its start code;
// null when there is none.
android::sp<android::ABuffer> FindNALForHEVC(const unsigned char* data, unsigned long size,
                                              unsigned type);

// Coded size and conformance window of the first H.265 SPS in the buffer.
// No SPS: nothing is written. A malformed one: width and height 0, the
// offsets are not written. Without a conformance window the offsets are not
// written either.
void MakeHEVCCodecSpecificData(const unsigned char* data, unsigned long size, int* width,
                               int* height, int* left, int* right, int* top, int* bottom);

#endif  // HAL_CODECS_BITSTREAMPARSE_H
