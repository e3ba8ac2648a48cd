// The MediaCodec decoder behind CDecoder: one platform video decoder, an
// output thread that copies each decoded picture out, turns it by its CVO
// and draws it through a renderer of its own, padding mode (the picture
// fitted, turned and letterboxed into a fixed render box), the far-end
// snapshot and the up-scaling of half-size far-end video.
//
// Threads: the decode loop calls Init, DeInit, DecodeNAL and GetResolution;
// the output thread runs RenderDecoded passes between Init and DeInit and
// raises events 5 and 15 after each pass; the client's and the transport's
// threads call the setters. mMutex (the decoder lock) is taken before the
// renderer's and the up-scaler's own locks, is never held while waiting for
// a codec input buffer, and is never held while the client is called.
#ifndef HAL_CODECS_CMEDIACODECDECODER_H
#define HAL_CODECS_CMEDIACODECDECODER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "CDecoder.h"
#include "KMRRenderInterface.h"
#include "AIScaler.h"
#include "android/RefBase.h"
#include "android/Vector.h"
#include "media/ALooper.h"
#include "media/AMessage.h"
#include "media/MediaCodec.h"
#include "media/MediaCodecBuffer.h"
#include "qoz/qoz.h"
#include "window/Surface.h"

// Frees a picture buffer of the platform allocator.
struct QozBufferFree {
  void operator()(uint8_t* block) const;
};
using QozPicture = std::unique_ptr<uint8_t, QozBufferFree>;

void* DecOutThread(void* decoder);

class CMediaCodecDecoder : public CDecoder {
 public:
  // CVO of one queued access unit, by presentation time.
  struct _stCVO {
    int64_t pts;  // us
    uint32_t cvo;
  };
  // What the output side needs to know about one queued access unit.
  struct stRender {
    int64_t tick;      // ms, when the unit was queued
    int64_t playTime;  // ms, from the display timing
    uint32_t renderState;
  };

  CMediaCodecDecoder();
  // Uses renderer instead of a renderer of its own making (owned from here).
  explicit CMediaCodecDecoder(KMRRenderInterface* renderer);
  ~CMediaCodecDecoder() override;

  int Init(_stKMR_CodecInfo* info, char* data, unsigned int length) override;
  int DeInit() override;
  int DecodeNAL(_stFrameInfo& frame) override;
  int SetWindow(void* window, int rgb) override;
  int SetDecodeProfile(_stKMR_DecoderProfile* profile) override;
  int SetDeviceOrient(int orient) override;
  int SetCVOGranularity(int on) override;
  int SetRenderResolution(unsigned int width, unsigned int height) override;
  int GetResolution(char* data, unsigned int length, int* width, int* height, bool& flag) override;
  int applyRotation(unsigned int rotation, bool flag) override;
  int DisablePeerDimension(bool disable) override;
  void CaptureImage(const char* path) override;
  void SetEventCallback(EngineEventCallback cb, void* user, int channel) override;
  void SetSendFarFrameEvent(bool on) override;
  void SetAllowVireoUp(bool allow) override;
  void SetLowLatencyRequired(bool required) override;
  bool GetLowLatencyStatus() override;

  // One pass of the output thread; true when a picture was taken from the
  // codec (drawn, skipped or unmatched).
  bool RenderDecoded();
  int DeleteRender();
  // The first NAL unit of src copied to dst (which holds length + 1 bytes)
  // behind a 4-byte start code; its length, or -1 when there is none.
  int GetNalUnit(unsigned char* dst, unsigned char* src, int length);
  int GetColorFormat(android::sp<android::AMessage> format);
  void InitDecoderDump(int codec);
  void DeInitDecoderDump();

 private:
  friend void* DecOutThread(void* decoder);

  // Set-up and input (CMediaCodecDecoder.cpp).
  int CreateCodec(int type, const char* mime);
  int ConfigureCodec(int type, const char* mime, bool* c2);
  void ChooseColorFormat(bool c2);
  bool StartOutputThread();
  void CleanUpFailedInit();
  void ReleaseCodecAndBuffers();
  void FreeBuffers();
  void LogStatistics();

