// Per-channel media start and stop through the engine object: the QVGA AI
// rules with their GPU clock boost, the QoS requests applied when sending
// starts and stops, and loading the AI scaling library while a channel is
// active. Real transports on 127.0.0.1, real sender and encoder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
    EnginePtr engine = MakeEngine();
    CControlManager* cm = engine->GetControlManager();
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    _stKMR_CodecInfo codec = H264Codec(640, 480);
    ASSERT_EQ(0, engine->KMR_SetSendCodec(0, &codec));
    engine->KMR_SetSessionType(0, KMR_SESSION_TYPE_DEFAULT);
    ASSERT_EQ(0, engine->KMR_QOSConfigure(0, 768000, 128000, 15, 5, KMR_VFU_PLI));
    ASSERT_TRUE(cm->GetTransportManager(0)->IsScalerSupported());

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
