// CMediaCodecDecoder: construction, codec set-up and teardown, the input
// path, the picture-size probe, the output colour format and the raw dumps.
#include "CMediaCodecDecoder.h"

#include <pthread.h>
#include <sched.h>
#include <strings.h>

#include <cstring>
#include <ctime>

#include "BitstreamParse.h"
#include "KMRVideoRender_NativeWindow.h"
#include "EngineThread.h"
#include "Utility.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaDefs.h"
#include "media/MediaErrors.h"
#include "media/MediaImage2.h"
#include "qoz/QozLog.h"

using android::sp;

namespace {

constexpr const char* kH263Component = "c2.android.h263.decoder";
// With kInputTries, DecodeNAL can block for about 3 * 300 ms = 0.9 s before it gives up on a unit.
constexpr int64_t kInputWaitUs = 300000;
constexpr int kInputTries = 3;
// Timestamps given to the codec are made up, 30 ms apart. They identify a unit and do not carry
// its display time.
constexpr int64_t kPtsStepUs = 30000;
// Far-end sizes come from the bitstream: anything outside this is refused
// before it sizes a buffer or the codec.
constexpr int kMaxPictureSide = 4096;
constexpr int kOutputThreadPriority = 64;

// Sides must be even because 4:2:0 chroma has half the width and half the height.
bool IsValidPictureSize(int width, int height) {
  return width > 0 && height > 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         width % 2 == 0 && height % 2 == 0;
}

const char* MimeForCodec(int type) {
  switch (type) {
    case KMR_CODEC_MPEG4_VALUE: return android::MEDIA_MIMETYPE_VIDEO_MPEG4;
    case KMR_CODEC_H265: return android::MEDIA_MIMETYPE_VIDEO_HEVC;
    case KMR_CODEC_H264: return android::MEDIA_MIMETYPE_VIDEO_AVC;
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS: return android::MEDIA_MIMETYPE_VIDEO_H263;
    default: return nullptr;
  }
}

}  // namespace

// Blocks from QOZMallocEx have to go back through QOZMemFreeEx, so an owner with this deleter must
// not be handed memory from new.
void QozBufferFree::operator()(uint8_t* block) const {
  QOZMemFreeEx(block, __FILE__, __LINE__);
}

CDecoder* CDecoder::createDecoderInstance() { return new CMediaCodecDecoder(); }

CMediaCodecDecoder::CMediaCodecDecoder() : CMediaCodecDecoder(new android::KMRVideoRender()) {}

// Takes ownership of the renderer; the destructor destroys it.
CMediaCodecDecoder::CMediaCodecDecoder(KMRRenderInterface* renderer) : mRenderer(renderer) {
  VE_LOG(3, "CMediaCodecDecoder::CMediaCodecDecoder()");
}

CMediaCodecDecoder::~CMediaCodecDecoder() {
  VE_LOG(3, "~CMediaCodecDecoder()");
  // An owner that forgot DeInit must not leave the output thread running on
  // a freed object.
  if (mInitialised) DeInit();
  mSendFarFrameEvent = false;
  std::lock_guard<std::mutex> lock(mMutex);
  mRenderedFrames = mFreezeFrames = 0;
  mFormatWidth = mFormatHeight = mOutputWidth = mOutputHeight = 0;
  mCVOQueue.clear();
  mRenderMap.clear();
  // After a DeInit this is the second renderUninit in a row, so a renderer has to accept the
  // repeated call.
  if (mRenderer) mRenderer->renderUninit();
  mRenderer.reset();
  mVireoUp.Deinit();
  mLowLatency = false;
  mWindow.clear();
  mFormat.clear();
  mLooper.clear();
  mCodec.clear();
}

