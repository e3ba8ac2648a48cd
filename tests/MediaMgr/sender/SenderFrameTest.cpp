// Frame preparation on the capture thread: the frame-rate limiter, NV21 to
// NV12, resizing, AI down-scaling over the stand-in library, the upright
// turn when CVO is off; and a real encoder whose payloads reach the
// transport.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "AIScalerWrapper.h"
#include "ImageUtils.h"
#include "SenderTestSupport.h"

namespace sendertest {
namespace {

class SenderFrameTest : public SenderFixture {
protected:
    FakeEncoder* StartChannel(int ch, int w, int h, bool cvo = true) {
        EXPECT_EQ(sender->CreateSender(ch), ch);
        sender->SetTransportManager(ch, &transport[ch]);
        sender->SetEncodingCodecInfo(ch, CodecInfo(105, w, h, 30));
        sender->SetCVOGranularity(ch, cvo);
        EXPECT_EQ(sender->Start(ch), 0);
        return static_cast<FakeEncoder*>(sender->GetEncoder(ch));
    }
    void Push(const std::vector<uint8_t>& p, int w, int h, int64_t t, _eRawDataType type = KMR_RAW_NV12,
              uint8_t orientation = 0) {
        sender->PushBuffer(p.data(), w, h, t, type, orientation, 0, nullptr);
    }
    std::vector<uint8_t> Stored(int ch) { return CLocalSenderTestPeer::Frame(*sender, ch); }
};

struct LimiterCase {
    int target;
    std::vector<int> passes;  // frame k = 1.. at t0 + 33 k: 1 taken, 0 dropped
};

class SenderLimiterTest : public SenderFrameTest, public ::testing::WithParamInterface<LimiterCase> {};

TEST_P(SenderLimiterTest, FramesEvery33Ms) {
    const LimiterCase& c = GetParam();
    StartChannel(0, 320, 240);
    std::vector<uint8_t> p = Uniform(320, 240, 80, 128, 128);
    const int64_t t0 = 1700000000000;
    Push(p, 320, 240, t0);
    sender->SetFPS(0, c.target);
    std::vector<int> got;
    for (size_t k = 1; k <= c.passes.size(); ++k) {
        const int64_t t = t0 + 33 * static_cast<int64_t>(k);
        Push(p, 320, 240, t);
        got.push_back(CLocalSenderTestPeer::StoredTime(*sender, 0) == t ? 1 : 0);
    }
    EXPECT_EQ(got, c.passes) << "target " << c.target;
}

INSTANTIATE_TEST_SUITE_P(Targets, SenderLimiterTest,
                         ::testing::Values(LimiterCase{15, {0, 1, 0, 1, 0, 1, 0, 1}},
                                           LimiterCase{10, {0, 0, 1, 0, 0, 1, 0, 0, 1}},
                                           LimiterCase{30, {1, 1, 1, 1}},
                                           LimiterCase{60, {1, 1, 1, 1}}),
                         [](const ::testing::TestParamInfo<LimiterCase>& info) {
                             return "fps" + std::to_string(info.param.target);
                         });

TEST_F(SenderFrameTest, UnsupportedColourIsRefused) {
    FakeEncoder* encoder = StartChannel(0, 320, 240);
    std::vector<uint8_t> p = Uniform(320, 240, 80, 128, 128);
    LogCapture log;
    Push(p, 320, 240, 1000, KMR_RAW_I420);
    EXPECT_TRUE(log.Has("[F#]not support color(1)"));
    EXPECT_EQ(CLocalSenderTestPeer::StoredTime(*sender, 0), 0);
    EXPECT_TRUE(encoder->Frames().empty());
}

struct ColourCase {
    int width;
    int height;
    _eRawDataType type;
};

class SenderColourTest : public SenderFrameTest, public ::testing::WithParamInterface<ColourCase> {};

// Chroma pairs reach the encoder as U, V whether the source was NV12 or NV21,
// at the channel's size.
TEST_P(SenderColourTest, ReachesTheEncoderAsNv12) {
    const ColourCase& c = GetParam();
    FakeEncoder* encoder = StartChannel(0, 320, 240);
    const bool nv21 = c.type == KMR_RAW_NV21;
    std::vector<uint8_t> p = Uniform(c.width, c.height, 120, nv21 ? 200 : 60, nv21 ? 60 : 200);
    Push(p, c.width, c.height, 1000, c.type);
    ASSERT_TRUE(encoder->WaitFrames(1));
    EncodedFrame f = encoder->Frames()[0];
    ASSERT_EQ(f.size, 320u * 240 * 3 / 2);
    EXPECT_EQ(f.bytes, Uniform(320, 240, 120, 60, 200));
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderColourTest,
                         ::testing::Values(ColourCase{320, 240, KMR_RAW_NV21}, ColourCase{320, 240, KMR_RAW_NV12},
                                           ColourCase{640, 360, KMR_RAW_NV21}, ColourCase{160, 120, KMR_RAW_NV12}),
                         [](const ::testing::TestParamInfo<ColourCase>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    (info.param.type == KMR_RAW_NV21 ? "_nv21" : "_nv12");
                         });

// Luma of a stored picture at (x, y).
uint8_t LumaAt(const std::vector<uint8_t>& f, int w, int x, int y) { return f[static_cast<size_t>(y) * w + x]; }

// A picture of four flat quadrants, each with its own luma and chroma pair,
// so that every quarter turn, half turn and mirror image of it differs.
// Quadrants: 0 top left, 1 top right, 2 bottom left, 3 bottom right.
const uint8_t kQuadY[4] = {40, 90, 150, 220};
const uint8_t kQuadU[4] = {60, 100, 160, 200};
const uint8_t kQuadV[4] = {70, 110, 170, 210};

std::vector<uint8_t> Quadrants(int w, int h) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[static_cast<size_t>(y) * w + x] = kQuadY[(y >= h / 2) * 2 + (x >= w / 2)];
    uint8_t* uv = p.data() + static_cast<size_t>(w) * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const int q = (y >= h / 4) * 2 + (x >= w / 4);
            uv[static_cast<size_t>(y) * w + 2 * x] = kQuadU[q];
            uv[static_cast<size_t>(y) * w + 2 * x + 1] = kQuadV[q];
        }
    return p;
}

