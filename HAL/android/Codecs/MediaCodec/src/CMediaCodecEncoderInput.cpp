// Encoder input and control: pictures into the codec, and the frame-rate,
// bit-rate, I-frame, restart, recording, CVO and loss-level controls.
#include <cstring>
#include <utility>

#include "CMediaCodecEncoder.h"
#include "Utility.h"
#include "media/MediaCodecConstants.h"
#include "pixop/pixop.h"
#include "qoz/QozLog.h"

using android::AMessage;
using android::sp;

namespace {

// Takes raw pictures into the hardware encoder and applies changes to it while it runs.
// EncodeFrame drives the input path: it may request an I-frame, may skip the picture, then takes a
// codec input buffer, fills it through CopyBuffer and queues it under a timestamp that also keys
// the picture's CVO and capture time for the output side. Rate and ratio controls go to the live
// codec under m_controlMutex, while size, rotation and GOP changes rewrite m_codecInfo and rebuild
// the codec. Recording state and the tag maps are guarded by m_mutex instead.
const char kTag[] = "HAL/android/Codecs/MediaCodec/src/MediaCodecEncoder";

// Describes a 4:2:0 picture whose chroma starts chromaRows x stride bytes
// after the luma; I420 keeps its V plane (chromaRows / 2) x (stride / 2)
// after U.
PIXOP_IMG Describe(unsigned char* base, int format, int width, int height, int stride, int rows) {
  // The zero fill leaves plane[2] and its sizes empty for NV12, which has only two planes.
  PIXOP_IMG img;
  std::memset(&img, 0, sizeof(img));
  img.format = format;
  img.width[0] = width;
  img.height[0] = height;
  img.stride[0] = stride;
  // rows is the allocated luma height and may exceed the picture height. With 640x480, stride 704
  // and rows 496, chroma starts at 496 * 704 = 349184, and an I420 V plane lies another 248 * 352
  // = 87296 bytes on.
  img.rows[0] = rows;
  img.plane[0] = base;
  unsigned char* chroma = base + static_cast<size_t>(rows) * stride;
  if (format == PIXOP_FMT_I420) {
    for (int p = 1; p <= 2; ++p) {
      img.width[p] = width / 2;
      img.height[p] = height / 2;
      img.stride[p] = stride / 2;
      img.rows[p] = rows / 2;
    }
    img.plane[1] = chroma;
    img.plane[2] = chroma + static_cast<size_t>(rows / 2) * (stride / 2);
  } else {
    img.width[1] = width / 2;
    img.height[1] = height / 2;
    // NV12 interleaves U and V, so a chroma row holds width / 2 pairs and takes a full luma
    // stride, not half of one.
    img.stride[1] = stride;
    img.rows[1] = rows / 2;
    img.plane[1] = chroma;
  }
  return img;
}

}  // namespace

