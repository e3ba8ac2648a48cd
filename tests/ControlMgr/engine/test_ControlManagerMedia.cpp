// Per-channel media start and stop through the engine object: the QVGA AI
// rules with their GPU clock boost, the QoS requests applied when sending
// starts and stops, and loading the AI scaling library while a channel is
// active. Real transports on 127.0.0.1, real sender and encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AIScalerWrapper.h"
#include "EngineTestSupport.h"
#include "Utility.h"
#include "dvfs/DvfsTesting.h"

namespace {

// The operator mode is process-wide; each test puts it back.
struct OperatorMode {
    explicit OperatorMode(int mode) { setOperatorMode(mode); }
    ~OperatorMode() { setOperatorMode(0); }
};

std::vector<int> AcquireValues() {
    std::vector<int> values;
    for (const auto& r : dvfs_testing::Requests())
        if (r.kind == dvfs_testing::kAcquire) values.push_back(r.value);
    return values;
}

// Channel 0 of a new engine, addressed to far, receiving H.264 at the size.
void OpenReceivingChannel(EnginePtr& engine, UdpPeer& far, int width, int height) {
    engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    ASSERT_NE(0, SetLoopbackAddresses(*engine, 0, far));
    _stKMR_DecoderProfile profile = H264Profile(width, height);
    ASSERT_EQ(0, engine->KMR_SetRecvCodec(0, &profile));
}

// Channel 0 of a new engine, sending 640 x 480 with a QoS set-up under
// which its transport supports the AI scaler.
void OpenScalerChannel(EnginePtr& engine) {
    engine = MakeEngine();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    _stKMR_CodecInfo codec = H264Codec(640, 480);
    ASSERT_EQ(0, engine->KMR_SetSendCodec(0, &codec));
    engine->KMR_SetSessionType(0, KMR_SESSION_TYPE_DEFAULT);
    ASSERT_EQ(0, engine->KMR_QOSConfigure(0, 768000, 128000, 15, 5, KMR_VFU_PLI));
    ASSERT_TRUE(engine->GetControlManager()->GetTransportManager(0)->IsScalerSupported());
}

}  // namespace

