// The RTP receive callback driven with crafted packets on an open
// transport: payload-type filter, receive statistics, size checks and the
// stack's other notices.
#include <gtest/gtest.h>

#include <cstring>

#include "TransportTestSupport.h"

using transporttest::Bytes;
using transporttest::CRecorder;
using transporttest::CTransportPeer;
using transporttest::CUdpSink;

namespace {

constexpr int kPt = 101;

Bytes Packet(uint16_t seq, uint32_t ts, uint32_t ssrc, int pt = kPt, size_t payload = 20) {
    return transporttest::RtpPacket(seq, ts, ssrc, pt, payload, 0x41);
}

class TransportRecv : public ::testing::Test {
protected:
    void SetUp() override {
        CRecorder::Get().Clear();
        CRecorder::Get().KeepLines(1);
        transporttest::Address(t, sink.Port(), rtcpSink.Port());
        t.SetRecvPayloadFormat(kPt);
        t.SetEventCallback(&CRecorder::OnEvent, &CRecorder::Get());
        ASSERT_EQ(0, t.StartReceive());
    }
    void TearDown() override { t.StopReceive(); }
    // Hands one datagram to the callback as the stack does: in the
    // transport's receive buffer.
    void Deliver(const Bytes& packet) {
        void* buffer = nullptr;
        CTransportManager::rtpCB(nullptr, RTP_NOTIFY_GET_BUFFER, &t, nullptr, &buffer);
        ASSERT_EQ(static_cast<void*>(t.m_aRtpRecvBuffer), buffer);
        ASSERT_LE(packet.size(), sizeof(t.m_aRtpRecvBuffer));
        std::memcpy(buffer, packet.data(), packet.size());
        RTP_RECV_NOTICE_S notice{static_cast<uint8_t*>(buffer), static_cast<uint32_t>(packet.size())};
        CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, &t, &notice, nullptr);
    }
    RTP_RECV_STATS_S* Stats() { return RTP_GetRtpRecvStats(t.m_hRtp.load()); }

    transporttest::CPlatform platform;
    CUdpSink sink, rtcpSink;
    CTransportPeer t;
};

