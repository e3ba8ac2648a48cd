// Opening and closing the transport on 127.0.0.1 with the real RTP/RTCP
// stack: results, event 98 on a port in use, cleanup after every failure,
// the type-of-service byte per operator mode, hold and resume.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "TransportTestSupport.h"
#include "VeTestSupport.h"
#include "Utility.h"

using transporttest::CRecorder;
using transporttest::CTransportPeer;
using transporttest::CUdpSink;

namespace {

// Tests build their transports as locals in the test body, so these are destroyed before TearDown
// runs and before the sinks and the platform go. The platform is declared first, which makes it
// the first member built and the last one destroyed.
class TransportSession : public ::testing::Test {
protected:
    void SetUp() override {
        // The recorder is one object shared by the whole process. Events or lines left by an
        // earlier test would otherwise satisfy HasLine or spoil the counts.
        CRecorder::Get().Clear();
        CRecorder::Get().KeepLines(3);
    }
    // The operator mode is global and outlives the test, so it goes back to 0 for the next one.
    void TearDown() override { setOperatorMode(0); }
    // Call this before StartReceive, so that a failing start already finds the callback. Tests
    // that need other ports, addresses or switches override them afterwards.
    void Prepare(CTransportPeer& t) {
        transporttest::Address(t, rtpSink.Port(), rtcpSink.Port());
        t.SetEventCallback(&CRecorder::OnEvent, &CRecorder::Get());
    }
    // The state expected after a failed start: no handles, no stack sessions, SSRC back to 0 and
    // none of the five timers running. It uses EXPECT throughout, so one run shows everything that
    // was left behind.
    static void ExpectClosed(CTransportPeer& t) {
        for (QOZHANDLE h : t.SessionHandles()) EXPECT_EQ(QOZ_INVALID_HANDLE, h);
        EXPECT_EQ(nullptr, t.m_hRtp.load());
        EXPECT_EQ(nullptr, t.m_hRtcp.load());
        EXPECT_FALSE(t.IsTransportRunning());
        EXPECT_EQ(0u, t.GetLocalSSRC());
        for (QOZHANDLE h : {t.m_hRtpTimer.load(), t.m_hRtcpTimer.load(), t.m_hQIndicatorTimer.load(),
                            t.m_hKeepAliveTimer.load(), t.m_hNoVideoTimer.load()})
            EXPECT_EQ(QOZ_INVALID_HANDLE, h);
    }
    transporttest::CPlatform platform;
    CUdpSink rtpSink, rtcpSink;
};

TEST_F(TransportSession, StartStopTwiceEach) {
    CTransportPeer t;
    Prepare(t);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_TRUE(t.IsTransportRunning());
    // Kept to show that the refused second start leaves the open session alone and does not
    // replace it.
    RTP_HANDLE first = t.m_hRtp.load();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, t.m_hRtcp.load());
    EXPECT_NE(0u, t.GetLocalSSRC());
    for (QOZHANDLE h : t.SessionHandles()) EXPECT_NE(QOZ_INVALID_HANDLE, h);
    EXPECT_NE(nullptr, t.m_reTxRequestInfo);

    EXPECT_EQ(1, t.StartReceive());
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]Failed to ready."));
    EXPECT_EQ(first, t.m_hRtp.load());

    EXPECT_EQ(0, t.StopReceive());
    for (QOZHANDLE h : t.SessionHandles()) EXPECT_EQ(QOZ_INVALID_HANDLE, h);
    EXPECT_EQ(nullptr, t.m_hRtp.load());
    EXPECT_EQ(nullptr, t.m_reTxRequestInfo);
    // Stopping a closed transport counts as success: it returns 0 and leaves only a log line.
    EXPECT_EQ(0, t.StopReceive());
    EXPECT_TRUE(CRecorder::Get().HasLine("Already Stopped!"));
    EXPECT_EQ(0, CRecorder::Get().Count(KMR_EVT_SESSION_CREATE_FAIL));
}

