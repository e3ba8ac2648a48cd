// Per-frame cost of the engine's encoder beside the platform MediaCodec
// alone, in the same run. The engine side is CMediaCodecEncoder as the
// sender drives it: EncodeFrame (copy into the codec's input buffer), its
// output thread (dequeue, copy, guards, NAL processing) and the RTP
// packetiser, until the frame's last payload is out. The platform side
// queues the same picture into a MediaCodec configured with the very format
// the engine gave its codec, and copies the coded frame out. Both sides code
// one frame at a time (a frame is in, its output is out), so each time is a
// frame's latency through that side; they take turns in blocks of frames.
// The engine's output thread is unpaced (frame rate 0 after Init: it sleeps
// only on its idle 1-ms polls, which are part of what is measured).
//
// Counters: platform_ms and engine_ms, real time per frame, and their ratio
// "engine/platform". Run pinned to an idle core, repeated:
//   taskset -c N ve_encoder_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CMediaCodecEncoder.h"
#include "CodecHarness.h"
#include "KMREncoderSendData.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaCodecTesting.h"

using namespace android;

namespace {

constexpr int kFrames = 30;  // pictures in a cycle
constexpr int kFps = 30;
constexpr int kBlock = 10;   // frames a side codes in a turn
constexpr int kBlocks = 24;
constexpr auto kPatience = std::chrono::seconds(5);

struct Case {
  const char* name;
  int type;
  int w, h;
};
const Case kCases[] = {
    {"H264", KMR_CODEC_H264, 640, 480},  {"H264", KMR_CODEC_H264, 1280, 720},
    {"H265", KMR_CODEC_H265, 640, 480},  {"H263", KMR_CODEC_H263, 352, 288},
    {"H263", KMR_CODEC_H263, 704, 576},
};

uint32_t KindOf(int type) {
  switch (type) {
    case KMR_CODEC_H263: return RTP_PAY_KIND_H263;
    case KMR_CODEC_H265: return RTP_PAY_KIND_H265;
    default: return RTP_PAY_KIND_H264;
  }
}

// The channel's sender record: a packetiser whose payloads are counted.
class Sink : public KMREncoderSendData {
 public:
  explicit Sink(int type) {
    RTP_PACK_PARAM_S p;
    std::memset(&p, 0, sizeof(p));
    p.kind = KindOf(type);
    p.maxPayload = 1200;
    p.buffer = m_work;
    p.bufferSize = sizeof(m_work);
    p.headerRoom = 12;
    m_packetizer = rtp_pack_create(&p, OnPacket, this);
  }
  ~Sink() override { rtp_pack_delete(m_packetizer); }
  void* GetPacketizer() override { return m_packetizer; }
  _stKMR_CodecInfo GetSenderCodecInfo() override { return {}; }
  bool HasTransport() override { return true; }
  uint32_t GetMaxBitrate() override { return 0; }
  uint64_t GetEncoderOutputRate() override { return m_rate; }
  void SetEncoderOutputRate(uint64_t r) override { m_rate = r; }
  // Waits until the frame with this capture time has left; false on a stall.
  bool WaitFor(int64_t captureMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_done.wait_for(lock, kPatience, [&] { return m_lastFrame == captureMs; });
  }

