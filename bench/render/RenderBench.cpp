// drawFrame of a 1280x720 picture through each fill path, beside the bare
// copy or split of the same bytes into a buffer of the same layout. The
// window is the in-memory stand-in, keeping no copies. Ends with a table of
// the ratios (drawFrame / bare).
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KMRRenderInterface.h"
#include "properties/PropertiesTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace {

// Times drawFrame against a plain memory copy for several picture layouts and prints the two side
// by side. For each entry of kPaths, main registers a Draw and a Bare run, both fed with the same
// bytes from Picture, and RatioReporter collects their times while the library runs them. Results
// are paired by name, so the names in kPaths, the suffixes added in main and the strings compared
// in Bare have to agree.
constexpr int kW = 1280;
constexpr int kH = 720;
constexpr size_t kLuma = static_cast<size_t>(kW) * kH;
constexpr size_t kFrame = kLuma * 3 / 2;

std::vector<uint8_t> Picture() {
  std::vector<uint8_t> v(kFrame);
  uint32_t s = 12345;
  for (uint8_t& b : v) {
    s = s * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of a generator modulo 2^32 repeat after short
    // cycles.
    b = static_cast<uint8_t>(s >> 16);
  }
  return v;
}

struct Path {
  const char* name;
  const char* bootHardware;  // selects the board
  uint32_t flags;
  int strideExtra;  // window buffer padding per row, pixels
};
constexpr Path kPaths[] = {
    {"NV12_copy", "voltra", 0x48, 0},           // one memcpy per plane
    {"NV12_copy_padded", "voltra", 0x48, 64},   // row by row
    {"NV12_split", "mt6789", 0x48, 0},          // semi-planar into three planes
    {"I420_copy", "voltra", 0xa0, 0},           // three planes row by row
};

void Draw(const Path& path, benchmark::State& st) {
  // Cleared first so that nothing set for the previous path carries over; the renderer is created
  // only once the board is set.
  properties_testing::ClearAll();
  properties_testing::Set("ro.boot.hardware", path.bootHardware);
  QOZSetDebugLevel(0);
  SurfaceTestOptions options;
  options.keepQueued = 0;
  options.strideExtra = path.strideExtra;
  // Declared before the renderer and so destroyed after it, which keeps p.win valid for as long as
  // the renderer lives.
  auto surface = WindowTestCreateSurface(options);
  std::unique_ptr<KMRRenderInterface> r(CreateRender());
  _stRenderInputParam p{};
  p.flags = path.flags;
  p.win = surface.get();
  p.width = kW;
  p.height = kH;
  if (r->renderInit(p) != 0) {
    st.SkipWithError("renderInit failed");
    return;
  }
  const std::vector<uint8_t> picture = Picture();
  for (auto _ : st) {
    if (r->drawFrame(picture.data(), static_cast<unsigned>(picture.size())) != 0) {
      st.SkipWithError("drawFrame failed");
      break;
    }
  }
  r->renderUninit();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kFrame));
}

void Bare(const Path& path, benchmark::State& st) {
  const std::vector<uint8_t> picture = Picture();
  const int s = kW + path.strideExtra;
  // Chroma stride of the three-plane layouts: half the luma stride, rounded up to 16. 1280 gives
  // 640, already a multiple; 1300 would give 650 and so 656.
  const int a = (s / 2 + 15) / 16 * 16;
  // Leaves room to spare: at stride 1280 the planes take 921600 + 2 x 230400 = 1382400 of 1843200
  // bytes.
  std::vector<uint8_t> buffer(static_cast<size_t>(s) * kH * 2);
  uint8_t* y = buffer.data();
  uint8_t* cb = y + static_cast<size_t>(s) * kH;
  uint8_t* cr = cb + static_cast<size_t>(a) * kH / 2;
  const uint8_t* src = picture.data();
  const std::string name = path.name;
  for (auto _ : st) {
    if (name == "NV12_copy") {
      // One memcpy per plane ignores s, which fits the layout only while this path has strideExtra
      // 0.
      std::memcpy(y, src, kLuma);
      std::memcpy(cb, src + kLuma, kLuma / 2);
    } else if (name == "NV12_copy_padded") {
      libyuv::CopyPlane(src, kW, y, s, kW, kH);
      libyuv::CopyPlane(src + kLuma, kW, cb, s, kW, kH / 2);
    } else if (name == "NV12_split") {
      libyuv::NV12ToI420(src, kW, src + kLuma, kW, y, s, cb, a, cr, a, kW, kH);
    } else {
      // The third plane starts at 5/4 of the luma size: 921600 + 230400 = 1152000.
      libyuv::I420Copy(src, kW, src + kLuma, kW / 2, src + kLuma * 5 / 4, kW / 2, y, s, cb, a, cr, a, kW, kH);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(kFrame));
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // Aggregates and failed runs are left out; of several runs with one name the last stays.
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  void PrintRatios() const {
    std::printf("\n%-18s %14s %12s %8s\n", "path (1280x720)", "drawFrame us", "bare us", "ratio");
    for (const Path& p : kPaths) {
      auto a = m_times.find(std::string(p.name) + "/drawFrame");
      auto b = m_times.find(std::string(p.name) + "/bare");
      // A path with either half filtered out or failed gets no row.
      if (a == m_times.end() || b == m_times.end()) continue;
      std::printf("%-18s %14.1f %12.1f %8.2f\n", p.name, a->second, b->second, a->second / b->second);
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Path& p : kPaths) {
    benchmark::RegisterBenchmark((std::string(p.name) + "/drawFrame").c_str(),
                                 [p](benchmark::State& st) { Draw(p, st); })
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string(p.name) + "/bare").c_str(), [p](benchmark::State& st) { Bare(p, st); })
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
