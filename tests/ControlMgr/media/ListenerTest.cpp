// The control manager as the listener of the video sources, the transports
// and the AI scaler: a call through each of its three bases reaches the
// control manager's own handler.
#include <gtest/gtest.h>

#include <vector>

#include "MediaTestSupport.h"
#include "window/WindowTesting.h"

using namespace mediatest;

TEST(ControlManagerListeners, EachBaseReachesTheControlManager) {
    MediaTestEnvironment env;
    auto surface = WindowTestCreateSurface();
    CControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    cm.SetLocalWinHandle(surface.get(), 0);
    CLocalRender& preview = cm.GetLocalRender();
    preview.SetRawDataInfo(176, 144);
    ASSERT_EQ(preview.Start(), 0);
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    encoder->ClearCalls();
    KMRCaptureListener* capture = &cm;
    KMRTransportListener* transport = &cm;
    KMRScalerListener* scaler = &cm;

    // A camera frame, to be drawn and sent: the sender encodes it, the
    // preview queues it to the window.
    std::vector<uint8_t> picture(176 * 144 * 3 / 2);
    for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<uint8_t>(16 + i % 200);
    _stCaptureFrame frame{};
    frame.timestamp = 1700000000000;
    frame.size = static_cast<uint32_t>(picture.size());
    frame.width = 176;
    frame.height = 144;
    frame.pData = picture.data();
    frame.type = KMR_RAW_NV12;
    capture->CallBackCapture(&frame, 1, 1);
    ASSERT_TRUE(encoder->WaitFrames(1));
    EXPECT_EQ(encoder->Frames()[0].bytes, picture);
    EXPECT_TRUE(WindowTestWaitQueued(surface.get(), 1));

    // A rate request from the transport reaches the encoder.
    transport->QosControlHandler(channel, KMR_QOS_BITRATE, 300000, 0);
    const std::vector<Call> calls = encoder->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "bps");
    EXPECT_EQ(calls[0].a, 300000);

    // The end of the scaler's library load rebuilds the channel's CNAME.
    LogCapture log;
    scaler->ScalerEventHandler(channel, KMR_SCALER_EVENT_LOAD_DONE);
    EXPECT_EQ(log.Count("CName("), 1);

    preview.Stop();
    StopSendingChannel(cm, channel);
}
