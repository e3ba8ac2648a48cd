// Each image utility beside the direct libyuv (or libjpeg) calls that do the
// same work, at 640x480 and 1280x720, in one run. Ends with a table of the
// ratios (ours / direct).
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "ImageUtils.h"
#include "JpegUtils.h"
#include "pixop/pixop.h"

namespace {

struct Frame {
  int w;
  int h;
};
// Both sizes divide evenly by 4, so the halves and three-quarter sizes below come out whole: 720
// gives 540, with 270 chroma rows.
constexpr Frame kFrames[] = {{640, 480}, {1280, 720}};

// Pseudo-random bytes from a fixed seed, so both sides of a pair work on the same input in every
// run. The byte comes from bits 16 to 23 because the lowest bits of such a generator repeat after
// a few steps.
std::vector<uint8_t> Picture(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  uint32_t s = 12345;
  for (uint8_t& b : v) {
    s = s * 1103515245u + 12345u;
    b = static_cast<uint8_t>(s >> 16);
  }
  return v;
}

// Bytes of a 4:2:0 picture: 460800 for 640x480, of which Luma is 307200. The cast comes first so
// that the product is formed in size_t.
size_t Yuv(const Frame& f) { return static_cast<size_t>(f.w) * f.h * 3 / 2; }
size_t Luma(const Frame& f) { return static_cast<size_t>(f.w) * f.h; }

// ---- The pairs --------------------------------------------------------------

using Body = std::function<void(const Frame&, benchmark::State&)>;
// One utility and its direct counterpart. The ratio means something only if both bodies do equal
// work on equal input. Buffers made ahead of the state loop are not timed; what stands inside the
// loop is.
struct Pair {
  const char* name;
  Body ours;
  Body direct;
};

void RotateOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(f));
  for (auto _ : st) Rotate(src.data(), dst.data(), f.w, f.h, 2, KMR_RAW_NV12, KMR_RAW_NV12);
}
// libyuv rotates NV12 into separate U and V planes, so they go through tmp and are interleaved in
// a second step.
void RotateDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(f)), tmp(Luma(f) / 2);
  const int cw = f.w / 2, ch = f.h / 2;
  uint8_t* u = tmp.data();
  uint8_t* v = u + Luma(f) / 4;
  for (auto _ : st) {
    // The turned picture is f.h wide, so strides and chroma sizes swap: 640x480 becomes 480x640
    // with chroma planes 240 wide and 320 high.
    libyuv::NV12ToI420Rotate(src.data(), f.w, src.data() + Luma(f), f.w, dst.data(), f.h, u, ch, v, ch,
                             f.w, f.h, libyuv::kRotate90);
    libyuv::MergeUVPlane(u, ch, v, ch, dst.data() + Luma(f), f.h, ch, cw);
  }
}

void ResizeOurs(const Frame& f, benchmark::State& st) {
  // Three quarters of each side: 640x480 becomes 480x360.
  const Frame o{f.w / 2 + f.w / 4, f.h / 2 + f.h / 4};
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(o));
  for (auto _ : st) Resize(src.data(), f.w, f.h, dst.data(), o.w, o.h, KMR_RAW_NV12);
}
void ResizeDirect(const Frame& f, benchmark::State& st) {
  const Frame o{f.w / 2 + f.w / 4, f.h / 2 + f.h / 4};
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(o));
  for (auto _ : st) {
    // The chroma stride equals the luma width, since half as many UV pairs take two bytes each.
    libyuv::NV12Scale(src.data(), f.w, src.data() + Luma(f), f.w, f.w, f.h, dst.data(), o.w,
                      dst.data() + Luma(o), o.w, o.w, o.h, libyuv::kFilterBilinear);
  }
}

void ToRgbOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Luma(f) * 3);
  for (auto _ : st) ConvertToRGB(KMR_RAW_NV12, src.data(), dst.data(), f.w, f.h, f.w, false);
}
void ToRgbDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Luma(f) * 3);
  for (auto _ : st) {
    // In libyuv, RAW means the byte order R, G, B, while its RGB24 is B, G, R. The target stride
    // is in bytes, three for each pixel.
    libyuv::NV12ToRAW(src.data(), f.w, src.data() + Luma(f), f.w, dst.data(), f.w * 3, f.w, f.h);
  }
}

void FromRgbOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Luma(f) * 3), dst(Yuv(f));
  for (auto _ : st) ConvertRGB24toNV12(src.data(), dst.data(), f.w, f.h);
}
// Luma goes straight to its place in dst; chroma comes out planar into tmp and is then merged into
// NV12 order.
void FromRgbDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> src = Picture(Luma(f) * 3), dst(Yuv(f)), tmp(Luma(f) / 2);
  const int cw = f.w / 2, ch = f.h / 2;
  uint8_t* u = tmp.data();
  uint8_t* v = u + Luma(f) / 4;
  for (auto _ : st) {
    libyuv::RAWToI420(src.data(), f.w * 3, dst.data(), f.w, u, cw, v, cw, f.w, f.h);
    libyuv::MergeUVPlane(u, cw, v, cw, dst.data() + Luma(f), f.w, cw, ch);
  }
}