TEST_F(TransportRecv, PayloadTypeFilterDropsKeepAlivesAndStrangers) {
    Deliver(Packet(1, 100, 0x1234, 20, 0));
    Deliver(Packet(2, 100, 0x1234, 96));
    EXPECT_EQ(1u, t.GetDrops().keepAlive);
    EXPECT_EQ(1u, t.GetDrops().wrongPayloadType);
    EXPECT_TRUE(CRecorder::Get().HasLine("NAT packet arrived(20)(101)"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#][0] Invalid packet arrived(96)(101)"));
    EXPECT_EQ(0u, Stats()->ui32Received.load());
    // Two in sequence take the source through its probation.
    Deliver(Packet(3, 100, 0x1234));
    Deliver(Packet(4, 100, 0x1234));
    EXPECT_EQ(1u, Stats()->ui32Received.load());
    EXPECT_EQ(4u, Stats()->ui32BaseSeq.load());
}

TEST_F(TransportRecv, ShortAndOversizedPackets) {
    Deliver(Bytes{0x80, kPt, 0, 1, 0, 0});  // shorter than a header: nothing read from it
    EXPECT_EQ(1u, t.GetDrops().malformed);
    EXPECT_EQ(0u, Stats()->ui32Received.load());
    Deliver(Packet(9, 0, 0x99));  // the source's probation
    Deliver(Packet(10, 0, 0x99, kPt, 1600 - 12));
    EXPECT_EQ(1u, t.GetDrops().badSize);
    EXPECT_EQ(1u, Stats()->ui32Received.load());  // counted before the size check
    Deliver(Packet(11, 0, 0x99, kPt, 1599 - 12));
    EXPECT_EQ(1u, t.GetDrops().badSize);
    EXPECT_EQ(2u, Stats()->ui32Received.load());
}

// Each row starts with two packets in sequence, which take the source
// through its probation; the second is the base.
TEST_F(TransportRecv, SequenceCyclesAreCountedAtEveryWrap) {
    struct Row {
        std::vector<uint16_t> seqs;
        uint32_t extendedHighest;
        uint32_t received;
    };
    std::vector<uint16_t> twoWraps{999};
    uint32_t last = 0;
    for (uint32_t s = 1000; s < 2 * 65536 + 3000; s += 2999) {
        twoWraps.push_back(static_cast<uint16_t>(s));
        last = s;
    }
    const Row rows[] = {
        {{65534, 65535, 3}, 65536u + 3u, 2},
        {{998, 999, 3}, 999u, 1},  // far behind: not a wrap
        {{100, 101, 99, 102}, 102u, 3},  // a late packet moves nothing back
        // Two wraps, in steps just inside the dropout bound.
        {twoWraps, last, static_cast<uint32_t>(twoWraps.size() - 1)},
        // A forward jump of more than half the range, confirmed by the next
        // packet, starts the count anew there.
        {{1, 2, 40000, 40001, 40002}, 40002u, 2},
    };
    for (const Row& r : rows) {
        t.StopReceive();
        ASSERT_EQ(0, t.StartReceive());
        for (uint16_t s : r.seqs) Deliver(Packet(s, 0, 0x77));
        EXPECT_EQ(r.extendedHighest, Stats()->ui32ExtHighest.load()) << r.seqs.size();
        EXPECT_EQ(r.received, Stats()->ui32Received.load()) << r.seqs.size();
    }
}

TEST_F(TransportRecv, JitterFollowsTheArrivalSpacing) {
    transporttest::CVirtualClockGuard clock(50000);
    Deliver(Packet(1, 1000, 0x55));  // the source's probation
    QOZVirtualClockAdvance(10);
    Deliver(Packet(2, 1900, 0x55));
    EXPECT_EQ(0, Stats()->i32Jitter.load());
    QOZVirtualClockAdvance(10);
    // 10 ms are 900 ticks of the 90 kHz clock; the stamp says 450.
    Deliver(Packet(3, 2350, 0x55));
    EXPECT_EQ(450 / 16, Stats()->i32Jitter.load());
}

// A time stamp that jumps by about half its range is a break in the far
// end's clock, not network jitter: no overflow, and no minutes of jitter
// into the reports and the rate rules.
TEST_F(TransportRecv, TimestampJumpOfHalfTheRangeIsNoJitter) {
    transporttest::CVirtualClockGuard clock(50000);
    const uint32_t jumps[] = {0x80000000u, 0x80000000u + 20u * 90u, 0x7FFFFFFFu, 0x80000001u};
    for (uint32_t jump : jumps) {
        t.StopReceive();
        ASSERT_EQ(0, t.StartReceive());
        uint32_t ts = 1000;
        for (uint16_t s = 1; s <= 8; ++s) {
            if (s == 5) ts += jump;
            Deliver(Packet(s, ts, 0x55));
            // 40 ms apart, stamped 40 ms apart.
            QOZVirtualClockAdvance(40);
            ts += 3600;
        }
        EXPECT_EQ(0, Stats()->i32Jitter.load()) << std::hex << jump;
    }
}

// An RTCP receiver report made by the transport's RTCP session, with its
// one block read back: extended highest number and cumulative loss.
struct ReportBlock {
    uint32_t ssrc = 0;
    int32_t cumulativeLost = 0;
    uint32_t extHighest = 0;
};

ReportBlock MakeReport(CTransportPeer& t) {
    unsigned char* packet = nullptr;
    int length = 0;
    ReportBlock b;
    if (RTP_MakeRtcpPacket(t.m_hRtcp.load(), RTCP_KIND_RR | RTCP_KIND_SDES, &packet, &length) != RTP_OK ||
        length < 32 || (packet[0] & 0x1F) != 1) {
        ADD_FAILURE() << "no report block";
        return b;
    }
    b.ssrc = transporttest::Be32(packet + 8);
    const uint32_t lost = transporttest::Be32(packet + 12) & 0xFFFFFFu;
    b.cumulativeLost = static_cast<int32_t>(lost << 8) >> 8;
    b.extHighest = transporttest::Be32(packet + 16);
    return b;
}

// A far end that jumps forward by more than half the sequence space within
// one SSRC: the statistics follow the new numbers (the jump is confirmed by
// the next packet), and half of the later packets lost show as lost.
TEST_F(TransportRecv, ReportsFollowAForwardSequenceJumpAndItsLosses) {
    for (uint16_t s = 1; s <= 100; ++s) Deliver(Packet(s, 0, 0x66));
    Deliver(Packet(40000, 0, 0x66));
    Deliver(Packet(40001, 0, 0x66));
    for (uint16_t s = 40002; s < 40202; s += 2) Deliver(Packet(s, 0, 0x66));
    EXPECT_EQ(40200u, Stats()->ui32ExtHighest.load());
    const ReportBlock b = MakeReport(t);
    EXPECT_EQ(0x66u, b.ssrc);
    EXPECT_EQ(40200u, b.extHighest);
    // The count starts anew at 40001, which confirmed the jump: 200 expected
    // up to 40200, 101 received.
    EXPECT_EQ(200 - 101, b.cumulativeLost);
}

TEST_F(TransportRecv, ResumeStartsTheReceptionStatisticsAgain) {
    t.EnableRTCP(true, 60000, 32000);
    for (uint16_t s = 4; s < 9; ++s) Deliver(Packet(s, 0, 0x66));
    EXPECT_EQ(4u, Stats()->ui32Received.load());
    t.HoldReceive();
    t.ResumeReceive();
    EXPECT_EQ(0u, Stats()->ui32Received.load());
    EXPECT_EQ(0u, Stats()->ui32ExtHighest.load());
}

TEST_F(TransportRecv, FirstVideoPacketAfterATimeOutRaisesEvent22Once) {
    transporttest::CVirtualClockGuard clock(200000);
    t.SetMediaConfig(false, 1, 0, 0, 0, 1400);
    t.ResumeReceive();  // arms the RTP time-out
    QOZVirtualClockAdvance(1000);
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_RTP_TIMEOUT));
    Deliver(Packet(1, 0, 0x31, 20, 0));  // a keep-alive is no media
    EXPECT_EQ(0, CRecorder::Get().Count(KMR_EVT_RTP_RESUMED));
    Deliver(Packet(2, 0, 0x31));
    Deliver(Packet(3, 0, 0x31));
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_RTP_RESUMED));
    // Re-armed for a full time-out from the last packet.
    QOZVirtualClockAdvance(999);
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_RTP_TIMEOUT));
    QOZVirtualClockAdvance(1);
    EXPECT_EQ(2, CRecorder::Get().Count(KMR_EVT_RTP_TIMEOUT));
}

