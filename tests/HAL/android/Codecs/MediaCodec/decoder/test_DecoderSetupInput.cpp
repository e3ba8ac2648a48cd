// The decoder's set-up, input path and picture-size probe, with the platform
// codecs: access units made by the platform encoder reach a recording
// renderer as pictures close to what was encoded.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "CodecHarness.h"
#include "DecoderTestSupport.h"
#include "Utility.h"
#include "media/MediaCodecConstants.h"
#include "media/MediaCodecTesting.h"
#include "media/MediaDefs.h"
#include "properties/PropertiesTesting.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace dectest {
namespace {

namespace mt = android::media_testing;

// Every test here starts with a window already bound, because a decoder without one decodes but
// never draws. A test for the windowless case has to call SetWindow(nullptr, 0) itself before
// Init.
class DecoderTest : public DecoderFixture {
 protected:
  void SetUp() override {
    DecoderFixture::SetUp();
    decoder->SetWindow(window.get(), 0);
  }
};

TEST_F(DecoderTest, H264PicturesReachTheRendererWithTheirEvents) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  ASSERT_EQ(s.units.size(), 12u);
  LogCapture log;
  ASSERT_EQ(InitFor(s), 0);
  // The range is half open: units 0 to 11 go in, and twelve pictures are then expected.
  Feed(*decoder, s, 0, 12);
  ASSERT_TRUE(render->WaitDraws(12));
  {
    // The renderer's lock guards draws and drawParams against the output thread. It is held for
    // this block alone, because the thirteenth picture below has to be recorded while this test
    // waits.
    std::lock_guard<std::mutex> lock(render->m);
    ASSERT_EQ(render->draws.size(), 12u);
    for (size_t i = 0; i < render->draws.size(); ++i) {
      // One byte of luma per pixel plus half as much chroma: 320 * 240 * 3 / 2 = 115200 bytes.
      ASSERT_EQ(render->draws[i].size(), 320u * 240 * 3 / 2);
      std::vector<uint8_t> source = mediatest::MovingPicture(320, 240, static_cast<int>(i));
      // The codec is lossy, so pictures are compared by signal-to-noise ratio and not byte by
      // byte. Comparing each index with its own source picture also proves the order of the draws.
      EXPECT_GT(mediatest::PsnrNV12(render->draws[i], source, 320, 240), 30.0) << "picture " << i;
    }
    const _stRenderInputParam& p = render->drawParams.back();
    EXPECT_EQ(p.flags, 0x88u);
    EXPECT_EQ(p.rotate, 0u);
    EXPECT_EQ(p.win, window.get());
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);
  }
  std::vector<Event> size = events.Of(KMR_EVT_FAR_RESOLUTION);
  ASSERT_EQ(size.size(), 1u);
  EXPECT_EQ(size[0].channel, 3);
  EXPECT_EQ(size[0].p1, 320);
  EXPECT_EQ(size[0].p2, 240);
  ASSERT_EQ(events.Of(KMR_EVT_FIRST_FAR_FRAME).size(), 1u);
  // The first-frame event was raised once for twelve pictures. Setting the flag arms it again, so
  // just one more picture brings the count to two.
  decoder->SetSendFarFrameEvent(true);
  Feed(*decoder, s, 0, 1);
  ASSERT_TRUE(render->WaitDraws(13));
  ASSERT_TRUE(events.WaitFor(KMR_EVT_FIRST_FAR_FRAME, 2));
  EXPECT_EQ(events.Of(KMR_EVT_FIRST_FAR_FRAME).size(), 2u);

  EXPECT_EQ(decoder->DeInit(), 0);
  // The logged total covers the whole session: twelve pictures from the first feed and one from
  // the second.
  EXPECT_TRUE(log.Has("[S#] NRF:13,"));
  EXPECT_EQ(mt::LiveCodecs(), 0);
  // A repeated DeInit still returns 0 and leaves only a log line, so callers may call it without
  // tracking the state.
  EXPECT_EQ(decoder->DeInit(), 0);
  EXPECT_TRUE(log.Has("In Decoder DeInit, not ready"));
}

struct CodecCase {
  int codec;
  int width, height;
  const char* component;  // prefix of the component that must decode it
};

class DecoderCodecTest : public DecoderTest, public ::testing::WithParamInterface<CodecCase> {};

