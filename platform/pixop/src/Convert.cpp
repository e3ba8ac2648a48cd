// pixop_csc and pixop_cpy.
#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include "Picture.h"

namespace pixop {
namespace {

// Converts pictures between RGB and YUV layouts, or copies them plane by plane, with libyuv doing
// the pixel work. Both entry points first have DescribePair turn the two records into checked
// Pictures and then compare sizes and layouts, so the helpers take their arguments as valid. In a
// conversion, equal layouts become a plain copy, two YUV layouts share the chroma transform used
// for rotation, and RGB to or from YUV goes to a libyuv routine chosen by layout. Paths that need
// the thread's scratch memory can also fail for lack of it.
bool IsRgb(Layout l) { return l == Layout::kRGB24 || l == Layout::kRGBA; }

// libyuv refuses only arguments that the records' checks have ruled out.
int Result(int libyuvResult) { return libyuvResult == 0 ? PIXOP_OK : PIXOP_ERR_GEOMETRY; }

// libyuv names packed formats by the order of a little-endian word: its RAW
// is R,G,B in memory and its ABGR is R,G,B,A in memory.
int RgbaToYuv(const Plane& s, const Picture& out) {
  const Plane& y = out.planes[0];
  const Plane& c1 = out.planes[1];
  // For NV12 and NV21 this plane keeps its null defaults, so it may be read in the I420 case
  // alone.
  const Plane& c2 = out.planes[2];
  const int w = out.width;
  const int h = out.height;
  switch (out.layout) {
    case Layout::kI420:
      return Result(libyuv::ABGRToI420(s.data, s.stride, y.data, y.stride, c1.data, c1.stride,
                                       c2.data, c2.stride, w, h));
    case Layout::kNV12:
      return Result(
          libyuv::ABGRToNV12(s.data, s.stride, y.data, y.stride, c1.data, c1.stride, w, h));
    // Stands for NV21: pixop_csc calls this with YUV outputs only, and the other two are handled
    // above.
    default:
      return Result(
          libyuv::ABGRToNV21(s.data, s.stride, y.data, y.stride, c1.data, c1.stride, w, h));
  }
}

int Rgb24ToYuv(const Plane& s, const Picture& out) {
  const Plane& y = out.planes[0];
  const Plane& c1 = out.planes[1];
  const int w = out.width;
  const int h = out.height;
  if (out.layout == Layout::kI420) {
    const Plane& c2 = out.planes[2];
    return Result(libyuv::RAWToI420(s.data, s.stride, y.data, y.stride, c1.data, c1.stride,
                                    c2.data, c2.stride, w, h));
  }
  // To a semi-planar layout through separate U and V planes.
  const size_t plane = static_cast<size_t>(c1.width) * static_cast<size_t>(c1.height);
  Scratch scratch;
  // One block holds both planes. The pair plane's width counts pairs, so it is also the width of U
  // and of V: a 640 x 480 picture has 320 x 240 pairs, 76800 bytes a plane and 153600 in all.
  uint8_t* mem = scratch.Get(2 * plane);
  if (mem == nullptr) return PIXOP_ERR_MEMORY;
  const Plane u = ScratchPlane(mem, c1.width, c1.height);
  const Plane v = ScratchPlane(mem + plane, c1.width, c1.height);
  const int rc = Result(libyuv::RAWToI420(s.data, s.stride, y.data, y.stride, u.data, u.stride,
                                          v.data, v.stride, w, h));
  // MergeChroma picks the byte order from the layout, U first for NV12 and V first for NV21. Luma
  // already went straight to the output.
  if (rc == PIXOP_OK) MergeChroma(u, v, c1, out.layout);
  return rc;
}

int YuvToRgb(const Picture& in, const Plane& d, bool rgba) {
  const Plane& y = in.planes[0];
  const Plane& c1 = in.planes[1];
  const Plane& c2 = in.planes[2];
  const int w = in.width;
  const int h = in.height;
  int rc;
  switch (in.layout) {
    case Layout::kI420:
      rc = rgba ? libyuv::I420ToABGR(y.data, y.stride, c1.data, c1.stride, c2.data, c2.stride,
                                     d.data, d.stride, w, h)
                : libyuv::I420ToRAW(y.data, y.stride, c1.data, c1.stride, c2.data, c2.stride,
                                    d.data, d.stride, w, h);
      break;
    case Layout::kNV12:
      rc = rgba ? libyuv::NV12ToABGR(y.data, y.stride, c1.data, c1.stride, d.data, d.stride, w, h)
                : libyuv::NV12ToRAW(y.data, y.stride, c1.data, c1.stride, d.data, d.stride, w, h);
      break;
    default:
      rc = rgba ? libyuv::NV21ToABGR(y.data, y.stride, c1.data, c1.stride, d.data, d.stride, w, h)
                : libyuv::NV21ToRAW(y.data, y.stride, c1.data, c1.stride, d.data, d.stride, w, h);
      break;
  }
  return Result(rc);
}

void CopyPlanes(const Picture& in, const Picture& out) {
  // Code 0 copies RowBytes per row, so packed RGB and pair planes work too: a 640-pixel RGB24 row
  // moves 1920 bytes, and stride padding stays untouched.
  for (int i = 0; i < in.planeCount; ++i) TransformPlane(in.planes[i], out.planes[i], PIXOP_ROT_0);
}

}  // namespace
}  // namespace pixop

extern "C" int pixop_csc(const PIXOP_IMG* in, PIXOP_IMG* out) {
  using namespace pixop;
  Picture a, b;
  int rc = DescribePair(in, out, true, &a, &b);
  if (rc != PIXOP_OK) return rc;
  // Comparing plane 0 is enough, since Describe ties the chroma sizes to it.
  if (a.width != b.width || a.height != b.height) return PIXOP_ERR_GEOMETRY;
  if (a.layout == b.layout) {
    CopyPlanes(a, b);
    return PIXOP_OK;
  }
  if (IsYuv(a.layout) && IsYuv(b.layout)) {
    // Chroma goes first because it may fail for want of scratch memory; luma is then not written
    // either.
    rc = TransformChroma(a, b, PIXOP_ROT_0);
    if (rc == PIXOP_OK) TransformPlane(a.planes[0], b.planes[0], PIXOP_ROT_0);
    return rc;
  }
  if (a.layout == Layout::kRGBA && IsYuv(b.layout)) return RgbaToYuv(a.planes[0], b);
  if (a.layout == Layout::kRGB24 && IsYuv(b.layout)) return Rgb24ToYuv(a.planes[0], b);
  if (IsYuv(a.layout) && IsRgb(b.layout)) {
    return YuvToRgb(a, b.planes[0], b.layout == Layout::kRGBA);
  }
  // Reached by RGB24 to RGBA and the reverse.
  return PIXOP_ERR_FORMAT;
}

extern "C" int pixop_cpy(const PIXOP_IMG* in, PIXOP_IMG* out) {
  using namespace pixop;
  Picture a, b;
  // Even sizes are not demanded here, because planes are copied whole and no 4:2:0 routine runs.
  const int rc = DescribePair(in, out, false, &a, &b);
  if (rc != PIXOP_OK) return rc;
  if (a.layout != b.layout) return PIXOP_ERR_FORMAT;
  for (int i = 0; i < a.planeCount; ++i) {
    if (a.planes[i].width != b.planes[i].width || a.planes[i].height != b.planes[i].height) {
      return PIXOP_ERR_GEOMETRY;
    }
  }
  CopyPlanes(a, b);
  return PIXOP_OK;
}