// Which source quadrant each quadrant of the turned picture shows, in the
// order top left, top right, bottom left, bottom right.
using QuadOrder = std::array<int, 4>;
const QuadOrder kUnturned = {0, 1, 2, 3};
const QuadOrder kClockwise = {2, 0, 3, 1};
const QuadOrder kCounterClockwise = {1, 3, 0, 2};
const QuadOrder kHalfTurn = {3, 2, 1, 0};

// Checks the quadrants of the picture placed at (x0, y0), qw x qh, inside a
// stored NV12 frame w wide and h high: luma and chroma at each centre.
void ExpectQuadrants(const std::vector<uint8_t>& f, int w, int h, int x0, int y0, int qw, int qh,
                     const QuadOrder& order) {
    ASSERT_EQ(f.size(), static_cast<size_t>(w) * h * 3 / 2);
    for (int q = 0; q < 4; ++q) {
        SCOPED_TRACE("quadrant " + std::to_string(q));
        const int x = x0 + (q % 2) * qw / 2 + qw / 4;
        const int y = y0 + (q / 2) * qh / 2 + qh / 4;
        EXPECT_EQ(LumaAt(f, w, x, y), kQuadY[order[q]]);
        const size_t pair = static_cast<size_t>(w) * h + static_cast<size_t>(y / 2) * w + (x / 2) * 2;
        EXPECT_EQ(f[pair], kQuadU[order[q]]);
        EXPECT_EQ(f[pair + 1], kQuadV[order[q]]);
    }
}

// Orientation 1 turns clockwise: the picture is fitted to 360 x 480, turned
// to 480 x 360 and letterboxed from row 140.
TEST_F(SenderFrameTest, QuarterTurnOfAPortraitChannelIsLetterboxedFromRow140) {
    StartChannel(0, 480, 640, false);
    Push(Quadrants(480, 640), 480, 640, 1000, KMR_RAW_NV12, 1);
    std::vector<uint8_t> f = Stored(0);
    ASSERT_EQ(f.size(), 480u * 640 * 3 / 2);
    EXPECT_EQ(LumaAt(f, 480, 240, 139), 0x10);
    EXPECT_EQ(LumaAt(f, 480, 240, 500), 0x10);
    const size_t chroma = 480u * 640;
    EXPECT_EQ(f[chroma + 69 * 480], 0x80);  // chroma row 69: above the picture
    EXPECT_EQ(f[chroma + 250 * 480], 0x80);  // chroma row 250: below it
    ExpectQuadrants(f, 480, 640, 0, 140, 480, 360, kClockwise);
}

