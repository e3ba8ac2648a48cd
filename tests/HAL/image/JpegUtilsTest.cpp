// JPEG files: real files in a private temporary directory, read back with
// our reader and, where installed, with FFmpeg.
#include "JpegUtils.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "qoz/qoz.h"

namespace {

using hal_image_test::LogCapture;
using hal_image_test::OpenDescriptors;
using hal_image_test::Psnr;
using hal_image_test::TempDir;

// Red ramps across, green down and blue along the diagonal, each from 0 to 255. At 320 x 240 the
// last pixel has x + y = 558, so blue is 558 * 255 / 558 = 255. Both sides must be at least 2,
// since w - 1 and h - 1 are divisors.
std::vector<uint8_t> Gradient(int w, int h) {
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (h - 1));
      p[2] = static_cast<uint8_t>((x + y) * 255 / (w + h - 2));
    }
  return rgb;
}

// A file that cannot be opened reads as an empty vector, so a failure shows only in what the
// caller checks next.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Opening truncates, so a name can be reused from row to row, and the stream closes on return, so
// the bytes are in the file before the reader opens it.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Decodes with our reader; the picture comes back in a vector.
bool Decode(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  unsigned char* pic = nullptr;
  if (decompressFromJPEG(path.c_str(), w, h, &pic) != 1) return false;
  rgb->assign(pic, pic + static_cast<size_t>(*w) * *h * 3);
  // The picture belongs to the caller and goes back through the engine's own free; otherwise the
  // live block count compared in TearDown would be off. On failure rgb is left as it was.
  QOZMemFreeEx(pic, "test", __LINE__);
  return true;
}

// Brackets each test with counts of live engine blocks and open descriptors, so an early return
// that forgets a buffer or file fails the test that caused it. The descriptor count includes the
// one used to list the directory, equally on both sides.
class HalImageJpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal on purpose: with an empty path File("x") would be "/x", and the body would write to
    // the root directory.
    ASSERT_FALSE(dir_.path().empty());
    liveBlocks_ = QOZMemLiveBlocks();
    descriptors_ = OpenDescriptors();
  }
  void TearDown() override {
    EXPECT_EQ(QOZMemLiveBlocks(), liveBlocks_) << "platform allocations leaked";
    EXPECT_EQ(OpenDescriptors(), descriptors_) << "file left open";
  }
  TempDir dir_;
  long liveBlocks_ = 0;
  int descriptors_ = 0;
};

TEST_F(HalImageJpeg, RoundTripKeepsSizeAndPicture) {
  const std::string path = dir_.File("gradient.jpg");
  const std::vector<uint8_t> rgb = Gradient(320, 240);
  LogCapture log;
  ASSERT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), 320, 240, path.c_str()), 1);
  EXPECT_TRUE(log.Has("jpeg file create: " + path));
  const std::vector<uint8_t> file = ReadFile(path);
  // Indexing from the end wraps around on an empty file, so the size is checked first. A JPEG
  // opens with FF D8 and closes with FF D9.
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(file[0], 0xFF);
  EXPECT_EQ(file[1], 0xD8);
  EXPECT_EQ(file[file.size() - 2], 0xFF) << "the file ends at the end of the picture";
  EXPECT_EQ(file[file.size() - 1], 0xD9);

  int w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(path, &w, &h, &back));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // 40 dB allows a mean squared error of about 6.5 per byte (255 * 255 / 10^4).
  EXPECT_GT(Psnr(rgb.data(), back.data(), rgb.size()), 40.0);
  EXPECT_TRUE(log.Has("decompress jpg... OK"));
}

TEST_F(HalImageJpeg, OneColourPictureComesBackFlat) {
  const std::string path = dir_.File("flat.jpg");
  std::vector<uint8_t> rgb(320 * 240 * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 30;
    rgb[i + 1] = 140;
    rgb[i + 2] = 220;
  }
  ASSERT_EQ(compressToJPEG(rgb.data(), 320, 240, path.c_str()), 1);
  int w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(path, &w, &h, &back));
  // The tolerance absorbs rounding in the colour conversion and back. ASSERT stops at the first
  // bad byte instead of reporting up to 230,400 of them.
  for (size_t i = 0; i < back.size(); ++i) ASSERT_NEAR(back[i], rgb[i], 2) << i;
}