TEST_F(TransportSession, PortInUseRaisesEvent98AndCleansUp) {
    struct Row {
        bool rtcpPortTaken;
    };
    // The RTP session is made first. With false the start fails at its first step; with true it
    // fails when an RTP session already exists and has to be undone.
    for (Row row : {Row{false}, Row{true}}) {
        CRecorder::Get().Clear();
        // Declared before the transport and alive until the end of the round, so its port stays
        // taken throughout. That is why the restart below gets two newly claimed ports.
        CUdpSink holder;  // holds the port the transport will ask for
        CTransportPeer t;
        Prepare(t);
        if (row.rtcpPortTaken)
            t.SetRTCPLocalRecvPort(holder.Port());
        else
            t.SetLocalPort(holder.Port());
        EXPECT_EQ(1, t.StartReceive());
        const std::vector<CRecorder::Event> events = CRecorder::Get().Events();
        ASSERT_EQ(1u, events.size()) << row.rtcpPortTaken;
        EXPECT_EQ(KMR_EVT_SESSION_CREATE_FAIL, events[0].event);
        // The event carries the socket error in p1 and the refused port in p2, which tells the RTP
        // case from the RTCP case.
        EXPECT_EQ(EADDRINUSE, events[0].p1);
        EXPECT_EQ(holder.Port(), events[0].p2);
        EXPECT_TRUE(CRecorder::Get().HasLine(row.rtcpPortTaken ? "[F#]RTCP Session Creation Fail !! "
                                                               : "[F#]RTP Session Creation Fail !! "));
        ExpectClosed(t);
        // Nothing is left half open: the same transport starts once the
        // port is free again.
        t.SetLocalPort(veports::ClaimPort());
        t.SetRTCPLocalRecvPort(veports::ClaimPort());
        EXPECT_EQ(0, t.StartReceive());
        t.StopReceive();
    }
}

TEST_F(TransportSession, ZeroLocalPortsFail) {
    {
        CTransportPeer t;
        Prepare(t);
        t.SetLocalPort(0);
        EXPECT_EQ(1, t.StartReceive());
        EXPECT_TRUE(CRecorder::Get().HasLine("[F#] - UDP Receive is not Valid"));
        ExpectClosed(t);
    }
    {
        CTransportPeer t;
        Prepare(t);
        // Claimed by name so that the second transport below can ask for exactly the same port.
        const uint16_t rtpPort = veports::ClaimPort();
        t.SetLocalPort(rtpPort);
        t.SetRTCPLocalRecvPort(0);
        EXPECT_EQ(1, t.StartReceive());
        EXPECT_TRUE(CRecorder::Get().HasLine("[F#] - RTCP Receive is not Valid"));
        ExpectClosed(t);
        // The RTP session was made and deleted again: its port is free.
        CTransportPeer again;
        Prepare(again);
        // The failed transport is still in scope here, so the port must have been released by the
        // failing start itself and not by the destructor.
        again.SetLocalPort(rtpPort);
        EXPECT_EQ(0, again.StartReceive());
        again.StopReceive();
    }
    // A port of 0 gives a log line and result 1, but no event; the event is checked for ports that
    // are in use.
    EXPECT_EQ(0, CRecorder::Get().Count(KMR_EVT_SESSION_CREATE_FAIL));
}

TEST_F(TransportSession, TypeOfServiceFollowsTheOperatorModeOfTheLastQosConfigure) {
    struct Row {
        int mode;
        int tos;
    };
    // The type-of-service byte holds the DSCP in its upper six bits: 136 is DSCP 34, 104 is 26 and
    // 64 is 16. Mode 33 expects the same value as mode 0.
    const Row rows[] = {{0, 136}, {54, 104}, {116, 64}, {33, 136}};
    for (const Row& r : rows) {
        setOperatorMode(r.mode);
        CTransportPeer t;
        Prepare(t);
        t.QOSConfigure(1500, 128, 30, 1, KMR_VFU_PLI);
        // Makes the latch visible: in the row for mode 0, a start that read the current mode would
        // send 104 instead of 136.
        setOperatorMode(54);  // counts only after the next QOSConfigure
        // The third argument switches the keep-alive on and the fourth is its interval. No video
        // is sent here, so the keep-alive is the packet whose type of service is read.
        t.SetMediaConfig(false, 0, 1, 1000, 0, 1400);
        ASSERT_EQ(0, t.StartReceive()) << r.mode;
        // The keep-alive leaves at once when keep-alive is on.
        CUdpSink::Datagram d;
        ASSERT_TRUE(rtpSink.Receive(d)) << r.mode;
        EXPECT_EQ(r.tos, d.tos) << r.mode;
        t.StopReceive();
    }
}

