// Layout of a raw picture in a codec buffer ("image-data" of an output
// format), and the two layout tests the decoder asks.
#ifndef MEDIA_MEDIAIMAGE2_H
#define MEDIA_MEDIAIMAGE2_H

#include <cstdint>

namespace android {

struct MediaImage2 {
  enum Type : uint32_t {
    MEDIA_IMAGE_TYPE_UNKNOWN = 0,
    MEDIA_IMAGE_TYPE_YUV = 1,
  };
  enum PlaneIndex : uint32_t { Y = 0, U = 1, V = 2, MAX_NUM_PLANES = 4 };
  struct PlaneInfo {
    uint32_t mOffset;            // byte offset of the plane's first sample
    int32_t mColInc;             // bytes from one sample to the next in a row
    int32_t mRowInc;             // bytes from one row to the next
    uint32_t mHorizSubsampling;
    uint32_t mVertSubsampling;
  };

  uint32_t mType;
  uint32_t mNumPlanes;
  uint32_t mWidth;
  uint32_t mHeight;
  uint32_t mBitDepth;
  uint32_t mBitDepthAllocated;
  PlaneInfo mPlane[MAX_NUM_PLANES];
};

// 8-bit 4:2:0 with one interleaved chroma plane, each V sample one byte
// after its U sample (NV12). False for null.
bool IsNV12(const MediaImage2* image);
// 8-bit 4:2:0 with three planes, U before V, chroma rows half as long (I420).
bool IsI420(const MediaImage2* image);

// Describes an NV12 or I420 picture of width x height whose luma rows are
// stride bytes apart and whose chroma starts sliceHeight rows down.
MediaImage2 MakeMediaImage2(bool nv12, uint32_t width, uint32_t height, uint32_t stride,
                            uint32_t sliceHeight);

}  // namespace android

#endif  // MEDIA_MEDIAIMAGE2_H
