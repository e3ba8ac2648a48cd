// Encoder output: the output thread, one encoded frame at a time out of the
// codec, the huge-frame rule and the send-rate guard.
#include <algorithm>
#include <cstring>

#include "CMediaCodecEncoder.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaErrors.h"
#include "qoz/QozLog.h"

namespace {

// A thread pulls finished frames out of the codec and passes them on by codec type, sleeping
// between them so that sending keeps to the frame rate. SendEncoded does one frame: dequeue, copy
// into m_outputBuf, give the codec its buffer back, look up the frame's tags, then classify it.
// The class and size of the frame drive two brakes, ApplyHugeFrameRule and CheckSendRate, which
// share m_skipInputCount and m_sendTimeFactor. The huge-frame rule runs first, and the rate guard
// acts only if the skip count is still zero.
const char kTag[] = "HAL/android/Codecs/MediaCodec/src/MediaCodecEncoder";
// Tied to the factor 4 in CalculateActualEncoderBitrate: a window of another length needs another
// factor.
const uint64_t kRateWindowMs = 2000;
// Also the shortest gap between two skips ordered by CheckSendRate, as the tick is renewed when
// one is ordered.
const uint64_t kRateCheckPeriodMs = 300;
// How long the output thread's dequeue waits for the codec's next output;
// DeInit waits at most this long more for the thread to end.
constexpr int64_t kOutputWaitUs = 20000;

}  // namespace

void* CMediaCodecEncoder::EncOutThread(void* arg) {
  CMediaCodecEncoder* self = static_cast<CMediaCodecEncoder*>(arg);
  VE_LOG(3, "Start");
  self->m_bThreadEnded = false;
  if (self->m_bIsRun) {
    const uint32_t startFps = self->m_current_fps;
    // A margin taken off every sleep, fixed from the starting frame rate, while the interval below
    // follows rate changes. At 15 fps the margin is 6 ms and the interval 66 ms, so a frame that
    // took 10 ms is followed by a 50 ms sleep.
    const uint64_t slack = startFps ? 100u / startFps : 0;
    do {
      // The dequeue waits for the codec's next output instead of polling
      // it every millisecond; the frame's sending counts from the moment it
      // came out.
      uint64_t t0 = 0;
      bool timedOut = false;
      const bool sent = self->SendEncoded(kOutputWaitUs, &t0, &timedOut);
      const uint64_t t1 = QOZGetTickCount();
      if (!sent) {
        // A timed-out dequeue has already waited; other failures can return at once, and without
        // this pause the loop would spin. The continue goes to the m_bIsRun test, so a stop is
        // still noticed.
        if (!timedOut) QOZSleep(1);
        continue;
      }
      const uint32_t fps = self->m_current_fps;
      const uint64_t interval = fps ? 1000u / fps : 0;
      const uint64_t elapsed = t1 - t0;
      VE_LOG(4, "Elapsed = %lu %u sleep = %lu", static_cast<unsigned long>(elapsed),
             static_cast<unsigned>(interval),
             static_cast<unsigned long>(interval - (elapsed + slack)));
      if (elapsed + slack < interval) QOZSleep(static_cast<uint32_t>(interval - (elapsed + slack)));
    } while (self->m_bIsRun);
  }
  VE_LOG(1, "Set End event");
  VE_LOG(1, "End");
  // Copied before the ended flag goes up, so that nothing has to be read from the encoder
  // afterwards.
  const QOZHANDLE endEvent = self->m_hEndEvent;
  self->m_bThreadEnded = true;
  // The last touch of the encoder: DeInit may free it once the event is set.
  if (endEvent != QOZ_INVALID_HANDLE) QOZSetEvent(endEvent);
  return nullptr;
}

bool CMediaCodecEncoder::SendEncoded() {
  uint64_t dequeued = 0;
  bool timedOut = false;
  // A wait of 0 makes this a poll, and timedOut then stays false.
  return SendEncoded(0, &dequeued, &timedOut);
}

