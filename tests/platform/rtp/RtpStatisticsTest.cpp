// Receive statistics as RFC 3550 appendix A computes them, read back the way
// a far end reads them: from a receiver report block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RtpTestPeer.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

using rtptest::Bytes;
using rtptest::CPeer;

namespace {

struct Arrival {
  int seq;  // taken modulo 65536
  uint32_t timestamp;
  uint32_t arrivalMs;
};

// A counts the arrivals of B's stream, makes an RR; B reads the block.
PXR_RTCPQoSParam ReportOn(CPeer& a, CPeer& b) {
  const Bytes rr = a.MakeRtcp(RTCP_KIND_RR | RTCP_KIND_SDES);
  unsigned mask = 0;
  EXPECT_EQ(RTP_OK, RTP_ParseRtcpPacket(b.rtcp, rr.data(), static_cast<int>(rr.size()), &mask));
  PXR_RTCPQoSParam q{};
  RTP_GetRtcpQoSData(b.rtcp, &q);
  return q;
}

std::vector<Arrival> InOrder(int first, int count) {
  std::vector<Arrival> v;
  for (int i = 0; i < count; ++i) {
    v.push_back({first + i, static_cast<uint32_t>((first + i) * 3000), static_cast<uint32_t>(i * 33)});
  }
  return v;
}

std::vector<Arrival> Concat(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct SequenceCase {
  const char* name;
  std::vector<Arrival> arrivals;
  uint32_t received;
  uint32_t extHighest;
  int32_t cumulativeLost;
  uint8_t fraction;
};

TEST(RtpStatistics, SequenceBookkeeping) {
  const std::vector<Arrival> reordered = {{1, 0, 0}, {2, 0, 0}, {4, 0, 0}, {3, 0, 0}, {5, 0, 0}};
  const std::vector<Arrival> duplicated = {{1, 0, 0}, {2, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 0, 0}};
  const std::vector<Arrival> burst = Concat(InOrder(100, 10), InOrder(120, 10));  // 110..119 lost
  const std::vector<Arrival> stray = Concat(Concat(InOrder(1, 5), {{30000, 0, 0}}), InOrder(6, 5));
  const std::vector<Arrival> restart = Concat(InOrder(1, 5), InOrder(40000, 5));
  const SequenceCase cases[] = {
      {"in order", InOrder(1, 100), 100, 100, 0, 0},
      {"across the wrap", InOrder(65530, 12), 12, 65536 + 5, 0, 0},
      {"reordered", reordered, 5, 5, 0, 0},
      {"duplicates make the loss negative", duplicated, 5, 3, -2, 0},
      // 10 of 30 expected lost: 85/256.
      {"loss burst", burst, 20, 129, 10, 85},
      {"a stray jump is not counted", stray, 10, 10, 0, 0},
      // The jump itself is not counted; the packet that confirms it starts anew.
      {"a jump confirmed by the next packet restarts", restart, 4, 40004, 0, 0},
      {"all lost but two", {{1, 0, 0}, {1000, 0, 0}}, 2, 1000, 998, 255},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    CPeer a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    // The packet before the first takes the new source through its probation.
    RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), static_cast<uint16_t>(c.arrivals.front().seq - 1), 0, 0);
    for (const Arrival& x : c.arrivals) {
      RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), static_cast<uint16_t>(x.seq), x.timestamp, x.arrivalMs);
    }
    RTP_RECV_STATS_S* rec = RTP_GetRtpRecvStats(a.rtp);
    EXPECT_EQ(c.received, rec->ui32Received.load());
    const PXR_RTCPQoSParam q = ReportOn(a, b);
    EXPECT_EQ(c.extHighest, q.ui32RrExtHighestSeq);
    EXPECT_EQ(c.cumulativeLost, q.i32RrCumulativeLost);
    EXPECT_EQ(c.fraction, q.ui8RrFractionLost);
    EXPECT_EQ(a.Ssrc(), q.ui32RrReporterSsrc);
  }
}

// A new source counts from the second of two packets in sequence; until
// then it is not reported on.
TEST(RtpStatistics, NewSourceIsOnProbationUntilTwoPacketsInSequence) {
  const struct {
    std::vector<int> seqs;
    uint32_t received;
    uint32_t base;
  } rows[] = {{{5}, 0, 0}, {{5, 7, 9}, 0, 0}, {{5, 6}, 1, 6}, {{5, 7, 8}, 1, 8}, {{65535, 0, 1}, 2, 0}};
  for (const auto& r : rows) {
    CPeer a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    for (int seq : r.seqs) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), static_cast<uint16_t>(seq), 0, 0);
    RTP_RECV_STATS_S* rec = RTP_GetRtpRecvStats(a.rtp);
    EXPECT_EQ(r.received, rec->ui32Received.load()) << r.seqs.size();
    EXPECT_EQ(r.base, rec->ui32BaseSeq.load()) << r.seqs.size();
    RTCP_STATS_S s{};
    RTP_GetRtcpStats(a.rtcp, &s);
    EXPECT_EQ(r.received ? b.Ssrc() : 0u, s.ui32FarSsrc) << r.seqs.size();
  }
}