// Orientation 3 turns counter-clockwise: fitted to 480 x 360, turned to
// 360 x 480 and pillarboxed from column 140.
TEST_F(SenderFrameTest, QuarterTurnOfALandscapeChannelIsPillarboxedFromColumn140) {
    StartChannel(0, 640, 480, false);
    Push(Quadrants(640, 480), 640, 480, 1000, KMR_RAW_NV12, 3);
    std::vector<uint8_t> f = Stored(0);
    EXPECT_EQ(LumaAt(f, 640, 139, 240), 0x10);
    EXPECT_EQ(LumaAt(f, 640, 500, 240), 0x10);
    EXPECT_EQ(f[640u * 480 + 120 * 640 + 68], 0x80);  // chroma column pair 34: left of the picture
    ExpectQuadrants(f, 640, 480, 140, 0, 360, 480, kCounterClockwise);
}

// The quarter turn as it is described: scale into the work buffer, turn
// back into the frame buffer, paint the work buffer black, copy the turned
// planes onto it at the centre (an even offset), copy it all back.
std::vector<uint8_t> DescribedQuarterTurn(std::vector<uint8_t> frame, int w, int h, int r) {
    const size_t size = static_cast<size_t>(w) * h * 3 / 2, luma = static_cast<size_t>(w) * h;
    std::vector<uint8_t> work(size);
    const bool portrait = w < h;
    const int sw = (portrait ? w * w / h : h) & ~1, sh = (portrait ? w : h * h / w) & ~1;
    Resize(frame.data(), w, h, work.data(), sw, sh, KMR_RAW_NV12);
    Rotate(work.data(), frame.data(), sw, sh, r == 1 ? 2 : 1, KMR_RAW_NV12, KMR_RAW_NV12);
    std::fill(work.begin(), work.begin() + luma, 0x10);
    std::fill(work.begin() + luma, work.end(), 0x80);
    const size_t turned = static_cast<size_t>(sw) * sh;
    if (portrait) {
        const int top = ((h - sw) / 2 + 1) & ~1;
        std::copy(frame.begin(), frame.begin() + turned, work.begin() + top * w);
        std::copy(frame.begin() + turned, frame.begin() + turned * 3 / 2, work.begin() + luma + top * w / 2);
    } else {
        const int left = ((w - sh) / 2 + 1) & ~1;
        for (int i = 0; i < h * 3 / 2; ++i) {
            std::copy(frame.begin() + i * sh, frame.begin() + (i + 1) * sh, work.begin() + left + i * w);
        }
    }
    return work;
}

struct QuarterCase {
    int w, h;
    uint8_t orientation;
};

class SenderQuarterTurnTest : public SenderFrameTest, public ::testing::WithParamInterface<QuarterCase> {};

// Byte for byte the described picture, for landscape and portrait channels,
// both directions, and an odd centring offset (352 x 288: 59 becomes 60).
TEST_P(SenderQuarterTurnTest, GivesTheDescribedPicture) {
    const QuarterCase& c = GetParam();
    StartChannel(0, c.w, c.h, false);
    std::vector<uint8_t> p(static_cast<size_t>(c.w) * c.h * 3 / 2);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 97);
    Push(p, c.w, c.h, 1000, KMR_RAW_NV12, c.orientation);
    EXPECT_EQ(Stored(0), DescribedQuarterTurn(p, c.w, c.h, c.orientation));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SenderQuarterTurnTest,
                         ::testing::Values(QuarterCase{640, 480, 1}, QuarterCase{640, 480, 3},
                                           QuarterCase{480, 640, 1}, QuarterCase{480, 640, 3 | 8},
                                           QuarterCase{1280, 720, 1}, QuarterCase{352, 288, 3},
                                           QuarterCase{144, 176, 1}),
                         [](const ::testing::TestParamInfo<QuarterCase>& info) {
                             return std::to_string(info.param.w) + "x" + std::to_string(info.param.h) + "_r" +
                                    std::to_string(info.param.orientation);
                         });

struct TurnCase {
    bool cvo;
    uint8_t orientation;
    bool upsideDown;
};