TEST_F(TransportSession, EachStartDrawsAFreshSsrc) {
    CTransportPeer t;
    Prepare(t);
    // The port is pinned so that the two starts share their address, port and very likely the
    // second. An SSRC derived from those alone would repeat.
    const uint16_t port = veports::ClaimPort();
    t.SetLocalPort(port);
    ASSERT_EQ(0, t.StartReceive());
    const uint32_t first = t.GetLocalSSRC();
    t.StopReceive();
    ASSERT_EQ(0, t.StartReceive());  // same address and port, same second
    EXPECT_NE(first, t.GetLocalSSRC());
    // The top bit stays clear, so the SSRC fits in 31 bits.
    EXPECT_EQ(0u, t.GetLocalSSRC() & 0x80000000u);
    t.StopReceive();
}

TEST_F(TransportSession, RtcpOffKeepsTheSessionWithoutThread) {
    CTransportPeer t;
    Prepare(t);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_NE(nullptr, t.m_hRtcp.load());
    // RTCP off means no thread, yet the RTCP session is still opened. The stop must then not
    // complain about a thread that was never started.
    EXPECT_FALSE(t.m_RTCPThreadRun.load());
    t.StopReceive();
    EXPECT_FALSE(CRecorder::Get().HasLine("[F#]RTCP thread is not running"));
}

TEST_F(TransportSession, RtcpOnStartsTheThreadAndStopSendsBye) {
    CTransportPeer t;
    Prepare(t);
    t.EnableRTCP(true, 60000, 64000);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_TRUE(t.m_RTCPThreadRun.load());
    t.StopReceive();
    EXPECT_FALSE(t.m_RTCPThreadRun.load());
    // A stop also clears the RTCP switch and the interval, so EnableRTCP has to be called again
    // before a later start that wants RTCP.
    EXPECT_FALSE(t.m_bRTCPOn.load());
    EXPECT_EQ(0, t.m_nRtcpInterval.load());
    // The interval is far away: the one compound on the RTCP port is the BYE.
    CUdpSink::Datagram d;
    ASSERT_TRUE(rtcpSink.Receive(d));
    ASSERT_GE(d.bytes.size(), 8u);
    bool bye = false;
    // Walks the compound packet by packet. The length field counts 32-bit words minus one, so a
    // value of 6 moves on by 4 * (6 + 1) = 28 bytes. Even a length of 0 moves on by 4, so the loop
    // ends. Type 203 is BYE.
    for (size_t at = 0; at + 4 <= d.bytes.size();) {
        bye = bye || d.bytes[at + 1] == 203;
        at += 4u * (transporttest::Be16(&d.bytes[at + 2]) + 1u);
    }
    EXPECT_TRUE(bye);
}

TEST_F(TransportSession, RetransmissionThreadsStartAndAreWaitedFor) {
    CTransportPeer t;
    Prepare(t);
    t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    ASSERT_EQ(0, t.StartReceive());
    // The status reads 2 as soon as StartReceive returns with generic NACK on, and 0 once the
    // threads have ended.
    EXPECT_EQ(2, t.m_pSendHistory->GetBufferStatus());
    t.StopReceive();  // returns only after both threads have ended
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
    EXPECT_TRUE(CRecorder::Get().HasLine("RetransmissionThread stopped."));
    EXPECT_TRUE(CRecorder::Get().HasLine("RetransmitLostPacket stopped."));

    // Switched on after the start: the threads start then.
    t.SetAVPFType(1, 0);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
    // On an open transport this call starts the threads itself, and the status must already be 2
    // when it returns.
    t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK | KMR_AVPF_PLI);
    EXPECT_EQ(2, t.m_pSendHistory->GetBufferStatus());
    t.StopReceive();
}

