// Image utilities over the pixop library; the byte-pair swaps, the crop and
// the NV12 to I420 reordering are done here.
#include "ImageUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pixop/pixop.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

const char kTag[] = "HAL/src/ImageUtils";

// Accepts sides from 1 to PIXOP_MAX_SIDE. It is tested before offsets are added to a buffer
// pointer, as a refused size could give an address outside the picture.
bool SizeUsable(int width, int height) {
  return width > 0 && height > 0 && width <= PIXOP_MAX_SIDE && height <= PIXOP_MAX_SIDE;
}

// Multiplies in size_t, so the product is not limited to the range of int. A negative side turns
// into a huge value, so the result may serve as an offset only after the sides were checked.
size_t Area(int width, int height) { return static_cast<size_t>(width) * static_cast<size_t>(height); }

// Types other than I420 and NV21 are taken as NV12, so Rotate and Resize do not refuse an unknown
// type.
int YuvCode(_eRawDataType type) {
  switch (type) {
    case KMR_RAW_I420:
      return PIXOP_FMT_I420;
    case KMR_RAW_NV21:
      return PIXOP_FMT_NV21;
    default:
      return PIXOP_FMT_NV12;
  }
}

void SetPlane(PIXOP_IMG* img, int i, int width, int height, int stride, uint8_t* data) {
  img->width[i] = width;
  img->height[i] = height;
  img->stride[i] = stride;
  img->rows[i] = height;
  img->plane[i] = data;
}

// A packed w x h YUV 4:2:0 picture at buffer. Sizes the library would refuse
// get no plane addresses, so that no offset is formed from them.
PIXOP_IMG DescribeYuv(const unsigned char* buffer, int width, int height, int code) {
  PIXOP_IMG img;
  std::memset(&img, 0, sizeof img);
  img.format = code;
  uint8_t* base = SizeUsable(width, height) ? const_cast<uint8_t*>(buffer) : nullptr;
  const size_t luma = Area(width, height);
  uint8_t* chroma = base ? base + luma : nullptr;
  const int cw = width / 2;
  const int ch = height / 2;
  SetPlane(&img, 0, width, height, width, base);
  if (code == PIXOP_FMT_I420) {
    SetPlane(&img, 1, cw, ch, cw, chroma);
    SetPlane(&img, 2, cw, ch, cw, base ? base + luma * 5 / 4 : nullptr);
  } else {
    SetPlane(&img, 1, cw, ch, width, chroma);
    SetPlane(&img, 2, cw, ch, width, nullptr);
  }
  return img;
}

// rowLength is counted in pixels, not bytes, and is larger than width when rows are padded: 736
// pixels of RGBA give a stride of 2944 bytes. An unusable size or row length leaves the address
// null and the stride 0.
PIXOP_IMG DescribeRgb(unsigned char* buffer, int width, int height, int rowLength, bool alpha) {
  PIXOP_IMG img;
  std::memset(&img, 0, sizeof img);
  const int bytes = alpha ? 4 : 3;
  img.format = alpha ? PIXOP_FMT_RGBA : PIXOP_FMT_RGB24;
  const bool usable = SizeUsable(width, height) && rowLength > 0 && rowLength <= PIXOP_MAX_SIDE;
  SetPlane(&img, 0, width, height, usable ? bytes * rowLength : 0, usable ? buffer : nullptr);
  return img;
}

// Swaps the two bytes of every pair in bytes bytes from src into dst, which
// may be src itself. Works in blocks of 32 and never touches a byte past the
// last whole pair.
void SwapPairs(const uint8_t* src, uint8_t* dst, size_t bytes) {
  size_t i = 0;
  for (; i + 32 <= bytes; i += 32) {
    // The block is copied out first, so writing dst cannot spoil bytes still to be read when dst
    // is src.
    uint8_t block[32];
    std::memcpy(block, src + i, sizeof block);
    for (size_t k = 0; k < sizeof block; k += 2) {
      dst[i + k] = block[k + 1];
      dst[i + k + 1] = block[k];
    }
  }
  for (; i + 2 <= bytes; i += 2) {
    const uint8_t first = src[i];
    dst[i] = src[i + 1];
    dst[i + 1] = first;
  }
}