// Noise at quality 100 needs more than the first 1,638,400-byte buffer: the
// writer grows it and the whole picture arrives. Grey noise, so that the
// chroma subsampling of the defaults loses nothing.
TEST_F(HalImageJpeg, PictureLargerThanTheFirstBufferIsWrittenWhole) {
  const int w = 1920;
  const int h = 1080;
  const std::string path = dir_.File("noise.jpg");
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  // A fixed seed gives the same noise, and so the same file size, on each run.
  std::mt19937 random(7);
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = rgb[i + 1] = rgb[i + 2] = static_cast<uint8_t>(random());
  ASSERT_EQ(compressToJPEG(rgb.data(), w, h, path.c_str()), 1);
  const std::vector<uint8_t> file = ReadFile(path);
  EXPECT_GT(file.size(), 1638400u);
  EXPECT_EQ(file[file.size() - 1], 0xD9);
  int dw = 0, dh = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(path, &dw, &dh, &back));
  EXPECT_EQ(dw, w);
  EXPECT_EQ(dh, h);
  EXPECT_GT(Psnr(rgb.data(), back.data(), rgb.size()), 35.0);
}

TEST_F(HalImageJpeg, WriterRefusalsLeaveNoFileAndTheProcessGoesOn) {
  // Holds the full 70000 x 2 RGB picture (420,000 bytes), so the widest row describes memory that
  // really exists and only its width is at issue.
  std::vector<uint8_t> rgb(70000 * 3 * 2);
  struct Row {
    const char* what;
    unsigned char* rgb;
    int w, h;
  };
  const Row rows[] = {
      {"zero width", rgb.data(), 0, 16},
      {"negative height", rgb.data(), 16, -1},
      {"no picture", nullptr, 16, 16},
      {"wider than JPEG allows (a libjpeg error)", rgb.data(), 70000, 2},
  };
  for (const Row& r : rows) {
    const std::string path = dir_.File("refused.jpg");
    EXPECT_EQ(compressToJPEG(r.rgb, r.w, r.h, path.c_str()), 0) << r.what;
    EXPECT_FALSE(Exists(path)) << r.what;
  }
  // Kept out of the table because without a path there is no file whose absence could be checked.
  EXPECT_EQ(compressToJPEG(rgb.data(), 16, 16, nullptr), 0);
}

TEST_F(HalImageJpeg, MissingDirectoryLeavesNoFileAndNoFailureLine) {
  // The parent directories do not exist, so creating the file fails whatever rights the test runs
  // with.
  const std::string path = dir_.File("no/such/dir/x.jpg");
  const std::vector<uint8_t> rgb = Gradient(32, 32);
  LogCapture log;
  EXPECT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), 32, 32, path.c_str()), 0);
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(log.Has("[F#]"));
}

// A small valid JPEG whose frame header is then made to claim side x side.
std::vector<uint8_t> WithClaimedSize(std::vector<uint8_t> jpeg, int side) {
  // Starts after the two-byte start marker and patches the first frame header found; without one
  // the bytes come back unchanged. Height sits at offsets 5 and 6, width at 7 and 8, high byte
  // first: 60000 is EA 60. The fields are 16 bits wide, so side must not exceed 65535.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      jpeg[i + 5] = static_cast<uint8_t>(side >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(side);
      jpeg[i + 7] = static_cast<uint8_t>(side >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(side);
      break;
    }
  }
  return jpeg;
}

TEST_F(HalImageJpeg, ReaderFailuresTable) {
  const std::vector<uint8_t> rgb = Gradient(64, 48);
  const std::string good = dir_.File("good.jpg");
  ASSERT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), 64, 48, good.c_str()), 1);
  const std::vector<uint8_t> valid = ReadFile(good);
  WriteBytes(dir_.File("empty.jpg"), {});
  const std::string text = "this is not a picture\n";
  WriteBytes(dir_.File("text.jpg"), std::vector<uint8_t>(text.begin(), text.end()));
  // The cut falls after the frame header, so the reader learns the size before it runs out of
  // data; the table expects 64 for this row.
  WriteBytes(dir_.File("truncated.jpg"), std::vector<uint8_t>(valid.begin(), valid.begin() + valid.size() / 2));
  WriteBytes(dir_.File("huge.jpg"), WithClaimedSize(valid, 60000));

  struct Row {
    std::string file;
    bool nullWidth;
    const char* line;
    int size;  // expected width and height afterwards (-1: not written)
  };
  const Row rows[] = {
      {"good.jpg", true, "[F#]Failed to set size", -1},
      {"missing.jpg", false, "[F#]Failed to open jpeg file: ", -1},
      {"empty.jpg", false, "[F#]Failed to get jpeg file size: ", -1},
      {"text.jpg", false, "[F#]Failed to setjmp", -1},
      {"truncated.jpg", false, "[F#]Failed to setjmp", 64},
      {"huge.jpg", false, "[F#]jpeg picture too large: 60000 x 60000", 60000},
  };
  for (const Row& r : rows) {
    LogCapture log;
    int w = -1, h = -1;
    // Starts as a non-null pointer, so the null check below proves that the reader cleared it
    // rather than left it alone.
    unsigned char* pic = reinterpret_cast<unsigned char*>(&w);
    const std::string path = dir_.File(r.file);
    EXPECT_EQ(decompressFromJPEG(path.c_str(), r.nullWidth ? nullptr : &w, &h, &pic), 0) << r.file;
    EXPECT_EQ(pic, nullptr) << r.file;
    EXPECT_TRUE(log.Has(r.line)) << r.file;
    // Only the width is compared, because the truncated picture is 64 wide but 48 high.
    if (r.size > 0) {
      EXPECT_EQ(w, r.size) << r.file;
    }
  }
  // The process goes on reading good files.
  int w = 0, h = 0;
  std::vector<uint8_t> back;
  EXPECT_TRUE(Decode(good, &w, &h, &back));
}

