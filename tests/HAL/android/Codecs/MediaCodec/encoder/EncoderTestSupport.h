// Helpers of the encoder tests: a sender record with a real RTP packetiser
// that collects every payload, access to the encoder's output-side steps,
// and the way back from payloads to decoded pictures.
#ifndef TESTS_HAL_CODECS_ENCODER_ENCODERTESTSUPPORT_H
#define TESTS_HAL_CODECS_ENCODER_ENCODERTESTSUPPORT_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CMediaCodecEncoder.h"
#include "CodecHarness.h"
#include "KMREncoderSendData.h"
#include "rtppayload/rtp_payload.h"

namespace enctest {

struct Payload {
  std::vector<uint8_t> bytes;
  bool marker = false;
  uint8_t cvo = 0;
  uint64_t captureMs = 0;
  uint64_t sentTick = 0;  // platform tick when the packetiser gave it out
};

// The channel's sender record as the encoder sees it: a real packetiser of
// the codec's kind whose payloads are kept, and transport figures a test sets.
class FakeSendData : public KMREncoderSendData {
 public:
  explicit FakeSendData(int codecType, bool withPacketizer = true);
  ~FakeSendData() override;

  void* GetPacketizer() override { return m_packetizer; }
  _stKMR_CodecInfo GetSenderCodecInfo() override { return codecInfo; }
  bool HasTransport() override { return transport; }
  uint32_t GetMaxBitrate() override { return maxKbps; }
  uint64_t GetEncoderOutputRate() override { return rate; }
  void SetEncoderOutputRate(uint64_t bitsPerSecond) override { rate = bitsPerSecond; }

  std::vector<Payload> Payloads();
  void ClearPayloads();
  // Frames whose last payload arrived: distinct capture times with a marker.
  size_t FramesSent();

  _stKMR_CodecInfo codecInfo{};
  std::atomic<bool> transport{true};
  std::atomic<uint32_t> maxKbps{0};
  std::atomic<uint64_t> rate{0};

 private:
  static void OnPacket(void* packetizer, RTP_PACK_NOTIFY_REASON_E reason, void* user, void* notice);
  std::mutex m_lock;  // guards m_payloads
  std::vector<Payload> m_payloads;
  uint8_t m_work[1512];
  void* m_packetizer = nullptr;
};

_stKMR_CodecInfo CodecInfo(int type, int width, int height, int fps, int bitrate, int gopLen,
                           int headerSpacing = 0, int profile = 66, int level = 30,
                           int constraintInfo = 0xE0);

// The MIME type and decoder of a codec id.
const char* MimeOf(int codecType);

// Payloads back into access units (depacketiser of the codec's kind), the
// parameter sets joined to the picture they lead; each unit Annex-B with
// 4-byte start codes, or one whole H.263 picture.
std::vector<mediatest::Unit> Reassemble(int codecType, const std::vector<Payload>& payloads);
// Decodes the access units with the platform decoder for the codec.
mediatest::DecodeResult DecodeUnits(int codecType, int width, int height,
                                    const std::vector<mediatest::Unit>& units);

// Collects every engine log line written while it lives (debug level 4).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  bool Has(const std::string& text) const { return Count(text) > 0; }
  int Count(const std::string& text) const;
};

// A private directory under the temporary directory, removed with its tree.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};
// Regular files in a directory (0 when it does not exist).
int CountFiles(const std::string& dir);

// Moves the virtual clock on, 1 ms at a time, from a thread of its own while
// it lives, so that the engine's sleeps and timed waits pass in order.
class ClockDriver {
 public:
  explicit ClockDriver(uint64_t startMs);
  ~ClockDriver();

 private:
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Codec stand-in and property store back at their defaults around a test.
class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // An int32 entry of the last configuration given to a codec (missing
  // when absent).
  static int32_t LastConfigInt(const char* key, int32_t missing = -999);
};

// Encodes frames moving pictures (capture time 1000 + 33 i ms) into a fresh
// encoder, waits until every accepted one has left, and decodes the payloads
// back. The accepted pictures' indexes, in order, go to accepted.
mediatest::DecodeResult EncodeAndDecode(const _stKMR_CodecInfo& info, int frames,
                                        std::vector<int>* accepted);

// One NAL unit behind a 4-byte start code: its header bytes, then body
// bytes of fill.
std::vector<uint8_t> Nal(std::initializer_list<uint8_t> header, size_t body, uint8_t fill = 0x5A);
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts);

// Every piece the encoder's recording stream hands out, in order.
struct Recording {
  std::mutex lock;  // guards pieces
  std::vector<std::vector<uint8_t>> pieces;
  static int Callback(void* user, int channel, unsigned tick, unsigned size, unsigned char* data);
  size_t Count();
};

// Polls pred in real time (a hang guard, not a timing rule); true when it held.
bool WaitUntil(const std::function<bool()>& pred, int seconds = 60);

// NAL unit type of a H.264 or H.265 payload as the packetiser made it (the
// inner type of a fragment that starts a unit), and whether it begins one.
int PayloadNalType(int codecType, const Payload& p, bool* startsUnit);

}  // namespace enctest