// The same picture is swapped again on each pass, so the chroma order alternates; the work does
// not depend on it and no reset is timed.
void SwapOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> pic = Picture(Yuv(f));
  for (auto _ : st) NV21toNV12InPlace(pic.data(), f.w, f.h);
}
void SwapDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> pic = Picture(Yuv(f));
  uint8_t* uv = pic.data() + Luma(f);
  // The width is counted in UV pairs, 320 for a row of 640 bytes. Source and target are the same
  // plane.
  for (auto _ : st) libyuv::SwapUVPlane(uv, f.w, uv, f.w, f.w / 2, f.h / 2);
}

void PlanarOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> pic = Picture(Yuv(f));
  for (auto _ : st) ConvertNV12toI420(pic.data(), f.w, f.h);
}
// Later passes split a plane that is already planar as if it were interleaved, which costs the
// same because the byte values do not matter.
void PlanarDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> pic = Picture(Yuv(f));
  uint8_t* uv = pic.data() + Luma(f);
  const int cw = f.w / 2, ch = f.h / 2;
  for (auto _ : st) {
    std::vector<uint8_t> copy(uv, uv + Luma(f) / 2);  // the same per-call temporary
    // The U and V planes are written over the interleaved plane they come from, so the split has
    // to read from the copy. For 640x480, U starts at byte 307200 and V at 384000.
    libyuv::SplitUVPlane(copy.data(), f.w, uv, cw, uv + Luma(f) / 4, cw, cw, ch);
  }
}

void CopyOurs(const Frame& f, benchmark::State& st) {
  // The codec buffer copy: a strided, taller buffer into a packed picture.
  const int stride = f.w + 64, rows = f.h + 16;
  // For 640x480 the stride is 704 and there are 496 rows, 523776 bytes in all.
  std::vector<uint8_t> src = Picture(static_cast<size_t>(stride) * rows * 3 / 2), dst(Yuv(f));
  PIXOP_IMG in, out;
  // Clears the fields that are not filled in below.
  std::memset(&in, 0, sizeof in);
  std::memset(&out, 0, sizeof out);
  in.format = out.format = PIXOP_FMT_NV12;
  in.width[0] = out.width[0] = f.w;
  in.height[0] = out.height[0] = f.h;
  // Chroma width is given in UV pairs, half the luma width, while its stride stays in bytes and
  // equals that of luma.
  in.width[1] = out.width[1] = f.w / 2;
  in.height[1] = out.height[1] = f.h / 2;
  in.stride[0] = in.stride[1] = stride;
  in.rows[0] = rows;
  in.rows[1] = rows / 2;
  in.plane[0] = src.data();
  // Chroma begins after the padding rows as well, at 704 * 496 = 349184 for 640x480, not right
  // after the visible picture.
  in.plane[1] = src.data() + static_cast<size_t>(stride) * rows;
  out.stride[0] = out.stride[1] = f.w;
  out.rows[0] = f.h;
  out.rows[1] = f.h / 2;
  out.plane[0] = dst.data();
  out.plane[1] = dst.data() + Luma(f);
  for (auto _ : st) pixop_cpy(&in, &out);
}
void CopyDirect(const Frame& f, benchmark::State& st) {
  // Has to stay the same layout as in CopyOurs, or the two sides would read memory differently.
  const int stride = f.w + 64, rows = f.h + 16;
  std::vector<uint8_t> src = Picture(static_cast<size_t>(stride) * rows * 3 / 2), dst(Yuv(f));
  for (auto _ : st) {
    libyuv::CopyPlane(src.data(), stride, dst.data(), f.w, f.w, f.h);
    libyuv::CopyPlane(src.data() + static_cast<size_t>(stride) * rows, stride, dst.data() + Luma(f),
                      f.w, f.w, f.h / 2);
  }
}

void CropOurs(const Frame& f, benchmark::State& st) {
  const Frame o{f.w * 3 / 4, f.h * 3 / 4};
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(o));
  for (auto _ : st) CropImage(dst.data(), o.w, o.h, src.data(), f.w, f.h);
}
void CropDirect(const Frame& f, benchmark::State& st) {
  const Frame o{f.w * 3 / 4, f.h * 3 / 4};
  std::vector<uint8_t> src = Picture(Yuv(f)), dst(Yuv(o));
  // Half the margin, rounded down to an even number so that the crop starts on a whole UV pair:
  // for 640x480, 160 / 4 * 2 = 80 and 120 / 4 * 2 = 60.
  const int cx = (f.w - o.w) / 4 * 2, cy = (f.h - o.h) / 4 * 2;
  for (auto _ : st) {
    libyuv::CopyPlane(src.data() + cy * f.w + cx, f.w, dst.data(), o.w, o.w, o.h);
    // Chroma has half the rows, hence cy / 2, but cx stays as it is, because two luma columns
    // share one two-byte pair.
    libyuv::CopyPlane(src.data() + Luma(f) + cy / 2 * f.w + cx, f.w, dst.data() + Luma(o), o.w, o.w,
                      o.h / 2);
  }
}

