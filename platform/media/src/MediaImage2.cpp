/*
 * Describes how 8-bit 4:2:0 pictures lie in memory and recognises the two layouts NV12 and I420.
 * MakeMediaImage2 builds a description from stride and slice height; IsNV12 and IsI420 go the
 * other way, from plane offsets and increments to a yes or no.
 */
#include "media/MediaImage2.h"

namespace android {
namespace {

// Leaves the chroma column increment open, as that is what separates the two layouts.
bool Is8Bit420(const MediaImage2* image) {
  if (!image || image->mType != MediaImage2::MEDIA_IMAGE_TYPE_YUV || image->mNumPlanes != 3 ||
      image->mBitDepth != 8 || image->mBitDepthAllocated != 8) {
    return false;
  }
  const MediaImage2::PlaneInfo& y = image->mPlane[MediaImage2::Y];
  const MediaImage2::PlaneInfo& u = image->mPlane[MediaImage2::U];
  const MediaImage2::PlaneInfo& v = image->mPlane[MediaImage2::V];
  return y.mColInc == 1 && y.mHorizSubsampling == 1 && y.mVertSubsampling == 1 &&
         u.mHorizSubsampling == 2 && u.mVertSubsampling == 2 && v.mHorizSubsampling == 2 &&
         v.mVertSubsampling == 2;
}

}  // namespace

bool IsNV12(const MediaImage2* image) {
  if (!Is8Bit420(image)) return false;
  const MediaImage2::PlaneInfo& y = image->mPlane[MediaImage2::Y];
  const MediaImage2::PlaneInfo& u = image->mPlane[MediaImage2::U];
  const MediaImage2::PlaneInfo& v = image->mPlane[MediaImage2::V];
  // V one byte after U is what tells NV12 from the same layout with V first.
  return u.mColInc == 2 && v.mColInc == 2 && u.mRowInc == y.mRowInc && v.mRowInc == y.mRowInc &&
         v.mOffset == u.mOffset + 1;
}

bool IsI420(const MediaImage2* image) {
  if (!Is8Bit420(image)) return false;
  const MediaImage2::PlaneInfo& y = image->mPlane[MediaImage2::Y];
  const MediaImage2::PlaneInfo& u = image->mPlane[MediaImage2::U];
  const MediaImage2::PlaneInfo& v = image->mPlane[MediaImage2::V];
  // U must come before V; the reverse order is a different format.
  return u.mColInc == 1 && v.mColInc == 1 && u.mRowInc == v.mRowInc &&
         u.mRowInc * 2 == y.mRowInc && v.mOffset > u.mOffset;
}

MediaImage2 MakeMediaImage2(bool nv12, uint32_t width, uint32_t height, uint32_t stride,
                            uint32_t sliceHeight) {
  MediaImage2 image{};
  image.mType = MediaImage2::MEDIA_IMAGE_TYPE_YUV;
  image.mNumPlanes = 3;
  image.mWidth = width;
  image.mHeight = height;
  image.mBitDepth = 8;
  image.mBitDepthAllocated = 8;
  // Chroma starts after the padded luma plane. With stride 640 and slice height 480 that is
  // 307200; V then starts at 307201 for NV12, or at 307200 + 240 * 320 = 384000 for I420.
  const uint32_t chroma = stride * sliceHeight;
  const int32_t rowInc = static_cast<int32_t>(stride);
  image.mPlane[MediaImage2::Y] = {0, 1, rowInc, 1, 1};
  if (nv12) {
    image.mPlane[MediaImage2::U] = {chroma, 2, rowInc, 2, 2};
    image.mPlane[MediaImage2::V] = {chroma + 1, 2, rowInc, 2, 2};
  } else {
    image.mPlane[MediaImage2::U] = {chroma, 1, rowInc / 2, 2, 2};
    image.mPlane[MediaImage2::V] = {chroma + (sliceHeight / 2) * (stride / 2), 1, rowInc / 2, 2, 2};
  }
  return image;
}

}  // namespace android