// Starts and stops with the retransmission threads in each state a stop
// can find them in: not yet running, running, switched on after the start,
// with and without the RTCP thread. Every stop returns; one that hangs ends
// the test with a failure instead of holding the suite.
TEST_F(TransportSession, EveryStopOfTheRetransmissionThreadsReturns) {
    CTransportPeer t;
    Prepare(t);
    CRecorder::Get().KeepLines(1);
    constexpr int kCycles = 60;
    std::atomic<int> cycle{0};
    std::atomic<int> failedStarts{0};
    std::promise<void> finished;
    std::future<void> done = finished.get_future();
    // The cycles run on their own thread so that the test thread can put a time limit on them.
    std::thread client([&] {
        for (int i = 0; i < kCycles; ++i) {
            cycle = i;
            // NACK is on at the start for remainders 0 and 2 and switched on afterwards for 1;
            // RTCP alternates between even and odd cycles. Cycle 4, for example, has RTCP on and
            // NACK late. The pattern repeats every 6 cycles, so each combination runs ten times.
            const bool nackAtStart = i % 3 != 1;
            t.SetAVPFType(1, nackAtStart ? KMR_AVPF_GENERIC_NACK : 0);
            t.EnableRTCP(i % 2 == 0, 60000, 64000);
            if (t.StartReceive() != 0) {
                ++failedStarts;
                continue;
            }
            if (!nackAtStart) t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
            // Follows the start with no pause, so the stop can meet threads that have not begun to
            // run yet.
            t.StopReceive();
        }
        finished.set_value();
    });
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "a stop never returned, cycle %d\n", cycle.load());
        // A hung client cannot be joined, and destroying a joinable std::thread would call
        // terminate. _Exit leaves at once without running destructors.
        std::_Exit(1);
    }
    client.join();
    EXPECT_EQ(failedStarts.load(), 0);
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
    // One line per cycle shows that the thread ran and ended in every cycle, including those where
    // NACK came after the start.
    EXPECT_EQ(CRecorder::Get().CountLines("RetransmitLostPacket stopped."), kCycles);
}

// A far end that sends all along: its packets reach the receive callback
// from the moment the RTP session exists, while the start is still under
// way, and each start counts them from zero.
TEST_F(TransportSession, AFarEndSendingAllAlongMeetsEveryStart) {
    CTransportPeer t;
    Prepare(t);
    // Read before the first start, because the far end needs the port while nothing is bound to it
    // yet. All twenty starts reuse it.
    const uint16_t port = t.m_nLocalRtpPort.load();
    std::atomic<bool> done{false};
    std::thread farEnd([&] {
        CUdpSink far;
        // The sequence number wraps from 65535 to 0; only the flag ends the loop.
        for (uint16_t seq = 0; !done.load(); ++seq) {
            far.SendTo(port, transporttest::RtpPacket(seq, 3000u * seq, 0x1234u, 120, 200, 0x41));
            if (seq % 8 == 0) std::this_thread::yield();
        }
    });
    int started = 0;
    int received = 0;
    for (int i = 0; i < 20; ++i) {
        // Failures are counted here and checked after the join. An ASSERT would leave the test
        // with farEnd still joinable, which ends the process.
        if (t.StartReceive() != 0) continue;
        ++started;
        received += vetest::Eventually([&] { return t.RtpStatsReceived() > 0; }) ? 1 : 0;
        t.StopReceive();
    }
    // Must come before the join, or the sender would never finish.
    done = true;
    farEnd.join();
    EXPECT_EQ(started, 20);
    EXPECT_EQ(received, 20);
}

TEST_F(TransportSession, HoldAndResumeFollowTheTimers) {
    CTransportPeer t;
    Prepare(t);
    t.SetMediaConfig(false, 5, 0, 0, 5, 1400);
    t.EnableRTCP(true, 60000, 64000);
    ASSERT_EQ(0, t.StartReceive());
    // Hold ends the RTP timer but leaves the session open, so resume only has to start the timer
    // again.
    EXPECT_EQ(0, t.HoldReceive());
    EXPECT_TRUE(t.m_bReceiveHeld.load());
    EXPECT_EQ(QOZ_INVALID_HANDLE, t.m_hRtpTimer.load());
    EXPECT_EQ(0, t.ResumeReceive());
    EXPECT_FALSE(t.m_bReceiveHeld.load());
    EXPECT_NE(QOZ_INVALID_HANDLE, t.m_hRtpTimer.load());
    EXPECT_FALSE(CRecorder::Get().HasLine("m_hRtcp is null"));
    t.StopReceive();
}