class SenderTurnTest : public SenderFrameTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(SenderTurnTest, HalfTurnOnlyWithoutCvo) {
    const TurnCase& c = GetParam();
    FakeEncoder* encoder = StartChannel(0, 320, 240, c.cvo);
    Push(Quadrants(320, 240), 320, 240, 1000, KMR_RAW_NV12, c.orientation);
    ASSERT_TRUE(encoder->WaitFrames(1));
    EncodedFrame f = encoder->Frames()[0];
    EXPECT_EQ(f.cvo, c.orientation);
    ExpectQuadrants(f.bytes, 320, 240, 0, 0, 320, 240, c.upsideDown ? kHalfTurn : kUnturned);
}

INSTANTIATE_TEST_SUITE_P(Cases, SenderTurnTest,
                         ::testing::Values(TurnCase{false, 2, true}, TurnCase{false, 2 | 8, true},
                                           TurnCase{false, 5, false}, TurnCase{false, 0, false},
                                           TurnCase{true, 2, false}, TurnCase{true, 1, false}),
                         [](const ::testing::TestParamInfo<TurnCase>& info) {
                             return std::string(info.param.cvo ? "cvo" : "nocvo") + "_orientation" +
                                    std::to_string(info.param.orientation);
                         });

// The stand-in AI library loaded for one test, unloaded after it.
class AiLibrary : public KMRScalerListener {
public:
    AiLibrary() {
#ifdef SENDER_AISCALER_DIR
        setenv("VE_AISCALER_DIR", SENDER_AISCALER_DIR, 1);
        CAIScaler* scaler = CAIScaler::GetInstance();
        scaler->SetEventHandler(this);
        scaler->LoadAIScalerLib(0);
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_ended; });
        m_loaded = scalerLib.getLibStatus();
#endif
    }
    ~AiLibrary() override {
#ifdef SENDER_AISCALER_DIR
        CAIScaler::GetInstance()->UnloadAIScalerLib();
        CAIScaler::GetInstance()->SetEventHandler(nullptr);
        unsetenv("VE_AISCALER_DIR");
#endif
    }
    void ScalerEventHandler(int, _SCALER_EVENT_TYPE) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_ended = true;
        m_changed.notify_all();
    }
    bool loaded() const { return m_loaded; }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ended = false;
    bool m_loaded = false;
};

TEST_F(SenderFrameTest, ExactlyTwiceTheSizeGoesThroughTheAiDownScaler) {
    AiLibrary library;
    if (!library.loaded()) GTEST_SKIP() << "the AI scaling library did not load";
    StartChannel(0, 640, 480);
    sender->SetAllowVireoDn(0, true);
    // Left half dark, right half bright.
    std::vector<uint8_t> big = Uniform(1280, 960, 30, 110, 140);
    for (int y = 0; y < 960; ++y) std::fill(big.begin() + y * 1280 + 640, big.begin() + y * 1280 + 1280, 230);
    LogCapture log;
    Push(big, 1280, 960, 1000, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("proc w=640, h=480"));
    EXPECT_FALSE(log.Has("Hitting size mismatch despite AI Scaler allowed."));
    std::vector<uint8_t> f = Stored(0);
    EXPECT_NEAR(LumaAt(f, 640, 100, 240), 30, 8);
    EXPECT_NEAR(LumaAt(f, 640, 540, 240), 230, 8);

    std::vector<uint8_t> wide = Uniform(1280, 720, 30, 110, 140);
    Push(wide, 1280, 720, 1100, KMR_RAW_NV12);
    EXPECT_TRUE(log.Has("Hitting size mismatch despite AI Scaler allowed."));
    EXPECT_EQ(CLocalSenderTestPeer::StoredTime(*sender, 0), 1100);
}

#ifdef SENDER_AISCALER_DIR
// The stand-in library's create fault, in the very file the engine opened.
void FailAiCreate(int32_t error) {
    void* lib = dlopen(SENDER_AISCALER_DIR "/" AI_SCALER_LIB_NAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr);
    auto fail = reinterpret_cast<void (*)(int32_t, int)>(dlsym(lib, "aiscaler_test_fail_create"));
    ASSERT_NE(fail, nullptr);
    fail(error, 0);
    dlclose(lib);
}
#endif

std::string FactorLetter() {
    char letter[2] = {};
    CAIScaler::GetInstance()->GetCurrentScalingFactor(letter);
    return letter;
}

