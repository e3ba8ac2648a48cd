// The engine's own work per frame beside the codec's, for 1 to 7 channels of
// one engine, each sending and receiving 720p30 H.264 on loopback.
//
// The pipeline runs as in a call, without a client's costs: the synthetic
// camera hands over pictures drawn once beforehand, the far-end windows keep
// only counts, and the channels call each other in pairs (an odd last one
// calls itself). Over the measured seconds every thread's CPU time is read
// from its own clock; the codec's looper threads (libavcodec and the layer's
// copies) are the codec, everything else in the process is the engine
// (capture, sender, encoder output, packetiser, transport, reorder, frame
// assembly, display timing, decoder output, renderer, preview, timers).
//
// Right after each run, in the same process, libavcodec alone codes the
// camera's pictures with the configuration the engine's encoder was given
// (read back from the codec layer's record) and decodes what it made, with
// the copies its user makes: the codec's own CPU time per frame. The row
// gives both per frame of a channel (one picture sent, one received) and
// their ratio. Run pinned, e.g.:
//   taskset -c 0-7 build/bench/pipeline/ve_pipeline_bench --channels 1-7 --repeat 3
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include "DirectCodec.h"
#include "PipelineCall.h"
#include "camera/CameraTesting.h"
#include "media/MediaCodecTesting.h"

