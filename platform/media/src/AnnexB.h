// Rewrites an H.264 or H.265 byte stream as the engine reads it: every NAL
// unit behind a 4-byte start code, trailing zero bytes gone, and no SEI or
// access-unit delimiter.
#ifndef MEDIA_SRC_ANNEXB_H
#define MEDIA_SRC_ANNEXB_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace android {
namespace media_internal {

enum class NalSyntax { kH264, kH265 };

// NAL unit type of the unit whose header starts at header.
int NalType(NalSyntax syntax, uint8_t header);
// True for the units the engine must never see in front of or inside a frame.
bool IsDroppedNal(NalSyntax syntax, uint8_t header);
// Appends the units of data (3- or 4-byte start codes) to out; returns the
// number of units written.
size_t AppendNormalized(NalSyntax syntax, const uint8_t* data, size_t size,
                        std::vector<uint8_t>* out);

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_ANNEXB_H
