// The whole receive road with the platform decoder: a real H.264 stream,
// filed out of order, is reordered, depacketised, assembled, timed and
// decoded, and its pictures reach the far-end window.
#include <gtest/gtest.h>

#include "RemoteUserTestSupport.h"
#include "window/WindowTesting.h"

using namespace rutest;

TEST(RemoteUserRealDecoder, H264PicturesReachTheWindow) {
    const int frames = 10;
    const std::vector<Bytes> units = EncodeStream("video/avc", 176, 144, frames);
    if (units.size() < static_cast<size_t>(frames) + 1) GTEST_SKIP() << "no H.264 encoder";
    android::sp<android::Surface> window = WindowTestCreateSurface();
    ASSERT_TRUE(window != nullptr);
    {
        CRemoteUser user;
        FakeTransport transport(&user);
        transport.depacketise = true;
        user.SetTransportManagerHandler(&transport);
        user.SetWindowHandle(window.get(), 0);
        user.SetDisplayPosition(0, 0, 176, 144);
        _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
        user.SetRecvCodec(&p);
        ASSERT_EQ(0, user.StartReceive());
        std::vector<Payload> payloads = Packetise(RTP_PAY_KIND_H264, units);
        std::vector<Bytes> packets;
        for (size_t i = 0; i < payloads.size(); ++i)
            packets.push_back(RtpPacket(static_cast<uint16_t>(65000 + i), payloads[i].ts, 0x1234, payloads[i].marker,
                                        payloads[i].bytes));
        for (size_t i = 1; i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
        Filer filer(user);
        for (const Bytes& packet : packets) filer.File(packet);
        EXPECT_TRUE(WindowTestWaitQueued(window.get(), frames - 1));
        EXPECT_EQ(0, user.StopReceive());
    }
    const std::vector<QueuedPicture> queued = WindowTestQueued(window.get());
    ASSERT_GE(queued.size(), static_cast<size_t>(frames - 1));
    EXPECT_GT(queued.back().width, 0);
}