TEST_F(TransportSession, KeepAliveFollowsTheChannelStatus) {
    CTransportPeer t;
    Prepare(t);
    t.SetMediaConfig(false, 0, 1, 60000, 0, 1400);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_NE(QOZ_INVALID_HANDLE, t.m_hKeepAliveTimer.load());
    struct Row {
        _KMR_CHANNEL_STATUS status;
        bool running;
    };
    // The rows act on one transport in this order. The timer runs before the first row, so every
    // row has to flip its state and none passes by inaction.
    const Row rows[] = {{KMR_STATUS_SENDRECV, false},
                        {KMR_STATUS_RECVONLY, true},
                        {KMR_STATUS_SENDONLY, false},
                        {KMR_STATUS_NSENDRECV, true}};
    for (const Row& r : rows) {
        t.SetChannelStatus(r.status);
        EXPECT_EQ(r.running, t.m_hKeepAliveTimer.load() != QOZ_INVALID_HANDLE) << r.status;
    }
    // A changed interval restarts the timer, which sends one packet at once.
    CUdpSink::Datagram d;
    // Empties the socket of keep-alives sent by the start and by the restarts above. Otherwise the
    // next Receive could take an old packet for the new one.
    while (rtpSink.Receive(d, 0)) {
    }
    t.SetMediaConfig(false, 0, 1, 30000, 0, 1400);
    EXPECT_EQ(30000, t.m_nKeepAliveInterval.load());
    ASSERT_TRUE(rtpSink.Receive(d));
    EXPECT_EQ(12u, d.bytes.size());
    t.SetMediaConfig(false, 0, 0, 30000, 0, 1400);
    EXPECT_EQ(QOZ_INVALID_HANDLE, t.m_hKeepAliveTimer.load());
    t.StopReceive();
}

}  // namespace

namespace {

TEST_F(TransportSession, EnableRtcpWhileOpenStartsAndStopsTheThread) {
    CTransportPeer t;
    Prepare(t);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_FALSE(t.m_RTCPThreadRun.load());
    t.EnableRTCP(true, 60000, 32000);
    EXPECT_TRUE(t.m_RTCPThreadRun.load());
    EXPECT_EQ(60000, t.m_nRtcpInterval.load());
    // The thread keeps running and takes over the new interval of 5000; only a change of the
    // switch starts or stops it.
    t.EnableRTCP(true, 5000, 16000);  // same switch: values only
    EXPECT_TRUE(t.m_RTCPThreadRun.load());
    EXPECT_EQ(5000, t.m_nRtcpInterval.load());
    t.EnableRTCP(false, 0, 0);
    EXPECT_FALSE(t.m_RTCPThreadRun.load());
    t.StopReceive();
}

TEST_F(TransportSession, DestroyingAnOpenTransportClosesIt) {
    uint16_t port = 0;
    {
        CTransportPeer t;
        Prepare(t);
        t.EnableRTCP(true, 60000, 32000);
        t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
        ASSERT_EQ(0, t.StartReceive());
        // Taken from the open session's socket data, since the transport is gone by the time the
        // port is tried again. The destructor meets the RTCP and retransmission threads while they
        // are still on.
        port = static_cast<uint16_t>(t.m_pRtpSocketInfo->ui16LocalPort);
    }
    // The session's port is free again: nothing of it outlived the object.
    CTransportPeer again;
    Prepare(again);
    again.SetLocalPort(port);
    EXPECT_EQ(0, again.StartReceive());
    again.StopReceive();
}

}  // namespace

namespace {

TEST_F(TransportSession, ForcedFeedbackStartsTheRetransmissionThreadsOnce) {
    CTransportPeer t;
    Prepare(t);
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
    t.EnableForceAVPF(0, KMR_AVPF_GENERIC_NACK | KMR_AVPF_PLI);
    EXPECT_EQ(2, t.m_pSendHistory->GetBufferStatus());
    EXPECT_TRUE(t.m_bRetransmissionOn.load());
    // NACK is already on, so this call must not start a second pair of threads; the single log
    // line below shows that it did not.
    t.EnableForceAVPF(0, KMR_AVPF_GENERIC_NACK);
    EXPECT_EQ(1, CRecorder::Get().CountLines("Force Enable Generic NACK ON !!!"));
    t.StopReceive();
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
}

}  // namespace

namespace {

TEST_F(TransportSession, OpensOnIpv6Addresses) {
    // A socket can often be created even where ::1 is not configured, so the probe also binds. The
    // port in the zeroed address is 0, which lets the system pick a free one.
    const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    if (probe >= 0) close(probe);
    if (!v6) GTEST_SKIP() << "no IPv6 loopback here";
    CTransportPeer t;
    Prepare(t);
    // Replaces both addresses set by Prepare, so that the local and remote ends are of the same
    // family. The session's family must then come out as AF_INET6.
    t.SetLocalIP("::1");
    t.SetRemoteIP("::1");
    ASSERT_EQ(0, t.StartReceive());
    EXPECT_EQ(AF_INET6, t.m_pRtpSocketInfo->ui16Family);
    EXPECT_NE(0u, t.GetLocalSSRC());
    t.StopReceive();
}

}  // namespace