// Returns 1 when the picture is skipped or no filled buffer could be prepared. The steps run in a
// fixed order: the I-frame countdown, the skip counter, and only then the wait for a buffer, so a
// skipped picture never holds a codec buffer.
int CMediaCodecEncoder::EncodeFrame(_stInFrame frame, _stOutFrame* /*out*/, int forceI) {
  // The caller's NV12 picture is never changed: an I420 codec gets its
  // conversion written straight into the input buffer, so a buffer the
  // sender hands over twice stays NV12.
  const uint64_t t0 = QOZGetTickCount();
  if (!m_bIsInitialized) {
    VE_LOG(1, "not yet initialized.");
    return 1;
  }
  const uint32_t fps = m_current_fps;
  // m_nInitForceIFrame counts down once per call and forces an I-frame at each multiple of the
  // frame rate. Starting from 45 at 15 fps, the calls that see 45, 30 and 15 force one; at 0 the
  // countdown is over. The fps test also prevents a modulo by zero.
  if (forceI || (m_nInitForceIFrame >= 1 && fps != 0 && m_nInitForceIFrame % fps == 0)) {
    // SetForceIFrame takes m_controlMutex itself, so that mutex must not be held here.
    SetForceIFrame();
    VE_LOG(3, "Forced Intra Frame will be generated due to long GoP size");
  }
  if (m_nInitForceIFrame >= 1) {
    // Counted before the skip check, so skipped pictures use up the countdown too.
    --m_nInitForceIFrame;
    if (m_nInitForceIFrame == 0) VE_LOG(3, "m_nInitForceIFrame == 0");
  }
  int skip = m_skipInputCount.load();
  while (skip >= 1) {
    // The counter is shared, so it is lowered by compare-and-swap. A failed exchange reloads skip,
    // and the loop ends once it reads 0, so the counter cannot go below zero.
    if (m_skipInputCount.compare_exchange_weak(skip, skip - 1)) {
      VE_LOG(1, "Size of previously encoded frame is huge, Skip the encoder input %d", skip - 1);
      return 1;
    }
  }

  size_t index = 0;
  // The timeout is in microseconds, so the caller can be blocked here for up to 300 ms.
  android::status_t status = m_codec->dequeueInputBuffer(&index, 300000);
  if (status != android::OK || index >= m_inputBuffers.size()) {
    VE_LOG(1, "dequeueInputBuffer Failed..%d, size = %d", status, frame.size);
    return 1;
  }
  const uint64_t t1 = QOZGetTickCount();
  VE_LOG(4, "In:%lu get inputbuffer:%lu time:%ld cvo:%d", static_cast<unsigned long>(t0),
         static_cast<unsigned long>(t1), static_cast<long>(m_nextPts), frame.cvo);
  sp<android::MediaCodecBuffer> buffer = m_inputBuffers[index];
  if (m_pInputDump && frame.data) fwrite(frame.data, 1, frame.size, m_pInputDump);

  const int width = m_codecInfo.imgWidth;
  const int height = m_codecInfo.imgHeight;
  // The picture size stands in for the layout unless the buffer's own format gives a padded stride
  // or slice height.
  int32_t stride = width;
  int32_t sliceHeight = height;
  sp<AMessage> format = buffer->format();
  if (format) {
    format->findInt32("stride", &stride);
    format->findInt32("slice-height", &sliceHeight);
  }
  const uint64_t needed = NeededBytes(width, height, stride, sliceHeight);
  const uint64_t frameBytes = static_cast<uint64_t>(width) * height * 3 / 2;
  // The layout must hold the picture, the buffer must hold the layout, and the caller must supply
  // a full NV12 picture, which is 460800 bytes for 640x480. These tests come before the copy
  // because CopyBuffer checks no sizes itself.
  if (stride < width || sliceHeight < height || needed > buffer->capacity() || !frame.data ||
      frame.size < frameBytes) {
    VE_LOG(1, "inbuffer(%d) is larger than dst(%u)", static_cast<int>(needed),
           static_cast<unsigned>(buffer->capacity()));
    ReturnInputBuffer(index);
    return 1;
  }
  buffer->setRange(0, static_cast<size_t>(needed));
  // Passing width and height as the source layout means the caller's picture is read as tightly
  // packed, with no row padding.
  if (CopyBuffer(width, height, stride, sliceHeight, width, height, frame.data, buffer->data()) != 0) {
    ReturnInputBuffer(index);
    return 1;
  }
  // The picture's tags are in place before the codec has it: its output
  // thread may hand the coded picture back before queueInputBuffer returns.
  const int64_t pts = m_nextPts;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cvoMap[pts] = frame.cvo;
    m_captureTimeMap[pts] = frame.captureTime;
  }
  status = m_codec->queueInputBuffer(index, 0, buffer->size(), pts, 0);
  if (status == android::OK) {
    // Time advances only for a picture the codec accepted. After a refusal the next picture reuses
    // the same timestamp, which is why the tags stored under it are erased below.
    m_nextPts += m_ptsStep;
  } else {
    VE_LOG(1, "[F#]queueInputBuffer Failed..%d", status);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cvoMap.erase(pts);
    m_captureTimeMap.erase(pts);
  }
  const uint64_t t2 = QOZGetTickCount();
  VE_LOG(3, "Elapsed=%ld->%ld %ld", static_cast<long>(t0), static_cast<long>(t1 - t0),
         static_cast<long>(t2 - t1));
  return 0;
}

// Counts bytes up to the last visible sample, so the final chroma row needs no padding. For
// 640x480 with stride 704 and slice height 496, NV12 needs 640 + (496 + 239) * 704 = 518080 bytes
// and I420 needs 520928. Without padding both give 460800.
uint64_t CMediaCodecEncoder::NeededBytes(int width, int height, int stride, int sliceHeight) const {
  if (m_colorFormat == android::COLOR_FormatYUV420Planar) {
    // The V plane ends past where an NV12 picture would when the stride or
    // the slice height is padded.
    const uint64_t half = static_cast<uint64_t>(stride / 2);
    return static_cast<uint64_t>(sliceHeight) * stride + (sliceHeight / 2) * half +
           (height / 2 - 1) * half + width / 2;
  }
  return static_cast<uint64_t>(width) +
         (static_cast<int64_t>(sliceHeight) + height / 2 - 1) * static_cast<int64_t>(stride);
}