// U,V pairs into separate U and V planes. The ranges never overlap, and
// the fixed-size inner loop lets the compiler vectorise it.
void SplitPairs(const uint8_t* __restrict pairs, uint8_t* __restrict u, uint8_t* __restrict v,
                size_t count) {
  size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    for (size_t j = k; j < k + 16; ++j) {
      u[j] = pairs[2 * j];
      v[j] = pairs[2 * j + 1];
    }
  }
  for (; k < count; ++k) {
    u[k] = pairs[2 * k];
    v[k] = pairs[2 * k + 1];
  }
}

}  // namespace

// The output is described with its sides swapped for a quarter turn, so a 1280x720 source fills
// dst as a packed 720x1280 picture of the same byte size. The two types are described separately,
// so source and output may differ in chroma layout.
int Rotate(unsigned char* src, unsigned char* dst, int width, int height, int code,
           _eRawDataType srcType, _eRawDataType dstType) {
  const bool swap = code == PIXOP_ROT_90_CCW || code == PIXOP_ROT_90_CW;
  PIXOP_IMG in = DescribeYuv(src, width, height, YuvCode(srcType));
  PIXOP_IMG out = DescribeYuv(dst, swap ? height : width, swap ? width : height, YuvCode(dstType));
  const int rc = pixop_rot(&in, code, &out);
  if (rc != PIXOP_OK) VE_LOG(3, "[F#]pixop_rot %d (%dx%d code %d)", rc, width, height, code);
  return rc == PIXOP_OK ? 0 : 1;
}

int Resize(unsigned char* src, int srcWidth, int srcHeight, unsigned char* dst, int dstWidth,
           int dstHeight, _eRawDataType type) {
  PIXOP_IMG in = DescribeYuv(src, srcWidth, srcHeight, YuvCode(type));
  PIXOP_IMG out = DescribeYuv(dst, dstWidth, dstHeight, YuvCode(type));
  const int rc = pixop_rsz(&in, &out);
  if (rc != PIXOP_OK) {
    VE_LOG(3, "[F#]pixop_rsz %d (%dx%d to %dx%d)", rc, srcWidth, srcHeight, dstWidth, dstHeight);
  }
  return rc == PIXOP_OK ? 0 : 1;
}

// Writes the turned NV12 picture at left, top of a larger NV12 picture. The window is described by
// plane addresses inside dst together with the row stride of dst, so the step from row to row
// passes over the rest of each destination row.
int RotateIntoWindow(unsigned char* src, int width, int height, int code, unsigned char* dst, int dstWidth,
                     int dstHeight, int left, int top) {
  const bool swap = code == PIXOP_ROT_90_CCW || code == PIXOP_ROT_90_CW;
  const int ww = swap ? height : width;
  const int wh = swap ? width : height;
  // left and top must be even, since one chroma pair covers two columns and two rows. The room is
  // found by subtracting from the checked destination size, which cannot overflow as left + ww
  // could.
  if (dst == nullptr || !SizeUsable(dstWidth, dstHeight) || left < 0 || top < 0 || (left | top) & 1 ||
      ww > dstWidth - left || wh > dstHeight - top) {
    return 1;
  }
  PIXOP_IMG in = DescribeYuv(src, width, height, PIXOP_FMT_NV12);
  PIXOP_IMG out;
  std::memset(&out, 0, sizeof out);
  out.format = PIXOP_FMT_NV12;
  uint8_t* chroma = dst + Area(dstWidth, dstHeight);
  SetPlane(&out, 0, ww, wh, dstWidth, dst + static_cast<size_t>(top) * dstWidth + left);
  // Half the rows but the same byte offset across, as a pair takes two bytes: left 4, top 2 in a
  // 640-wide picture gives offset 1284 in the luma and 644 in the chroma.
  SetPlane(&out, 1, ww / 2, wh / 2, dstWidth, chroma + static_cast<size_t>(top / 2) * dstWidth + left);
  const int rc = pixop_rot(&in, code, &out);
  if (rc != PIXOP_OK) VE_LOG(3, "[F#]pixop_rot %d (%dx%d code %d into a window)", rc, width, height, code);
  return rc == PIXOP_OK ? 0 : 1;
}

