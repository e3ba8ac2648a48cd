// An engine client may call the engine from any callback while another of
// its threads stops, deletes or terminates: no engine mutex is held while a
// handler runs or while a thread that may be in a handler is waited for, and
// nothing a thread still uses is freed.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "HangGuard.h"

namespace {

// A client whose handler, on the first event of one id, runs its action (a
// call back into the engine) and counts the handlers that returned.
struct ReenteringClient {
    int eventId = 0;
    int channel = -2;  // -2: any
    std::function<void()> action;
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    static int Callback(void* user, int event, int channel, int, int) {
        auto* self = static_cast<ReenteringClient*>(user);
        if (event != self->eventId || (self->channel != -2 && channel != self->channel)) return 0;
        if (self->entered.fetch_add(1) == 0 && self->action) self->action();
        ++self->returned;
        return 0;
    }
};

// Runs stop on a thread of its own once the handler is in, and waits (a
// hang guard) for both to return.
void StopWhileInHandler(ReenteringClient& client, const char* what, std::function<void()> stop) {
    vetest::MustHappen("the event handler", [&] { return client.entered.load() >= 1; });
    vetest::MustReturn(what, std::move(stop));
    vetest::MustHappen("the event handler's return", [&] { return client.returned.load() >= 1; });
}

// One channel of an engine, its ports on 127.0.0.1 facing a far peer.
struct EngineChannel {
    EnginePtr engine = MakeGatedEngine();
    UdpPeer far;
    int channel = -1;
    unsigned short local = 0;
    bool Open(bool rtcp = true) {
        channel = engine->KMR_CreateChannel();
        if (channel < 0) return false;
        local = SetLoopbackAddresses(*engine, channel, far);
        engine->KMR_EnableRTCP(channel, rtcp, 1000, 0);
        _stKMR_DecoderProfile profile = H264Profile();
        _stKMR_CodecInfo codec = H264Codec();
        return local != 0 && engine->KMR_SetRecvCodec(channel, &profile) == 0 &&
               engine->KMR_SetSendCodec(channel, &codec) == 0;
    }
};

TEST(EngineCallbacks, ASnapshotHandlerMayCallTheEngine) {
    EngineChannel c;
    ASSERT_TRUE(c.Open());
    ReenteringClient client;
    client.eventId = KMR_EVT_REMOTE_SNAPSHOT_FAIL;
    client.action = [&] { c.engine->KMR_DisablePeerDimension(c.channel, false); };
    c.engine->KMR_SetEventCallback(&ReenteringClient::Callback, &client);
    // No picture yet: the decoder refuses at once, on this thread.
    vetest::MustReturn("KMR_RemoteCaptureImage", [&] {
        EXPECT_EQ(0, c.engine->KMR_RemoteCaptureImage(c.channel, "/sdcard/far.jpg"));
    });
    EXPECT_EQ(1, client.returned.load());
    EXPECT_EQ(0, c.engine->KMR_DeleteChannel(c.channel));
}

// A transport that cannot open raises event 98 on the caller's thread.
TEST(EngineCallbacks, ATransportStartFailureHandlerMayCallTheEngine) {
    EngineChannel c;
    ASSERT_TRUE(c.Open());
    UdpPeer taken;  // the channel's RTP port is in use
    c.engine->KMR_SetLocalPort(c.channel, taken.Port());
    ReenteringClient client;
    client.eventId = KMR_EVT_SESSION_CREATE_FAIL;
    client.action = [&] { c.engine->KMR_DisablePeerDimension(c.channel, false); };
    c.engine->KMR_SetEventCallback(&ReenteringClient::Callback, &client);
    vetest::MustReturn("KMR_StartTransport", [&] { EXPECT_EQ(1, c.engine->KMR_StartTransport(c.channel)); });
    EXPECT_EQ(1, client.returned.load());
    EXPECT_EQ(0, c.engine->KMR_DeleteChannel(c.channel));
}

// The transport's threads and callbacks raise events while the client's
// other thread stops the transport, which waits for them.
struct TransportEventCase {
    const char* name;
    int eventId;
    // Makes the transport raise the event once it runs.
    std::function<void(EngineChannel&)> provoke;
};

class EngineTransportCallbacks : public ::testing::TestWithParam<TransportEventCase> {};

TEST_P(EngineTransportCallbacks, AHandlerMayCallTheEngineWhileTheTransportStops) {
    const TransportEventCase& tc = GetParam();
    EngineChannel c;
    ASSERT_TRUE(c.Open());
    const std::string stopEntry = "[" + std::to_string(c.channel) + "] Entry";
    ReenteringClient client;
    client.eventId = tc.eventId;
    client.channel = c.channel;
    client.action = [&] {
        // Holds the thread until the client's stop is under way.
        vetest::MustHappen("the transport's stop", [&] { return vetest::LineIndex("StopReceive[", stopEntry) >= 0; });
        vetest::MustReturn("an engine call from the transport's event handler",
                           [&] { c.engine->KMR_DisablePeerDimension(c.channel, false); });
    };
    c.engine->KMR_SetEventCallback(&ReenteringClient::Callback, &client);
    ASSERT_EQ(0, c.engine->KMR_StartTransport(c.channel));
    tc.provoke(c);
    StopWhileInHandler(client, "KMR_StopTransport", [&] { EXPECT_EQ(0, c.engine->KMR_StopTransport(c.channel)); });
    EXPECT_EQ(0, c.engine->KMR_DeleteChannel(c.channel));
}

std::vector<uint8_t> RtpPacket(uint16_t seq, uint8_t payloadType) {
    std::vector<uint8_t> p(40, 0);
    p[0] = 0x80;
    p[1] = payloadType;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[8] = 0x12;
    p[11] = 0x34;
    p[12] = 0x41;  // an H.264 P slice
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Events, EngineTransportCallbacks,
    ::testing::Values(
        // The RTCP thread's congestion indication of its first pass.
        TransportEventCase{"RtcpThread", KMR_EVT_VQI_BEST, [](EngineChannel&) {}},
        // The stack's receive callback, on the first packet of the far end.
        TransportEventCase{"ReceiveCallback", KMR_EVT_FIRST_RTP,
                           [](EngineChannel& c) { c.far.SendTo(c.local, RtpPacket(1, 105)); }}),
    [](const ::testing::TestParamInfo<TransportEventCase>& info) { return std::string(info.param.name); });

TEST(EngineCallbacks, ARecreatedChannelStartsAsNew) {
    EngineChannel c;
    ASSERT_TRUE(c.Open());
    ASSERT_EQ(0, c.engine->KMR_StartFDSR(c.channel, KMR_STATUS_RECVONLY));
    // Deleted without a stop: the slot must not keep the direction.
    ASSERT_EQ(0, c.engine->KMR_DeleteChannel(c.channel));
    const int again = c.engine->KMR_CreateChannel();
    ASSERT_EQ(c.channel, again);
    EXPECT_EQ(KMR_STATUS_NSENDRECV, c.engine->GetControlManager()->GetStatusFDSR(again));
    _stKMR_DecoderProfile profile = H264Profile();
    ASSERT_EQ(0, c.engine->KMR_SetRecvCodec(again, &profile));
    EXPECT_EQ(0, c.engine->KMR_StartFDSR(again, KMR_STATUS_RECVONLY));
    EXPECT_EQ(0, c.engine->KMR_StopFDSR(again));
    EXPECT_EQ(0, c.engine->KMR_DeleteChannel(again));
}

// The receive callback, the RTCP thread and the quality timer use the remote
// user: deleting a channel whose transport is open closes the transport,
// which waits for them, before the remote user goes.
TEST(EngineCallbacks, DeletingAChannelWithAnOpenTransportClosesItBeforeTheRemoteUserGoes) {
    EngineChannel c;
    ASSERT_TRUE(c.Open());
    ASSERT_EQ(0, c.engine->KMR_StartTransport(c.channel));
    ASSERT_EQ(0, c.engine->KMR_StartFDSR(c.channel, KMR_STATUS_RECVONLY));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (uint16_t seq = 1; flooding; ++seq) c.far.SendTo(c.local, RtpPacket(seq, 105));
    });
    vetest::MustHappen("packets filed", [&] { return vetest::CountLines("Seq=") > 20; });
    EXPECT_EQ(0, c.engine->KMR_DeleteChannel(c.channel));
    flooding = false;
    flood.join();
    const int closed = vetest::LineIndex("StopReceive[", "[" + std::to_string(c.channel) + "] Exit");
    const int deleted = vetest::LineIndex("Delete RemoteUser");
    ASSERT_GE(closed, 0);
    ASSERT_GE(deleted, 0);
    EXPECT_LT(closed, deleted) << "the remote user was deleted while the transport was open";
}

}  // namespace