// Hands a dequeued buffer back with length 0. m_nextPts does not advance, so the next real picture
// still gets that timestamp.
void CMediaCodecEncoder::ReturnInputBuffer(size_t index) {
  // An input buffer that is not queued would be lost to the codec for good.
  const android::status_t status = m_codec->queueInputBuffer(index, 0, 0, m_nextPts, 0);
  if (status != android::OK) VE_LOG(1, "[F#]queueInputBuffer(empty) Failed..%d", status);
}

// Fills dst in the layout the codec was set up with: a conversion for planar I420, otherwise a
// plane copy. A non-zero result means dst must not be queued as a picture, and EncodeFrame then
// returns the buffer empty.
int CMediaCodecEncoder::CopyBuffer(int srcWidth, int srcHeight, int dstStride, int dstSliceHeight,
                                   int width, int height, unsigned char* src, unsigned char* dst) {
  PIXOP_IMG in = Describe(src, PIXOP_FMT_NV12, width, height, srcWidth, srcHeight);
  int rc;
  if (m_colorFormat == android::COLOR_FormatYUV420Planar) {
    PIXOP_IMG out = Describe(dst, PIXOP_FMT_I420, width, height, dstStride, dstSliceHeight);
    rc = pixop_csc(&in, &out);
  } else {
    PIXOP_IMG out = Describe(dst, PIXOP_FMT_NV12, width, height, dstStride, dstSliceHeight);
    rc = pixop_cpy(&in, &out);
  }
  if (rc != PIXOP_OK) {
    VE_LOG(1, "[F#]CopyBuffer failed (%d), picture dropped %dx%d", rc, width, height);
    return 1;
  }
  return 0;
}

// Keeps the bits per second on target when fewer frames are sent than the codec was configured
// for, by raising the bit rate it is told.
int CMediaCodecEncoder::SetFps(unsigned int fps) {
  std::lock_guard<std::mutex> guard(m_controlMutex);
  if (!m_bIsInitialized || !m_codec) return 1;
  if (!m_bDynamicRateAllowed) {
    VE_LOG(1, "MediaCodecEncoder::SetFps is disabled due to VBR in QC chip !!!!!!!!!!!!!!");
    return 1;
  }
  m_current_fps = fps;
  // The rate is worked out from the unscaled base each time, so a frame
  // rate of 0 or a long run of changes cannot wear it down.
  m_codecInfo.bitrate = static_cast<int32_t>(m_baseBitrate);
  uint32_t value = m_baseBitrate;
  // With a base of 512000 and an initial rate of 30, changing to 15 fps sends 1024000. A rate of
  // 0, or one at or above the initial rate, sends the base unchanged.
  if (fps != 0 && fps < m_init_fps) value = m_baseBitrate * m_init_fps / fps;
  sp<AMessage> params = new AMessage();
  params->setInt32("video-bitrate", static_cast<int32_t>(value));
  if (m_codec->setParameters(params) != android::OK) {
    VE_LOG(1, "[F#]MediaCodecEncoder::Failed : changebitrate failed");
    return 1;
  }
  m_codecInfo.bitrate = static_cast<int32_t>(value);
  m_sentBitrate = value;
  SetExpectedBits();
  VE_LOG(1, "changeFPS (%d) changeBitrate (%d)", m_current_fps.load(), static_cast<int>(value));
  return 0;
}

// bps is the unscaled target. It is scaled for the current frame rate as in SetFps, but stored
// unscaled as the new base.
int CMediaCodecEncoder::SetBps(int bps) {
  std::lock_guard<std::mutex> guard(m_controlMutex);
  if (!m_bIsInitialized || !m_codec) return 1;
  if (!m_bDynamicRateAllowed) {
    VE_LOG(1, "MediaCodecEncoder::SetBps is disabled due to VBR in QC chip !!!!!!!!!!!!!!");
    return 1;
  }
  const uint32_t current = m_current_fps;
  uint32_t value = static_cast<uint32_t>(bps);
  if (current != 0 && current < m_init_fps) value = m_init_fps * static_cast<uint32_t>(bps) / current;
  sp<AMessage> params = new AMessage();
  params->setInt32("video-bitrate", static_cast<int32_t>(value));
  if (m_codec->setParameters(params) != android::OK) {
    VE_LOG(1, "[F#]MediaCodecEncoder::Failed : changebitrate failed");
    return 1;
  }
  // The base changes only after the codec has accepted the rate, so a refused call leaves later
  // SetFps calculations on the old one.
  m_baseBitrate = static_cast<uint32_t>(bps);
  m_codecInfo.bitrate = static_cast<int32_t>(value);
  m_sentBitrate = value;
  SetExpectedBits();
  VE_LOG(1, "changeBitrate (%d) m_current_fps=%d Exit", static_cast<int>(value), current);
  return 0;
}

