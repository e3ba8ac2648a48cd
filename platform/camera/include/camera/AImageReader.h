// Image readers: a queue of pictures with a window that producers (the
// camera, or an application) draw into, and images that the consumer
// acquires, reads plane by plane and gives back.
//
// The reader's callback thread calls the image listener once for every
// picture queued. After AImageReader_setImageListener (with any value) or
// AImageReader_delete has returned, no call of the previous listener runs or
// is still running, unless the call was made from that listener itself.
// Images stay valid after their reader was deleted, until AImage_delete.
#ifndef CAMERA_AIMAGEREADER_H
#define CAMERA_AIMAGEREADER_H

#include <stdint.h>

#include "camera/NativeWindowRef.h"

// A reader's window is a handle of the reader only: producers reach it
// through the camera or through camera/CameraTesting.h, never through the
// window's own operations, and no reference is taken on it.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  AMEDIA_OK = 0,
  AMEDIA_ERROR_UNKNOWN = -4000,
  AMEDIA_ERROR_INVALID_PARAMETER = -4001,
  AMEDIA_ERROR_INVALID_OBJECT = -4002,
  AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE = -4101,
  AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED = -4102,
} media_status_t;

enum {
  AIMAGE_FORMAT_RGBA_8888 = 1,     // one plane, 4 bytes a pixel
  AIMAGE_FORMAT_YUV_420_888 = 35,  // Y, U, V planes; chroma at half size
};

typedef struct AImageReader AImageReader;
typedef struct AImage AImage;

typedef void (*AImageReader_ImageCallback)(void* context, AImageReader* reader);
typedef struct {
  void* context;
  AImageReader_ImageCallback onImageAvailable;
} AImageReader_ImageListener;

// width and height 1..8192 (even for YUV), maxImages 1..64, format one of
// the two above.
media_status_t AImageReader_new(int32_t width, int32_t height, int32_t format, int32_t maxImages,
                                AImageReader** reader);
void AImageReader_delete(AImageReader* reader);
// The window belongs to the reader and is valid while the reader lives.
media_status_t AImageReader_getWindow(AImageReader* reader, ANativeWindow** window);
// Null detaches the listener.
media_status_t AImageReader_setImageListener(AImageReader* reader, AImageReader_ImageListener* listener);
// The newest queued picture; older queued ones are dropped.
// AMEDIA_IMGREADER_NO_BUFFER_AVAILABLE when none is queued,
// AMEDIA_IMGREADER_MAX_IMAGES_ACQUIRED when maxImages are held already.
media_status_t AImageReader_acquireLatestImage(AImageReader* reader, AImage** image);

void AImage_delete(AImage* image);
media_status_t AImage_getFormat(const AImage* image, int32_t* format);
media_status_t AImage_getWidth(const AImage* image, int32_t* width);
media_status_t AImage_getHeight(const AImage* image, int32_t* height);
media_status_t AImage_getNumberOfPlanes(const AImage* image, int32_t* planes);
// The plane's first byte and the number of bytes from there to its last one.
media_status_t AImage_getPlaneData(const AImage* image, int planeIdx, uint8_t** data, int* dataLength);
media_status_t AImage_getPlaneRowStride(const AImage* image, int planeIdx, int32_t* rowStride);
media_status_t AImage_getPlanePixelStride(const AImage* image, int planeIdx, int32_t* pixelStride);

#ifdef __cplusplus
}
#endif

#endif  // CAMERA_AIMAGEREADER_H