TEST(RtpStatistics, FractionLostCoversTheIntervalSinceTheLastReport) {
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  auto feed = [&](int first, int count) {
    for (int s = first; s < first + count; ++s) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), s, 0, 0);
  };
  feed(1, 50);
  feed(76, 25);  // 25 lost of 100
  EXPECT_EQ(64, ReportOn(a, b).ui8RrFractionLost);
  feed(101, 100);  // none lost since
  PXR_RTCPQoSParam q = ReportOn(a, b);
  EXPECT_EQ(0, q.ui8RrFractionLost);
  EXPECT_EQ(25, q.i32RrCumulativeLost);
  // Our own view: frac_retx after resends, frac_real from the losses noted.
  feed(201, 50);
  RTP_RecoveryInfo(a.rtcp, 10, 0);
  ReportOn(a, b);
  RTCP_STATS_S s{};
  RTP_GetRtcpStats(a.rtcp, &s);
  EXPECT_EQ(0, s.frac_retx);
  EXPECT_EQ(51, s.frac_real);  // 10 of 50
  EXPECT_EQ(0u, s.ui32TmmbrBlocked);
  EXPECT_EQ(b.Ssrc(), s.ui32FarSsrc);
}

TEST(RtpStatistics, JitterFromKnownTransitTimes) {
  // 30 frames/s; transit alternates between 20 and 30 ms: |D| = 900 units.
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  double expected = 0;
  for (int i = 0; i < 200; ++i) {
    const uint32_t ts = static_cast<uint32_t>(i * 3000);
    const uint32_t arrival = static_cast<uint32_t>(i * 100 / 3 + (i % 2 ? 30 : 20));
    RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), i, ts, arrival);
    if (i > 0) {
      const double prevArrival = (i - 1) * 100 / 3 + ((i - 1) % 2 ? 30 : 20);
      const double d = std::fabs((arrival - prevArrival) * 90.0 - 3000.0);
      expected += (d - expected) / 16;  // RFC 3550 6.4.1
    }
  }
  const PXR_RTCPQoSParam q = ReportOn(a, b);
  EXPECT_NEAR(expected, q.i32RrJitter, 2.0);
  EXPECT_NEAR(900, q.i32RrJitter, 80);
  // A steady stream has no jitter.
  CPeer c;
  ASSERT_TRUE(c.Ok());
  for (int i = 0; i < 50; ++i) RTP_UpdateRtpRecvStats(c.rtp, b.Ssrc(), i, i * 900, i * 10);
  EXPECT_EQ(0, ReportOn(c, b).i32RrJitter);
}

// A jump of the far end's clock by about half the time-stamp range, at any
// arrival spacing: a break of the clock, not jitter (and no overflow).
TEST(RtpStatistics, TimestampJumpIsABreakOfTheClockNotJitter) {
  const uint32_t jumps[] = {0x80000000u, 0x7FFFFFFFu, 0x80000001u, 0x90000000u};
  for (uint32_t jump : jumps) {
    for (uint32_t late : {0u, 20u}) {
      CPeer a, b;
      ASSERT_TRUE(a.Ok() && b.Ok());
      uint32_t ts = 0;
      uint32_t arrival = 1000;
      for (int i = 0; i < 10; ++i) {
        if (i == 5) {
          ts += jump;
          arrival += late;
        }
        RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), static_cast<uint16_t>(i), ts, arrival);
        ts += 3600;
        arrival += 40;
      }
      EXPECT_EQ(0, ReportOn(a, b).i32RrJitter) << std::hex << jump << " " << late;
    }
  }
}

TEST(RtpStatistics, ResetStartsTheCountsAgain) {
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  for (int s = 1; s <= 10; ++s) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), s, 0, 0);
  ASSERT_EQ(RTP_OK, RTP_ResetRtcpSourceStats(a.rtcp));
  RTP_RECV_STATS_S* rec = RTP_GetRtcpSourceStats(a.rtcp);
  EXPECT_EQ(RTP_GetRtpRecvStats(a.rtp), rec);
  EXPECT_EQ(0u, rec->ui32Received.load());
  EXPECT_EQ(0u, rec->ui32ExtHighest.load());
  // Without a source, no block: the RR is empty and TMMBR is blocked.
  const Bytes rr = a.MakeRtcp(RTCP_KIND_RR | RTCP_KIND_SDES);
  EXPECT_EQ(0, rr[0] & 0x1F);
  RTCP_STATS_S s{};
  RTP_GetRtcpStats(a.rtcp, &s);
  EXPECT_EQ(1u, s.ui32TmmbrBlocked);
  // A new stream counts from its own first packet.
  for (int s2 = 500; s2 < 510; ++s2) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), s2, 0, 0);
  EXPECT_EQ(0, ReportOn(a, b).i32RrCumulativeLost);
}