// Returns true only for a frame the output thread should pace. The tick is written on every path,
// right after the dequeue, so waiting for the codec does not count as sending time.
bool CMediaCodecEncoder::SendEncoded(int64_t waitUs, uint64_t* dequeued, bool* timedOut) {
  size_t index = 0, offset = 0, size = 0;
  int64_t ptsUs = 0;
  uint32_t flags = 0;
  android::status_t status = m_codec->dequeueOutputBuffer(&index, &offset, &size, &ptsUs, &flags, waitUs);
  *dequeued = QOZGetTickCount();
  *timedOut = waitUs > 0 && status == android::WOULD_BLOCK;
  if (status != android::OK) {
    if (status == android::INFO_OUTPUT_BUFFERS_CHANGED) {
      VE_LOG(1, "Output Buffers Changed. %d", status);
      // The old buffer list is no longer valid after this status; later indexes refer to the newly
      // fetched one.
      const android::status_t fetched = m_codec->getOutputBuffers(&m_outputBuffers);
      if (fetched != android::OK) VE_LOG(1, "[F#]getOutputBuffers failed %d", fetched);
    } else if (status == android::INFO_FORMAT_CHANGED) {
      VE_LOG(1, "Info format Changed. %d", status);
    } else if (status == android::WOULD_BLOCK || status == android::INVALID_OPERATION) {
      return false;
    }
    VE_LOG(3, "waiting.. code: [%d]", status);
    return false;
  }
  if (index >= m_outputBuffers.size() ||
      offset + size > m_outputBuffers[index]->capacity()) {
    VE_LOG(1, "[F#]output buffer %u out of range (%u+%u)", static_cast<unsigned>(index),
           static_cast<unsigned>(offset), static_cast<unsigned>(size));
    // Once a dequeue has succeeded, each path out of this method releases the index once; a path
    // that forgot to would leave the codec one buffer short.
    ReleaseOutput(index);
    return false;
  }
  android::sp<android::MediaCodecBuffer> buffer = m_outputBuffers[index];
  const uint64_t now = QOZGetTickCount();
  ++m_outputFrameCount;
  m_totalOutputBytes += size;
  if (m_firstOutputTick == 0) m_firstOutputTick = now;
  VE_LOG(4, "After dequeueOutputBuffer %ld/%ld", static_cast<long>(now), static_cast<long>(ptsUs));

  // The buffer only grows. Its old content is dropped because each frame is copied in whole.
  if (size > m_outputBufSize) {
    QOZMemFreeEx(m_outputBuf, kTag, __LINE__);
    m_outputBuf = static_cast<uint8_t*>(QOZMallocEx(size, kTag, "SendEncoded", __LINE__));
    if (!m_outputBuf) {
      // A zero size makes the next non-empty frame try the allocation again instead of copying to
      // null.
      m_outputBufSize = 0;
      ReleaseOutput(index);
      return false;
    }
    m_outputBufSize = static_cast<uint32_t>(size);
  }
  // The copy has to come before the release, after which the codec may fill the buffer again.
  if (size) std::memcpy(m_outputBuf, buffer->base() + offset, size);
  ReleaseOutput(index);
  if (m_pOutputDump && size) fwrite(m_outputBuf, 1, size, m_pOutputDump);
  TakeFrameTags(ptsUs);

  const uint32_t frameSize = static_cast<uint32_t>(size);
  int nalType = 0;
  const bool isI = ClassifyFrame(frameSize, &nalType);
  const int expected = static_cast<int32_t>(isI ? m_expectedIBits.load() : m_expectedPBits.load());
  ApplyHugeFrameRule(nalType, expected, frameSize);
  if (m_pSendData && m_pSendData->HasTransport()) {
    CheckSendRate(QOZGetTickCount(), frameSize, expected, ptsUs);
  }

  switch (m_codecInfo.type) {
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS:
      ProcessH263andH263Plus(frameSize, static_cast<unsigned char>(m_outputCvo));
      break;
    case KMR_CODEC_H265:
      ProcessHEVC(frameSize, static_cast<unsigned char>(m_outputCvo));
      break;
    case KMR_CODEC_H264:
      ProcessH264(frameSize, static_cast<unsigned char>(m_outputCvo));
      break;
    default:
      VE_LOG(4, "Non supported codec type %d", m_codecInfo.type);
      break;
  }
  // A buffer flagged purely as codec configuration has been processed like the others, but false
  // keeps the thread from sleeping a frame interval after it.
  return flags != android::BUFFER_FLAG_CODEC_CONFIG;
}

void CMediaCodecEncoder::ReleaseOutput(size_t index) {
  const android::status_t status = m_codec->releaseOutputBuffer(index);
  if (status != android::OK) VE_LOG(1, "[F#]releaseOutputBuffer(%u) failed %d", static_cast<unsigned>(index), status);
}

// Byte 4 is the NAL header when the frame begins with a four-byte start code. H.263 frames give
// false and are measured against the P expectation.
bool CMediaCodecEncoder::ClassifyFrame(uint32_t size, int* nalType) const {
  *nalType = 0;
  if (size < 5) return false;  // no NAL header of this frame to read
  const uint8_t header = m_outputBuf[4];
  if (m_codecInfo.type == KMR_CODEC_H265) {
    *nalType = (header >> 1) & 0x3F;
    // The mask accepts types 32 and 33 (VPS, SPS), since 0x40 and 0x42 both give 0x40; 19 and 20
    // are the IDR types.
    return (header & 0x7C) == 0x40 || *nalType == 19 || *nalType == 20;
  }
  if (m_codecInfo.type == KMR_CODEC_H264) {
    *nalType = header & 0x1F;
    // Masking out bit 1 lets one comparison match type 5 (IDR) and type 7 (SPS): 0x65 and 0x67
    // both give 5.
    return (header & 0x1D) == 5;
  }
  return false;
}

