// The QoS request handler: each of the nine request kinds reaches the
// channel's sender or encoder, bit-rate and resolution requests are
// reported to the client, and requests for channels that cannot take them
// are dropped.
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "MediaTestSupport.h"

using namespace mediatest;

namespace {

// Sends requests through CControlManager::QosControlHandler and compares what a recording encoder
// and a recording client callback received. The fixture starts a sending channel, registers
// RecordReport and empties both records, so a test sees only what its own requests cause.
// RecordReport appends to the shared g_reports under g_reportLock, and TakeReports copies and
// empties that list. The last test works without the fixture, because it needs a channel that has
// never been started.
std::mutex g_reportLock;
std::vector<std::tuple<int, int, int, int, int>> g_reports;

int RecordReport(int bitrate, int width, int height, int a, int b) {
    std::lock_guard<std::mutex> guard(g_reportLock);
    g_reports.emplace_back(bitrate, width, height, a, b);
    return 0;
}

// Copying and clearing under one lock means a report falls into exactly one call's result, and the
// next call returns only later ones.
std::vector<std::tuple<int, int, int, int, int>> TakeReports() {
    std::lock_guard<std::mutex> guard(g_reportLock);
    auto out = g_reports;
    g_reports.clear();
    return out;
}

class QoSTest : public ::testing::Test {
protected:
    // Order matters here: g_reports outlives a test, so leftovers go first, and ClearCalls comes
    // last to drop whatever starting the channel made the encoder record.
    void SetUp() override {
        TakeReports();
        channel = StartSendingChannel(cm, 176, 144, 15);
        ASSERT_GE(channel, 0);
        encoder = EncoderOf(cm, channel);
        ASSERT_NE(encoder, nullptr);
        cm.SetQoSCbHandler(&RecordReport);
        encoder->ClearCalls();
    }
    void TearDown() override { StopSendingChannel(cm, channel); }

    // Declared before cm, so the environment is built before the manager and destroyed after it.
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    RecordingEncoder* encoder = nullptr;
};

struct EncoderRow {
    // Plain int rather than the enum, so that rows can also carry kinds that do not exist, such as
    // 9 and -1.
    int type, value, extra;
    const char* call;  // null: the encoder is not called
    int a, b;
};

TEST_F(QoSTest, RequestsReachTheEncoder) {
    // The rows run in order on one channel. Frame rates 1 and 30 pass unchanged, while 31, 0 and
    // -5 become 15. The channel's set-up and the last frame-rate row both leave 15 fps, which the
    // forced GOP row needs to reach 30 frames.
    const EncoderRow rows[] = {
        {KMR_QOS_FRAMERATE, 30, 0, "fps", 30, 0},
        {KMR_QOS_FRAMERATE, 1, 0, "fps", 1, 0},
        {KMR_QOS_FRAMERATE, 31, 0, "fps", 15, 0},
        {KMR_QOS_FRAMERATE, 0, 0, "fps", 15, 0},
        {KMR_QOS_FRAMERATE, -5, 0, "fps", 15, 0},
        {KMR_QOS_BITRATE, 384000, 0, "bps", 384000, 0},
        {KMR_QOS_IFRAME, 0, 0, "iframe", 0, 0},
        {KMR_QOS_RESOLUTION, 320, 240, "res", 320, 240},
        {KMR_QOS_LOSS_LEVEL, 3, 0, "loss", 3, 0},
        {KMR_QOS_FORCED_GOP, 2, 0, "gop", 30, 0},  // 15 fps x 2 s
        {KMR_QOS_FRAME_SKIP, 4, 0, nullptr, 0, 0},
        {KMR_QOS_PACKET_SIZE, 1000, 0, nullptr, 0, 0},
        {KMR_QOS_AI_DOWNSCALE, 1, 0, nullptr, 0, 0},
        {9, 1, 1, nullptr, 0, 0},
        {-1, 1, 1, nullptr, 0, 0},
    };
    for (const EncoderRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " value " << row.value);
        encoder->ClearCalls();
        cm.QosControlHandler(channel, static_cast<_QOS_CONTROL_TYPE>(row.type), row.value, row.extra);
        const std::vector<Call> calls = encoder->Calls();
        if (row.call == nullptr) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        // Fatal on purpose: calls[0] below must exist, and a second call would be an error too.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].what, row.call);
        EXPECT_EQ(calls[0].a, row.a);
        EXPECT_EQ(calls[0].b, row.b);
    }
}

TEST_F(QoSTest, WrongFrameRateIsReplacedWithALine) {
    LogCapture log;
    cm.QosControlHandler(channel, KMR_QOS_FRAMERATE, 31, 0);
    EXPECT_TRUE(log.Has("[F#]frame rate information is wrong, We fix it to 15. value = 31"));
}