TEST_P(DecoderCodecTest, EveryCodecDecodes) {
  const CodecCase& c = GetParam();
  const Stream& s = Encoded(c.codec, c.width, c.height, 6);
  ASSERT_EQ(s.units.size(), 6u);
  // A Stream without units is enough here, since Init needs the size and codec and the units are
  // fed separately.
  ASSERT_EQ(InitFor({c.width, c.height, c.codec, {}}), 0);
  Feed(*decoder, s, 0, 6);
  ASSERT_TRUE(render->WaitDraws(6));
  std::lock_guard<std::mutex> lock(render->m);
  for (size_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> source = mediatest::MovingPicture(c.width, c.height, static_cast<int>(i));
    // The floor is 28 dB for these codecs, against 30 dB in the H.264 tests.
    EXPECT_GT(mediatest::PsnrNV12(render->draws[i], source, c.width, c.height), 28.0) << i;
  }
  std::vector<mt::Record> configured = mt::ConfigureLog();
  ASSERT_FALSE(configured.empty());
  // rfind with start position 0 can match only at the beginning, so this is a starts-with test;
  // the full component name is printed if it fails.
  EXPECT_EQ(configured.back().component.rfind(c.component, 0), 0u) << configured.back().component;
}

INSTANTIATE_TEST_SUITE_P(Codecs, DecoderCodecTest,
                         ::testing::Values(CodecCase{KMR_CODEC_H265, 320, 240, "c2.lavc.hevc"},
                                           CodecCase{KMR_CODEC_H263, 176, 144, "c2.android.h263.decoder"},
                                           CodecCase{KMR_CODEC_H263PLUS, 176, 144,
                                                     "c2.android.h263.decoder"}));

// One row pairs the inputs that steer the output format (board, component prefix, codec, latency
// request) with what must come out: the configured colour format, the latency key, the draw flags
// and the number of size events.
struct FormatCase {
  int board;
  const char* prefix;
  int codec;
  bool lowLatency;
  int32_t colorFormat;
  const char* latencyKey;  // null: neither key
  uint32_t renderFlags;
  size_t sizeEvents;  // event 15 raised by the first format and its rebinding
};

class DecoderFormatTest : public DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DecoderFormatTest, OutputFormatFollowsBoardAndComponent) {
  const FormatCase& c = GetParam();
  // Board and prefix are chosen before InitFor, because the format under test is built and handed
  // to the codec during Init.
  SelectBoard(c.board);
  mt::SetComponentPrefix(c.prefix);
  const int w = c.codec == KMR_CODEC_H263 ? 176 : 320, h = c.codec == KMR_CODEC_H263 ? 144 : 240;
  const Stream& s = Encoded(c.codec, w, h, 4);
  ASSERT_EQ(InitFor({w, h, c.codec, {}}, c.lowLatency), 0);
  // Making the stream can configure an encoder as well, so the newest record, taken right after
  // InitFor, is the one that belongs to the decoder.
  std::vector<mt::Record> configured = mt::ConfigureLog();
  ASSERT_FALSE(configured.empty());
  const android::sp<android::AMessage>& f = configured.back().message;
  int32_t color = 0, value = 0;
  ASSERT_TRUE(f->findInt32("color-format", &color));
  EXPECT_EQ(color, c.colorFormat);
  const char* keys[] = {"display-delay0", "vendor.nvl-dec-output.display-delay"};
  for (const char* key : keys) {
    // A null latencyKey stops at the first operand, so strcmp never sees it and both keys are
    // expected to be absent. Otherwise exactly one of the two may be present.
    const bool expected = c.latencyKey && std::strcmp(key, c.latencyKey) == 0;
    EXPECT_EQ(f->findInt32(key, &value), expected) << key;
  }
  // Without a low-latency key the codec holds the last picture back.
  const size_t shown = c.latencyKey ? 4 : 3;
  // Four units go in for every row, but the wait must match what can come out. Board 600 asks for
  // low latency yet gets neither key, so waiting for a fourth picture there would time out.
  Feed(*decoder, s, 0, 4);
  ASSERT_TRUE(render->WaitDraws(shown));
  std::lock_guard<std::mutex> lock(render->m);
  EXPECT_EQ(render->drawParams.back().flags, c.renderFlags);
  std::vector<uint8_t> drawn = render->draws[shown - 1];
  // Draws flagged 0xa0 carry planar I420 data, while the comparison expects interleaved chroma, so
  // they are converted first.
  if (c.renderFlags == 0xa0) drawn = I420ToNV12(drawn, w, h);
  // Pictures count from zero: with three shown, the last draw is compared with source picture 2.
  std::vector<uint8_t> source = mediatest::MovingPicture(w, h, static_cast<int>(shown - 1));
  EXPECT_GT(mediatest::PsnrNV12(drawn, source, w, h), 28.0);
  EXPECT_EQ(events.Of(KMR_EVT_FAR_RESOLUTION).size(), c.sizeEvents);
}