// Far-end video of 240 x 320 in operator modes 1 to 3 boosts the GPU clock
// while the transport is open and switches AI up-scaling on while
// receiving; any other size or mode leaves both alone.
TEST(ControlManagerMedia, QvgaReceiveBoostsGpuWhileTransportOpen) {
    GPUClock_Init();
    const struct {
        int mode;
        int width;
        int height;
        bool boost;
    } cases[] = {
        {2, 240, 320, true}, {1, 240, 320, true}, {3, 240, 320, true},
        {0, 240, 320, false}, {2, 320, 240, false}, {4, 240, 320, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        OperatorMode mode(c.mode);
        EnginePtr engine;
        UdpPeer far;
        ASSERT_NO_FATAL_FAILURE(OpenReceivingChannel(engine, far, c.width, c.height));
        CTransportManager* transport = engine->GetControlManager()->GetTransportManager(0);

        dvfs_testing::Reset();
        ASSERT_EQ(0, engine->KMR_StartTransport(0));
        EXPECT_EQ(c.boost ? std::vector<int>{10000} : std::vector<int>{}, AcquireValues());

        ASSERT_EQ(0, engine->KMR_StartFDSR(0, KMR_STATUS_RECVONLY));
        EXPECT_EQ(c.boost, transport->IsAllowVireo());
        ASSERT_EQ(0, engine->KMR_StopFDSR(0));
        EXPECT_FALSE(transport->IsAllowVireo());

        dvfs_testing::Reset();
        ASSERT_EQ(0, engine->KMR_StopTransport(0));
        EXPECT_EQ(c.boost ? std::vector<int>{10} : std::vector<int>{}, AcquireValues());
    }
}

// Sending at 240 x 320 in operator mode 1 allows AI down-scaling (request
// 7 with 1) and forbids it again before the sender stops (request 7 with
// 0); a PTT channel starts with long-term loss level 5 (request 4).
TEST(ControlManagerMedia, SendStartAndStopApplyQosRequests) {
    const struct {
        int mode;
        int width;
        int height;
        KMR_SESSION_TYPE session;
        std::vector<std::string> onStart;
        std::vector<std::string> onStop;
    } cases[] = {
        {1, 240, 320, KMR_SESSION_TYPE_DEFAULT, {"type = 7, value = 1"}, {"type = 7, value = 0"}},
        {0, 240, 320, KMR_SESSION_TYPE_DEFAULT, {}, {}},
        {1, 176, 144, KMR_SESSION_TYPE_PTT, {"type = 4, value = 5"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " session " + std::to_string(c.session));
        OperatorMode mode(c.mode);
        EnginePtr engine = MakeEngine();
        ASSERT_EQ(0, engine->KMR_CreateChannel());
        engine->KMR_SetSessionType(0, c.session);
        _stKMR_CodecInfo codec = H264Codec(c.width, c.height);
        ASSERT_EQ(0, engine->KMR_SetSendCodec(0, &codec));

        LogCapture::Clear();
        ASSERT_EQ(0, engine->KMR_StartFDSR(0, KMR_STATUS_SENDONLY));
        EXPECT_EQ(static_cast<int>(c.onStart.size()), LogCapture::Count("QosControlHandler() is called. channel =0"));
        for (const auto& text : c.onStart) EXPECT_TRUE(LogCapture::Contains(text)) << text;

        LogCapture::Clear();
        ASSERT_EQ(0, engine->KMR_StopFDSR(0));
        EXPECT_EQ(static_cast<int>(c.onStop.size()), LogCapture::Count("QosControlHandler() is called. channel =0"));
        for (const auto& text : c.onStop) EXPECT_TRUE(LogCapture::Contains(text)) << text;
    }
}

// On a channel whose transport supports the AI scaler, leaving the
// inactive direction loads the library once, changes between active
// directions do nothing, and returning to inactive gives it up.
TEST(ControlManagerMedia, AiScalerFollowsActiveDirection) {
    EnginePtr engine;
    ASSERT_NO_FATAL_FAILURE(OpenScalerChannel(engine));
    CControlManager* cm = engine->GetControlManager();

    const struct {
        _KMR_CHANNEL_STATUS to;
        const char* line;
    } steps[] = {
        {KMR_STATUS_SENDRECV, "AI Scaler enabled for channel : 0"},
        {KMR_STATUS_SENDONLY, "No Action required for channel : 0"},
        {KMR_STATUS_NSENDRECV, "AI Scaler disabled for channel : 0"},
        {KMR_STATUS_RECVONLY, "AI Scaler enabled for channel : 0"},
        {KMR_STATUS_NSENDRECV, "AI Scaler disabled for channel : 0"},
        {KMR_STATUS_NSENDRECV, "No Action required for channel : 0"},
    };
    for (const auto& step : steps) {
        LogCapture::Clear();
        cm->SetStatusFDSR(0, step.to);
        EXPECT_EQ(step.to, cm->GetStatusFDSR(0));
        EXPECT_TRUE(LogCapture::Contains(step.line)) << step.line;
    }
}

// With the AI scaling library at hand, leaving the inactive direction loads
// it on its own task, and the end of that task puts the library's model
// letters and factor into the channel's CNAME; returning to inactive gives
// the library up and takes them out again.
TEST(ControlManagerMedia, EndOfTheLibraryLoadPutsTheModelIntoTheCName) {
#ifndef ENGINE_AISCALER_DIR
    GTEST_SKIP() << "this build has no AI scaling library";
#else
    setenv("VE_AISCALER_DIR", ENGINE_AISCALER_DIR, 1);
    {
        EnginePtr engine;
        ASSERT_NO_FATAL_FAILURE(OpenScalerChannel(engine));
        CControlManager* cm = engine->GetControlManager();
        ASSERT_FALSE(scalerLib.getLibStatus());

        LogCapture::Clear();
        cm->SetStatusFDSR(0, KMR_STATUS_SENDRECV);
        EXPECT_TRUE(vetest::Eventually([] { return LogCapture::Contains("CName(zuqsq2VO_"); }));
        EXPECT_TRUE(scalerLib.getLibStatus());

        LogCapture::Clear();
        cm->SetStatusFDSR(0, KMR_STATUS_NSENDRECV);
        EXPECT_TRUE(LogCapture::Contains("CName(zuqsq2@ims.localdomain)"));
        EXPECT_FALSE(scalerLib.getLibStatus());
    }
    unsetenv("VE_AISCALER_DIR");
#endif
}

// Noise pictures at 320 x 240 through the camera's road into the sender:
// key pictures of many kilobytes that the packetiser must cut.
void CaptureNoise(CControlManager* cm, int frames) {
    std::vector<uint8_t> picture(320 * 240 * 3 / 2);
    uint32_t seed = 12345;
    for (int i = 0; i < frames; ++i) {
        for (uint8_t& b : picture) b = static_cast<uint8_t>(16 + ((seed = seed * 1103515245u + 12345u) >> 24) % 220);
        _stCaptureFrame frame{};
        frame.timestamp = 1700000000000 + 67 * i;
        frame.size = static_cast<uint32_t>(picture.size());
        frame.width = 320;
        frame.height = 240;
        frame.pData = picture.data();
        frame.type = KMR_RAW_NV12;
        cm->CallBackCapture(&frame, 0, 1);
    }
}

// First byte of an H.264 RTP payload, past the header and its extension.
int PayloadHeader(const std::vector<uint8_t>& d) {
    size_t at = 12;
    if ((d[0] & 0x10) != 0 && d.size() >= 16) at += 4 + 4 * ((static_cast<size_t>(d[14]) << 8) | d[15]);
    return at < d.size() ? d[at] : -1;
}

// The largest media datagram (payload type 105) until the far end has the
// ends of that many pictures (parameter sets, which carry a marker of their
// own, not counted); 0 when none came.
size_t LargestMediaDatagram(UdpPeer& far, int pictures) {
    size_t largest = 0;
    for (int ends = 0; ends < pictures;) {
        const std::vector<uint8_t> d = far.Receive();
        if (d.empty()) return largest;
        if (d.size() < 12 || (d[1] & 0x7F) != 105) continue;  // keep-alives
        largest = std::max(largest, d.size());
        const int nal = PayloadHeader(d) & 0x1F;
        ends += (d[1] & 0x80) != 0 && nal != 7 && nal != 8;
    }
    return largest;
}

// QoS request 6 sets the largest payload of the channel's packetiser: with
// it every datagram of the stream stays within 12 header bytes, a CVO
// extension and the payload asked for; without it the key pictures go out
// in packets of the default size.
TEST(ControlManagerMedia, PacketSizeRequestBoundsEveryDatagram) {
    const struct {
        int packetSize;  // 0: no request
        bool bounded;
    } cases[] = {{400, true}, {0, false}};
    const size_t bound = 12 + 8 + 400;
    for (const auto& c : cases) {
        SCOPED_TRACE("packet size " + std::to_string(c.packetSize));
        EnginePtr engine = MakeEngine();
        CControlManager* cm = engine->GetControlManager();
        UdpPeer far;
        ASSERT_EQ(0, engine->KMR_CreateChannel());
        ASSERT_NE(0, SetLoopbackAddresses(*engine, 0, far));
        _stKMR_CodecInfo codec = H264Codec(320, 240);
        codec.bitrate = 2000000;
        ASSERT_EQ(0, engine->KMR_SetSendCodec(0, &codec));
        ASSERT_EQ(0, engine->KMR_StartTransport(0));
        ASSERT_EQ(0, engine->KMR_StartFDSR(0, KMR_STATUS_SENDONLY));
        if (c.packetSize > 0) cm->QosControlHandler(0, KMR_QOS_PACKET_SIZE, c.packetSize, 0);

        CaptureNoise(cm, 4);
        const size_t largest = LargestMediaDatagram(far, 1);
        ASSERT_GT(largest, 0u);
        if (c.bounded) {
            EXPECT_LE(largest, bound);
        } else {
            EXPECT_GT(largest, bound);
        }
        EXPECT_EQ(0, engine->KMR_StopFDSR(0));
        EXPECT_EQ(0, engine->KMR_StopTransport(0));
    }
}

// The far end changes its picture size while the transport is open (a new
// receive profile, or a new size in its stream): the boost taken at the
// start is given back at the stop, and none is given back that was not
// taken.
TEST(ControlManagerMedia, GpuBoostStaysBalancedAcrossAFarEndSizeChange) {
    GPUClock_Init();
    const struct {
        int fromWidth, fromHeight, toWidth, toHeight;
        std::vector<int> atStart, atStop;
    } cases[] = {
        {240, 320, 320, 240, {10000}, {10}},
        {320, 240, 240, 320, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fromWidth) + "x" + std::to_string(c.fromHeight) + " -> " +
                     std::to_string(c.toWidth) + "x" + std::to_string(c.toHeight));
        OperatorMode mode(2);
        EnginePtr engine;
        UdpPeer far;
        ASSERT_NO_FATAL_FAILURE(OpenReceivingChannel(engine, far, c.fromWidth, c.fromHeight));
        dvfs_testing::Reset();
        ASSERT_EQ(0, engine->KMR_StartTransport(0));
        EXPECT_EQ(c.atStart, AcquireValues());

        _stKMR_DecoderProfile profile = H264Profile(c.toWidth, c.toHeight);
        ASSERT_EQ(0, engine->KMR_SetRecvCodec(0, &profile));
        dvfs_testing::Reset();
        ASSERT_EQ(0, engine->KMR_StopTransport(0));
        EXPECT_EQ(c.atStop, AcquireValues());
    }
}