// An output whose time stamp has no entry keeps the tags of the frame before it. With entries 100,
// 133 and 166, output 133 removes the first two and leaves 166.
void CMediaCodecEncoder::TakeFrameTags(int64_t ptsUs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto cvo = m_cvoMap.find(ptsUs);
  if (cvo == m_cvoMap.end()) return;
  m_outputCvo = cvo->second;
  auto capture = m_captureTimeMap.find(ptsUs);
  m_outputCaptureTime = capture == m_captureTimeMap.end() ? 0 : capture->second;
  // Pictures the codec dropped never come out: their entries go with the
  // first later output, so the maps stay as small as the codec's queue.
  m_cvoMap.erase(m_cvoMap.begin(), std::next(cvo));
  m_captureTimeMap.erase(m_captureTimeMap.begin(), m_captureTimeMap.upper_bound(ptsUs));
}

// Size is in bytes. With expected 80000, a frame of 50000 exceeds half; 50000 / 20000 is 2, so one
// input is skipped and the time factor is 2. At 100000 the quotient is 5, and the skip is capped
// at 2. A frame of a quarter or less leaves both fields as they were.
void CMediaCodecEncoder::ApplyHugeFrameRule(int nalType, int expected, uint32_t size) {
  const int half = expected / 2;
  const int quarter = expected / 4;
  if (static_cast<int64_t>(size) > half) {
    const uint32_t q = quarter > 0 ? size / static_cast<uint32_t>(quarter) : 0;
    const int skip = std::min(static_cast<int>(q) - 1, 2);
    m_skipInputCount = skip;
    m_sendTimeFactor = skip + 1;
    VE_LOG(1, "[%d] Ignore encoder input during sending huge frame (%d/2:%u) %d %d", nalType,
           expected, size, skip, skip + 1);
  } else if (static_cast<int64_t>(size) > quarter && m_bAllowSendTimeIncrease) {
    m_skipInputCount = 0;
    m_sendTimeFactor = 1;
    VE_LOG(1, "[%d] Increase time for sending huge frame (%d/4:%u) %d %d", nalType, expected, size,
           0, 1);
  }
}

void CMediaCodecEncoder::CheckSendRate(uint64_t now, uint32_t size, int expected, int64_t ptsUs) {
  CalculateActualEncoderBitrate(now, size);
  VE_LOG(4, "now=%lu time=%lld cvo=%d size=(%d:%u) ActualBitrate=%lu",
         static_cast<unsigned long>(now), static_cast<long long>(ptsUs), m_outputCvo, expected, size,
         static_cast<unsigned long>(m_pSendData->GetEncoderOutputRate()));
  if (!m_bRateCheckStarted) {
    // The first frame since Init starts the check period from nothing: it is
    // taken out of the window too, so that the window never gives back what
    // the stored rate does not hold.
    m_bRateCheckStarted = true;
    m_outputBitsWindow.clear();
    m_pSendData->SetEncoderOutputRate(0);
    m_rateCheckTick = now;
  }
  // The tick moves only when a skip is ordered, so once the period has passed every frame is
  // checked until one triggers it.
  if (now - m_rateCheckTick <= kRateCheckPeriodMs) return;
  const uint32_t maxKbps = m_pSendData->GetMaxBitrate();
  const uint32_t maxRate = maxKbps * 1000u;
  const uint32_t cap = std::max(maxRate, m_sentBitrate.load());
  const uint64_t rate = m_pSendData->GetEncoderOutputRate();
  // Allows 10% over the larger of the two rates: with a maximum of 500 kbps and 400000 bit/s sent,
  // the limit is 550000. A skip already pending is not overwritten.
  if (rate > cap * 11u / 10u && maxKbps != 0 && m_skipInputCount == 0) {
    m_skipInputCount = 1;
    m_sendTimeFactor = 2;
    VE_LOG(1, "Skip encoder Input : DiffTime %lu CumulativeEncLenInBits/s %lu MaxBitrate %lu CodecBitrate %d",
           static_cast<unsigned long>(now - m_rateCheckTick), static_cast<unsigned long>(rate),
           static_cast<unsigned long>(maxRate), static_cast<int>(m_sentBitrate.load()));
    m_rateCheckTick = now;
  }
}

int CMediaCodecEncoder::CalculateActualEncoderBitrate(unsigned long now, unsigned long size) {
  if (!m_pSendData || !m_pSendData->HasTransport()) return 1;
  // Eight bits per byte, halved because the window spans two seconds, so the plain sum is bits per
  // second. Frames of 2000 bytes at 30 fps add 8000 each, and 60 of them make 480000.
  const uint64_t bits = static_cast<uint64_t>(size) * 4u;
  m_outputBitsWindow.emplace(now, bits);
  uint64_t rate = m_pSendData->GetEncoderOutputRate() + bits;
  while (!m_outputBitsWindow.empty() && now - m_outputBitsWindow.begin()->first > kRateWindowMs) {
    const uint64_t old = m_outputBitsWindow.begin()->second;
    // Clamped at zero, as an unsigned subtraction below it would wrap to a huge rate.
    rate = rate >= old ? rate - old : 0;
    m_outputBitsWindow.erase(m_outputBitsWindow.begin());
  }
  m_pSendData->SetEncoderOutputRate(rate);
  return 0;
}