// Offset of the first byte after the segment that starts with the marker
// (0xFF, code); npos when there is none. Segments before the scan only.
size_t AfterSegment(const std::vector<uint8_t>& jpeg, uint8_t code) {
  // A segment's length counts its own two bytes but not the marker, hence the step of 2 + length:
  // a marker at 2 with length 16 ends at 20. For the scan marker the length covers only its
  // header, so the result is the first entropy-coded byte.
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return std::string::npos;
    const size_t length = (static_cast<size_t>(jpeg[i + 2]) << 8) | jpeg[i + 3];
    if (jpeg[i + 1] == code) return i + 2 + length;
    i += 2 + length;
  }
  return std::string::npos;
}

// Damage a handset meets in files: a stray byte between two segments is
// skipped by libjpeg with a warning and the picture is whole; a file cut
// short or with broken entropy-coded data gives a partly grey picture and
// is refused.
TEST_F(HalImageJpeg, BenignWarningsAreAcceptedAndDamagedDataRefused) {
  const int w = 160, h = 120;
  const std::vector<uint8_t> rgb = Gradient(w, h);
  const std::string good = dir_.File("good.jpg");
  ASSERT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), w, h, good.c_str()), 1);
  const std::vector<uint8_t> valid = ReadFile(good);
  int gw = 0, gh = 0;
  std::vector<uint8_t> reference;
  ASSERT_TRUE(Decode(good, &gw, &gh, &reference));

  const size_t afterApp0 = AfterSegment(valid, 0xE0);
  const size_t scan = AfterSegment(valid, 0xDA);
  ASSERT_NE(afterApp0, std::string::npos);
  ASSERT_NE(scan, std::string::npos);
  // With more than 64 bytes of scan, the 16 bytes overwritten from the middle stay inside it and
  // clear of the end marker.
  ASSERT_GT(valid.size(), scan + 64);
  std::vector<uint8_t> stray = valid;
  stray.insert(stray.begin() + static_cast<std::ptrdiff_t>(afterApp0), 0x00);
  // A run of all-one bits is no code of any Huffman table.
  std::vector<uint8_t> corrupt = valid;
  const size_t middle = scan + (valid.size() - scan) / 2;
  // Inside a scan FF must be followed by 00 or it reads as a marker. The 16 bytes thus decode to
  // eight FF bytes, 64 one bits in a row, longer than the 16-bit limit of a code.
  for (size_t i = middle; i < middle + 16; i += 2) {
    corrupt[i] = 0xFF;
    corrupt[i + 1] = 0x00;
  }
  const std::vector<uint8_t> truncated(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(middle));
  struct Row {
    const char* name;
    const std::vector<uint8_t>* bytes;
    bool accepted;
    const char* libjpeg;  // what libjpeg said of the file
  };
  const Row rows[] = {
      {"stray byte before a marker", &stray, true, "1 extraneous bytes before marker 0xdb"},
      {"truncated in the scan", &truncated, false, "Premature end of JPEG file"},
      {"corrupt entropy-coded data", &corrupt, false, "bad Huffman code"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_.File("damaged.jpg");
    WriteBytes(path, *row.bytes);
    LogCapture log;
    int dw = 0, dh = 0;
    std::vector<uint8_t> picture;
    EXPECT_EQ(Decode(path, &dw, &dh, &picture), row.accepted);
    EXPECT_EQ(log.Has("[F#]Failed to setjmp"), !row.accepted);
    // The accepted row must show its libjpeg message too, which proves that the stray byte was
    // noticed and tolerated.
    EXPECT_TRUE(log.Has(row.libjpeg));
    if (row.accepted) {
      EXPECT_EQ(dw, w);
      EXPECT_EQ(dh, h);
      // Exact equality holds because the stray byte lies outside the tables and the scan, so the
      // decoder works on identical data.
      EXPECT_EQ(picture, reference);
    }
  }
}

