// Per-frame encode and decode time of each codec at 640x480 and 1280x720,
// through the MediaCodec layer and through libavcodec directly, in the same
// run. Both sides open libavcodec through the same function the layer uses
// (OpenEncoderContext, OpenDecoderContext) from the same format, so that
// they run the same encoder and decoder configuration; the direct side then
// drives libavcodec itself. Each side copies the user's picture (or coded
// unit) in and the result out, as the layer's user does.
//
// One row per codec, size and direction. The two sides take turns in blocks
// of frames, each block coding the same frames on both, so that a change in
// the machine's speed during the run (other work, clock) weighs on both
// alike. Counters: direct_ms and layer_ms, real time per frame, and their
// ratio "layer/direct"; the cpu_ ones give the same for the process's CPU
// time (the layer codes on its looper thread, and x265 runs worker threads
// of its own, spread over every core whatever the affinity). The Time column
// is the layer's real time per frame; the CPU column, the main thread's for
// a block on both sides, says nothing. After each block the last results of
// the two sides are compared, untimed: a difference fails the row. Pin the
// run to one idle core, and repeat:
//   taskset -c N ve_media_bench --benchmark_repetitions=3
//       --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include "CodecHarness.h"
#include "DirectCodec.h"
#include "media/ALooper.h"
#include "media/MediaCodec.h"
#include "media/MediaCodecConstants.h"

using namespace android;

namespace {

constexpr int kFrames = 30;  // pictures (and coded units) in a cycle
constexpr int kFps = 30;
constexpr int kKeyInterval = 2;  // s
constexpr int kBlock = 10;       // frames a side codes in a turn
constexpr int kEncodeBlocks = 4 * kKeyInterval * kFps / kBlock;
constexpr int kDecodeBlocks = 30 * kFrames / kBlock;

struct Codec {
  const char* name;
  const char* mime;
  const media_internal::EncoderKind& (*encoder)();
  AVCodecID decoder;
};
const Codec kCodecs[] = {
    {"H264", "video/avc", media_internal::H264EncoderKind, AV_CODEC_ID_H264},
    {"H265", "video/hevc", media_internal::H265EncoderKind, AV_CODEC_ID_HEVC},
    {"H263", "video/3gpp", media_internal::H263EncoderKind, AV_CODEC_ID_H263},
};
struct Size {
  int w, h;
};
const Size kSizes[] = {{640, 480}, {1280, 720}};

int Bitrate(int w, int h) { return w * h * 3; }  // 0.9 Mbit/s at 640x480, 2.8 at 720p

// The codec tests' moving NV12 pictures, packed: motion search and rate
// control get their usual work (noise-like pictures would hold the rate
// control of H.263 at its highest quantiser, coding pictures again).
std::vector<std::vector<uint8_t>> Pictures(int w, int h) {
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < kFrames; ++f) out.push_back(mediatest::MovingPicture(w, h, f));
  return out;
}

sp<AMessage> Format(const Codec& c, int w, int h, bool encoder) {
  sp<AMessage> f = new AMessage();
  f->setString("mime", c.mime);
  f->setInt32("width", w);
  f->setInt32("height", h);
  f->setInt32("encoder", encoder ? 1 : 0);
  f->setInt32("color-format", COLOR_FormatYUV420SemiPlanar);
  f->setInt32("bitrate", Bitrate(w, h));
  f->setInt32("frame-rate", kFps);
  f->setInt32("i-frame-interval", kKeyInterval);
  f->setInt32("bitrate-mode", BITRATE_MODE_CBR);
  if (!encoder) f->setInt32("display-delay0", 1);
  return f;
}

// A started codec of the layer, driven as the engine drives it. A codec
// that gives nothing for kPatienceUs is dropped (codec null), so that a
// fault shows as an error instead of a run that never ends.
constexpr int64_t kPatienceUs = 5000000;
struct Layer {
  sp<ALooper> looper = new ALooper();
  sp<MediaCodec> codec;
  Vector<sp<MediaCodecBuffer>> in, out;
  std::vector<uint8_t> config;  // the last codec-config output
  Layer(const Codec& c, const sp<AMessage>& format, bool encoder) {
    looper->start();
    codec = MediaCodec::CreateByType(looper, c.mime, encoder);
    if (!codec || codec->configure(format, nullptr, nullptr, 0) != OK || codec->start() != OK) {
      codec.clear();
      return;
    }
    codec->getInputBuffers(&in);
    codec->getOutputBuffers(&out);
  }
  ~Layer() {
    if (codec) codec->release();
  }
  void queue(const uint8_t* data, size_t size, int64_t pts) {
    size_t index;
    if (!codec) return;
    if (codec->dequeueInputBuffer(&index, kPatienceUs) != OK) {
      codec.clear();
      return;
    }
    std::memcpy(in[index]->base(), data, size);
    codec->queueInputBuffer(index, 0, size, pts, 0);
  }
  // Copies the next output buffer that is not codec config into into.
  void next(std::vector<uint8_t>* into) {
    while (codec) {
      size_t index, offset, size;
      int64_t pts;
      uint32_t flags;
      status_t s = codec->dequeueOutputBuffer(&index, &offset, &size, &pts, &flags, kPatienceUs);
      if (s == INFO_OUTPUT_BUFFERS_CHANGED) codec->getOutputBuffers(&out);
      if (s == WOULD_BLOCK) codec.clear();
      if (s != OK) continue;
      const uint8_t* bytes = out[index]->base() + offset;
      if (flags & BUFFER_FLAG_CODEC_CONFIG) {
        config.assign(bytes, bytes + size);
        codec->releaseOutputBuffer(index);
        continue;
      }
      into->resize(size);
      std::memcpy(into->data(), bytes, size);
      codec->releaseOutputBuffer(index);
      return;
    }
  }
};