TEST(RtpStatistics, RoundTripTimeFromAReportPairWithAKnownDelay) {
  // A sends an SR; B reads it 30 ms later, holds it 100 ms, reports; A reads
  // the RR 20 ms later: RTT = 30 + 20 ms, whatever B held it for.
  QOZVirtualClockEnable(1000000);
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  for (int s = 1; s <= 5; ++s) RTP_UpdateRtpRecvStats(b.rtp, a.Ssrc(), s, 0, 0);
  const Bytes sr = a.MakeRtcp(RTCP_KIND_SR | RTCP_KIND_SDES);
  QOZVirtualClockAdvance(30);
  unsigned mask = 0;
  ASSERT_EQ(RTP_OK, RTP_ParseRtcpPacket(b.rtcp, sr.data(), static_cast<int>(sr.size()), &mask));
  QOZVirtualClockAdvance(100);
  const Bytes rr = b.MakeRtcp(RTCP_KIND_RR | RTCP_KIND_SDES);
  QOZVirtualClockAdvance(20);
  ASSERT_EQ(RTP_OK, RTP_ParseRtcpPacket(a.rtcp, rr.data(), static_cast<int>(rr.size()), &mask));
  PXR_RTCPQoSParam q{};
  RTP_GetRtcpQoSData(a.rtcp, &q);
  EXPECT_NEAR(50 * 65.536, q.ui32Rtt, 2.0);
  EXPECT_NEAR(100 * 65.536, q.ui32RrDlsr, 2.0);
  RTCP_STATS_S s{};
  RTP_GetRtcpStats(a.rtcp, &s);
  EXPECT_EQ(q.ui32Rtt, s.ui32Rtt);
  // B's view of A's SR: its RTP time stamp and its arrival, for the delay estimate.
  RTP_GetRtcpQoSData(b.rtcp, &q);
  EXPECT_EQ(rtptest::Be32(sr.data() + 16), q.ui32SrRtpTimestamp);
  EXPECT_NE(0u, q.ui32SrArrival);
  // A report without LSR gives no round trip; StartQoS clears the values.
  ASSERT_EQ(RTP_OK, RTP_StartQoS(a.rtcp));
  RTP_GetRtcpQoSData(a.rtcp, &q);
  EXPECT_EQ(0u, q.ui32Rtt);
  QOZVirtualClockDisable();
}

TEST(RtpStatistics, SenderReportTimesMatchTheMediaClock) {
  QOZVirtualClockEnable(1000000);
  CPeer a;
  ASSERT_TRUE(a.Ok());
  const Bytes first = a.MakeRtcp(RTCP_KIND_SR | RTCP_KIND_SDES);
  QOZVirtualClockAdvance(1000);
  const Bytes second = a.MakeRtcp(RTCP_KIND_SR | RTCP_KIND_SDES);
  using rtptest::Be32;
  const double ntp1 = Be32(&first[8]) + Be32(&first[12]) / 4294967296.0;
  const double ntp2 = Be32(&second[8]) + Be32(&second[12]) / 4294967296.0;
  EXPECT_NEAR(1.0, ntp2 - ntp1, 1e-6);
  EXPECT_EQ(90000u, Be32(&second[16]) - Be32(&first[16]));
  // The RTP time of the SR and the frame time stamps use one mapping: a frame
  // captured at the SR's wall-clock instant carries the SR's RTP time.
  QOZTimeVal tv{};
  QOZGetTimeOfDay(&tv);
  RTP_SetTimestamp(a.rtp, tv.tv_sec * 1000 + tv.tv_usec / 1000);
  RTP_SEND_CONTEXT_S ctx{};
  RTP_GetRtpSendContext(a.rtp, &ctx);
  EXPECT_NEAR(0.0, static_cast<int32_t>(ctx.ui32Timestamp - Be32(&second[16])), 90.0);
  QOZVirtualClockDisable();
}

TEST(RtpStatistics, ReceivedRateFromTheCumulatedBytes) {
  QOZVirtualClockEnable(1000000);
  CPeer a;
  ASSERT_TRUE(a.Ok());
  uint64_t bytes = 0;
  for (int i = 0; i <= 40; ++i) {
    RTP_SetCumulatedReceiveBytes(a.rtp, bytes);
    bytes += 2500;  // every 50 ms: 400 kbit/s
    QOZVirtualClockAdvance(50);
  }
  RTCP_STATS_S s{};
  RTP_GetRtcpStats(a.rtcp, &s);
  EXPECT_NEAR(400, s.percBps, 20);
  PXR_RTCPQoSParam q{};
  RTP_GetRtcpQoSData(a.rtcp, &q);
  EXPECT_EQ(s.percBps, q.ui32RecvKbps);
  // The stream stops: the rate falls.
  QOZVirtualClockAdvance(8000);
  RTP_GetRtcpStats(a.rtcp, &s);
  EXPECT_LT(s.percBps, 100u);
  RTP_UpdateSendBytes(a.rtcp, 123456);
  RTP_GetRtcpQoSData(a.rtcp, &q);
  EXPECT_EQ(123456u, q.ui64BytesSent);
  QOZVirtualClockDisable();
}

}  // namespace