// The encoding size changes mid-call: the down-scaler follows it. When it
// cannot, the frame is resized and the CNAME no longer claims factor 2.0;
// once it can again, the claim comes back.
TEST_F(SenderFrameTest, TheAiDownScalerFollowsASizeChangeAndTheCnameTellsWhatIsDone) {
#ifndef SENDER_AISCALER_DIR
    GTEST_SKIP() << "no AI scaling library in this build";
#else
    AiLibrary library;
    if (!library.loaded()) GTEST_SKIP() << "the AI scaling library did not load";
    StartChannel(0, 640, 480);
    sender->SetAllowVireoDn(0, true);
    LogCapture log;
    Push(Uniform(1280, 960, 30, 110, 140), 1280, 960, 1000);
    ASSERT_TRUE(log.Has("proc w=640, h=480"));
    EXPECT_EQ(FactorLetter(), "B");
    const int told = transport[0].cnameUpdates.load();

    sender->SetResolution(0, 640, 360);
    Push(Uniform(1280, 720, 90, 110, 140), 1280, 720, 1100);
    EXPECT_TRUE(log.Has("proc w=640, h=360"));
    EXPECT_FALSE(log.Has("Hitting size mismatch despite AI Scaler allowed."));
    EXPECT_EQ(vetest::CountLines("[F#]"), 0);
    EXPECT_EQ(Stored(0), Uniform(640, 360, 90, 110, 140));
    EXPECT_EQ(FactorLetter(), "B");
    EXPECT_EQ(transport[0].cnameUpdates.load(), told);  // nothing new to tell

    FailAiCreate(7);
    sender->SetResolution(0, 640, 480);
    Push(Uniform(1280, 960, 50, 110, 140), 1280, 960, 1200);
    FailAiCreate(0);
    EXPECT_TRUE(log.Has("Hitting size mismatch despite AI Scaler allowed."));
    EXPECT_EQ(Stored(0), Uniform(640, 480, 50, 110, 140));
    EXPECT_NE(FactorLetter(), "B");
    EXPECT_EQ(transport[0].cnameUpdates.load(), told + 1);

    Push(Uniform(1280, 960, 70, 110, 140), 1280, 960, 1300);
    EXPECT_EQ(FactorLetter(), "B");
    EXPECT_EQ(transport[0].cnameUpdates.load(), told + 2);
#endif
}

TEST_F(SenderFrameTest, WithoutTheAiLibraryTheFrameIsResized) {
    StartChannel(0, 640, 480);
    sender->SetAllowVireoDn(0, true);
    std::vector<uint8_t> big = Uniform(1280, 960, 77, 110, 140);
    LogCapture log;
    Push(big, 1280, 960, 1000, KMR_RAW_NV12);
    if (!scalerLib.getLibStatus()) {
        EXPECT_TRUE(log.Has("VireoDN Init Error"));
        EXPECT_TRUE(log.Has("Hitting size mismatch despite AI Scaler allowed."));
    }
    EXPECT_EQ(Stored(0), Uniform(640, 480, 77, 110, 140));
}

// Channel 0 of the sender with the real H.264 encoder at 320 x 240, started;
// false (and no record) when this machine has no such encoder.
bool StartRealH264(CLocalSender& sender, FakeTransport& transport, bool cvo) {
    CLocalSender::SetEncoderFactory(nullptr);
    if (sender.CreateSender(0) != 0) return false;
    sender.SetTransportManager(0, &transport);
    _stKMR_CodecInfo info = CodecInfo(105, 320, 240, 15);
    info.bitrate = 300000;
    sender.SetEncodingCodecInfo(0, info);
    sender.SetCVOGranularity(0, cvo);
    if (sender.Start(0) == 0) return true;
    sender.DeleteSender(0);
    return false;
}

