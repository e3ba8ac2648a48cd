// Image utilities: turning, scaling, cropping and colour conversion of raw
// pictures. YUV 4:2:0 pictures of w x h are packed, w x h x 3 / 2 bytes, in
// the layouts of _eRawDataType; RGB pictures are packed R,G,B (or R,G,B,A)
// rows of a given row length.
//
// The functions keep no state, take no lock and run on the caller's thread.
// The caller provides buffers as large as the pictures described. Each
// returns 0 when it has written its output and 1 when it wrote nothing
// (null buffer, sizes refused, or memory short); callers that only need the
// picture may ignore the result.
//
// Rotation codes (Rotate, Rotate420): 0 copy, 1 quarter turn
// counter-clockwise, 2 quarter turn clockwise (1 and 2 give a height x width
// picture), 3 half turn, 4 mirror left-right, 5 mirror top-bottom; the
// pixop library (pixop/pixop.h) holds the one definition.
#ifndef VE_HAL_IMAGEUTILS_H
#define VE_HAL_IMAGEUTILS_H

#include "KMRTypes.h"

// src (w x h, srcType) turned by code into dst (dstType). Any raw type other
// than I420 and NV21 is taken as NV12.
int Rotate(unsigned char* src, unsigned char* dst, int width, int height, int code,
           _eRawDataType srcType, _eRawDataType dstType);
// src scaled into dst, both in the layout of type (any value other than I420
// and NV21 is taken as NV12).
int Resize(unsigned char* src, int srcWidth, int srcHeight, unsigned char* dst, int dstWidth,
           int dstHeight, _eRawDataType type);
int Rotate420(unsigned char* src, unsigned char* dst, int width, int height, int code);
// src (packed NV12, width x height) turned by code into the window of dst
// (packed NV12, dstWidth x dstHeight) whose top left corner is (left, top);
// the rest of dst is not touched. The turned picture must fit, left and top
// be even.
int RotateIntoWindow(unsigned char* src, int width, int height, int code, unsigned char* dst, int dstWidth,
                     int dstHeight, int left, int top);
int Resize420(unsigned char* src, int srcWidth, int srcHeight, unsigned char* dst, int dstWidth,
              int dstHeight);

// Y plane copied, chroma byte pairs swapped (NV21 to NV12, and back).
int ConvertNV21toNV12(const unsigned char* src, unsigned char* dst, int width, int height);
// The chroma byte pairs swapped in place; the Y plane is not touched.
int NV21toNV12InPlace(unsigned char* buffer, int width, int height);
// The centred dstWidth x dstHeight window of a semi-planar (NV12 or NV21)
// picture, packed into dst. The window starts at an even column and row; a
// destination larger than the source in either direction is refused.
int CropImage(unsigned char* dst, int dstWidth, int dstHeight, unsigned char* src, int srcWidth,
              int srcHeight);
// A YUV 4:2:0 picture as a camera image hands it out: three plane addresses
// with their row strides, the chroma interleaved (pixel stride 2, U or V
// first) or planar (pixel stride 1).
struct Yuv420Planes {
  const unsigned char* y;
  int yRowStride;
  const unsigned char* u;
  const unsigned char* v;
  int uvRowStride;
  int uvPixelStride;
};
// The picture copied into dst as packed NV12 (interleaved V-first chroma
// swapped to U first). 1, nothing written, for a layout that is none of
// NV12, NV21 and I420 with these strides. The planes must hold the whole
// picture: the caller checks their lengths.
int CopyToNV12(const Yuv420Planes& in, unsigned char* dst, int width, int height);
// NV12 reordered into I420 in place (one temporary of w x h / 2 bytes).
int ConvertNV12toI420(unsigned char* buffer, int width, int height);
// Packed RGB24 (rows of width x 3 bytes) to NV12.
int ConvertRGB24toNV12(unsigned char* rgb, unsigned char* nv12, int width, int height);
// An I420, NV12 or NV21 picture to packed RGB24 (rows of rowLength x 3 bytes)
// or, with alpha, RGBA (rowLength x 4); any other raw type is refused.
int ConvertToRGB(_eRawDataType type, const unsigned char* src, unsigned char* dst, int width,
                 int height, int rowLength, bool alpha);

#endif  // VE_HAL_IMAGEUTILS_H