int CopyToNV12(const Yuv420Planes& in, unsigned char* dst, int width, int height) {
  if (dst == nullptr || in.y == nullptr || in.u == nullptr || in.v == nullptr || !SizeUsable(width, height) ||
      width % 2 != 0 || height % 2 != 0) {
    return 1;
  }
  // The chroma order is found from the addresses: with a pixel stride of 2, V one byte after U is
  // NV12 and U one byte after V is NV21. A pixel stride of 1 means separate planes; anything else
  // is refused.
  const bool uFirst = in.uvPixelStride == 2 && in.v == in.u + 1;
  const bool vFirst = in.uvPixelStride == 2 && in.u == in.v + 1;
  const bool planar = in.uvPixelStride == 1;
  if (!uFirst && !vFirst && !planar) return 1;
  PIXOP_IMG src;
  std::memset(&src, 0, sizeof src);
  const int cw = width / 2, ch = height / 2;
  SetPlane(&src, 0, width, height, in.yRowStride, const_cast<uint8_t*>(in.y));
  if (planar) {
    src.format = PIXOP_FMT_I420;
    SetPlane(&src, 1, cw, ch, in.uvRowStride, const_cast<uint8_t*>(in.u));
    SetPlane(&src, 2, cw, ch, in.uvRowStride, const_cast<uint8_t*>(in.v));
  } else {
    src.format = uFirst ? PIXOP_FMT_NV12 : PIXOP_FMT_NV21;
    SetPlane(&src, 1, cw, ch, in.uvRowStride, const_cast<uint8_t*>(uFirst ? in.u : in.v));
  }
  PIXOP_IMG out = DescribeYuv(dst, width, height, PIXOP_FMT_NV12);
  // With U first the source already has the output's layout and a plane copy is enough; the other
  // two layouts need their chroma rearranged.
  const int rc = uFirst ? pixop_cpy(&src, &out) : pixop_csc(&src, &out);
  if (rc != PIXOP_OK) VE_LOG(3, "[F#]pixop %d (%dx%d camera picture)", rc, width, height);
  return rc == PIXOP_OK ? 0 : 1;
}

int Rotate420(unsigned char* src, unsigned char* dst, int width, int height, int code) {
  return Rotate(src, dst, width, height, code, KMR_RAW_I420, KMR_RAW_I420);
}

int Resize420(unsigned char* src, int srcWidth, int srcHeight, unsigned char* dst, int dstWidth,
              int dstHeight) {
  return Resize(src, srcWidth, srcHeight, dst, dstWidth, dstHeight, KMR_RAW_I420);
}

int ConvertNV21toNV12(const unsigned char* src, unsigned char* dst, int width, int height) {
  if (src == nullptr || dst == nullptr || width <= 0 || height <= 0) return 1;
  const size_t luma = Area(width, height);
  if (dst != src) std::memcpy(dst, src, luma);
  const size_t chroma = luma / 2;
  SwapPairs(src + luma, dst + luma, chroma);
  // An odd chroma size leaves one byte without a partner, which SwapPairs skips: 3x2 has 6 luma
  // and 3 chroma bytes, so the byte at offset 8 is copied as it is.
  if (chroma % 2 != 0) dst[luma + chroma - 1] = src[luma + chroma - 1];
  return 0;
}

// The luma is the same in both layouts, so only the chroma is touched; a second call restores the
// NV21 order.
int NV21toNV12InPlace(unsigned char* buffer, int width, int height) {
  if (buffer == nullptr || width <= 0 || height <= 0 || Area(width, height) < 2) return 1;
  const size_t luma = Area(width, height);
  SwapPairs(buffer + luma, buffer + luma, luma / 2);
  return 0;
}