TEST_F(QoSTest, BitRateAndResolutionAreReported) {
    cm.QosControlHandler(channel, KMR_QOS_BITRATE, 384000, 0);
    cm.QosControlHandler(channel, KMR_QOS_RESOLUTION, 320, 240);
    cm.QosControlHandler(channel, KMR_QOS_FRAMERATE, 10, 0);
    cm.QosControlHandler(channel, KMR_QOS_IFRAME, 0, 0);
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    // A report fills only the fields its request concerns and sets the others to -1.
    EXPECT_EQ(reports[0], std::make_tuple(384000, -1, -1, -1, -1));
    EXPECT_EQ(reports[1], std::make_tuple(-1, 320, 240, -1, -1));

    // Without a handler the request still reaches the encoder; only the report is dropped.
    cm.SetQoSCbHandler(nullptr);
    cm.QosControlHandler(channel, KMR_QOS_BITRATE, 200000, 0);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_EQ(encoder->Calls().back().what, "bps");
}

TEST_F(QoSTest, UnusableValuesAreNeitherAppliedNorReported) {
    cm.QosControlHandler(channel, KMR_QOS_BITRATE, 0, 0);
    cm.QosControlHandler(channel, KMR_QOS_BITRATE, -1, 0);
    cm.QosControlHandler(channel, KMR_QOS_FORCED_GOP, 0, 0);
    cm.QosControlHandler(channel, KMR_QOS_RESOLUTION, 0, 240);
    EXPECT_TRUE(encoder->Calls().empty());
    EXPECT_TRUE(TakeReports().empty());
}

TEST_F(QoSTest, FrameSkipCountOnlyRises) {
    CLocalSender& sender = cm.GetLocalSender();
    cm.QosControlHandler(channel, KMR_QOS_FRAME_SKIP, 5, 0);
    EXPECT_EQ(CLocalSenderTestPeer::SkipCount(sender), 5);
    cm.QosControlHandler(channel, KMR_QOS_FRAME_SKIP, 3, 0);
    EXPECT_EQ(CLocalSenderTestPeer::SkipCount(sender), 5);
    cm.QosControlHandler(channel, KMR_QOS_FRAME_SKIP, 7, 0);
    EXPECT_EQ(CLocalSenderTestPeer::SkipCount(sender), 7);

    // Two transports raising at once never lower it.
    std::thread a([&] {
        for (int i = 8; i < 400; i += 2) cm.QosControlHandler(channel, KMR_QOS_FRAME_SKIP, i, 0);
    });
    std::thread b([&] {
        for (int i = 399; i > 8; i -= 2) cm.QosControlHandler(channel, KMR_QOS_FRAME_SKIP, i, 0);
    });
    a.join();
    b.join();
    EXPECT_EQ(CLocalSenderTestPeer::SkipCount(sender), 399);
}

TEST_F(QoSTest, AIDownScalingSwitch) {
    CLocalSender& sender = cm.GetLocalSender();
    // Values above zero switch it on, 0 and -1 switch it off. Neighbouring rows alternate, so each
    // request has to change the state left by the one before.
    const std::pair<int, bool> rows[] = {{2, true}, {0, false}, {1, true}, {-1, false}};
    for (const auto& row : rows) {
        cm.QosControlHandler(channel, KMR_QOS_AI_DOWNSCALE, row.first, 0);
        EXPECT_EQ(CLocalSenderTestPeer::AllowVireoDn(sender, channel), row.second) << row.first;
    }
}

TEST(QoSDrop, ChannelsThatCannotTakeRequestsDropThem) {
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    // The channel gets a codec but is never started, so its sender exists without a ready encoder.
    // Channels 5 and 7 below have no sender at all and take the other log line.
    ASSERT_EQ(cm.createChannel(channel), 0);
    _stKMR_CodecInfo info = Codec(176, 144, 15);
    cm.SetEncoderInfo(channel, &info);
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    ASSERT_NE(encoder, nullptr);
    cm.SetQoSCbHandler(&RecordReport);
    TakeReports();

    LogCapture log;
    cm.QosControlHandler(channel, KMR_QOS_BITRATE, 384000, 0);
    EXPECT_TRUE(log.Has("Sender[0]->IsEncoderReady: false, pass"));
    EXPECT_TRUE(encoder->Calls().empty());
    EXPECT_TRUE(TakeReports().empty());

    cm.QosControlHandler(5, KMR_QOS_BITRATE, 384000, 0);
    EXPECT_TRUE(log.Has("Sender[5] :null, pass"));
    cm.QosControlHandler(7, KMR_QOS_IFRAME, 0, 0);
    EXPECT_TRUE(log.Has("Sender[7] :null, pass"));
    EXPECT_TRUE(TakeReports().empty());
    cm.deleteChannel(channel);
}

}  // namespace