int CMediaCodecEncoder::SetForceIFrame() {
  std::lock_guard<std::mutex> guard(m_controlMutex);
  if (!m_bIsInitialized || !m_codec) return 1;
  if (m_codec->requestIDRFrame() == android::OK) {
    VE_LOG(1, "VideoEncoder_InsertIFrame: forced IDR generated");
    return 0;
  }
  VE_LOG(1, "[F#] VideoEncoder_InsertIFrame: forceIDR failed");
  return 1;
}

// Rebuilds the codec from m_codecInfo, so callers write their changes there first. The frame rate
// is saved and put back around InitCodec, so a restart does not lose a rate set through SetFps.
int CMediaCodecEncoder::Restart(const char* what) {
  if (DeInit() != 0) return 1;
  const uint32_t fps = m_current_fps;
  if (InitCodec(m_codecInfo, true) != 0) {
    VE_LOG(1, "[F#]%s : restart failed", what);
    return 1;
  }
  m_current_fps = fps;
  return 0;
}

int CMediaCodecEncoder::SetResolution(unsigned int width, unsigned int height) {
  if (!m_bIsInitialized) {
    VE_LOG(1, "this function can be called after encoder initialization.");
    return 1;
  }
  {
    // The lock covers just the two fields and is released before Restart runs.
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_codecInfo.imgWidth = static_cast<int32_t>(width);
    m_codecInfo.imgHeight = static_cast<int32_t>(height);
  }
  if (Restart("SetResolution") != 0) return 1;
  VE_LOG(1, "MediaCodecEncoder::SetResolution : width(%d), Height(%d)", width, height);
  return 0;
}

int CMediaCodecEncoder::RestartEncoder() {
  if (!m_bIsInitialized) {
    VE_LOG(1, "this function can be called after encoder initialization.");
    return 1;
  }
  if (Restart("RestartEncoder") != 0) return 1;
  VE_LOG(1, "RestartEncoder width(%d), nHeight(%d), fps(%d)", m_codecInfo.imgWidth,
         m_codecInfo.imgHeight, m_current_fps.load());
  return 0;
}

// Rotation is done by rebuilding the codec for the turned picture size; no pixels are rotated
// here.
int CMediaCodecEncoder::applyRotation(int degrees) {
  VE_LOG(1, "MediaCodecEncoder::applyRotation (%d)", degrees);
  if (degrees == m_rotation) {
    VE_LOG(1, "MediaCodecEncoder::applyRotation not changed");
    return 0;
  }
  if (!m_bIsInitialized) {
    VE_LOG(1, "this function can be called after encoder initialization.");
    return 1;
  }
  // With a sender set, its unrotated size is the starting point, so turns do not add up. From
  // 640x480, 90 degrees gives 480x640, and a later 270 starts from 640x480 again and also gives
  // 480x640.
  _stKMR_CodecInfo sender = m_pSendData ? m_pSendData->GetSenderCodecInfo() : m_codecInfo;
  int width = sender.imgWidth;
  int height = sender.imgHeight;
  if (degrees == 90 || degrees == 270) std::swap(width, height);
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_codecInfo.imgWidth = width;
    m_codecInfo.imgHeight = height;
  }
  if (DeInit() != 0) return 1;
  VE_LOG(1, "MediaCodecEncoder::applyRotation : width(%d), Height(%d)", width, height);
  if (InitCodec(m_codecInfo, true) != 0) return 1;
  // Recorded only after the rebuild succeeded, so a failed angle is not taken for the current one
  // when it is asked for again.
  m_rotation = degrees;
  return 0;
}

// The GOP length takes effect through a rebuild, so an unchanged value returns early to spare the
// running stream a restart.
int CMediaCodecEncoder::SetGop(int gopLen) {
  VE_LOG(1, "MediaCodecEncoder::SetGop (%d)(%d)", m_codecInfo.gopLen, gopLen);
  if (gopLen == m_codecInfo.gopLen) return 0;
  {
    std::lock_guard<std::mutex> guard(m_controlMutex);
    m_codecInfo.gopLen = gopLen;
  }
  return RestartEncoder() != 0 ? 1 : 0;
}

int CMediaCodecEncoder::setFpSendData(void* sendData) {
  // Only the pointer is kept. The object must outlive its use here by applyRotation and, on the
  // output path, by each packetiser lookup.
  m_pSendData = static_cast<KMREncoderSendData*>(sendData);
  return 0;
}