// In these rows colour format 19 goes with flags 0xa0 and the other formats with 0x88. Only the
// 0x7F420888 row expects a second size event.
INSTANTIATE_TEST_SUITE_P(
    Boards, DecoderFormatTest,
    ::testing::Values(
        FormatCase{15, "c2.", KMR_CODEC_H264, true, 21, "vendor.nvl-dec-output.display-delay", 0x88, 1},
        FormatCase{15, "OMX.", KMR_CODEC_H264, true, 21, "display-delay0", 0x88, 1},
        FormatCase{600, "c2.", KMR_CODEC_H264, true, 21, nullptr, 0x88, 1},
        FormatCase{100, "c2.", KMR_CODEC_H264, true, 0x7F420888, nullptr, 0x88, 2},
        FormatCase{100, "OMX.", KMR_CODEC_H264, false, 0x7FA30C04, nullptr, 0x88, 1},
        FormatCase{100, "c2.", KMR_CODEC_H263, false, 21, nullptr, 0x88, 1},
        FormatCase{500, "c2.", KMR_CODEC_H263, false, 19, nullptr, 0xa0, 1},
        FormatCase{500, "OMX.", KMR_CODEC_H264, true, 19, "display-delay0", 0xa0, 1}));

TEST_F(DecoderTest, InitRefusesWhatItCannotSetUp) {
  LogCapture log;
  struct {
    // Each row breaks one condition: an unknown codec, a zero size, an odd width, a size that is
    // too large and a negative width. Init must return 1 for each.
    int codec, width, height;
  } refused[] = {{7, 320, 240}, {KMR_CODEC_H264, 0, 0}, {KMR_CODEC_H264, 321, 240},
                 {KMR_CODEC_H264, 8192, 4320}, {KMR_CODEC_H264, -320, 240}};
  for (const auto& r : refused) {
    _stKMR_CodecInfo info = CodecInfo(r.codec, r.width, r.height);
    EXPECT_EQ(decoder->Init(&info, nullptr, 10), 1) << r.codec << " " << r.width;
  }
  EXPECT_TRUE(log.Has("[F#]In Decoder Init, Unsupported Codec :7"));

  _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 320, 240);
  // Each listed call is made to fail once, on the same decoder. LiveCodecs() must be back at 0
  // every time, so a codec created before the failing step has to be released. A failed Init must
  // also not count as initialised, or the next round would return 0 as the repeated Init further
  // down does.
  const mt::Call failing[] = {mt::Call::kConfigure, mt::Call::kStart, mt::Call::kGetInputBuffers,
                              mt::Call::kGetOutputBuffers};
  for (mt::Call call : failing) {
    mt::FailNext(call, android::UNKNOWN_ERROR);
    EXPECT_EQ(decoder->Init(&info, nullptr, 10), 1);
    EXPECT_EQ(mt::LiveCodecs(), 0);
  }
  EXPECT_TRUE(log.Has("[F#]In Decoder Init, configure failed!!"));
  EXPECT_TRUE(log.Has("[F#]In Decoder Init, getOutputBuffers Failed"));
  // The AVC decoder is taken away for one Init and put back at once, because the successful Init
  // below depends on it.
  mt::SetComponentPresent(android::MEDIA_MIMETYPE_VIDEO_AVC, false, false);
  EXPECT_EQ(decoder->Init(&info, nullptr, 10), 1);
  mt::SetComponentPresent(android::MEDIA_MIMETYPE_VIDEO_AVC, false, true);
  // MPEG-4 goes by its MIME type, for which this device has no decoder.
  _stKMR_CodecInfo mpeg4 = CodecInfo(KMR_CODEC_MPEG4_VALUE, 320, 240);
  EXPECT_EQ(decoder->Init(&mpeg4, nullptr, 10), 1);
  EXPECT_TRUE(log.Has("[F#]In Decoder Init, no codec for video/mp4v-es"));
  EXPECT_EQ(mt::LiveCodecs(), 0);

  ASSERT_EQ(decoder->Init(&info, nullptr, 10), 0);
  // The number of configure calls is noted so that the second Init can be shown to do nothing: it
  // returns 0, logs a line and must not configure again.
  const size_t configures = mt::ConfigureLog().size();
  EXPECT_EQ(decoder->Init(&info, nullptr, 10), 0);
  EXPECT_TRUE(log.Has("CMediaCodecDecoder::Init is already called"));
  EXPECT_EQ(mt::ConfigureLog().size(), configures);
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  Feed(*decoder, s, 0, 3);  // the codec holds one picture back
  EXPECT_TRUE(render->WaitDraws(2));
}