// A picture the allocator cannot hold: the size is still reported. Run in a
// child whose address space is capped (not under ASan, which reserves more
// than any such cap).
#if defined(__SANITIZE_ADDRESS__)
#define VE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Nested because a compiler without __has_feature could not parse the call in the same condition.
#define VE_UNDER_ASAN 1
#endif
#endif

#ifndef VE_UNDER_ASAN
// In a death-test child: caps the address space 64 MB above what is in use,
// decodes path and exits 0 when the reader failed the way it should.
[[noreturn]] void DecodeUnderCap(const std::string& path) {
  // Read first so that the hard limit is passed back unchanged and only the soft one moves.
  rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  long pages = 0;
  // The first field of statm is the total program size in pages, the quantity RLIMIT_AS limits.
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (64u << 20);
  setrlimit(RLIMIT_AS, &limit);
  LogCapture log;
  int w = 0, h = 0;
  unsigned char* pic = nullptr;
  const int rc = decompressFromJPEG(path.c_str(), &w, &h, &pic);
  const bool ok = rc == 0 && pic == nullptr && w == 8000 && h == 8000 &&
                  log.Has("[F#]Failed to allocate memory");
  // Ends the child at once, skipping exit handlers and static destructors that would otherwise run
  // under the cap.
  std::_Exit(ok ? 0 : 1);
}
#endif

TEST_F(HalImageJpeg, AllocationFailureReportsTheSize) {
#ifdef VE_UNDER_ASAN
  GTEST_SKIP() << "address space cap conflicts with ASan";
#else
  const std::vector<uint8_t> rgb = Gradient(64, 48);
  const std::string good = dir_.File("good.jpg");
  ASSERT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), 64, 48, good.c_str()), 1);
  const std::string big = dir_.File("big.jpg");
  // Only the header claims 8000 x 8000; the file stays small, so the 192 MB request is what breaks
  // the 64 MB allowance.
  WriteBytes(big, WithClaimedSize(ReadFile(good), 8000));  // 192 MB of RGB
  // The cap applies to the child process alone, leaving later tests unaffected. The empty pattern
  // accepts any error output.
  EXPECT_EXIT(DecodeUnderCap(big), ::testing::ExitedWithCode(0), "");
#endif
}

bool HaveFfmpeg() { return std::system("ffmpeg -version >/dev/null 2>&1") == 0; }

// FFmpeg as the outside reader and writer.
TEST_F(HalImageJpeg, InteroperatesWithFfmpeg) {
  if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg not installed";
  const std::vector<uint8_t> rgb = Gradient(160, 120);
  const std::string ours = dir_.File("ours.jpg");
  ASSERT_EQ(compressToJPEG(const_cast<uint8_t*>(rgb.data()), 160, 120, ours.c_str()), 1);
  const std::string raw = dir_.File("ours.rgb");
  // Raw rgb24 has no header or padding, so the output must be exactly 160 * 120 * 3 = 57,600
  // bytes, comparable byte for byte.
  const std::string decode = "ffmpeg -v error -y -i " + ours + " -f rawvideo -pix_fmt rgb24 " + raw;
  ASSERT_EQ(std::system(decode.c_str()), 0);
  const std::vector<uint8_t> theirs = ReadFile(raw);
  ASSERT_EQ(theirs.size(), rgb.size());
  EXPECT_GT(Psnr(rgb.data(), theirs.data(), rgb.size()), 38.0);

  const std::string made = dir_.File("ffmpeg.jpg");
  const std::string made_raw = dir_.File("ffmpeg.rgb");
  // The && makes one exit status cover both the encoding and the decoding.
  const std::string encode = "ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=1 -frames:v 1 -q:v 2 " + made +
                             " && ffmpeg -v error -y -i " + made + " -f rawvideo -pix_fmt rgb24 " + made_raw;
  ASSERT_EQ(std::system(encode.c_str()), 0);
  int w = 0, h = 0;
  std::vector<uint8_t> back;
  ASSERT_TRUE(Decode(made, &w, &h, &back));
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  const std::vector<uint8_t> reference = ReadFile(made_raw);
  ASSERT_EQ(reference.size(), back.size());
  // The reference is FFmpeg's decoding of the same file, so this measures the difference between
  // two decoders, not the encoding loss.
  EXPECT_GT(Psnr(reference.data(), back.data(), back.size()), 30.0);
}

}  // namespace
