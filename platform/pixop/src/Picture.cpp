// Record checking, overlap test and scratch memory shared by the operations.
#include "Picture.h"

#include <initializer_list>
#include <new>

namespace pixop {
namespace {

struct FormatInfo {
  int32_t code;
  Layout layout;
  int planeCount;
  int sampleBytes[3];
};

constexpr FormatInfo kFormats[] = {
    {PIXOP_FMT_I420, Layout::kI420, 3, {1, 1, 1}},
    {PIXOP_FMT_NV12, Layout::kNV12, 2, {1, 2, 0}},
    {PIXOP_FMT_NV21, Layout::kNV21, 2, {1, 2, 0}},
    {PIXOP_FMT_RGB24, Layout::kRGB24, 1, {3, 0, 0}},
    {PIXOP_FMT_RGBA, Layout::kRGBA, 1, {4, 0, 0}},
};

const FormatInfo* FindFormat(int32_t code) {
  for (const FormatInfo& f : kFormats) {
    if (f.code == code) return &f;
  }
  return nullptr;
}

bool PlaneFits(const Plane& p, int rows) {
  return p.data != nullptr && p.width > 0 && p.height > 0 && p.width <= PIXOP_MAX_SIDE &&
         p.height <= PIXOP_MAX_SIDE && p.stride >= p.RowBytes() && rows >= p.height;
}

// First and one-past-last byte that the plane's used rows cover.
void Span(const Plane& p, uintptr_t* begin, uintptr_t* end) {
  *begin = reinterpret_cast<uintptr_t>(p.data);
  *end = *begin + static_cast<uintptr_t>(p.height - 1) * static_cast<uintptr_t>(p.stride) +
         static_cast<uintptr_t>(p.RowBytes());
}

bool Overlaps(const Picture& a, const Picture& b) {
  for (int i = 0; i < a.planeCount; ++i) {
    uintptr_t ab, ae;
    Span(a.planes[i], &ab, &ae);
    for (int j = 0; j < b.planeCount; ++j) {
      uintptr_t bb, be;
      Span(b.planes[j], &bb, &be);
      if (ab < be && bb < ae) return true;
    }
  }
  return false;
}

}  // namespace

int Describe(const PIXOP_IMG* img, Picture* pic) {
  if (img == nullptr || pic == nullptr) return PIXOP_ERR_ARGUMENT;
  const FormatInfo* f = FindFormat(img->format);
  if (f == nullptr) return PIXOP_ERR_FORMAT;
  Picture p;
  p.layout = f->layout;
  p.planeCount = f->planeCount;
  for (int i = 0; i < f->planeCount; ++i) {
    Plane& pl = p.planes[i];
    pl.data = img->plane[i];
    pl.width = img->width[i];
    pl.height = img->height[i];
    pl.stride = img->stride[i];
    pl.sampleBytes = f->sampleBytes[i];
    if (!PlaneFits(pl, img->rows[i])) return PIXOP_ERR_GEOMETRY;
  }
  p.width = p.planes[0].width;
  p.height = p.planes[0].height;
  if (IsYuv(p.layout)) {
    for (int i = 1; i < p.planeCount; ++i) {
      if (p.planes[i].width != p.width / 2 || p.planes[i].height != p.height / 2) {
        return PIXOP_ERR_GEOMETRY;
      }
    }
  }
  *pic = p;
  return PIXOP_OK;
}

int DescribePair(const PIXOP_IMG* in, const PIXOP_IMG* out, bool evenYuv, Picture* a, Picture* b) {
  int rc = Describe(in, a);
  if (rc == PIXOP_OK) rc = Describe(out, b);
  if (rc != PIXOP_OK) return rc;
  if (evenYuv) {
    for (const Picture* p : {a, b}) {
      if (IsYuv(p->layout) && ((p->width | p->height) & 1) != 0) return PIXOP_ERR_GEOMETRY;
    }
  }
  return Overlaps(*a, *b) ? PIXOP_ERR_OVERLAP : PIXOP_OK;
}

// The calling thread's scratch is kept between calls and grows to the
// largest need: a picture-size allocation per call would cost fresh pages on
// every frame. No call of the library uses two scratch areas at once.
uint8_t* Scratch::Get(size_t bytes) {
  thread_local std::unique_ptr<uint8_t[]> t_data;
  thread_local size_t t_size = 0;
  if (bytes > t_size || !t_data) {
    t_data.reset(new (std::nothrow) uint8_t[bytes > 0 ? bytes : 1]);
    t_size = t_data ? bytes : 0;
  }
  return t_data.get();
}

}  // namespace pixop