// A packet that fails SRTP authentication is no sign of life: it restarts
// neither the RTP time-out nor the no-video timer and raises no event 22,
// however much of it a forger sends.
TEST_F(TransportRecv, PacketFailingSrtpAuthenticationIsNoSignOfLife) {
    transporttest::CVirtualClockGuard clock(200000);
    t.StopReceive();
    t.m_nOperatorMode = 33;  // the mode with the no-video timer
    ASSERT_EQ(0, t.StartReceive());
    char key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<char>(0x21 + i * 5);
    t.SetSRTPOn(true);
    t.SetSRTCPOn(true);
    ASSERT_EQ(0, t.EnableRecvSRTP(1, key, 30));
    ASSERT_EQ(0, t.EnableSendSRTP(1, key, 30));
    CSrtpChannel far;  // the far end, keyed alike
    far.SetSRTPOn(true);
    ASSERT_EQ(0, far.EnableRecvSRTP(1, key, 30));
    ASSERT_EQ(0, far.EnableSendSRTP(1, key, 30));

    t.SetMediaConfig(false, 1, 0, 0, 0, 1400);
    t.ResumeReceive();  // arms the RTP time-out and the no-video timer
    QOZVirtualClockAdvance(2000);
    ASSERT_EQ(1, CRecorder::Get().Count(KMR_EVT_RTP_TIMEOUT));
    ASSERT_EQ(2, t.m_nNoVideoState.load());
    const uint64_t lastRtp = t.m_nLastRtpArrivalTick.load();
    const uint64_t lastVideo = t.m_nLastVideoArrivalTick.load();

    for (uint16_t seq = 1; seq <= 3; ++seq) {
        Bytes forged = Packet(seq, 0, 0x31, kPt, 40);
        forged.insert(forged.end(), 10, 0xEE);  // a tag that cannot be right
        Deliver(forged);
    }
    EXPECT_EQ(3u, t.GetDrops().srtp);
    EXPECT_EQ(0, CRecorder::Get().Count(KMR_EVT_RTP_RESUMED));
    EXPECT_EQ(2, t.m_nNoVideoState.load());
    EXPECT_EQ(lastRtp, t.m_nLastRtpArrivalTick.load());
    EXPECT_EQ(lastVideo, t.m_nLastVideoArrivalTick.load());
    EXPECT_EQ(0u, Stats()->ui32Received.load());

    Bytes authentic = Packet(4, 0, 0x31, kPt, 40);
    authentic.resize(1512);
    int length = 52;
    ASSERT_EQ(0, far.ProtectRTP(authentic.data(), &length, 1512));
    authentic.resize(static_cast<size_t>(length));
    Deliver(authentic);
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_RTP_RESUMED));
    EXPECT_NE(2, t.m_nNoVideoState.load());
    // Taken in (the statistics count a new source from its second packet).
    EXPECT_EQ(52u, t.m_nBytesReceived.load());
}

TEST_F(TransportRecv, OtherNoticesOnlyLog) {
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_SOCKET_ERROR, &t, nullptr, nullptr);
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_MALFORMED, &t, nullptr, nullptr);
    CTransportManager::rtpCB(nullptr, static_cast<RTP_NOTIFY_REASON_E>(9), &t, nullptr, nullptr);
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, &t, nullptr, nullptr);
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, nullptr, nullptr, nullptr);
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]Socket Error"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]Malformed packet"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]Default : Unknown Error"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]data is NULL"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]arg is NULL"));
}

TEST_F(TransportRecv, RtpFromTheWireReachesTheCallback) {
    CUdpSink far;
    far.SendTo(static_cast<uint16_t>(t.m_pRtpSocketInfo->ui16LocalPort), Packet(7, 0, 0x4242));
    far.SendTo(static_cast<uint16_t>(t.m_pRtpSocketInfo->ui16LocalPort), Packet(8, 0, 0x4242, 20, 0));
    // Bounded wait for the stack's receive thread (not a measured time).
    for (int i = 0; i < 500 && (t.m_nBytesReceived.load() < 32 || t.GetDrops().keepAlive < 1); ++i) usleep(2000);
    EXPECT_EQ(32u, t.m_nBytesReceived.load());
    EXPECT_EQ(1u, t.GetDrops().keepAlive);
}

}  // namespace