TEST_F(DecoderTest, BadUnitsNeverStopTheDecoder) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  mt::SetInputCapacity(64 * 1024);  // applies to encoders too: after encoding
  ASSERT_EQ(InitFor(s), 0);
  // The seed is fixed, so the garbage is the same in every run and a failure can be repeated.
  std::mt19937 random(7);
  std::vector<uint8_t> garbage(5000);
  for (uint8_t& b : garbage) b = static_cast<uint8_t>(random());
  // The first third of a key frame begins like a valid unit and then breaks off, which takes the
  // codec further than random bytes would.
  std::vector<uint8_t> truncated(s.units[0].begin(), s.units[0].begin() + s.units[0].size() / 3);
  std::vector<uint8_t> oversized(100 * 1024, 0x55);
  std::vector<std::vector<uint8_t>> bad = {garbage, truncated, {0x00, 0x00, 0x01}, {0x42}};
  // The oversized unit has 100 KiB against an input capacity of 64 KiB. Sending it twenty times
  // lets an input slot lost on each refusal add up, which would starve the good units fed
  // afterwards.
  for (int i = 0; i < 20; ++i) bad.push_back(oversized);
  int refusedUnits = 0;
  for (std::vector<uint8_t>& unit : bad) {
    _stFrameInfo f{unit.data(), 0, static_cast<uint32_t>(unit.size()), 4, KMR_RENDER_NORMAL};
    // DecodeNAL's result is summed as a count of refusals. The expected total of 20 leaves nothing
    // for the four smaller bad units, which fit the buffer and are accepted however broken they
    // are.
    refusedUnits += decoder->DecodeNAL(f);
  }
  // Every oversized unit is refused; the codec still has its input slots.
  EXPECT_EQ(refusedUnits, 20);
  // Feeding restarts at unit 0, the key frame, so the codec can recover without the damaged data.
  Feed(*decoder, s, 0, 12);
  const std::vector<uint8_t> last = mediatest::MovingPicture(320, 240, 11);
  // How many pictures the bad units produce is not fixed, so a draw count would be no use. The
  // wait ends when the newest draw matches source picture 11.
  EXPECT_TRUE(render->WaitFor([&] {
    return !render->draws.empty() && mediatest::PsnrNV12(render->draws.back(), last, 320, 240) > 30.0;
  }));
  std::lock_guard<std::mutex> lock(render->m);
  EXPECT_EQ(render->refused, 0);
}

// A larger stream is first fed without a new Init, so the codec itself must switch size. Then the
// resolution probe, DeInit and a fresh Init follow in the order a caller uses them.
TEST_F(DecoderTest, SizeChangeMidStreamFollowsTheCodecThenReinitialises) {
  const Stream& small = Encoded(KMR_CODEC_H264, 320, 240, 12);
  const Stream& large = Encoded(KMR_CODEC_H264, 640, 480, 4);
  ASSERT_EQ(InitFor(small), 0);
  Feed(*decoder, small, 0, 3);
  ASSERT_TRUE(render->WaitDraws(3));
  Feed(*decoder, large, 0, 4);  // the far end changed size, no new Init yet
  // The renderer's count runs on across both streams: 3 small pictures plus 4 large ones.
  ASSERT_TRUE(render->WaitDraws(7));
  {
    std::lock_guard<std::mutex> lock(render->m);
    EXPECT_EQ(render->draws.back().size(), 640u * 480 * 3 / 2);
    EXPECT_GT(mediatest::PsnrNV12(render->draws.back(), mediatest::MovingPicture(640, 480, 3), 640, 480), 30.0);
  }
  std::vector<Event> sizes = events.Of(KMR_EVT_FAR_RESOLUTION);
  // Only the last size event is checked, since the small stream may already have raised one of its
  // own.
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().p1, 640);
  EXPECT_EQ(sizes.back().p2, 480);

  // The decode loop's answer: probe the key frame, re-initialise at its size.
  int w = 0, h = 0;
  bool flag = true;
  // GetResolution takes a pointer to non-const data, so the probe works on a copy and the shared
  // stream stays untouched.
  std::vector<uint8_t> key = large.units[0];
  EXPECT_EQ(decoder->GetResolution(reinterpret_cast<char*>(key.data()), key.size(), &w, &h, flag), 0);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  EXPECT_EQ(decoder->DeInit(), 0);
  ASSERT_EQ(InitFor(large), 0);
  Feed(*decoder, large, 0, 4);
  // Neither DeInit nor Init resets the renderer's log, so the four pictures fed again make 7 + 4 =
  // 11.
  ASSERT_TRUE(render->WaitDraws(11));
}