// Takes the middle of a picture with interleaved chroma. The chroma bytes are copied in their
// order, so NV12 stays NV12 and NV21 stays NV21.
int CropImage(unsigned char* dst, int dstWidth, int dstHeight, unsigned char* src, int srcWidth,
              int srcHeight) {
  if (dst == nullptr || src == nullptr || dstWidth <= 0 || dstHeight <= 0) return 1;
  if (dstWidth > srcWidth || dstHeight > srcHeight) {
    VE_LOG(3, "[F#]crop %dx%d out of %dx%d refused", dstWidth, dstHeight, srcWidth, srcHeight);
    return 1;
  }
  // Dividing by 4 and doubling rounds the offset down to an even number, so the crop starts on a
  // whole chroma pair: 1920 to 1280 gives 320, and 646 to 640 gives 2 instead of 3.
  const size_t cx = static_cast<size_t>((srcWidth - dstWidth) / 4 * 2);
  const size_t cy = static_cast<size_t>((srcHeight - dstHeight) / 4 * 2);
  const size_t sw = static_cast<size_t>(srcWidth);
  const size_t dw = static_cast<size_t>(dstWidth);
  unsigned char* out = dst;
  for (size_t r = 0; r < static_cast<size_t>(dstHeight); ++r, out += dw) {
    std::memcpy(out, src + (cy + r) * sw + cx, dw);
  }
  const unsigned char* chroma = src + Area(srcWidth, srcHeight);
  for (size_t r = 0; r < static_cast<size_t>(dstHeight / 2); ++r, out += dw) {
    std::memcpy(out, chroma + (cy / 2 + r) * sw + cx, dw);
  }
  return 0;
}

int ConvertNV12toI420(unsigned char* buffer, int width, int height) {
  if (buffer == nullptr || width <= 0 || height <= 0) return 1;
  const size_t luma = Area(width, height);
  const size_t chromaBytes = luma / 2;
  // The new U plane lies over pairs that have not been read yet, so the chroma is split from a
  // copy. For 640x480 that is 153600 bytes, with U going to offset 307200 and V to 384000, 76800
  // bytes each.
  unsigned char* copy =
      static_cast<unsigned char*>(QOZMallocEx(chromaBytes, kTag, "ConvertNV12toI420", __LINE__));
  if (copy == nullptr) {
    VE_LOG(1, "[F#]ConvertNV12toI420 no memory for %dx%d", width, height);
    return 1;
  }
  std::memcpy(copy, buffer + luma, chromaBytes);
  SplitPairs(copy, buffer + luma, buffer + luma * 5 / 4, luma / 4);
  QOZMemFreeEx(copy, kTag, __LINE__);
  return 0;
}

// The rows of rgb are expected without padding, as width is passed for the row length.
int ConvertRGB24toNV12(unsigned char* rgb, unsigned char* nv12, int width, int height) {
  PIXOP_IMG in = DescribeRgb(rgb, width, height, width, false);
  PIXOP_IMG out = DescribeYuv(nv12, width, height, PIXOP_FMT_NV12);
  const int rc = pixop_csc(&in, &out);
  if (rc != PIXOP_OK) VE_LOG(3, "[F#]pixop_csc %d (RGB24 %dx%d)", rc, width, height);
  return rc == PIXOP_OK ? 0 : 1;
}

int ConvertToRGB(_eRawDataType type, const unsigned char* src, unsigned char* dst, int width,
                 int height, int rowLength, bool alpha) {
  if (src == nullptr || dst == nullptr) return 1;
  int code;
  switch (type) {
    case KMR_RAW_NV21:
      code = PIXOP_FMT_NV21;
      break;
    case KMR_RAW_NV12:
      code = PIXOP_FMT_NV12;
      break;
    case KMR_RAW_I420:
      code = PIXOP_FMT_I420;
      break;
    // An unknown type is refused here, where YuvCode would have taken it as NV12.
    default:
      VE_LOG(3, "not supported format");
      return 1;
  }
  PIXOP_IMG in = DescribeYuv(src, width, height, code);
  PIXOP_IMG out = DescribeRgb(dst, width, height, rowLength, alpha);
  const int rc = pixop_csc(&in, &out);
  if (rc != PIXOP_OK) VE_LOG(3, "[F#]pixop_csc %d (%dx%d to RGB)", rc, width, height);
  return rc == PIXOP_OK ? 0 : 1;
}
