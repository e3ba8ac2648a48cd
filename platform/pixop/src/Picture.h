// The checked view of a picture record that every operation works on. A
// record becomes a Picture only through Describe, which refuses anything the
// operations could not handle without reading or writing outside the planes
// the record declares.
#ifndef PIXOP_SRC_PICTURE_H
#define PIXOP_SRC_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pixop/pixop.h"

namespace pixop {

enum class Layout { kI420, kNV12, kNV21, kRGB24, kRGBA };

struct Plane {
  uint8_t* data = nullptr;
  int width = 0;        // samples
  int height = 0;       // rows
  int stride = 0;       // bytes
  int sampleBytes = 1;  // 2 for interleaved chroma pairs, 3 or 4 for packed RGB
  int RowBytes() const { return width * sampleBytes; }
};

struct Picture {
  Layout layout = Layout::kI420;
  int width = 0;  // of plane 0
  int height = 0;
  int planeCount = 0;
  Plane planes[3];
};

inline bool IsYuv(Layout l) { return l == Layout::kI420 || l == Layout::kNV12 || l == Layout::kNV21; }
inline bool IsSemiPlanar(Layout l) { return l == Layout::kNV12 || l == Layout::kNV21; }

// PIXOP_OK with pic filled, or the reason the record is refused.
int Describe(const PIXOP_IMG* img, Picture* pic);

// Describes both records and refuses output planes that overlap input ones.
// With evenYuv, a YUV side must also have an even width and height (the 4:2:0
// routines handle chroma of rounded-up size, which the record would not hold).
int DescribePair(const PIXOP_IMG* in, const PIXOP_IMG* out, bool evenYuv, Picture* a, Picture* b);

// Uninitialised bytes for intermediate planes; Get returns null when the
// memory cannot be had.
// Work memory of the calling thread, valid until its next Get.
class Scratch {
 public:
  uint8_t* Get(size_t bytes);
};

// A packed byte plane of width x height at data.
Plane ScratchPlane(uint8_t* data, int width, int height);

// Interleaves separate U and V planes into the pair plane of an NV12 or NV21
// picture.
void MergeChroma(const Plane& u, const Plane& v, const Plane& pairs, Layout layout);

// One plane transformed by a rotation code from src into dst, which has the
// turned size. Byte planes take every code, interleaved pair planes the codes
// that keep the direction of the rows (0, 4, 5).
void TransformPlane(const Plane& src, const Plane& dst, int code);

// The chroma of in, turned by code, written into the chroma of out in out's
// layout. Both are checked YUV pictures of matching (turned) sizes.
int TransformChroma(const Picture& in, const Picture& out, int code);

}  // namespace pixop

#endif  // PIXOP_SRC_PICTURE_H