TEST_F(DecoderTest, LowLatencyIsAskedOnceAndClearedByDeInit) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  ASSERT_EQ(InitFor(s, false), 0);
  EXPECT_FALSE(decoder->GetLowLatencyStatus());
  // The decode loop's step when a key frame's SPS asks for it.
  decoder->DeInit();
  // The request has to come after DeInit and before Init: DeInit clears it, and Init reads it when
  // it builds the codec's format.
  decoder->SetLowLatencyRequired(true);
  _stKMR_CodecInfo info = CodecInfo(KMR_CODEC_H264, 320, 240);
  ASSERT_EQ(decoder->Init(&info, nullptr, 10), 0);
  int32_t value = 0;
  EXPECT_TRUE(mt::ConfigureLog().back().message->findInt32("vendor.nvl-dec-output.display-delay", &value));
  EXPECT_TRUE(decoder->GetLowLatencyStatus());
  Feed(*decoder, s, 0, 3);
  ASSERT_TRUE(render->WaitDraws(3));  // nothing held back
  decoder->DeInit();
  EXPECT_FALSE(decoder->GetLowLatencyStatus());
}

TEST_F(DecoderTest, RenderStatesWithTheFreezeBitAreDecodedButNotDrawn) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  LogCapture log;
  ASSERT_EQ(InitFor(s), 0);
  // States 4 and 6 have the bit of value 4 set and must not be drawn; 1 and 3 lack it and must be.
  // Of these eight units, numbers 0, 1, 4 and 6 are therefore drawn, which is four draws.
  const uint32_t states[] = {1, 3, 4, 6, 1, 6, 3, 4};
  for (int i = 0; i < 8; ++i) Feed(*decoder, s, i, i + 1, 4, states[i]);
  ASSERT_TRUE(render->WaitDraws(4));
  Feed(*decoder, s, 8, 9);  // marks the end of the earlier pictures
  ASSERT_TRUE(render->WaitDraws(5));
  std::lock_guard<std::mutex> lock(render->m);
  // Draws keep stream order, so finding frame 8 in the fifth place proves that no frozen picture
  // was drawn before it. Each frozen unit is still decoded, as later pictures are predicted from
  // it.
  const int drawnFrames[] = {0, 1, 4, 6, 8};
  for (int k = 0; k < 5; ++k) {
    EXPECT_GT(mediatest::PsnrNV12(render->draws[k], mediatest::MovingPicture(320, 240, drawnFrames[k]), 320, 240),
              30.0) << k;
  }
  EXPECT_TRUE(log.Has("skip rendering"));
}

TEST_F(DecoderTest, DeInitEndsTheOutputThreadEveryTime) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  LogCapture log;
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(InitFor(s), 0);
    // The rounds feed 0, 1, 2, 0, 1, 2, 0 and 1 units, so DeInit is also tried with no input at
    // all and while pictures may still be inside the codec.
    Feed(*decoder, s, 0, round % 3);
    decoder->DeInit();
    EXPECT_EQ(mt::LiveCodecs(), 0);
  }
  // An owner that deletes an initialised decoder does not leave its thread
  // running on freed memory (the sanitizer builds would see it).
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 2);
  // No DeInit comes first: the destructor alone has to stop the output thread and release the
  // codec.
  decoder.reset();
  EXPECT_TRUE(log.Has("Thread Ends"));
  EXPECT_EQ(mt::LiveCodecs(), 0);
}

