// The rate adaptation over the real RTP/RTCP stack: a far end's report and
// TMMBR, parsed by our RTCP session, reach the QoS record that a run reads,
// and the bytes we hand the stack come back as the sending rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "QoS.h"
#include "QoSTestPeer.h"
#include "QoSTransportEntry.h"
#include "RtpTestPeer.h"
#include "Utility.h"
#include "qoz/qoz.h"

namespace {

using rtptest::Bytes;
using rtptest::CPeer;

// The stack half of what a transport gives the entry steps.
class CStackLink : public KMRQoSTransportLink {
public:
    explicit CStackLink(CPeer& peer) : m_Peer(peer) {}
    bool HasRtcpSession() override { return m_Peer.rtcp != nullptr; }
    bool HasRtpSession() override { return RTP_GetRtcpRtpSession(m_Peer.rtcp) != nullptr; }
    int UpdateSendBytes(uint64_t bytes) override { return RTP_UpdateSendBytes(m_Peer.rtcp, bytes); }
    int GetRtcpQoSData(PXR_RTCPQoSParam* qos) override { return RTP_GetRtcpQoSData(m_Peer.rtcp, qos); }
    int GetQoSData(int* indication) override { return RTP_GetQoSData(m_Peer.rtcp, indication); }
    int GetSentFractionLost() override {
        RTCP_STATS_S stats{};
        return RTP_GetRtcpStats(m_Peer.rtcp, &stats) == RTP_OK ? stats.ui8RrFractionLost : 0;
    }
    bool SetScalerFactorAndUpdateCName(int) override { return false; }

private:
    CPeer& m_Peer;
};

class QoSOverStack : public VirtualClockTest {
protected:
    QoSOverStack() : link(us), entry(qos, link) {}
    void SetUp() override {
        VirtualClockTest::SetUp();
        setOperatorMode(0);
        ASSERT_TRUE(far.Ok() && us.Ok());
        _stQoSTransportState& s = entry.State();
        s.channel = 1;
        s.listener = &listener;
        s.running = true;
        s.maxKbps = 768;
        entry.ResetForStart(15);
        qos.StartQoS(15, 1, 700000, 768, 128, 320, 240);
    }
    // The far end reports on our stream: sequence numbers 10..19 of which
    // `missing` never arrived; with a TMMBR when kbps is not 0.
    void FarEndReports(std::initializer_list<uint16_t> missing, uint32_t kbps) {
        // 9 takes the new source through its probation; 10..19 are counted.
        for (uint16_t seq = 9; seq < 20; ++seq) {
            if (std::find(missing.begin(), missing.end(), seq) != missing.end()) continue;
            RTP_UpdateRtpRecvStats(far.rtp, us.Ssrc(), seq, seq * 3000u, seq * 33u);
        }
        RTP_SetRtcpTmmbr(far.rtcp, kbps);
        const Bytes compound = far.MakeRtcp(RTCP_KIND_RR | RTCP_KIND_SDES | (kbps ? RTCP_KIND_TMMBR : 0));
        ASSERT_FALSE(compound.empty());
        unsigned mask = 0;
        ASSERT_EQ(RTP_ParseRtcpPacket(us.rtcp, compound.data(), static_cast<int>(compound.size()), &mask), RTP_OK);
        entry.State().reportTick = QOZGetTickCount();
    }

    CPeer far;
    CPeer us;
    CQoS qos;
    CStackLink link;
    RecordingListener listener;
    CQoSTransportEntry entry;
};

TEST_F(QoSOverStack, FarEndTmmbrCapsTheTarget) {
    FarEndReports({}, 300);
    entry.RateAdaptation(false);
    ASSERT_EQ(qos.GetQoSCount(), 1u);
    EXPECT_EQ(qos.GetTmmbrLimit(), 300u);
    EXPECT_EQ(listener.OfType(KMR_QOS_BITRATE), (std::vector<QosRequest>{{1, KMR_QOS_BITRATE, 285000, 0}}));
}

TEST_F(QoSOverStack, BytesHandedToTheStackComeBackAsTheSendingRate) {
    for (int run = 0; run < 3; run++) {
        entry.State().bytesSent = entry.State().bytesSent.load() + 62500;
        FarEndReports({}, 0);
        entry.RateAdaptation(false);
        QOZVirtualClockAdvance(1000);
    }
    EXPECT_EQ(qos.GetQoSCount(), 3u);
    EXPECT_EQ(qos.GetSendingRateOneSecond(), 500u);
}

TEST_F(QoSOverStack, ReportedLossSetsLossAveragesAndPacketSize) {
    FarEndReports({12, 13}, 0);  // 2 of 10 lost: 51/256
    entry.State().retxRate = 1000;
    entry.RateAdaptation(false);
    entry.UpdateSendPacketSize(0);
    unsigned shortTerm = 0;
    qos.GetShortTermAvgLossRate(shortTerm);
    EXPECT_EQ(shortTerm, 51u);
    EXPECT_EQ(link.GetSentFractionLost(), 51);
    EXPECT_EQ(listener.OfType(KMR_QOS_PACKET_SIZE), (std::vector<QosRequest>{{1, KMR_QOS_PACKET_SIZE, 400, 0}}));
}

}  // namespace