// The layer's side of either direction: inputs (pictures or coded units)
// in, the next output that is not codec config out.
class LayerSide {
 public:
  LayerSide(const Codec& c, Size size, bool encoder, const std::vector<std::vector<uint8_t>>& inputs)
      : m_layer(c, Format(c, size.w, size.h, encoder), encoder), m_inputs(inputs) {}
  bool ok() const { return m_layer.codec != nullptr && !m_inputs.empty(); }
  const std::vector<uint8_t>& result() const { return m_result; }
  void code(int64_t n) {
    const std::vector<uint8_t>& input = m_inputs[n % m_inputs.size()];
    m_layer.queue(input.data(), input.size(), n * 1000000 / kFps);
    m_layer.next(&m_result);
    benchmark::DoNotOptimize(m_result.data());
  }

 private:
  Layer m_layer;
  const std::vector<std::vector<uint8_t>>& m_inputs;
  std::vector<uint8_t> m_result;
};

// Coded units of the pictures, made once through the layer. The parameter
// sets lead the first unit, as the engine's frame assembly puts them before
// each IDR.
std::vector<std::vector<uint8_t>> Stream(const Codec& c, Size size,
                                         const std::vector<std::vector<uint8_t>>& pictures) {
  Layer layer(c, Format(c, size.w, size.h, true), true);
  if (!layer.codec) return {};
  std::vector<std::vector<uint8_t>> units(kFrames);
  for (int i = 0; i < kFrames; ++i) {
    layer.queue(pictures[i].data(), pictures[i].size(), i * 1000000 / kFps);
    layer.next(&units[i]);
  }
  units[0].insert(units[0].begin(), layer.config.begin(), layer.config.end());
  return units;
}

// Real and process CPU time, in seconds.
struct Clocks {
  double real;
  double cpu;
  static Clocks Now() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                .count(),
            static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9};
  }
  Clocks operator-(const Clocks& o) const { return {real - o.real, cpu - o.cpu}; }
  Clocks& operator+=(const Clocks& o) {
    real += o.real;
    cpu += o.cpu;
    return *this;
  }
};

template <typename Side>
Clocks Turn(Side& side, int64_t first) {
  const Clocks start = Clocks::Now();
  for (int64_t n = first; n < first + kBlock; ++n) side.code(n);
  return Clocks::Now() - start;
}

// One iteration: a block of frames through each side, the first side
// changing from block to block. Between blocks, untimed, both sides' last
// results must be equal: else they do not run the same coding.
template <typename DirectT, typename LayerT>
void Pair(benchmark::State& state, DirectT& direct, LayerT& layer) {
  if (!direct.ok() || !layer.ok()) {
    state.SkipWithError("codec refused the format");
    return;
  }
  Clocks d{0, 0}, l{0, 0};
  int64_t block = 0, differing = 0;
  for (auto _ : state) {
    const int64_t first = block * kBlock;
    Clocks lt;
    if (block % 2 == 0) {
      d += Turn(direct, first);
      lt = Turn(layer, first);
    } else {
      lt = Turn(layer, first);
      d += Turn(direct, first);
    }
    l += lt;
    state.SetIterationTime(lt.real / kBlock);
    if (direct.result() != layer.result()) ++differing;
    ++block;
  }
  if (!layer.ok()) {
    state.SkipWithError("the layer's codec stopped giving output");
    return;
  }
  if (differing > 0) {
    state.SkipWithError((std::to_string(differing) + " blocks ended in differing results").c_str());
    return;
  }
  const double frames = static_cast<double>(block * kBlock);
  state.counters["direct_ms"] = d.real * 1e3 / frames;
  state.counters["layer_ms"] = l.real * 1e3 / frames;
  state.counters["layer/direct"] = l.real / d.real;
  state.counters["cpu_direct_ms"] = d.cpu * 1e3 / frames;
  state.counters["cpu_layer_ms"] = l.cpu * 1e3 / frames;
  state.counters["cpu:layer/direct"] = l.cpu / d.cpu;
}

void Encode(benchmark::State& state, const Codec& c, Size size) {
  const auto pictures = Pictures(size.w, size.h);
  benchcodec::DirectEncoder direct(c.encoder(), *Format(c, size.w, size.h, true), pictures);
  LayerSide layer(c, size, true, pictures);
  Pair(state, direct, layer);
}

void Decode(benchmark::State& state, const Codec& c, Size size) {
  const auto units = Stream(c, size, Pictures(size.w, size.h));
  benchcodec::DirectDecoder direct(c.decoder, *Format(c, size.w, size.h, false), size.w, size.h, units);
  LayerSide layer(c, size, false, units);
  Pair(state, direct, layer);
}

void Register(const char* op, void (*body)(benchmark::State&, const Codec&, Size), int blocks) {
  for (const Codec& c : kCodecs) {
    for (Size s : kSizes) {
      const std::string name = std::string(op) + "/" + c.name + "/" + std::to_string(s.w) + "x" +
                               std::to_string(s.h);
      benchmark::RegisterBenchmark(name.c_str(), body, c, s)
          ->Iterations(blocks)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  Register("Encode", Encode, kEncodeBlocks);
  Register("Decode", Decode, kDecodeBlocks);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