TEST_F(DecoderTest, DumpsHoldTheUnitsAsGivenAndThePicturesAsDrawn) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  TempDir root;
  // The storage root and the dump property are set before Init, so the decoder finds them when the
  // session starts.
  setenv("VE_STORAGE_ROOT", root.path().c_str(), 1);
  properties_testing::Set("nvl.ims.videoengine.dumps", "8");
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 4);
  ASSERT_TRUE(render->WaitDraws(4));
  // The dumps are read only after DeInit, when the decoder has finished writing to them.
  decoder->DeInit();
  unsetenv("VE_STORAGE_ROOT");
  const std::string dir = root.path() + "/ims_videoengine_dump";
  std::vector<uint8_t> input, output;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // Only the endings of the names are known here, so files are recognised by them. Anything
      // else in the directory, including the dot entries, gives null and is passed over.
      std::vector<uint8_t>* into = name.find("_Decoder_Input.h264") != std::string::npos ? &input
                                   : name.find("_Decoder_Output_320x240.yuv") != std::string::npos ? &output
                                                                                                     : nullptr;
      if (!into) continue;
      FILE* f = fopen((dir + "/" + name).c_str(), "rb");
      ASSERT_NE(f, nullptr);
      uint8_t chunk[65536];
      for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) into->insert(into->end(), chunk, chunk + n);
      fclose(f);
      // Each dump is deleted once read, because the rmdir below removes only an empty directory.
      unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
  std::vector<uint8_t> fed;
  for (int i = 0; i < 4; ++i) fed.insert(fed.end(), s.units[i].begin(), s.units[i].end());
  EXPECT_EQ(input, fed);
  ASSERT_EQ(output.size(), 4u * 320 * 240 * 3 / 2);
  // A picture takes 115200 bytes, so the third one lies at bytes 230400 to 345599 of the dump.
  std::vector<uint8_t> third(output.begin() + 2 * 115200, output.begin() + 3 * 115200);
  EXPECT_GT(mediatest::PsnrNV12(third, mediatest::MovingPicture(320, 240, 2), 320, 240), 30.0);
}

TEST_F(DecoderTest, WithoutAWindowNothingIsDrawnAndNoFrameEventComes) {
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  LogCapture log;
  decoder->SetWindow(nullptr, 0);
  decoder->SetSendFarFrameEvent(false);
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 3);
  // The log line shows that a picture got as far as the output side. Calling DeInit sooner could
  // end the session before that and leave the missing draw unexplained.
  for (int i = 0; i < 30000 && !log.Has("Surface is not init"); ++i) usleep(1000);  // hang guard
  decoder->DeInit();
  EXPECT_TRUE(log.Has("Surface is not init"));
  EXPECT_EQ(render->Draws(), 0u);
  EXPECT_TRUE(events.Of(KMR_EVT_FIRST_FAR_FRAME).empty());
  // A window arms the first-frame event again.
  decoder->SetWindow(window.get(), 0);
  // The same decoder is initialised again after its windowless session, and two pictures must
  // raise the first-frame event exactly once.
  ASSERT_EQ(InitFor(s), 0);
  Feed(*decoder, s, 0, 2);
  ASSERT_TRUE(render->WaitDraws(2));
  ASSERT_TRUE(events.WaitFor(KMR_EVT_FIRST_FAR_FRAME, 1));
  EXPECT_EQ(events.Of(KMR_EVT_FIRST_FAR_FRAME).size(), 1u);
}

TEST(DecoderNalUnit, FirstUnitIsCopiedBehindAFourByteStartCode) {
  CMediaCodecDecoder d(new RecordingRenderer(std::make_shared<RenderLog>()));
  // The length counts a four-byte start code whatever the input had. In the first two rows 0x67
  // 0xAA gives 4 + 2 = 6. In the third, the three bytes from 0x41 give 7, since the two zeros at
  // the end are not part of the unit. Input without a start code, or empty input, gives -1.
  struct {
    std::vector<uint8_t> in;
    int length;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68}, 6},
      {{0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68}, 6},
      {{0, 0, 1, 0x41, 0xBB, 0xCC, 0, 0}, 7},
      {{0x67, 0xAA, 0x00, 0x02}, -1},
      {{}, -1},
  };
  for (auto& c : cases) {
    // A three-byte start code grows to four in the output, so the result can be one byte longer
    // than the input.
    std::vector<uint8_t> out(c.in.size() + 1);
    EXPECT_EQ(d.GetNalUnit(out.data(), c.in.data(), static_cast<int>(c.in.size())), c.length);
    if (c.length > 0) {
      EXPECT_EQ(out[3], 1);
      // A 1 at index 2 means a three-byte start code, so the unit's first byte is at index 3;
      // otherwise it is at index 4.
      EXPECT_EQ(out[4], c.in[c.in[2] == 1 ? 3 : 4]);
    }
  }
  // The start code is valid here, so the refusal comes from the length of 1100000 bytes alone.
  std::vector<uint8_t> huge(1100000, 0x11);
  huge[2] = 1;
  huge[0] = huge[1] = 0;
  std::vector<uint8_t> out(huge.size() + 1);
  EXPECT_EQ(d.GetNalUnit(out.data(), huge.data(), static_cast<int>(huge.size())), -1);
}