namespace {

struct Options {
  int firstChannels = 1;
  int lastChannels = 7;
  int seconds = 10;
  int warmup = 3;
  int repeat = 1;
  bool threads = false;  // print each thread group's share
  bool delay = false;    // measure capture-to-window delays instead
  pipelinebench::CallShape shape;
};

double CpuNow(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// libavcodec alone on the camera's pictures: CPU seconds per frame to
// encode them with the engine's encoder configuration and to decode them.
struct CodecFigures {
  bool ok = false;
  double encode = 0, decode = 0;
};

android::sp<android::AMessage> FindFormat(const char* part) {
  android::sp<android::AMessage> found;
  for (const auto& r : android::media_testing::ConfigureLog()) {
    if (r.component.find(part) != std::string::npos) found = r.message;
  }
  return found;
}

CodecFigures DirectCodec(const pipelinebench::CallShape& shape, int frames) {
  CodecFigures f;
  android::sp<android::AMessage> encFormat = FindFormat("encoder");
  android::sp<android::AMessage> decFormat = FindFormat("decoder");
  if (!encFormat || !decFormat) return f;
  const benchcodec::Pictures pictures = pipelinebench::CameraPictures(shape);
  benchcodec::DirectEncoder enc(android::media_internal::H264EncoderKind(), *encFormat, pictures);
  if (!enc.ok()) return f;
  benchcodec::Pictures units;
  double t0 = CpuNow(CLOCK_THREAD_CPUTIME_ID);
  for (int n = 0; n < frames; ++n) {
    enc.code(n);
    units.push_back(enc.result());
  }
  f.encode = (CpuNow(CLOCK_THREAD_CPUTIME_ID) - t0) / frames;
  const std::vector<uint8_t> sets = enc.config();
  units[0].insert(units[0].begin(), sets.begin(), sets.end());
  benchcodec::DirectDecoder dec(AV_CODEC_ID_H264, *decFormat, shape.width, shape.height, units);
  if (!dec.ok()) return f;
  t0 = CpuNow(CLOCK_THREAD_CPUTIME_ID);
  for (int n = 0; n < frames; ++n) dec.code(n);
  f.decode = (CpuNow(CLOCK_THREAD_CPUTIME_ID) - t0) / frames;
  f.ok = true;
  return f;
}

// The two halves of the codec's measure averaged: one taken during the
// pipeline's warm-up, one after its stop, so that a change of the machine's
// load weighs on both.
CodecFigures Average(const CodecFigures& a, const CodecFigures& b) {
  CodecFigures f;
  f.ok = a.ok && b.ok;
  f.encode = (a.encode + b.encode) / 2;
  f.decode = (a.decode + b.decode) / 2;
  return f;
}

// CPU seconds one copy of a picture of the call's size takes (memcpy, among
// buffers that do not fit the caches together).
double PictureCopy(const pipelinebench::CallShape& shape) {
  const size_t bytes = static_cast<size_t>(shape.width) * shape.height * 3 / 2;
  constexpr int kBuffers = 16, kCopies = 240;
  std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(bytes, 1));
  const double t0 = CpuNow(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kCopies; ++i) {
    std::memcpy(buffers[(i * 2 + 1) % kBuffers].data(), buffers[(i * 2) % kBuffers].data(), bytes);
  }
  return (CpuNow(CLOCK_THREAD_CPUTIME_ID) - t0) / kCopies;
}

bool IsCodecThread(const std::string& name) {
  return name.rfind("video_enc_loop", 0) == 0 || name.rfind("video_dec_loop", 0) == 0;
}

// Each thread's CPU time and wake-ups per frame, threads of one name summed
// (threads the engine starts without a name carry their starter's).
void PrintThreads(const pipelinebench::ThreadTimes& used, double frames) {
  std::map<std::string, std::pair<double, uint64_t>> byName;
  for (const auto& t : used) {
    byName[t.name].first += t.seconds;
    byName[t.name].second += t.switches;
  }
  std::vector<std::pair<std::pair<double, uint64_t>, std::string>> rows;
  for (const auto& g : byName) rows.emplace_back(g.second, g.first);
  std::sort(rows.rbegin(), rows.rend());
  for (const auto& r : rows) {
    if (r.first.first * 1e3 / frames < 0.005 && r.first.second < frames) continue;
    std::printf("      %-18s %7.3f ms/frame %7.1f switches/frame%s\n", r.second.c_str(),
                r.first.first * 1e3 / frames, static_cast<double>(r.first.second) / frames,
                IsCodecThread(r.second) ? "  (codec)" : "");
  }
}

// Delays from camera to far-end window beside the codec's time per frame
// plus one frame interval.
bool RunDelays(const Options& o, int channels) {
  pipelinebench::PipelineCall call;
  std::string failure;
  if (!call.Start(o.shape, channels, &failure)) {
    std::printf("%d channel(s): set-up failed: %s\n", channels, failure.c_str());
    return false;
  }
  call.Wait(o.warmup * 1000);
  const pipelinebench::DelayFigures d = call.WatchDelays(o.seconds * 1000);
  call.Stop();
  const CodecFigures direct = DirectCodec(o.shape, std::max(60, o.shape.fps * 5));
  const double codecMs = (direct.encode + direct.decode) * 1e3;
  const double budget = codecMs + 1000.0 / o.shape.fps;
  std::printf("%d channel(s): delay camera to far window over %zu pictures: mean %.1f ms, median %.1f, 90 %% %.1f, "
              "max %.1f; codec %.1f ms/frame + frame interval %.1f = %.1f; median/that %.2f\n",
              channels, d.samples, d.mean, d.median, d.p90, d.max, codecMs, 1000.0 / o.shape.fps, budget,
              budget > 0 ? d.median / budget : 0.0);
  std::fflush(stdout);
  return d.samples > 0 && direct.ok;
}

bool RunOnce(const Options& o, int channels) {
  pipelinebench::PipelineCall call;
  std::string failure;
  if (!call.Start(o.shape, channels, &failure)) {
    std::printf("%d channel(s): set-up failed: %s\n", channels, failure.c_str());
    return false;
  }
  const int codecFrames = std::max(60, o.shape.fps * 3);
  // Once the decoder has its first frame (its settings are read back), the
  // first half of the codec's measure, still inside the warm-up.
  call.Wait(1000);
  const CodecFigures during = DirectCodec(o.shape, codecFrames);
  call.Wait(o.warmup * 1000);
  const pipelinebench::Snapshot before = call.Take();
  call.Wait(o.seconds * 1000);
  const pipelinebench::Snapshot after = call.Take();
  call.Stop();

  const pipelinebench::ThreadTimes used = pipelinebench::Used(before, after);
  double codec = 0, mainThread = 0;
  for (const auto& t : used) {
    if (IsCodecThread(t.name)) codec += t.seconds;
    if (t.tid == getpid()) mainThread += t.seconds;
  }
  const double process = after.processCpu - before.processCpu;
  const double engine = process - codec - mainThread;
  const double wall = after.wall - before.wall;
  uint64_t drawn = 0, fewest = ~0ull;
  for (size_t i = 0; i < after.drawn.size(); ++i) {
    const uint64_t d = after.drawn[i] - before.drawn[i];
    drawn += d;
    fewest = std::min(fewest, d);
  }
  const double frames = static_cast<double>(drawn > 0 ? drawn : 1);
  const CodecFigures direct = Average(during, DirectCodec(o.shape, codecFrames));
  const double directMs = (direct.encode + direct.decode) * 1e3;
  const double copyMs = PictureCopy(o.shape) * 1e3;
  const double engineMs = engine * 1e3 / frames;
  std::printf("%d channel(s): %llu frames drawn in %.1f s (slowest channel %.1f fps)\n", channels,
              static_cast<unsigned long long>(drawn), wall, static_cast<double>(fewest) / wall);
  std::printf("  engine %.3f ms/frame, codec in the engine %.3f ms/frame, libavcodec alone %.3f ms/frame "
              "(encode %.3f, decode %.3f)\n",
              engineMs, codec * 1e3 / frames, directMs, direct.encode * 1e3, direct.decode * 1e3);
  std::printf("  one picture copy (memcpy) %.3f ms: the engine's work per frame is %.1f of them\n", copyMs,
              copyMs > 0 ? engineMs / copyMs : 0.0);
  if (direct.ok && directMs > 0) {
    std::printf("  engine/codec %.1f %%\n", 100.0 * engineMs / directMs);
  } else {
    std::printf("  engine/codec: libavcodec alone could not run\n");
  }
  if (o.threads) PrintThreads(used, frames);
  std::fflush(stdout);
  return direct.ok && drawn > 0;
}

bool ParseRange(const char* text, int* first, int* last) {
  if (std::sscanf(text, "%d-%d", first, last) == 2) return *first >= 1 && *last <= 7 && *first <= *last;
  if (std::sscanf(text, "%d", first) != 1) return false;
  *last = *first;
  return *first >= 1 && *first <= 7;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--threads") {
      o->threads = true;
      continue;
    }
    if (key == "--delay") {
      o->delay = true;
      o->shape.keepNewest = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (key == "--channels") {
      if (!ParseRange(value, &o->firstChannels, &o->lastChannels)) return false;
    } else if (key == "--seconds") {
      o->seconds = std::atoi(value);
    } else if (key == "--warmup") {
      o->warmup = std::atoi(value);
    } else if (key == "--repeat") {
      o->repeat = std::atoi(value);
    } else if (key == "--width") {
      o->shape.width = std::atoi(value);
    } else if (key == "--height") {
      o->shape.height = std::atoi(value);
    } else if (key == "--fps") {
      o->shape.fps = std::atoi(value);
    } else if (key == "--orientation") {
      o->shape.orientation = std::atoi(value);
    } else if (key == "--bitrate") {
      o->shape.bitrate = std::atoi(value);
    } else {
      return false;
    }
  }
  return o->seconds > 0 && o->warmup >= 0 && o->repeat > 0 && o->shape.width > 0 && o->shape.height > 0 &&
         o->shape.fps > 0 && o->shape.bitrate > 0 && o->shape.orientation >= 0 && o->shape.orientation <= 3;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: %s [--channels 1-7] [--seconds 10] [--warmup 3] [--repeat 1] [--threads] [--delay]\n"
                 "          [--width 1280] [--height 720] [--fps 30] [--bitrate 2000000]\n"
                 "          [--orientation 1]\n",
                 argv[0]);
    return 2;
  }
  av_log_set_level(AV_LOG_ERROR);
  camera_testing::SetPredrawnPictures(o.shape.fps * 2);
  std::printf("H.264 %dx%d at %d fps, %d bit/s, x264 veryfast, one thread; %d s measured after %d s\n",
              o.shape.width, o.shape.height, o.shape.fps, o.shape.bitrate, o.seconds, o.warmup);
  bool ok = true;
  for (int n = o.firstChannels; n <= o.lastChannels; ++n) {
    for (int r = 0; r < o.repeat; ++r) ok = (o.delay ? RunDelays(o, n) : RunOnce(o, n)) && ok;
  }
  return ok ? 0 : 1;
}