 private:
  static void OnPacket(void*, RTP_PACK_NOTIFY_REASON_E, void* user, void* notice) {
    Sink* self = static_cast<Sink*>(user);
    const RTP_PACK_NOTIFY_S* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
    if (!n->nMarker) return;
    std::lock_guard<std::mutex> guard(self->m_lock);
    self->m_lastFrame = static_cast<int64_t>(n->nTimestamp);
    self->m_done.notify_all();
  }
  std::mutex m_lock;  // guards m_lastFrame
  std::condition_variable m_done;
  int64_t m_lastFrame = -1;
  uint64_t m_rate = 0;
  uint8_t m_work[1512];
  void* m_packetizer = nullptr;
};

_stKMR_CodecInfo Info(const Case& c) {
  _stKMR_CodecInfo info;
  std::memset(&info, 0, sizeof(info));
  info.type = c.type;
  info.fps = kFps;
  info.bitrate = c.w * c.h * 3;
  info.gopLen = 2 * kFps;
  info.imgWidth = c.w;
  info.imgHeight = c.h;
  info.profile = 66;
  info.level = 31;
  return info;
}

struct EngineSide {
  Sink sink;
  CMediaCodecEncoder encoder;
  bool ok = false;
  explicit EngineSide(const Case& c) : sink(c.type) {
    encoder.setFpSendData(&sink);
    ok = encoder.Init(Info(c)) == 0 && encoder.SetFps(0) == 0;
  }
  ~EngineSide() { encoder.DeInit(); }
  // The engine may drop a picture by its own rules; that frame then costs
  // only its input.
  void Code(std::vector<uint8_t>& picture, int64_t captureMs) {
    _stInFrame f{captureMs, picture.data(), static_cast<uint32_t>(picture.size()), 0};
    if (encoder.EncodeFrame(f, nullptr, 0) == 0 && !sink.WaitFor(captureMs)) ok = false;
  }
};

struct PlatformSide {
  mediatest::Codec codec;
  int w, h;
  std::vector<uint8_t> out;
  bool ok = false;
  PlatformSide(const Case& c, const sp<AMessage>& format) : w(c.w), h(c.h) {
    AString mime;
    format->findString("mime", &mime);
    codec = mediatest::StartCodec(mime.c_str(), false, true, format);
    ok = codec.codec != nullptr;
  }
  ~PlatformSide() {
    if (codec.codec) codec.codec->release();
  }
  void Code(std::vector<uint8_t>& picture, int64_t ptsUs) {
    size_t index;
    if (!ok || codec.codec->dequeueInputBuffer(&index, 5000000) != OK) {
      ok = false;
      return;
    }
    sp<MediaCodecBuffer> b = codec.inputs[index];
    int32_t stride = w, rows = h;
    b->format()->findInt32("stride", &stride);
    b->format()->findInt32("slice-height", &rows);
    for (int r = 0; r < h; ++r) std::memcpy(b->base() + r * stride, &picture[r * w], w);
    for (int r = 0; r < h / 2; ++r) {
      std::memcpy(b->base() + (rows + r) * stride, &picture[w * h + r * w], w);
    }
    codec.codec->queueInputBuffer(index, 0, static_cast<size_t>(rows + h / 2) * stride, ptsUs, 0);
    for (;;) {
      size_t offset, size;
      int64_t pts;
      uint32_t flags;
      status_t s = codec.codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, 5000000);
      if (s == INFO_OUTPUT_BUFFERS_CHANGED) codec.codec->getOutputBuffers(&codec.outputs);
      if (s == WOULD_BLOCK) {
        ok = false;
        return;
      }
      if (s != OK) continue;
      out.assign(codec.outputs[index]->base() + offset, codec.outputs[index]->base() + offset + size);
      codec.codec->releaseOutputBuffer(index);
      if (flags != BUFFER_FLAG_CODEC_CONFIG) return;
    }
  }
};

template <typename Side>
double Turn(Side& side, std::vector<std::vector<uint8_t>>& pictures, int64_t first) {
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = first; i < first + kBlock; ++i) {
    side.Code(pictures[i % kFrames], 1000 + i * 33);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Encode(benchmark::State& state, Case c) {
  std::vector<std::vector<uint8_t>> pictures;
  for (int f = 0; f < kFrames; ++f) pictures.push_back(mediatest::MovingPicture(c.w, c.h, f));
  media_testing::Reset();
  EngineSide engine(c);
  std::vector<media_testing::Record> log = media_testing::ConfigureLog();
  if (!engine.ok || log.empty()) {
    state.SkipWithError("the engine's encoder did not start");
    return;
  }
  PlatformSide platform(c, log.back().message);
  if (!platform.ok) {
    state.SkipWithError("the platform codec refused the engine's format");
    return;
  }
  double e = 0, p = 0;
  int64_t block = 0;
  for (auto _ : state) {
    const int64_t first = block * kBlock;
    double et;
    if (block % 2 == 0) {
      p += Turn(platform, pictures, first);
      et = Turn(engine, pictures, first);
    } else {
      et = Turn(engine, pictures, first);
      p += Turn(platform, pictures, first);
    }
    e += et;
    state.SetIterationTime(et / kBlock);
    ++block;
  }
  if (!engine.ok || !platform.ok) {
    state.SkipWithError("a side stopped giving output");
    return;
  }
  const double frames = static_cast<double>(block * kBlock);
  state.counters["platform_ms"] = p * 1e3 / frames;
  state.counters["engine_ms"] = e * 1e3 / frames;
  state.counters["engine/platform"] = e / p;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  for (const Case& c : kCases) {
    const std::string name =
        std::string("Encode/") + c.name + "/" + std::to_string(c.w) + "x" + std::to_string(c.h);
    benchmark::RegisterBenchmark(name.c_str(), Encode, c)
        ->Iterations(kBlocks)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