// The process id keeps runs at the same time apart, and the name keeps the two sides of the pair
// apart.
std::string TempPath(const char* name) {
  return std::string("/tmp/pixop_bench_") + std::to_string(getpid()) + "_" + name;
}

void JpegOurs(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> rgb(Luma(f) * 3);
  // A grey ramp from left to right: i / 3 is the pixel, its remainder by the width the column, and
  // column 320 of 640 gives 127 in all three channels.
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3 % f.w) * 255 / f.w);
  const std::string path = TempPath("ours.jpg");
  for (auto _ : st) compressToJPEG(rgb.data(), f.w, f.h, path.c_str());
  unlink(path.c_str());
}
void JpegDirect(const Frame& f, benchmark::State& st) {
  std::vector<uint8_t> rgb(Luma(f) * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3 % f.w) * 255 / f.w);
  const std::string path = TempPath("direct.jpg");
  // The whole life of the compressor and the writing of the file are inside the timed loop, to
  // compare with a utility that is given a path and does it all in one call.
  for (auto _ : st) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    // Set before jpeg_create_compress, which can itself report errors through it.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates and grows one itself. out and size are final only
    // after jpeg_finish_compress, and the caller frees the buffer.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = f.w;
    c.image_height = f.h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Needs in_color_space to be set already, and resets the DCT method and the quality, so those
    // two follow it.
    jpeg_set_defaults(&c);
    c.dct_method = JDCT_FLOAT;
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      // jpeg_write_scanlines moves next_scanline on, which ends the loop and picks the next row.
      JSAMPROW row = rgb.data() + static_cast<size_t>(c.next_scanline) * f.w * 3;
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    if (FILE* file = std::fopen(path.c_str(), "wb")) {
      std::fwrite(out, 1, size, file);
      std::fclose(file);
    }
    jpeg_destroy_compress(&c);
    free(out);
  }
  unlink(path.c_str());
}

// An entry here is enough for a pair to be registered and to appear in the ratio table; the name
// is part of the key that links the two.
const Pair kPairs[] = {
    {"Rotate_NV12_quarter", RotateOurs, RotateDirect},
    {"Resize_NV12_to_3/4", ResizeOurs, ResizeDirect},
    {"ConvertToRGB_NV12", ToRgbOurs, ToRgbDirect},
    {"ConvertRGB24toNV12", FromRgbOurs, FromRgbDirect},
    {"NV21toNV12InPlace", SwapOurs, SwapDirect},
    {"ConvertNV12toI420", PlanarOurs, PlanarDirect},
    {"pixop_cpy_strided", CopyOurs, CopyDirect},
    {"CropImage_3/4", CropOurs, CropDirect},
    {"compressToJPEG_q100", JpegOurs, JpegDirect},
};

// Prints the usual console report and keeps each run's time for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out failed runs and aggregates such as the mean. With repetitions, the last run of
      // a name replaces the earlier ones.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) m_times[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    std::printf("\n%-24s %-10s %12s %12s %8s\n", "utility", "frame", "ours us", "direct us", "ratio");
    for (const Pair& p : kPairs) {
      for (const Frame& f : kFrames) {
        const std::string size = std::to_string(f.w) + "x" + std::to_string(f.h);
        // These keys have to be built exactly as main builds the benchmark names.
        auto a = m_times.find(std::string(p.name) + "/ours/" + size);
        auto b = m_times.find(std::string(p.name) + "/direct/" + size);
        // A pair with only one side measured has no ratio, as when a filter on the command line
        // chose just the other.
        if (a == m_times.end() || b == m_times.end()) continue;
        // 150 us against 100 us prints 1.50, so a ratio below 1 means our utility was the faster
        // one.
        std::printf("%-24s %-10s %12.1f %12.1f %8.2f\n", p.name, size.c_str(), a->second, b->second,
                    a->second / b->second);
      }
    }
  }

 private:
  std::map<std::string, double> m_times;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Pair& p : kPairs) {
    for (const Frame& f : kFrames) {
      const std::string size = std::to_string(f.w) + "x" + std::to_string(f.h);
      // The lambdas keep their own copies of the body and the frame, since they run only after
      // these loops are over.
      const Body ours = p.ours;
      const Body direct = p.direct;
      benchmark::RegisterBenchmark((std::string(p.name) + "/ours/" + size).c_str(),
                                   [ours, f](benchmark::State& st) { ours(f, st); })
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((std::string(p.name) + "/direct/" + size).c_str(),
                                   [direct, f](benchmark::State& st) { direct(f, st); })
          ->Unit(benchmark::kMicrosecond);
    }
  }
  // Reads the library's own flags, such as the filter, so it has to come before the run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter has its times only once RunSpecifiedBenchmarks has returned.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