TEST(DecoderResolution, SizesComeFromTheParameterSetsOnly) {
  CMediaCodecDecoder d(new RecordingRenderer(std::make_shared<RenderLog>()));
  struct Case {
    std::vector<uint8_t> unit;
    int width, height;
  };
  // Baseline SPS without VUI, picture order count type 0: 320 x 240.
  const std::vector<uint8_t> noVui = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xF4, 0x0A, 0x0F, 0xC8};
  // H.263 data and units cut off before their parameters end give 0 x 0. The return value is 0 in
  // every row, so a caller must look at the size or the flag to learn whether anything was found.
  std::vector<Case> cases = {
      {Encoded(KMR_CODEC_H264, 320, 240, 12).units[0], 320, 240},
      {Encoded(KMR_CODEC_H265, 320, 240, 6).units[0], 320, 240},
      {Encoded(KMR_CODEC_H263, 176, 144, 6).units[0], 0, 0},
      {{0, 0, 0, 1}, 0, 0},
      {{0, 0, 0, 1, 0x67}, 0, 0},
      {{0, 0, 1}, 0, 0},
      {{}, 0, 0},
  };
  for (Case& c : cases) {
    // Starting from -1 shows that GetResolution writes both values even when it finds no size. The
    // flag starts as true for the same reason: it must be cleared.
    int w = -1, h = -1;
    bool flag = true;
    EXPECT_EQ(d.GetResolution(reinterpret_cast<char*>(c.unit.data()), c.unit.size(), &w, &h, flag), 0);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    if (c.width == 0) {
      EXPECT_FALSE(flag);
    }
  }
  std::vector<uint8_t> sps = noVui;
  int w = 0, h = 0;
  // This time the flag starts as false, so a true afterwards can only have been set by the probe.
  bool flag = false;
  d.GetResolution(reinterpret_cast<char*>(sps.data()), sps.size(), &w, &h, flag);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_TRUE(flag);
}

}  // namespace
}  // namespace dectest

