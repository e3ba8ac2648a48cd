/*
 * Gives the decoder tests real encoded streams, a decoder with a recording renderer, and helpers
 * to judge the pictures. Encoded runs an encoder once per codec, size and frame count and keeps
 * the stream; InitFor prepares the fixture's decoder for it, Feed passes its units to DecodeNAL,
 * and LastDraw reads back what the renderer recorded. The stream cache and the render log are each
 * read under their own lock. SetUp and TearDown reset the media, property and operator mode state,
 * which outlives a single test.
 */
#include "DecoderTestSupport.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>
#include <tuple>

#include "CodecHarness.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaDefs.h"
#include "Utility.h"
#include "media/MediaCodecTesting.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "window/WindowTesting.h"

namespace dectest {

namespace {

const char* MimeOf(int codec) {
  switch (codec) {
    case KMR_CODEC_H265: return android::MEDIA_MIMETYPE_VIDEO_HEVC;
    case KMR_CODEC_H263:
    case KMR_CODEC_H263PLUS: return android::MEDIA_MIMETYPE_VIDEO_H263;
    default: return android::MEDIA_MIMETYPE_VIDEO_AVC;
  }
}

Stream Make(int codec, int width, int height, int frames) {
  Stream s;
  s.width = width;
  s.height = height;
  s.codec = codec;
  const char* mime = MimeOf(codec);
  mediatest::Codec enc = mediatest::StartCodec(
      mime, false, true, mediatest::EncoderFormat(mime, width, height, width * height * 12, 15));
  if (!enc.codec) return s;
  mediatest::EncodeResult r = mediatest::Encode(enc, width, height, frames);
  enc.codec->release();
  enc.looper->stop();
  std::vector<uint8_t> config;
  for (const mediatest::Unit& u : r.units) {
    if (u.flags & android::BUFFER_FLAG_CODEC_CONFIG) {
      config = u.bytes;
      continue;
    }
    if (u.bytes.empty()) continue;
    std::vector<uint8_t> unit;
    // A key frame is sent with the latest parameter sets in front, so decoding can start at it
    // without a separate config unit.
    if (u.flags & android::BUFFER_FLAG_KEY_FRAME) unit = config;
    unit.insert(unit.end(), u.bytes.begin(), u.bytes.end());
    s.units.push_back(std::move(unit));
  }
  return s;
}

}  // namespace

const Stream& Encoded(int codec, int width, int height, int frames) {
  static std::mutex lock;
  static std::map<std::tuple<int, int, int, int>, Stream> cache;
  // Held during the encode too, so two callers asking for the same stream do not both make it.
  // References into a std::map stay valid when entries are added, so the result can be used after
  // the lock is released.
  std::lock_guard<std::mutex> guard(lock);
  auto key = std::make_tuple(codec == KMR_CODEC_H263PLUS ? KMR_CODEC_H263 : codec, width, height, frames);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, Make(codec, width, height, frames)).first;
  return it->second;
}

void SelectBoard(int board) {
  properties_testing::Unset("ro.hardware.chipname");
  switch (board) {
    case 100: properties_testing::Set("ro.boot.hardware", "qcom"); break;
    case 500: properties_testing::Set("ro.boot.hardware", "mt6789"); break;
    case 600: properties_testing::Set("ro.boot.hardware", "ums9230"); break;
    default: properties_testing::Unset("ro.boot.hardware"); break;
  }
}

void Feed(CDecoder& decoder, const Stream& stream, int from, int to, uint32_t cvo,
          uint32_t renderState) {
  for (int i = from; i < to && i < static_cast<int>(stream.units.size()); ++i) {
    // A copy, because the frame takes a pointer to writable bytes and the cached stream is shared.
    std::vector<uint8_t> unit = stream.units[i];
    _stFrameInfo f{};
    f.data = unit.data();
    f.size = static_cast<uint32_t>(unit.size());
    // Taken from the index, so feeding 0 to 5 and then 5 to 10 continues at 5 * 66 = 330.
    f.playTime = i * 66;
    f.cvo = cvo;
    f.renderState = renderState;
    decoder.DecodeNAL(f);
  }
}

_stKMR_CodecInfo CodecInfo(int codec, int width, int height) {
  _stKMR_CodecInfo info{};
  info.type = codec;
  info.imgWidth = width;
  info.imgHeight = height;
  info.fps = 15;
  return info;
}

double LumaPsnr(const uint8_t* a, const uint8_t* b, int width, int height) {
  return hal_image_test::Psnr(a, b, static_cast<size_t>(width) * height);
}

std::vector<uint8_t> I420ToNV12(const std::vector<uint8_t>& p, int width, int height) {
  std::vector<uint8_t> out(p.begin(), p.begin() + static_cast<size_t>(width) * height);
  const size_t quarter = static_cast<size_t>(width / 2) * (height / 2);
  const uint8_t* u = p.data() + static_cast<size_t>(width) * height;
  // U0 U1 V0 V1 becomes U0 V0 U1 V1.
  for (size_t k = 0; k < quarter; ++k) {
    out.push_back(u[k]);
    out.push_back(u[quarter + k]);
  }
  return out;
}

std::vector<uint8_t> LumaTurnedClockwise(const uint8_t* y, int width, int height) {
  // Source (x, r) lands at column height - 1 - r, row x of the turned picture.
  std::vector<uint8_t> out(static_cast<size_t>(width) * height);
  // A 4 x 2 picture turns into 2 x 4: source (3, 1) goes to column 0, row 3, index 3 * 2 + 0 = 6.
  for (int r = 0; r < height; ++r)
    for (int x = 0; x < width; ++x) out[static_cast<size_t>(x) * height + (height - 1 - r)] = y[r * width + x];
  return out;
}

void DecoderFixture::SetUp() {
  android::media_testing::Reset();
  properties_testing::ClearAll();
  setOperatorMode(0);
  window = WindowTestCreateSurface();
  render = std::make_shared<RenderLog>();
  decoder.reset(new CMediaCodecDecoder(new RecordingRenderer(render)));
  decoder->SetEventCallback(&EventLog::Callback, &events, 3);
}

void DecoderFixture::TearDown() {
  if (decoder) decoder->DeInit();
  decoder.reset();
  // Counted after the decoder is gone, so a codec it did not release fails the test.
  EXPECT_EQ(android::media_testing::LiveCodecs(), 0);
  android::media_testing::Reset();
  properties_testing::ClearAll();
  setOperatorMode(0);
}

int DecoderFixture::InitFor(const Stream& s, bool lowLatency) {
  decoder->SetLowLatencyRequired(lowLatency);
  _stKMR_CodecInfo info = CodecInfo(s.codec, s.width, s.height);
  return decoder->Init(&info, nullptr, 10);
}

std::vector<uint8_t> DecoderFixture::LastDraw(_stRenderInputParam* param) {
  std::lock_guard<std::mutex> lock(render->m);
  if (render->draws.empty()) return {};
  if (param) *param = render->drawParams.back();
  return render->draws.back();
}

void DeInitOnVirtualClock(CDecoder& decoder) {
  std::atomic<bool> done{false};
  // DeInit can wait on the virtual clock, so it runs on its own thread while this one moves the
  // clock. After 20000 steps the clock is left alone and join waits until DeInit returns.
  std::thread stopper([&] {
    decoder.DeInit();
    done = true;
  });
  for (int i = 0; i < 20000 && !done; ++i) {
    QOZVirtualClockAdvance(1);
    usleep(100);
  }
  stopper.join();
}

}  // namespace dectest