// Reaches the encoder's output-side steps, which the output thread runs, so
// that their rules can be checked on hand-made frames.
class CMediaCodecEncoderTestPeer {
 public:
  // Puts a frame into the encoder's work buffer (owned by the peer until
  // Release) and sets the codec record the output side reads.
  static void Prepare(CMediaCodecEncoder& e, const _stKMR_CodecInfo& info);
  static void SetFrame(CMediaCodecEncoder& e, const std::vector<uint8_t>& bytes);
  static void Release(CMediaCodecEncoder& e);
  static int ProcessH264(CMediaCodecEncoder& e, unsigned size) { return e.ProcessH264(size, 0); }
  static int ProcessHEVC(CMediaCodecEncoder& e, unsigned size) { return e.ProcessHEVC(size, 0); }
  static int ProcessH263(CMediaCodecEncoder& e, unsigned size) {
    return e.ProcessH263andH263Plus(size, 0);
  }
  static void SetTags(CMediaCodecEncoder& e, int cvo, int64_t captureMs) {
    e.m_outputCvo = cvo;
    e.m_outputCaptureTime = captureMs;
  }
  static void ApplyHugeFrameRule(CMediaCodecEncoder& e, int expected, uint32_t size) {
    e.ApplyHugeFrameRule(1, expected, size);
  }
  static void CheckSendRate(CMediaCodecEncoder& e, uint64_t now, uint32_t size) {
    e.CheckSendRate(now, size, 0, 0);
  }
  static int CalculateRate(CMediaCodecEncoder& e, unsigned long now, unsigned long size) {
    return e.CalculateActualEncoderBitrate(now, size);
  }
  static int SkipCount(CMediaCodecEncoder& e) { return e.m_skipInputCount; }
  static int SendTimeFactor(CMediaCodecEncoder& e) { return e.m_sendTimeFactor; }
  static void SetSkipCount(CMediaCodecEncoder& e, int v) { e.m_skipInputCount = v; }
  static void SetSendTimeFactor(CMediaCodecEncoder& e, int v) { e.m_sendTimeFactor = v; }
  static void SetLossLevel(CMediaCodecEncoder& e, int level) { e.m_longTermLossLevel = level; }
  static void SetAllowIncrease(CMediaCodecEncoder& e, bool on) { e.m_bAllowSendTimeIncrease = on; }
  static void SetSentBitrate(CMediaCodecEncoder& e, uint32_t v) { e.m_sentBitrate = v; }
  static int ForceCountdown(CMediaCodecEncoder& e) { return e.m_nInitForceIFrame; }
  static uint32_t ExpectedI(CMediaCodecEncoder& e) { return e.m_expectedIBits; }
  static uint32_t ExpectedP(CMediaCodecEncoder& e) { return e.m_expectedPBits; }
  static void SetRateInputs(CMediaCodecEncoder& e, int bitrate, uint32_t initFps, int level) {
    e.m_codecInfo.bitrate = bitrate;
    e.m_init_fps = initFps;
    e.m_longTermLossLevel = level;
  }
  static std::vector<uint8_t> Sps(CMediaCodecEncoder& e) {
    return std::vector<uint8_t>(e.m_sps, e.m_sps + e.m_spsLen);
  }
  static int PpsLen(CMediaCodecEncoder& e) { return e.m_ppsLen; }
  static int VpsLen(CMediaCodecEncoder& e) { return e.m_vpsLen; }
  static bool IsH263IFrame(CMediaCodecEncoder& e, int size) { return e.IsH263IFrame(size); }
  static size_t PendingTags(CMediaCodecEncoder& e) {
    std::lock_guard<std::mutex> guard(e.m_mutex);
    return e.m_cvoMap.size() + e.m_captureTimeMap.size();
  }
  static int ColorFormat(CMediaCodecEncoder& e) { return e.m_colorFormat; }
  static void AddTags(CMediaCodecEncoder& e, int64_t ptsUs, int cvo, int64_t captureMs) {
    std::lock_guard<std::mutex> guard(e.m_mutex);
    e.m_cvoMap.emplace(ptsUs, cvo);
    e.m_captureTimeMap.emplace(ptsUs, captureMs);
  }
  static void TakeTags(CMediaCodecEncoder& e, int64_t ptsUs) { e.TakeFrameTags(ptsUs); }
  static int OutputCvo(CMediaCodecEncoder& e) { return e.m_outputCvo; }
  static int64_t OutputCaptureTime(CMediaCodecEncoder& e) { return e.m_outputCaptureTime; }
  static RTP_MEDIA_DSC Descriptor(CMediaCodecEncoder& e, bool h263) { return e.FrameDescriptor(h263); }
  static void SliceOneNal(CMediaCodecEncoder& e, const RTP_MEDIA_DSC& dsc, unsigned& len,
                          const unsigned char*& data) {
    e.SliceOneNalDataAndSend(dsc, len, data);
  }
  static void SleepTime(CMediaCodecEncoder& e, int window, int maxPause, unsigned len, int* pause,
                        int* k) {
    RTP_MEDIA_DSC dsc{};
    dsc.nSendWindow = window;
    dsc.nMaxPause = maxPause;
    e.ComputeSleepTime(dsc, len, *pause, *k);
  }
};

#endif  // TESTS_HAL_CODECS_ENCODER_ENCODERTESTSUPPORT_H
