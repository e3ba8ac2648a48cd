// pixop_rsz and the prepared resizer (pixop_rsz_new*).
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cstring>
#include <new>

#include "Picture.h"

namespace pixop {
namespace {

// Scales YUV pictures plane by plane with libyuv's bilinear filter, either in a single call or
// through a prepared resizer. Both ways pass DescribeScale and end in ScalePicture. The prepared
// form holds no scaling tables: init records the input's format and size in the caller's block and
// in two handles, each scaling call compares its picture with that record, and deinit frees the
// handles and clears the record. The output size is not recorded, so it may change from call to
// call.
constexpr libyuv::FilterMode kFilter = libyuv::kFilterBilinear;

// Takes planes of one byte a sample. Widths count samples, so a pair plane passed here would have
// just half of each row scaled.
void ScaleBytes(const Plane& s, const Plane& d) {
  libyuv::ScalePlane(s.data, s.stride, s.width, s.height, d.data, d.stride, d.width, d.height,
                     kFilter);
}

// Interleaved chroma is scaled as two byte planes: libyuv's pair scaler
// truncates its weights and turns flat chroma darker (200 becomes 198) at
// most ratios, a visible colour shift.
int ScaleChroma(const Picture& in, const Picture& out) {
  if (!IsSemiPlanar(in.layout)) {
    ScaleBytes(in.planes[1], out.planes[1]);
    ScaleBytes(in.planes[2], out.planes[2]);
    return PIXOP_OK;
  }
  const Plane& s = in.planes[1];
  const Plane& d = out.planes[1];
  const size_t inPlane = static_cast<size_t>(s.width) * static_cast<size_t>(s.height);
  const size_t outPlane = static_cast<size_t>(d.width) * static_cast<size_t>(d.height);
  Scratch scratch;
  // All four planes come from one Get, as a second would end the validity of the first. Scaling
  // 640 x 480 to 320 x 240 has chroma of 76800 and 19200 samples, so 192000 bytes are taken, with
  // d1 at offset 153600 and d2 at 172800.
  uint8_t* mem = scratch.Get(2 * (inPlane + outPlane));
  if (mem == nullptr) return PIXOP_ERR_MEMORY;
  const Plane s1 = ScratchPlane(mem, s.width, s.height);
  const Plane s2 = ScratchPlane(mem + inPlane, s.width, s.height);
  const Plane d1 = ScratchPlane(mem + 2 * inPlane, d.width, d.height);
  const Plane d2 = ScratchPlane(mem + 2 * inPlane + outPlane, d.width, d.height);
  // Which half is U does not matter: both pictures have the same layout, so merging in the split
  // order restores it.
  libyuv::SplitUVPlane(s.data, s.stride, s1.data, s1.stride, s2.data, s2.stride, s.width, s.height);
  ScaleBytes(s1, d1);
  ScaleBytes(s2, d2);
  libyuv::MergeUVPlane(d1.data, d1.stride, d2.data, d2.stride, d.data, d.stride, d.width, d.height);
  return PIXOP_OK;
}

// Chroma first: it is the step that can still fail, and then nothing is
// written.
int ScalePicture(const Picture& in, const Picture& out) {
  const int rc = ScaleChroma(in, out);
  if (rc == PIXOP_OK) ScaleBytes(in.planes[0], out.planes[0]);
  return rc;
}

int DescribeScale(const PIXOP_IMG* in, const PIXOP_IMG* out, Picture* a, Picture* b) {
  const int rc = DescribePair(in, out, true, a, b);
  if (rc != PIXOP_OK) return rc;
  // RGB is refused, and so is a change of layout, which pixop_csc handles as a separate step.
  return IsYuv(a->layout) && a->layout == b->layout ? PIXOP_OK : PIXOP_ERR_FORMAT;
}

// What the prepared resizer remembers of its input. The same shape is kept
// at the head of the caller's parameter block and in both handles, each with
// its own mark, so that a block or handle from elsewhere is refused.
struct Prepared {
  uint32_t mark;
  int32_t format;
  int32_t width;
  int32_t height;
};
static_assert(sizeof(Prepared) <= PIXOP_RSZ_PARAM_SIZE, "parameter block holds the settings");

constexpr uint32_t kParamMark = 0x50525a50;   // "PRZP"
constexpr uint32_t kLumaMark = 0x50525a59;    // "PRZY"
constexpr uint32_t kChromaMark = 0x50525a43;  // "PRZC"

bool Matches(const void* p, uint32_t mark, Prepared* settings) {
  if (p == nullptr) return false;
  // Copied out rather than read through a cast, since the caller's block need not be aligned for
  // Prepared. A non-null p must have sizeof(Prepared) readable bytes.
  std::memcpy(settings, p, sizeof *settings);
  return settings->mark == mark;
}

bool SameInput(const Prepared& a, const Prepared& b) {
  // The mark is left out because it differs between block and handles by design.
  return a.format == b.format && a.width == b.width && a.height == b.height;
}

}  // namespace
}  // namespace pixop

