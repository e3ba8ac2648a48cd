// The native-window renderer: the one implementation of KMRRenderInterface.
#ifndef HAL_RENDER_KMRVIDEORENDER_NATIVEWINDOW_H
#define HAL_RENDER_KMRVIDEORENDER_NATIVEWINDOW_H

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "KMRRenderInterface.h"
#include "android/RefBase.h"
#include "qoz/qoz.h"
#include "window/GraphicBufferMapper.h"
#include "window/NativeWindow.h"

namespace android {

class KMRVideoRender : public KMRRenderInterface {
 public:
  KMRVideoRender();
  ~KMRVideoRender() override;

  static KMRRenderInterface* createInstance();

  int renderInit(_stRenderInputParam& param) override;
  int renderUninit() override;
  int drawFrame(const _stDisplayParam& param) override;
  int drawFrame(const void* data, unsigned int size) override;
  int updateWinHandle(void* win) override;

  // Number of windows in use by initialised renderers of the process.
  static size_t windowCount();

 private:
  enum class FillPath { kNV12Copy, kNV12Split, kI420Copy };

  int apiOfFlags() const;
  int connectWindow(ANativeWindow* window);
  int prepareWindow(ANativeWindow* window);
  int bufferFormat() const;
  FillPath fillPath(int bufferFormat) const;
  bool bufferFits(const ANativeWindowBuffer& buffer) const;
  void fillBuffer(const uint8_t* data, unsigned int size, const ANativeWindowBuffer& buffer,
                  const android_ycbcr& planes) const;
  int drawLocked(const uint8_t* data, unsigned int size);

  // Set by a successful renderInit; a draw tests it only after setting
  // m_bDrawing, and renderUninit clears it before waiting for m_bDrawing to
  // clear, so no draw can still use the window once renderUninit goes on.
  std::atomic<bool> m_bInitialized{false};
  sp<ANativeWindow> m_pWindow;  // guarded by m_hMutex
  std::atomic<uint32_t> m_nFlags{0};  // read by every log line
  uint32_t m_nWidth = 0;
  uint32_t m_nHeight = 0;
  _stRenderInputParam m_stParam{};
  uint32_t m_nTransform = 0;
  QOZHANDLE m_hMutex = QOZ_INVALID_HANDLE;  // serialises draws and window changes
  int m_nBoardCode = 0;
  std::atomic<bool> m_bDrawing{false};

  // Lock order: mLock first, then a renderer's m_hMutex; never the other way.
  static std::map<ANativeWindow*, int> m_mapWinCount;  // guarded by mLock
  static std::mutex mLock;
};

// Copies an NV12 picture into three planes; a null dstY skips the luma.
void UNV12ToI420(const unsigned char* srcY, int srcStrideY, const unsigned char* srcUV,
                 int srcStrideUV, unsigned char* dstY, int dstStrideY, unsigned char* dstU,
                 int dstStrideU, unsigned char* dstV, int dstStrideV, int width, int height);
// One row of the split: dstU[i] = srcUV[2i], dstV[i] = srcUV[2i+1].
void SplitUV_C(const unsigned char* srcUV, unsigned char* dstU, unsigned char* dstV, int n);

}  // namespace android

#endif  // HAL_RENDER_KMRVIDEORENDER_NATIVEWINDOW_H