namespace dectest {
namespace {

// Drives the output thread on the virtual clock: each step moves the clock
// by ms and gives the thread the chance to run its pass and sleep again (it
// does not wake when its sleep has not run out yet).
void Step(uint64_t ms) {
  // The count is read before the clock moves. Read afterwards, it could already include the new
  // sleep, and the loop would wait for one more.
  const uint64_t begun = QOZVirtualClockWaitsBegun();
  QOZVirtualClockAdvance(ms);
  // The wait is bounded at about 20 ms (200 * 100 us), because a thread whose sleep has not run
  // out begins no new one.
  for (int i = 0; i < 200 && QOZVirtualClockWaitsBegun() == begun; ++i) usleep(100);
}

// The gap is measured between the ends of two draws, and freezes is the piece of the closing log
// line that the gap must lead to.
struct FreezeCase {
  int fps;
  uint64_t gap;  // ms between the ends of the two draws
  const char* freezes;
};

class DecoderFreezeTest : public DecoderTest, public ::testing::WithParamInterface<FreezeCase> {
 protected:
  void TearDown() override {
    // Real time returns before the base class tears down, since nobody moves the virtual clock
    // there and a thread sleeping on it would not wake.
    QOZVirtualClockDisable();
    DecoderTest::TearDown();
  }
  // Lets the waiting draw end and waits for the thread to sleep again, so
  // that the draw's end is taken before the clock moves on.
  void ReleaseDraw() {
    // Taken before Release for the same reason as in Step: the thread may finish the draw and
    // sleep again at once.
    const uint64_t begun = QOZVirtualClockWaitsBegun();
    render->Release();
    for (int i = 0; i < 100000 && QOZVirtualClockWaitsBegun() == begun; ++i) usleep(100);  // hang guard
  }
  // Feeds frame, moves the clock a millisecond at a time until its draw has
  // begun, and returns the milliseconds that took.
  uint64_t UntilDrawBegins(const Stream& s, int frame) {
    Feed(*decoder, s, frame, frame + 1);
    uint64_t moved = 0;
    for (int i = 0; i < 5000; ++i) {
      {
        // The lock is dropped before each Step, so that the renderer can take it and record that a
        // draw has begun.
        std::lock_guard<std::mutex> lock(render->m);
        // Frames count from zero and entered counts draws begun, so frame 0 has begun once entered
        // is 1.
        if (render->entered > static_cast<size_t>(frame)) return moved;
      }
      Step(1);
      ++moved;
      usleep(500);  // the codec decodes in real time
    }
    // Reached only when the draw never began; callers check entered to tell this from a success.
    return moved;
  }
};

TEST_P(DecoderFreezeTest, AGapOfTwoFrameTimesCountsAsAFreeze) {
  const FreezeCase& c = GetParam();
  const Stream& s = Encoded(KMR_CODEC_H264, 320, 240, 12);
  _stKMR_DecoderProfile profile{};
  profile.codec = KMR_CODEC_H264;
  profile.fps = c.fps;
  decoder->SetDecodeProfile(&profile);
  // With the gate closed before the first unit, each draw waits inside the renderer until it is
  // released, so the test decides at which tick it ends.
  render->gated = true;
  LogCapture log;
  // The virtual clock must run before Init starts the output thread, so that its times all come
  // from one clock.
  QOZVirtualClockEnable(1000);
  ASSERT_EQ(InitFor(s), 0);
  UntilDrawBegins(s, 0);
  ASSERT_EQ(render->entered, 1u);
  ReleaseDraw();  // the first draw ends now, at tick T
  const uint64_t waited = UntilDrawBegins(s, 1);
  ASSERT_EQ(render->entered, 2u);
  // Both values are unsigned, so a wait longer than the gap would wrap round in the subtraction
  // below and throw the clock far ahead.
  ASSERT_LT(waited, c.gap);
  // The second draw is still held at the gate. If it took 5 ms to begin and the gap is 133, the
  // clock moves 128 more and the draw ends exactly at T + 133.
  QOZVirtualClockAdvance(c.gap - waited);
  ReleaseDraw();  // the second ends at T + gap
  DeInitOnVirtualClock(*decoder);
  EXPECT_TRUE(log.Has("[S#] NRF:2,"));
  EXPECT_TRUE(log.Has(c.freezes));
}

// The limit is two frame times in whole milliseconds: 2000 / 15 = 133, so 132 is no freeze and 133
// is one. With a frame rate of 0 a gap of 132 already counts, so the limit is not the one for 15
// frames.
INSTANTIATE_TEST_SUITE_P(FrameRates, DecoderFreezeTest,
                         ::testing::Values(FreezeCase{15, 132, ",NFZF:0"}, FreezeCase{15, 133, ",NFZF:1"},
                                           FreezeCase{0, 132, ",NFZF:1"},
                                           // 2000 / 30 is 66 in whole milliseconds
                                           FreezeCase{30, 65, ",NFZF:0"}, FreezeCase{30, 66, ",NFZF:1"}));

}  // namespace
}  // namespace dectest

namespace dectest {
namespace {

// Whatever the damage, the probe must give either 0 x 0 or a size from 1 to 4096 each way. A value
// left at -1 fails too, so both outputs must be written every time.
TEST(DecoderResolution, DamagedParameterSetsGiveNoSizeOrASaneOne) {
  CMediaCodecDecoder d(new RecordingRenderer(std::make_shared<RenderLog>()));
  std::mt19937 random(11);
  const std::vector<uint8_t> keys[] = {Encoded(KMR_CODEC_H264, 320, 240, 12).units[0],
                                       Encoded(KMR_CODEC_H265, 320, 240, 6).units[0]};
  for (const std::vector<uint8_t>& key : keys) {
    for (int round = 0; round < 500; ++round) {
      // Cut somewhere in the parameter sets and damage a few of their bytes.
      std::vector<uint8_t> unit(key.begin(), key.begin() + 5 + random() % 60);
      // Indices start at 4, so the start code survives and the parser goes on into the damaged
      // bytes. The unit has 5 to 64 bytes, so the modulo is never by zero. Each pass flips one
      // bit.
      for (int k = 0; k < 3; ++k) unit[4 + random() % (unit.size() - 4)] ^= 1u << (random() % 8);
      int w = -1, h = -1;
      bool flag = false;
      d.GetResolution(reinterpret_cast<char*>(unit.data()), unit.size(), &w, &h, flag);
      EXPECT_TRUE((w == 0 && h == 0) || (w > 0 && h > 0 && w <= 4096 && h <= 4096)) << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace dectest