int CMediaCodecEncoder::GetCodecParamInfo(_stKMR_CodecInfo* out) {
  if (!out) return 0;
  std::lock_guard<std::mutex> guard(m_controlMutex);
  *out = m_codecInfo;
  // The unscaled rate: a later Init starts at the initial frame rate, so a
  // rate raised for a lowered frame rate would otherwise climb with every
  // stop and start.
  out->bitrate = static_cast<int32_t>(m_baseBitrate);
  return 0;
}

template <typename Change>
void CMediaCodecEncoder::ChangeRecording(Change change) {
  std::lock_guard<std::mutex> guard(m_mutex);
  change();
  // Raised under the same lock as the change, so DeliverRecording sees the callback and its
  // generation as a matching pair, and can tell between pieces that the registration has changed.
  ++m_recordingGeneration;
}

int CMediaCodecEncoder::EnableRecording(int channel, RecordingDataCallback cb, void* user) {
  ChangeRecording([&] {
    m_recordingCallback = cb;
    m_pRecordingUser = user;
    m_recordingChannel = channel;
    m_bIsRecorderReady = false;
    m_bVpsPosted = false;
  });
  return 0;
}

// Does not wait for a callback already in progress; the raised generation stops the pieces that
// would follow it.
int CMediaCodecEncoder::DisableRecording() {
  ChangeRecording([&] {
    m_recordingCallback = nullptr;
    m_pRecordingUser = nullptr;
    m_bIsRecorderReady = false;
    m_bVpsPosted = false;
    m_recordingChannel = -1;
  });
  return 0;
}

bool CMediaCodecEncoder::IsEncoderReady() { return m_bIsInitialized; }

void CMediaCodecEncoder::SetCVOGranularity(bool on) {
  VE_LOG(1, "MediaCodecEncoder::cvo = %d", on);
  m_bCVO = on;
}

// Higher loss levels choose a smaller I-frame ratio, from 23 at level 1 or below down to 16 at
// level 5 and up. An unchanged level returns at once, so the codec is not given the same setting
// again.
void CMediaCodecEncoder::SetLongTermLossLevel(int level) {
  if (m_longTermLossLevel.exchange(level) == level) return;
  VE_LOG(3, "Set m_longTermLossLevel %d", level);
  int ratio;
  bool allowIncrease = true;
  if (level >= 5) {
    ratio = 16;
  } else if (level == 4) {
    ratio = 18;
  } else if (level == 3) {
    ratio = 20;
  } else if (level == 2) {
    ratio = 22;
  } else {
    ratio = 23;
    allowIncrease = false;
  }
  m_bAllowSendTimeIncrease = allowIncrease;
  SetIFrameRatio(ratio);
  // Taken only after SetIFrameRatio has returned, because that method locks the same non-recursive
  // mutex.
  std::lock_guard<std::mutex> guard(m_controlMutex);
  SetExpectedBits();
}

void CMediaCodecEncoder::SetIFrameRatio(int ratio) {
  // Other boards are left alone without a log line, as the parameter is sent only to these three.
  if (m_nTargetBoard != 13 && m_nTargetBoard != 14 && m_nTargetBoard != KMR_BOARD_OWN) return;
  std::lock_guard<std::mutex> guard(m_controlMutex);
  // A released codec would only refuse the call.
  if (!m_codec || !m_bIsInitialized) return;
  // Values are clamped, not refused: 10 becomes 15 and 60 becomes 50. The ratios from
  // SetLongTermLossLevel, 16 to 23, pass unchanged.
  if (ratio < 15) {
    VE_LOG(1, "SetIFrameRatio : ratio %d, should be in 15 ~ 50, set to 15", ratio);
    ratio = 15;
  } else if (ratio > 50) {
    VE_LOG(1, "SetIFrameRatio : ratio %d, should be in 15 ~ 50, set to 50", ratio);
    ratio = 50;
  }
  sp<AMessage> params = new AMessage();
  // The same setting has a vendor-prefixed key on the C2 path and a plain key otherwise.
  params->setInt32(m_bIsC2 ? "vendor.nvl-enc-output.i-frame-ratio.value" : "i-frame-ratio", ratio);
  if (m_codec->setParameters(params) == android::OK) {
    VE_LOG(1, "i-frame-ratio = %d(c2: %d)", ratio, m_bIsC2);
  } else {
    VE_LOG(1, "[F#]MediaCodecEncoder::Failed : i-frame-ratio failed(c2: %d)", m_bIsC2);
  }
}