  // Output (CMediaCodecDecoderOutput.cpp); all under mMutex but DeliverEvents
  // and RaiseEvent, which call the client.
  bool TakePicture(size_t index, int64_t pts, int64_t t0, int64_t t1);
  void PruneQueues(int64_t pts);
  void OnFormatChanged();
  void DrawFrame(unsigned char* picture, long pts);
  int ModifyRender();
  void SetResolutionAndBuffers(unsigned int width, unsigned int height);
  bool AllocateBuffers(bool padding);
  void CopyBuffer(int srcStride, int srcRows, int dstStride, int dstRows, int width, int height,
                  unsigned char* src, unsigned char* dst);
  // Events of a pass or a setter are raised under mMutex: they are queued
  // and the output thread hands them to the client after its pass, with no
  // lock held, so that a handler may call back into the decoder.
  void QueueEvent(int event, int p1, int p2);
  void DeliverEvents();
  void RaiseEvent(int event, int p1, int p2);
  void RaiseFarSize(unsigned int width, unsigned int height);

  // Padding mode (CMediaCodecDecoderPadding.cpp).
  unsigned char* ProcessRotation(unsigned char* picture, unsigned int boxWidth,
                                 unsigned int boxHeight, int code);
  void FitRenderBox(unsigned int boxWidth, unsigned int boxHeight);
  void UpdateDisplayRotation(int cvo);
  void FillPadColour(unsigned int boxWidth, unsigned int boxHeight);
  void CopyIntoBox(unsigned int boxWidth, unsigned int boxHeight, unsigned int fitWidth,
                   unsigned int fitHeight, bool wide);

  // Snapshot and up-scaling (CMediaCodecDecoderSnapshot.cpp).
  void DecideScaleUp(unsigned int* width, unsigned int* height);
  void ProcessVireoUp(int halfWidth, int halfHeight);

  android::Vector<android::sp<android::MediaCodecBuffer>> mInputBuffers;
  android::Vector<android::sp<android::MediaCodecBuffer>> mOutputBuffers;
  android::sp<android::MediaCodec> mCodec;
  android::sp<android::ALooper> mLooper;
  android::sp<android::AMessage> mFormat;
  android::sp<android::Surface> mWindow;  // the client's far-end surface

  std::mutex mMutex;  // the decoder lock, guards everything below not atomic
  int mColorFormat = 21;
  struct PendingEvent {
    int event, p1, p2;
  };
  std::vector<PendingEvent> mPendingEvents;  // in the order raised
  std::deque<_stCVO> mCVOQueue;
  std::map<int64_t, stRender> mRenderMap;
  FILE* mInputDumpFile = nullptr;
  FILE* mOutputDumpFile = nullptr;
  struct {
    int codec;
    uint8_t flag;
    int fps;
  } mDecodeProfile = {0, 0, 0};
  int mTargetBoard = 15;
  CAIScalerUp mVireoUp;
  std::unique_ptr<KMRRenderInterface> mRenderer;
  std::atomic<EngineEventCallback> mEventCallback{nullptr};
  std::atomic<void*> mEventUser{nullptr};
  QOZHANDLE mEndEvent = QOZ_INVALID_HANDLE;

  uint32_t mnInputImageWidth = 0, mnInputImageHeight = 0;
  uint32_t mRenderWidth = 0, mRenderHeight = 0;
  uint32_t mFormatWidth = 0, mFormatHeight = 0;
  uint32_t mOutputWidth = 0, mOutputHeight = 0;
  uint32_t mFrameSize = 0;
  uint32_t mRenderedFrames = 0, mFreezeFrames = 0;
  int64_t mLastDrawTick = 0, mFirstDrawTick = 0;
  int64_t mNextPts = 0;  // only the decode loop's thread touches it
  int mRenderRotation = 0;
  int mDisplayRotation = 0;
  int mDeviceOrient = 0;
  std::atomic<int> mChannel{-1};
  int mPadY = 0, mPadU = 0, mPadV = 0;
  std::atomic<int> mCVOGranularity{0};
  uint32_t mLastCVO = 0;
  int mH263Component = 0;
  QozPicture mBufferRotation;
  QozPicture mBuffer;
  QozPicture mBufferTemp;
  QozPicture mBufferHalf;
  QozPicture mDumpBuffer;
  bool mPaddingMode = false;
  std::atomic<bool> mInitialised{false};
  bool mFrameReady = false;
  std::atomic<bool> mSendFarFrameEvent{true};
  bool mFirstFormat = false;
  bool mAllowVireoUp = false;
  bool m_bApplyScaleUp = false;
  std::atomic<bool> mLowLatency{false};
  std::atomic<bool> mRunning{false};
  std::atomic<bool> mThreadEnded{true};
};

#endif  // HAL_CODECS_CMEDIACODECDECODER_H
