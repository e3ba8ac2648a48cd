// The renderer interface: draws raw YUV 4:2:0 pictures into a client's
// window on the caller's thread. Users own their renderer and call it under
// their own lock; renderers that draw into one window share a count of its
// users, so that the window is disconnected only when its last user leaves.
#ifndef HAL_RENDER_KMRRENDERINTERFACE_H
#define HAL_RENDER_KMRRENDERINTERFACE_H

#include <cstdint>

// Flag bits of _stRenderInputParam::flags.
enum : uint32_t {
  KMR_RENDER_FLAG_NV12 = 0x08,    // NV12 pictures, through the board's semi-planar format
  KMR_RENDER_FLAG_I420 = 0x20,    // planar I420 pictures
  KMR_RENDER_FLAG_CAMERA = 0x40,  // connect as the camera producer (wins over MEDIA)
  KMR_RENDER_FLAG_MEDIA = 0x80,   // connect as the media producer
};

// Results beside 0 (done) and 1 (failed).
constexpr int KMR_RENDER_NO_WINDOW = 84;

// Set-up record of renderInit; the renderer keeps a copy.
struct _stRenderInputParam {
  uint32_t flags;   // KMR_RENDER_FLAG_* bits
  uint32_t rotate;  // degrees: 0, 90, 180 or 270
  int32_t flip;     // 0 none, 1 vertical, 2 horizontal, 3 both
  void* win;        // the client's surface, null when there is none
  int32_t width;    // picture size in pixels
  int32_t height;
  int32_t pf;   // pixel format, logged only
  int32_t bpp;  // bits per pixel, logged only
};

// Parameter record of the drawing overload that draws nothing.
struct _stDisplayParam {};

class KMRRenderInterface {
 public:
  virtual ~KMRRenderInterface() {}
  // 0, KMR_RENDER_NO_WINDOW without a window, or the code of the window set-up.
  virtual int renderInit(_stRenderInputParam& param) = 0;
  // Gives up this renderer's share of its window. Always 0.
  virtual int renderUninit() = 0;
  // Draws nothing; 0.
  virtual int drawFrame(const _stDisplayParam& param) = 0;
  // One picture of exactly width*height*3/2 bytes; 0 when it was queued.
  virtual int drawFrame(const void* data, unsigned int size) = 0;
  // Called by renderInit only.
  virtual int updateWinHandle(void* win) = 0;
};

// A new renderer; the caller owns it and deletes it through the interface.
extern "C" KMRRenderInterface* CreateRender();

#endif  // HAL_RENDER_KMRRENDERINTERFACE_H