// Acquires things in order of dependence: buffers, end event, codec, renderer, dump files, and the
// output thread last. Returns before AllocateBuffers have nothing to undo; later failures go
// through CleanUpFailedInit. A call on a running decoder returns 0 and ignores the new record, so
// a size change needs DeInit first. The steps called from here run with mMutex held and must not
// lock it again.
int CMediaCodecDecoder::Init(_stKMR_CodecInfo* info, char* /*data*/, unsigned int /*length*/) {
  if (!info) {
    VE_LOG_HOOK("[F#]In Decoder Init, no codec info");
    return 1;
  }
  VE_LOG(1, "CMediaCodecDecoder::Init, codec type : %d", info->type);
  if (mInitialised) {
    VE_LOG(1, "CMediaCodecDecoder::Init is already called");
    return 0;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mTargetBoard = getTargetBoard();
  mLastCVO = 0;
  m_bApplyScaleUp = false;
  mRenderedFrames = mFreezeFrames = 0;
  mLastDrawTick = mFirstDrawTick = 0;

  const int w = info->imgWidth, h = info->imgHeight;
  if (!IsValidPictureSize(w, h)) {
    VE_LOG_HOOK("[F#]In Decoder Init, invalid picture size %dx%d", w, h);
    return 1;
  }
  mnInputImageWidth = static_cast<uint32_t>(w);
  mnInputImageHeight = static_cast<uint32_t>(h);
  // Bytes of one 4:2:0 picture: 1280x720 gives 1382400. The size check above keeps the largest,
  // 4096x4096, at 25165824, so the product cannot overflow.
  mFrameSize = mnInputImageWidth * mnInputImageHeight * 3 / 2;
  // Milliseconds to microseconds, the unit of codec timestamps.
  mNextPts = static_cast<int64_t>(QOZGetTickCount()) * 1000;
  mFirstFormat = false;
  mFormatWidth = mnInputImageWidth;
  mFormatHeight = mnInputImageHeight;

  if (!mPaddingMode) {
    mRenderWidth = mnInputImageWidth;
    mRenderHeight = mnInputImageHeight;
  } else if (mRenderWidth && mRenderHeight) {
    const bool same = mRenderWidth / mRenderHeight == mnInputImageWidth / mnInputImageHeight;
    mRenderWidth = same ? mnInputImageWidth : mnInputImageHeight;
    mRenderHeight = same ? mnInputImageHeight : mnInputImageWidth;
  }

  const char* mime = MimeForCodec(info->type);
  if (!mime) {
    VE_LOG_HOOK("[F#]In Decoder Init, Unsupported Codec :%d", info->type);
    return 1;
  }
  VE_LOG(1, "In Decoder Init, mnInputImageWidth=%d, mnInputImageHeight=%d, mime=%s",
         mnInputImageWidth, mnInputImageHeight, mime);

  if (!AllocateBuffers(mPaddingMode)) {
    CleanUpFailedInit();
    return 1;
  }
  // Must exist before the output thread starts, since that thread signals its end through it and
  // DeInit waits on it.
  mEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
  mFrameReady = false;
  // Cleared for each Init; CreateCodec sets it and ChooseColorFormat reads it afterwards.
  mH263Component = 0;
  if (mEndEvent == QOZ_INVALID_HANDLE) {
    VE_LOG_HOOK("[F#]In Decoder Init, end event not created");
    CleanUpFailedInit();
    return 1;
  }
  bool c2 = false;
  // The short circuit matters: ConfigureCodec uses mCodec without a null check.
  if (CreateCodec(info->type, mime) != 0 || ConfigureCodec(info->type, mime, &c2) != 0) {
    CleanUpFailedInit();
    return 1;
  }
  VE_LOG(3, "In Decoder Init, CreateRenderer");
  ModifyRender();
  if (GetDumpPropertyValue() & KMR_DUMP_DECODER) InitDecoderDump(info->type);
  if (!StartOutputThread()) {
    VE_LOG_HOOK("[F#]In Decoder Init, output thread not started");
    // CleanUpFailedInit does not touch the renderer, so it is shut down here.
    if (mRenderer) mRenderer->renderUninit();
    CleanUpFailedInit();
    return 1;
  }
  // Set last, because DecodeNAL and DeInit take it as the sign that codec, buffers and thread are
  // all in place.
  mInitialised = true;
  VE_LOG(1, "In Decoder Init, Exit :%d 0x%x", c2 ? 1 : 0, mColorFormat);
  return 0;
}

// On failure the looper stays behind for the caller to release through CleanUpFailedInit.
int CMediaCodecDecoder::CreateCodec(int type, const char* mime) {
  mLooper = new android::ALooper();
  mLooper->setName("video_dec_looper");
  // The first false gives the looper a thread of its own; with true this call would block in the
  // message loop.
  mLooper->start(false, false, 0);
  if (type == KMR_CODEC_H263 || type == KMR_CODEC_H263PLUS) {
    // H.263 is opened by component name, not by MIME type, so a device without this very component
    // gets no H.263 decoder.
    mCodec = android::MediaCodec::CreateByComponentName(mLooper, kH263Component, nullptr, -1, -1);
    mH263Component = 1;
  } else {
    mCodec = android::MediaCodec::CreateByType(mLooper, mime, false, nullptr, -1, -1);
  }
  if (!mCodec) {
    VE_LOG_HOOK("[F#]In Decoder Init, no codec for %s", mime);
    return 1;
  }
  return 0;
}

// Needs mCodec from CreateCodec and the picture size from Init. The colour format has to be chosen
// before mFormat is filled, and the buffer lists can be fetched only once the codec has started.
// Anything left half done on failure is released by Init.
int CMediaCodecDecoder::ConfigureCodec(int type, const char* mime, bool* c2Out) {
  android::AString name;
  mCodec->getName(&name);
  // Codec2 components are told by their name prefix. The result decides both the colour format and
  // the low-latency key.
  const bool c2 = name.size() >= 3 && strncasecmp(name.c_str(), "c2.", 3) == 0;
  *c2Out = c2;
  ChooseColorFormat(c2);
  mFormat = new android::AMessage();
  mFormat->setString("mime", mime);
  mFormat->setInt32("width", static_cast<int32_t>(mnInputImageWidth));
  mFormat->setInt32("height", static_cast<int32_t>(mnInputImageHeight));
  mFormat->setInt32("encoder", 0);
  mFormat->setInt32("color-format", mColorFormat);
  // The key depends on the kind of component. A Codec2 component on a board other than
  // KMR_BOARD_OWN gets no low-latency key at all, even though the flag is set.
  if (mLowLatency) {
    VE_LOG(3, "In Decoder Init, Low Latency is set, c2Codec : %d.", c2 ? 1 : 0);
    if (!c2) {
      mFormat->setInt32("display-delay0", 1);
    } else if (mTargetBoard == KMR_BOARD_OWN) {
      mFormat->setInt32("vendor.nvl-dec-output.display-delay", 1);
    }
  }
  // No surface is passed, so decoded pictures arrive in the output buffers, where this class can
  // read them and hand them to its renderer.
  if (mCodec->configure(mFormat, nullptr, nullptr, 0) != android::OK) {
    VE_LOG_HOOK("[F#]In Decoder Init, configure failed!!");
    return 1;
  }
  if (type == KMR_CODEC_H263) {
    mOutputWidth = mnInputImageWidth;
    mOutputHeight = mnInputImageHeight;
    VE_LOG(1, "In Decoder Init, width: %d, height: %d", mOutputWidth, mOutputHeight);
  }
  // The chain stops at the first failing call, and the message names that step.
  const char* failure = nullptr;
  if (mCodec->start() != android::OK) {
    failure = "[F#]In Decoder Init, Start Failed";
  } else if (mCodec->getInputBuffers(&mInputBuffers) != android::OK) {
    failure = "[F#]In Decoder Init, getInputBuffers Failed";
  } else if (mCodec->getOutputBuffers(&mOutputBuffers) != android::OK) {
    failure = "[F#]In Decoder Init, getOutputBuffers Failed";
  }
  if (failure) {
    VE_LOG_HOOK("%s", failure);
    return 1;
  }
  return 0;
}

// Depends on mTargetBoard and mH263Component, so it must run after CreateCodec. On a Qualcomm
// board the H.263 component falls through to plain semi-planar, while the other codecs there get
// the flexible or the vendor format.
void CMediaCodecDecoder::ChooseColorFormat(bool c2) {
  if (mTargetBoard == KMR_BOARD_MEDIATEK) {
    mColorFormat = android::COLOR_FormatYUV420Planar;
  } else if (mTargetBoard == KMR_BOARD_QUALCOMM && !mH263Component) {
    mColorFormat = c2 ? android::COLOR_FormatYUV420Flexible : android::COLOR_FormatVendorSemiPlanar;
  } else {
    mColorFormat = android::COLOR_FormatYUV420SemiPlanar;
  }
}

bool CMediaCodecDecoder::StartOutputThread() {
  // Set before the thread exists; set afterwards, it could overwrite the false of a DeInit that
  // came in between.
  mRunning = true;
  // Cleared before the thread exists, so that a DeInit coming at once still
  // waits for it.
  mThreadEnded = false;
  const bool started = StartEngineThread("DecOutThread", DecOutThread, this, kOutputThreadPriority, true, nullptr);
  // Without a thread nobody would set the end event, so both flags go back to the stopped state.
  if (!started) {
    mRunning = false;
    mThreadEnded = true;
  }
  return started;
}

void CMediaCodecDecoder::FreeBuffers() {
  mBuffer.reset();
  // Goes with mBuffer: a frame marked ready must not outlive the memory that holds it.
  mFrameReady = false;
  mBufferRotation.reset();
  mBufferTemp.reset();
  mBufferHalf.reset();
}

// Shared by DeInit and a failed Init, so it has to cope with members that were never set. It must
// not run while the output thread is alive, as it takes away the codec and the buffers. The codec
// is released before its looper is dropped, because its messages run there.
void CMediaCodecDecoder::ReleaseCodecAndBuffers() {
  if (mCodec) {
    mCodec->release();
    mCodec.clear();
  }
  mLooper.clear();
  mInputBuffers.clear();
  mOutputBuffers.clear();
  FreeBuffers();
  mDumpBuffer.reset();
  DeInitDecoderDump();
}

void CMediaCodecDecoder::CleanUpFailedInit() {
  // The event can be deleted without waiting, since in a failed Init no output thread is running.
  if (mEndEvent != QOZ_INVALID_HANDLE) {
    QOZDeleteEvent(mEndEvent);
    mEndEvent = QOZ_INVALID_HANDLE;
  }
  ReleaseCodecAndBuffers();
}

void CMediaCodecDecoder::LogStatistics() {
  const int64_t elapsed = static_cast<int64_t>(QOZGetTickCount()) - mFirstDrawTick;
  // No draw yet, or none a millisecond ago: no rate to tell.
  unsigned int rate = 0;
  // 299 frames in 10000 ms give 29.9; adding 0.49 before the cast rounds that to 30.
  if (mFirstDrawTick != 0 && elapsed > 0) {
    rate = static_cast<unsigned int>(static_cast<float>(mRenderedFrames * 1000u) /
                                         static_cast<float>(elapsed) +
                                     0.49f);
  }
  VE_LOG_HOOK("[S#] NRF:%u,RFPS:%u,NFZF:%d", mRenderedFrames, rate, static_cast<int>(mFreezeFrames));
}

// Stops the thread first, then tears down what it used. It blocks until the output thread has
// ended, so it must not be called from that thread. A repeated call returns 0 and does nothing.
int CMediaCodecDecoder::DeInit() {
  VE_LOG(1, "CMediaCodecDecoder::DeInit()");
  if (!mInitialised) {
    VE_LOG(1, "In Decoder DeInit, not ready");
    return 0;
  }
  mRunning = false;
  // The thread sets the end event as its very last act; waiting for it
  // (rather than trusting mThreadEnded) means nothing of this object is in
  // use once the wait returns.
  if (mEndEvent != QOZ_INVALID_HANDLE) {
    // Waited for before mMutex is taken: the output thread also locks mMutex, and holding it here
    // would leave both waiting for each other.
    QOZWaitEventTimeoutEx(mEndEvent, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    QOZDeleteEvent(mEndEvent);
    mEndEvent = QOZ_INVALID_HANDLE;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  // Counted by the output thread: told once it has stopped, with the
  // picture it may have been drawing.
  LogStatistics();
  ReleaseCodecAndBuffers();
  if (mRenderer) mRenderer->renderUninit();
  mCVOQueue.clear();
  mRenderMap.clear();
  // What a stopped decoder had still to tell is no news any more.
  mPendingEvents.clear();
  mInitialised = false;
  mAllowVireoUp = false;
  m_bApplyScaleUp = false;
  mVireoUp.Deinit();
  // The low-latency wish does not survive a DeInit; it has to be set again before the next Init.
  mLowLatency = false;
  mFirstFormat = false;
  VE_LOG(1, "In Decoder DeInit, OK");
  return 0;
}

// Copies one access unit into a codec input buffer and files its rotation, display time and render
// state under the timestamp it was queued with, so that they can be matched to the decoded picture
// later.
int CMediaCodecDecoder::DecodeNAL(_stFrameInfo& frame) {
  if (!mInitialised || !mCodec || !frame.data) {
    VE_LOG(1, "DecodeNAL: decoder not ready");
    return 1;
  }
  // Written before a buffer is requested, so the dump also holds units that are dropped further
  // down.
  if (mInputDumpFile) fwrite(frame.data, 1, frame.size, mInputDumpFile);
  size_t index = 0;
  int tries = 0;
  for (;;) {
    const android::status_t s = mCodec->dequeueInputBuffer(&index, kInputWaitUs);
    // An index beyond the fetched buffer list counts as a failed try, just like a timeout.
    if (s == android::OK && index < mInputBuffers.size()) break;
    VE_LOG(1, "dequeueInputBuffer Failed..%d", s);
    if (++tries == kInputTries) {
      VE_LOG(1, "[F#]Reached Threshold..exiting DecodeNAL");
      return 1;
    }
  }
  const int64_t t = static_cast<int64_t>(QOZGetTickCount());
  VE_LOG(3, "In Len=%d, render(%d), After dequeueInputBuffer %ld Rot=%d", frame.size,
         frame.renderState, static_cast<long>(mNextPts), frame.cvo);
  sp<android::MediaCodecBuffer> buffer = mInputBuffers[index];
  if (buffer->capacity() < frame.size) {
    VE_LOG(1, "inbuffer(%d) is larger than dst(%zu)", frame.size, buffer->capacity());
    // The slot goes back empty: kept, a few such units would leave the
    // codec without input buffers for good.
    mCodec->queueInputBuffer(index, 0, 0, mNextPts, 0);
    return 1;
  }
  std::memcpy(buffer->base(), frame.data, frame.size);
  // Sets what buffer->size() returns in the queue call below.
  buffer->setRange(0, frame.size);
  // Held over both queueing and filing, so that no one holding mMutex finds the unit queued but
  // its records missing.
  std::lock_guard<std::mutex> lock(mMutex);
  const android::status_t s = mCodec->queueInputBuffer(index, 0, buffer->size(), mNextPts, 0);
  if (s == android::OK) {
    mCVOQueue.push_back({mNextPts, frame.cvo});
    mRenderMap[mNextPts] = {t, frame.playTime, frame.renderState};
    // Moves on only when the codec took the unit, which keeps each filed timestamp unique as a key
    // of mRenderMap.
    mNextPts += kPtsStepUs;
  } else {
    VE_LOG(1, "queueInputBuffer Failed..%d", s);
  }
  VE_LOG(3, "Out %ld elapsed=%ld", static_cast<long>(mNextPts - kPtsStepUs),
         static_cast<long>(static_cast<int64_t>(QOZGetTickCount()) - t));
  return 0;
}

// Copies the first NAL unit of src to dst, always behind a four-byte start code, and returns the
// length with that code, or -1. 00 00 01 67 42 00 00 00 01 68 gives 00 00 00 01 67 42 and returns
// 6. A three-byte start code grows by one, so dst needs length + 1 bytes.
int CMediaCodecDecoder::GetNalUnit(unsigned char* dst, unsigned char* src, int length) {
  if (length <= 0 || !dst || !src) return -1;
  constexpr int kMaxUnit = 0xFA000;
  // Starting from ones keeps the first one or two bytes from passing for a start code.
  uint32_t last = 0xFFFFFF;  // the last three bytes seen; ones so far
  int out = -1;              // copy index, -1 before the first start code
  auto trimmed = [dst](int n) {
    while (n > 4 && dst[n - 1] == 0) --n;
    return n;
  };
  for (int i = 0; i < length; ++i) {
    last = ((last << 8) | src[i]) & 0xFFFFFF;
    if (out < 0) {
      if (last == 1) {
        dst[0] = dst[1] = dst[2] = 0;
        dst[3] = 1;
        out = 4;
      }
      continue;
    }
    if (out >= kMaxUnit) return -1;
    dst[out++] = src[i];
    // The three start-code bytes are already in dst by now, hence out - 3; zeros before them are
    // trimmed as padding.
    if (last == 1) return trimmed(out - 3);  // the next start code ends the unit
  }
  return out < 0 ? -1 : trimmed(out);
}

// Looks at the first unit to tell the codec: an H.264 SPS is parsed directly, while an H.265 VPS
// means that the SPS is searched for behind it. Any other first unit leaves the size at 0.
int CMediaCodecDecoder::GetResolution(char* data, unsigned int length, int* width, int* height,
                                      bool& flag) {
  int w = 0, h = 0;
  flag = false;
  if (width) *width = 0;
  if (height) *height = 0;
  if (!data || !width || !height) return 0;
  auto* unit = static_cast<unsigned char*>(
      QOZMallocEx(static_cast<size_t>(length) + 1, __FILE__, __FUNCTION__, __LINE__));
  if (!unit) {
    VE_LOG(1, "[F#]FAIL, malloc(%d)", length);
    return 1;
  }
  const auto* bytes = reinterpret_cast<unsigned char*>(data);
  // GetNalUnit counts in int, so a longer input is reported as having no unit.
  const int n = length > 0x7FFFFFFFu ? -1
                                     : GetNalUnit(unit, reinterpret_cast<unsigned char*>(data),
                                                  static_cast<int>(length));
  // unit[4] is the byte after the start code: 0x67 & 0x1F = 7 marks an H.264 SPS.
  if (n >= 5 && (unit[4] & 0x1F) == 7) {
    int codedW = 0, codedH = 0;
    FindAVCDimensions(unit + 4, n - 4, &codedW, &codedH, &w, &h, flag);
  } else if (length >= 5 && (bytes[4] & 0x7E) == 0x40) {
    int codedW = 0, codedH = 0, left = 0, right = 0, top = 0, bottom = 0;
    // Skipping the first start code makes the search begin at the unit after the VPS.
    MakeHEVCCodecSpecificData(bytes + 4, length - 4, &codedW, &codedH, &left, &right, &top,
                              &bottom);
    // Offsets count pairs of luma samples: coded height 1088 with bottom = 4 gives 1080.
    w = codedW - 2 * (left + right);
    h = codedH - 2 * (top + bottom);
  }
  if (w <= 0 || h <= 0) w = h = 0;  // a window larger than the picture
  *width = w;
  *height = h;
  QOZMemFreeEx(unit, __FILE__, __LINE__);
  VE_LOG(3, "width(%d) height(%d)", w, h);
  return 0;
}

int CMediaCodecDecoder::SetDecodeProfile(_stKMR_DecoderProfile* profile) {
  if (!profile) return 0;
  VE_LOG(3, "(%d)", profile->flag);
  // The output thread reads the frame rate in every pass.
  std::lock_guard<std::mutex> lock(mMutex);
  mDecodeProfile.codec = profile->codec;
  mDecodeProfile.flag = profile->flag;
  mDecodeProfile.fps = profile->fps;
  return 0;
}

// ConfigureCodec reads this, so it takes effect with the next Init and does not change a running
// codec.
void CMediaCodecDecoder::SetLowLatencyRequired(bool required) {
  VE_LOG(3, "Low Latency is set to : %d", required ? 1 : 0);
  mLowLatency = required;
}

bool CMediaCodecDecoder::GetLowLatencyStatus() { return mLowLatency; }

// Tells the plane layout from the image description in a codec format. Whenever that is missing,
// too short or neither NV12 nor I420, the answer is planar.
int CMediaCodecDecoder::GetColorFormat(sp<android::AMessage> format) {
  sp<android::ABuffer> image;
  if (!format || !format->findBuffer("image-data", &image) || !image) {
    VE_LOG(1, "no image-data");
    return android::COLOR_FormatYUV420Planar;
  }
  if (image->size() >= sizeof(android::MediaImage2)) {
    android::MediaImage2 description;
    // Copied out because the buffer's bytes need not be aligned for the struct.
    std::memcpy(&description, image->data(), sizeof(description));
    if (android::IsNV12(&description)) return android::COLOR_FormatYUV420SemiPlanar;
    if (android::IsI420(&description)) return android::COLOR_FormatYUV420Planar;
  }
  VE_LOG(1, "Need to check format");
  return android::COLOR_FormatYUV420Planar;
}

void CMediaCodecDecoder::InitDecoderDump(int codec) {
  QOZTimeVal now{};
  QOZGetTimeOfDay(&now);
  const time_t seconds = static_cast<time_t>(now.tv_sec);
  struct tm local {};
  localtime_r(&seconds, &local);
  // Closes the files of an earlier dump, whose handles would otherwise be overwritten.
  DeInitDecoderDump();
  char directory[KMR_DUMP_PATH_MIN + 8];
  MakeDynamicDumpDirectory(directory, sizeof(directory));
  char path[256];
  // At 14:05:09 a 1280x720 stream gives 140509_Decoder_Output_1280x720.yuv. The directory is
  // joined without a separator, so it has to end in one.
  snprintf(path, sizeof(path), "%s%02d%02d%02d_Decoder_Output_%dx%d.yuv", directory, local.tm_hour,
           local.tm_min, local.tm_sec, mnInputImageWidth, mnInputImageHeight);
  mOutputDumpFile = QOZFileOpen(path, "wb+");
  const char* suffix = (codec == KMR_CODEC_H263 || codec == KMR_CODEC_H263PLUS) ? "h263"
                       : codec == KMR_CODEC_H265                              ? "h265"
                                                                              : "h264";
  snprintf(path, sizeof(path), "%s%02d%02d%02d_Decoder_Input.%s", directory, local.tm_hour,
           local.tm_min, local.tm_sec, suffix);
  mInputDumpFile = QOZFileOpen(path, "wb+");
  // Not fatal: decoding goes on, and a file that failed to open is skipped by the null checks
  // where it is used.
  if (!mOutputDumpFile || !mInputDumpFile) VE_LOG(1, "Decoder dump file open failed");
  mDumpBuffer.reset(static_cast<uint8_t*>(QOZMallocEx(mFrameSize, __FILE__, __FUNCTION__, __LINE__)));
}

void CMediaCodecDecoder::DeInitDecoderDump() {
  if (mInputDumpFile) fclose(mInputDumpFile);
  if (mOutputDumpFile) fclose(mOutputDumpFile);
  // Nulling the handles makes a second call harmless, and InitDecoderDump and
  // ReleaseCodecAndBuffers both call this without asking whether a dump is open.
  mInputDumpFile = mOutputDumpFile = nullptr;
}
