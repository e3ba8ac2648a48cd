// The MediaCodec encoder behind CEncoder. Only the device encoder list is
// here so far; the encoder itself extends this class.
#ifndef HAL_CODECS_CMEDIACODECENCODER_H
#define HAL_CODECS_CMEDIACODECENCODER_H

#include "CEncoder.h"

class CMediaCodecEncoder : public CEncoder {
 public:
  // Asks the codec list for HEVC, AVC and H.263 encoders and writes the
  // labels of those present, comma-separated, into buffer. A label that
  // does not fit with its separator and the terminating zero is left out
  // and logged. 0 when a label was written, 1 otherwise (also for a null
  // buffer or a size below 1, which are left untouched).
  static int getDeviceCodecCapability(char* buffer, int size);
};

#endif  // HAL_CODECS_CMEDIACODECENCODER_H
