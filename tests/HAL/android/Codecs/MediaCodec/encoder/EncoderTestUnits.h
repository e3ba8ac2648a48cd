// Hand-made NAL units of the encoder tests, each behind a 4-byte start code.
#ifndef TESTS_HAL_CODECS_ENCODER_ENCODERTESTUNITS_H
#define TESTS_HAL_CODECS_ENCODER_ENCODERTESTUNITS_H

#include <cstdint>
#include <vector>

#include "EncoderTestSupport.h"

namespace enctest {

// H.264
inline const std::vector<uint8_t> kSps = Nal({0x67, 0x42, 0xC0, 0x1E}, 6);
// The type of an H.264 unit is the low five bits of its header byte, so 0x68 is type 8. With start
// code, header and body this unit is 4 + 2 + 4 = 10 bytes.
inline const std::vector<uint8_t> kPps = Nal({0x68, 0xCE}, 4);
inline const std::vector<uint8_t> kSei = Nal({0x06, 0x05}, 10);
inline const std::vector<uint8_t> kIdr = Nal({0x65, 0x88}, 40);
inline const std::vector<uint8_t> kIdrB = Nal({0x65, 0x99}, 30);
inline const std::vector<uint8_t> kP = Nal({0x41, 0x9A}, 20);
inline const std::vector<uint8_t> kAud = Nal({0x09, 0xF0}, 0);
// H.265
inline const std::vector<uint8_t> kVps = Nal({0x40, 0x01}, 8);
inline const std::vector<uint8_t> kHsps = Nal({0x42, 0x01}, 12);
inline const std::vector<uint8_t> kHpps = Nal({0x44, 0x01}, 4);
// The type of an H.265 unit sits one bit up, in (byte >> 1) & 0x3F: 0x26 gives 19 and 0x28 below
// gives 20.
inline const std::vector<uint8_t> kIdrW = Nal({0x26, 0x01}, 40);
inline const std::vector<uint8_t> kIdrN = Nal({0x28, 0x01}, 40);
// Differs from kTrailP in bit 3 of the third byte alone, so a test that treats them differently
// depends on that code.
inline const std::vector<uint8_t> kTrailI = Nal({0x02, 0x01, 0x98}, 20);  // slice type code 3
inline const std::vector<uint8_t> kTrailP = Nal({0x02, 0x01, 0x90}, 20);  // slice type code 2
inline const std::vector<uint8_t> kCra = Nal({0x2A, 0x01}, 20);
inline const std::vector<uint8_t> kTrailN = Nal({0x00, 0x01}, 20);

}  // namespace enctest

#endif  // TESTS_HAL_CODECS_ENCODER_ENCODERTESTUNITS_H
