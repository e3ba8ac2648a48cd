// Values of the codec formats: buffer flags, colour formats, profiles and
// levels, as the engine passes them.
#ifndef MEDIA_MEDIACODECCONSTANTS_H
#define MEDIA_MEDIACODECCONSTANTS_H

#include <cstdint>

namespace android {

// Gives the numbers that codec formats and buffers carry, in three styles. Buffer flags are single
// bits that combine, so 5 is a key frame that also ends the stream. Profiles and levels also have
// one bit each, with levels rising in value. Colour formats and bitrate modes are plain
// identifiers.
constexpr uint32_t BUFFER_FLAG_KEY_FRAME = 1;
constexpr uint32_t BUFFER_FLAG_SYNCFRAME = 1;
constexpr uint32_t BUFFER_FLAG_CODEC_CONFIG = 2;
constexpr uint32_t BUFFER_FLAG_CODECCONFIG = 2;
constexpr uint32_t BUFFER_FLAG_END_OF_STREAM = 4;
constexpr uint32_t BUFFER_FLAG_EOS = 4;

// Compare these for equality, not with a mask: 19 and 21 share bits 16 and 1.
constexpr int32_t COLOR_FormatYUV420Planar = 19;             // I420
constexpr int32_t COLOR_FormatYUV420SemiPlanar = 21;         // NV12
constexpr int32_t COLOR_FormatYUV420Flexible = 0x7F420888;   // described by "image-data"
constexpr int32_t COLOR_FormatVendorSemiPlanar = 0x7FA30C04; // NV12 with large alignment

// These are not the profile_idc numbers of an H.264 stream, where Baseline is 66 and High is 100,
// so a value parsed from a parameter set must be mapped first.
constexpr int32_t AVCProfileBaseline = 0x01;
constexpr int32_t AVCProfileMain = 0x02;
constexpr int32_t AVCProfileExtended = 0x04;
constexpr int32_t AVCProfileHigh = 0x08;
// One bit per level in ascending order, with 1b between 1 and 1.1, so a larger value is a higher
// level. Level 3.1 is the tenth, 1 << 9 = 0x200.
constexpr int32_t AVCLevel1 = 0x01;
constexpr int32_t AVCLevel1b = 0x02;
constexpr int32_t AVCLevel11 = 0x04;
constexpr int32_t AVCLevel12 = 0x08;
constexpr int32_t AVCLevel13 = 0x10;
constexpr int32_t AVCLevel2 = 0x20;
constexpr int32_t AVCLevel21 = 0x40;
constexpr int32_t AVCLevel22 = 0x80;
constexpr int32_t AVCLevel3 = 0x100;
constexpr int32_t AVCLevel31 = 0x200;
constexpr int32_t AVCLevel32 = 0x400;
constexpr int32_t AVCLevel4 = 0x800;
constexpr int32_t AVCLevel41 = 0x1000;
constexpr int32_t AVCLevel42 = 0x2000;
constexpr int32_t AVCLevel5 = 0x4000;
constexpr int32_t AVCLevel51 = 0x8000;
constexpr int32_t AVCLevel52 = 0x10000;

constexpr int32_t HEVCProfileMain = 0x01;
constexpr int32_t HEVCProfileMain10 = 0x02;
// Main-tier level n has the constant 4^k; its high tier twice that.
constexpr int32_t HEVCMainTierLevel1 = 0x1;
// Tiers alternate, so numeric order goes by level first and tier second: High 3 (0x80) lies above
// Main 3 (0x40) but below Main 3.1 (0x100).
constexpr int32_t HEVCHighTierLevel1 = 0x2;
constexpr int32_t HEVCMainTierLevel2 = 0x4;
constexpr int32_t HEVCHighTierLevel2 = 0x8;
constexpr int32_t HEVCMainTierLevel21 = 0x10;
constexpr int32_t HEVCHighTierLevel21 = 0x20;
constexpr int32_t HEVCMainTierLevel3 = 0x40;
constexpr int32_t HEVCHighTierLevel3 = 0x80;
constexpr int32_t HEVCMainTierLevel31 = 0x100;
constexpr int32_t HEVCHighTierLevel31 = 0x200;
constexpr int32_t HEVCMainTierLevel4 = 0x400;
constexpr int32_t HEVCHighTierLevel4 = 0x800;
constexpr int32_t HEVCMainTierLevel41 = 0x1000;
constexpr int32_t HEVCHighTierLevel41 = 0x2000;
constexpr int32_t HEVCMainTierLevel5 = 0x4000;
constexpr int32_t HEVCHighTierLevel5 = 0x8000;
constexpr int32_t HEVCMainTierLevel51 = 0x10000;
constexpr int32_t HEVCHighTierLevel51 = 0x20000;
constexpr int32_t HEVCMainTierLevel52 = 0x40000;
constexpr int32_t HEVCHighTierLevel52 = 0x80000;
constexpr int32_t HEVCMainTierLevel6 = 0x100000;
constexpr int32_t HEVCHighTierLevel6 = 0x200000;
constexpr int32_t HEVCMainTierLevel61 = 0x400000;
constexpr int32_t HEVCHighTierLevel61 = 0x800000;
constexpr int32_t HEVCMainTierLevel62 = 0x1000000;
constexpr int32_t HEVCHighTierLevel62 = 0x2000000;

constexpr int32_t H263ProfileBaseline = 0x01;
constexpr int32_t H263Level10 = 0x01;

// "bitrate-mode" values.
constexpr int32_t BITRATE_MODE_CQ = 0;
// Modes are distinct values, and CQ is 0, so a zero does not mean unset.
constexpr int32_t BITRATE_MODE_VBR = 1;
constexpr int32_t BITRATE_MODE_CBR = 2;
constexpr int32_t BITRATE_MODE_VENDOR_VT_CBR = 0x7F000001;

}  // namespace android

#endif  // MEDIA_MEDIACODECCONSTANTS_H