extern "C" int pixop_rsz(const PIXOP_IMG* in, PIXOP_IMG* out) {
  using namespace pixop;
  Picture a, b;
  const int rc = DescribeScale(in, out, &a, &b);
  if (rc != PIXOP_OK) return rc;
  return ScalePicture(a, b);
}

extern "C" int pixop_rsz_new_init(const PIXOP_IMG* in, void* param, void** handle, void** aux,
                                  int /*flags*/) {
  using namespace pixop;
  // Cleared ahead of every check, so that each failure below leaves null handles.
  if (handle != nullptr) *handle = nullptr;
  if (aux != nullptr) *aux = nullptr;
  if (param == nullptr || handle == nullptr || aux == nullptr) return PIXOP_ERR_ARGUMENT;
  Picture a;
  const int rc = Describe(in, &a);
  if (rc != PIXOP_OK) return rc;
  if (!IsYuv(a.layout)) return PIXOP_ERR_FORMAT;
  // Describe alone does not ask for even sizes, so the test that DescribePair makes for the other
  // calls is repeated here.
  if (((a.width | a.height) & 1) != 0) return PIXOP_ERR_GEOMETRY;

  const Prepared settings{kParamMark, in->format, a.width, a.height};
  Prepared* luma = new (std::nothrow) Prepared(settings);
  Prepared* chroma = new (std::nothrow) Prepared(settings);
  if (luma == nullptr || chroma == nullptr) {
    // Either one may have been allocated; deleting the null one does nothing.
    delete luma;
    delete chroma;
    return PIXOP_ERR_MEMORY;
  }
  luma->mark = kLumaMark;
  chroma->mark = kChromaMark;
  // The block is written once nothing can fail any more, so a failed init leaves its old contents.
  std::memset(param, 0, PIXOP_RSZ_PARAM_SIZE);
  std::memcpy(param, &settings, sizeof settings);
  *handle = luma;
  *aux = chroma;
  return PIXOP_OK;
}

extern "C" int pixop_rsz_new(const PIXOP_IMG* in, PIXOP_IMG* out, void* param, void* handle,
                             void* aux) {
  using namespace pixop;
  Prepared p, l, c;
  // Swapped handles fail on their marks, and handles prepared for another size or format fail in
  // SameInput.
  if (!Matches(param, kParamMark, &p) || !Matches(handle, kLumaMark, &l) ||
      !Matches(aux, kChromaMark, &c) || !SameInput(p, l) || !SameInput(p, c)) {
    return PIXOP_ERR_ARGUMENT;
  }
  Picture a, b;
  const int rc = DescribeScale(in, out, &a, &b);
  if (rc != PIXOP_OK) return rc;
  // Strides, rows and addresses are not compared and may differ for each picture.
  if (!SameInput(p, Prepared{kParamMark, in->format, a.width, a.height})) {
    return PIXOP_ERR_GEOMETRY;
  }
  return ScalePicture(a, b);
}

extern "C" int pixop_rsz_new_deinit(const PIXOP_IMG* /*in*/, void* param, void* handle,
                                    void* aux) {
  using namespace pixop;
  Prepared p, l, c;
  if (!Matches(param, kParamMark, &p) || !Matches(handle, kLumaMark, &l) ||
      !Matches(aux, kChromaMark, &c)) {
    return PIXOP_ERR_ARGUMENT;
  }
  Prepared* luma = static_cast<Prepared*>(handle);
  Prepared* chroma = static_cast<Prepared*>(aux);
  delete luma;
  delete chroma;
  // Wiping the mark makes a later call with this block stop at its first Matches, before the freed
  // handles are read.
  std::memset(param, 0, sizeof(Prepared));
  return PIXOP_OK;
}
