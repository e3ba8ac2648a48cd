// pixop_rot, and the plane and chroma transforms that the conversions share.
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>

#include "Picture.h"

namespace pixop {
namespace {

libyuv::RotationMode TurnMode(int code) {
  switch (code) {
    case PIXOP_ROT_90_CCW:
      return libyuv::kRotate270;
    case PIXOP_ROT_90_CW:
      return libyuv::kRotate90;
    case PIXOP_ROT_180:
      return libyuv::kRotate180;
    default:
      return libyuv::kRotate0;
  }
}

bool IsTurn(int code) { return code >= PIXOP_ROT_90_CCW && code <= PIXOP_ROT_180; }

bool SwapsSides(int code) { return code == PIXOP_ROT_90_CCW || code == PIXOP_ROT_90_CW; }

// Splits an interleaved chroma plane of the given layout into U and V,
// turning it on the way when code is a turn (libyuv does both in one pass).
void SplitChroma(const Plane& pairs, Layout layout, const Plane& u, const Plane& v, int code) {
  const Plane& first = layout == Layout::kNV12 ? u : v;
  const Plane& second = layout == Layout::kNV12 ? v : u;
  if (IsTurn(code)) {
    libyuv::SplitRotateUV(pairs.data, pairs.stride, first.data, first.stride, second.data,
                          second.stride, pairs.width, pairs.height, TurnMode(code));
  } else {
    libyuv::SplitUVPlane(pairs.data, pairs.stride, first.data, first.stride, second.data,
                         second.stride, pairs.width, pairs.height);
  }
}

}  // namespace

Plane ScratchPlane(uint8_t* data, int width, int height) {
  Plane p;
  p.data = data;
  p.width = width;
  p.height = height;
  p.stride = width;
  return p;
}

void MergeChroma(const Plane& u, const Plane& v, const Plane& pairs, Layout layout) {
  const Plane& first = layout == Layout::kNV12 ? u : v;
  const Plane& second = layout == Layout::kNV12 ? v : u;
  libyuv::MergeUVPlane(first.data, first.stride, second.data, second.stride, pairs.data,
                       pairs.stride, pairs.width, pairs.height);
}

void TransformPlane(const Plane& src, const Plane& dst, int code) {
  const bool pairs = src.sampleBytes == 2;
  switch (code) {
    case PIXOP_MIRROR_H:
      if (pairs) {
        libyuv::MirrorUVPlane(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
      } else {
        libyuv::MirrorPlane(src.data, src.stride, dst.data, dst.stride, src.width, src.height);
      }
      return;
    case PIXOP_MIRROR_V:  // a negative height makes libyuv write the rows bottom up
      libyuv::CopyPlane(src.data, src.stride, dst.data, dst.stride, src.RowBytes(), -src.height);
      return;
    case PIXOP_ROT_0:
      libyuv::CopyPlane(src.data, src.stride, dst.data, dst.stride, src.RowBytes(), src.height);
      return;
    default:
      libyuv::RotatePlane(src.data, src.stride, dst.data, dst.stride, src.width, src.height,
                          TurnMode(code));
      return;
  }
}

int TransformChroma(const Picture& in, const Picture& out, int code) {
  const bool semiIn = IsSemiPlanar(in.layout);
  const bool semiOut = IsSemiPlanar(out.layout);
  if (in.layout == out.layout && !(semiIn && IsTurn(code))) {
    for (int i = 1; i < in.planeCount; ++i) TransformPlane(in.planes[i], out.planes[i], code);
    return PIXOP_OK;
  }
  // Pairs of the other order, unturned: one swap of every pair.
  if (semiIn && semiOut && code == PIXOP_ROT_0) {
    const Plane& ci = in.planes[1];
    const Plane& co = out.planes[1];
    libyuv::SwapUVPlane(ci.data, ci.stride, co.data, co.stride, ci.width, ci.height);
    return PIXOP_OK;
  }
  // Otherwise through separate U and V planes: the output's own when it is
  // planar, else scratch that is interleaved at the end. A semi-planar input
  // that is mirrored or copied is split into scratch first.
  const Plane& ci = in.planes[1];
  const Plane& co = out.planes[1];
  const size_t outPlane = static_cast<size_t>(co.width) * static_cast<size_t>(co.height);
  const size_t inPlane = static_cast<size_t>(ci.width) * static_cast<size_t>(ci.height);
  const bool splitFirst = semiIn && !IsTurn(code);
  const size_t bytes = (semiOut ? 2 * outPlane : 0) + (splitFirst ? 2 * inPlane : 0);
  Scratch scratch;
  uint8_t* mem = scratch.Get(bytes);
  if (mem == nullptr) return PIXOP_ERR_MEMORY;

  Plane u = out.planes[1];
  Plane v = out.planes[2];
  if (semiOut) {
    u = ScratchPlane(mem, co.width, co.height);
    v = ScratchPlane(mem + outPlane, co.width, co.height);
    mem += 2 * outPlane;
  }
  if (!semiIn) {
    TransformPlane(in.planes[1], u, code);
    TransformPlane(in.planes[2], v, code);
  } else if (!splitFirst) {
    SplitChroma(ci, in.layout, u, v, code);
  } else {
    const Plane su = ScratchPlane(mem, ci.width, ci.height);
    const Plane sv = ScratchPlane(mem + inPlane, ci.width, ci.height);
    SplitChroma(ci, in.layout, su, sv, PIXOP_ROT_0);
    TransformPlane(su, u, code);
    TransformPlane(sv, v, code);
  }
  if (semiOut) MergeChroma(u, v, co, out.layout);
  return PIXOP_OK;
}

}  // namespace pixop

extern "C" int pixop_rot(const PIXOP_IMG* in, int code, PIXOP_IMG* out) {
  using namespace pixop;
  if (code < PIXOP_ROT_0 || code > PIXOP_MIRROR_V) return PIXOP_ERR_ARGUMENT;
  Picture a, b;
  int rc = DescribePair(in, out, true, &a, &b);
  if (rc != PIXOP_OK) return rc;
  if (!IsYuv(a.layout) || !IsYuv(b.layout)) return PIXOP_ERR_FORMAT;
  const bool swap = SwapsSides(code);
  if (b.width != (swap ? a.height : a.width) || b.height != (swap ? a.width : a.height)) {
    return PIXOP_ERR_GEOMETRY;
  }
  rc = TransformChroma(a, b, code);  // first: the only step that can still fail
  if (rc == PIXOP_OK) TransformPlane(a.planes[0], b.planes[0], code);
  return rc;
}