// The real encoder behind the sender: frames in, RTP payloads out at the
// transport's packetiser callback, on the encoder's output thread.
TEST(SenderRealEncoder, FramesInPayloadsOut) {
    FakeTransport transport;
    CLocalSender sender;
    if (!StartRealH264(sender, transport, true)) GTEST_SKIP() << "no H.264 encoder on this machine";
    std::vector<uint8_t> p = Uniform(320, 240, 90, 120, 140);
    // Frames are fed until the transport has whole frames; each is a new
    // picture so the encoder has something to code.
    bool enough = false;
    for (int k = 0; k < 300 && !enough; ++k) {
        for (size_t i = 0; i < 320 * 240; i += 97) p[i] = static_cast<uint8_t>(p[i] + 7);
        sender.PushBuffer(p.data(), 320, 240, 5000 + 66 * k, KMR_RAW_NV12, 1, 0, nullptr);
        std::vector<Payload> got = transport.Payloads();
        size_t markers = 0;
        for (const Payload& q : got) markers += q.marker ? 1 : 0;
        enough = markers >= 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!enough) enough = transport.WaitMarkers(3);
    sender.Stop(0);
    sender.DeleteSender(0);
    ASSERT_TRUE(enough);
    std::vector<Payload> got = transport.Payloads();
    ASSERT_FALSE(got.empty());
    // H.264 single NAL units or fragments: the forbidden bit is clear.
    for (const Payload& q : got) {
        ASSERT_FALSE(q.bytes.empty());
        EXPECT_EQ(q.bytes[0] & 0x80, 0);
    }
    EXPECT_FALSE(transport.senderStarted.load());
}

// The real encoder while a QoS resolution change races a stop: the stop
// reads the encoder's record as the change rewrites it and restarts the
// encoder. Each start after that encodes what it is given.
TEST(SenderRealEncoder, AStopRacingAResolutionChange) {
    FakeTransport transport;
    CLocalSender sender;
    if (!StartRealH264(sender, transport, false)) GTEST_SKIP() << "no H.264 encoder on this machine";
    for (int round = 0; round < 4; ++round) {
        const int w = round % 2 == 0 ? 160 : 320;
        const int h = round % 2 == 0 ? 120 : 240;
        std::thread qos([&] { sender.SetResolution(0, w, h); });
        sender.Stop(0);
        qos.join();
        ASSERT_EQ(sender.Start(0), 0);
        _stKMR_CodecInfo now{};
        ASSERT_EQ(sender.GetEncodingCodecInfo(0, &now), 0);
        std::vector<uint8_t> p = Uniform(now.imgWidth, now.imgHeight, 90, 120, 140);
        const size_t before = transport.Payloads().size();
        bool sent = false;
        for (int k = 0; k < 300 && !sent; ++k) {
            for (size_t i = 0; i < p.size() * 2 / 3; i += 97) p[i] = static_cast<uint8_t>(p[i] + 7);
            sender.PushBuffer(p.data(), now.imgWidth, now.imgHeight, 5000 + 66 * (k + 300 * round), KMR_RAW_NV12, 1,
                              0, nullptr);
            sent = transport.Payloads().size() > before;
            if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(sent) << "round " << round << " at " << now.imgWidth << "x" << now.imgHeight;
    }
    sender.Stop(0);
    sender.DeleteSender(0);
}

// The QoS path keeps restarting the encoder (a new size, a new GoP, a
// restart) while the channel is stopped and started again. A stop leaves
// the encoder down whatever it raced, so that the next start can bring it
// up; no restart lands after the stop has let the encoder go.
TEST(SenderRealEncoder, RestartsRacingStopsNeverLeaveTheEncoderUp) {
    FakeTransport transport;
    CLocalSender sender;
    if (!StartRealH264(sender, transport, false)) GTEST_SKIP() << "no H.264 encoder on this machine";
    CNetSender* record = CLocalSenderTestPeer::Record(sender, 0);
    std::atomic<bool> done{false};
    std::thread qos([&] {
        for (int k = 0; !done.load(); ++k) {
            switch (k % 4) {
                case 0: sender.SetResolution(0, 160, 120); break;
                case 1: sender.SetForceGoP(0, 1 + k % 3); break;
                case 2: sender.SetResolution(0, 320, 240); break;
                default: sender.RestartEncoder(0); break;
            }
        }
    });
    int upAfterStop = 0;
    int failedStarts = 0;
    for (int round = 0; round < 40; ++round) {
        sender.Stop(0);
        if (record->m_Encoder->IsEncoderReady()) ++upAfterStop;
        if (sender.Start(0) != 0) ++failedStarts;
    }
    done.store(true);
    qos.join();
    sender.Stop(0);
    EXPECT_FALSE(record->m_Encoder->IsEncoderReady());
    sender.DeleteSender(0);
    EXPECT_EQ(upAfterStop, 0);
    EXPECT_EQ(failedStarts, 0);
}

}  // namespace
}  // namespace sendertest
