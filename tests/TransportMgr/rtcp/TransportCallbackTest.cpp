// A client may call the transport from the handler of an event that the
// RTCP thread raises; a transport reset leaves nothing of the last session's
// feedback; a retransmission start that meets a stop leaves no running send
// history behind.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HangGuard.h"
#include "RtcpTestKit.h"

using namespace rtcptest;

namespace {

// On the congestion indication of the RTCP thread's pass (32 or 33), stops
// the rate adaptation, as a client's KMR_StopFDSR does.
struct StoppingClient {
    CTransportManager* transport = nullptr;
    std::atomic<int> returned{0};
    static int Callback(void* user, int event, int, int, int) {
        auto* self = static_cast<StoppingClient*>(user);
        if (event != 32 && event != 33) return 0;
        self->transport->StopQoS();
        ++self->returned;
        return 0;
    }
};

TEST(TransportCallbacks, TheRtcpThreadsEventHandlerMayStopTheRateAdaptation) {
    CLink link;
    link.Configure(100);
    StoppingClient client;
    client.transport = &link.transport;
    link.transport.SetEventCallback(&StoppingClient::Callback, &client);
    ASSERT_EQ(0, link.transport.StartReceive());
    vetest::MustHappen("the RTCP thread's event handler", [&] { return client.returned.load() >= 1; });
    vetest::MustReturn("the transport's stop", [&] { EXPECT_EQ(0, link.transport.StopReceive()); });
}

TEST(TransportCallbacks, AResetForgetsTheLastNacksFirstNumber) {
    CLink link;
    link.Configure(100000);
    link.transport.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    ASSERT_EQ(0, link.transport.StartReceive());
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()),
                                         Nack(link.peer.Ssrc(), link.transport.GetLocalSSRC(), 4321, 0)})));
    EXPECT_EQ(4321, link.transport.LastNackFirstSeq());
    EXPECT_EQ(0, link.transport.StopReceive());
    link.transport.InitializeSessionParameters();
    EXPECT_EQ(0, link.transport.LastNackFirstSeq()) << "a channel made again answers the same NACK";
}

// The forced-AVPF start of the CNAME reader runs on the stack's thread and
// may meet the client's stop; whichever order they take, the stop leaves
// neither threads nor a running send history, and the next session answers
// NACKs again.
TEST(TransportCallbacks, AForcedRetransmissionStartThatMeetsAStopLeavesNothingRunning) {
    CLink link;
    link.Configure(100000);
    for (int round = 0; round < 40; ++round) {
        ASSERT_EQ(0, link.transport.StartReceive());
        std::atomic<bool> go{false};
        std::thread cname([&] {
            while (!go) std::this_thread::yield();
            link.transport.EnableForceAVPF(1, KMR_AVPF_GENERIC_NACK);
        });
        go = true;
        EXPECT_EQ(0, link.transport.StopReceive());
        cname.join();
        // A start that lost the race is undone by the stop or never made.
        if (link.transport.NackThreadAlive() || link.transport.SendHistoryRunning()) {
            ADD_FAILURE() << "round " << round << ": threads " << link.transport.NackThreadAlive()
                          << ", history " << link.transport.SendHistoryRunning();
            break;
        }
        link.transport.SetAVPFType(0, 0);
    }
}

}  // namespace
