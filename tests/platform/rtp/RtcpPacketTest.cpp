// RTCP compounds: every kind made by one session and read by another, the
// NACK and TMMBR encodings, due rules of the I-frame request, and refusal
// of malformed compounds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "RtpTestPeer.h"
#include "qoz/QozTesting.h"

using rtptest::Be16;
using rtptest::Be32;
using rtptest::Bytes;
using rtptest::CBytes;
using rtptest::CPeer;

namespace {

// Parses a compound as if it had arrived at p; mask receives one bit for each kind of packet that
// was accepted.
int ParseOn(CPeer& p, const Bytes& compound, unsigned* mask) {
  return RTP_ParseRtcpPacket(p.rtcp, compound.data(), static_cast<int>(compound.size()), mask);
}

// A and B, with A counting B as the source it receives.
class RtcpPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.SetCname("alice@example.invalid");
    b.SetCname("bob@example.invalid");
    // Ten packets without a gap, 10 to 19, give A a reception record for B. Later checks rest on
    // it: the report block shows 19 as highest number and 0 lost, and A's feedback names B as its
    // media source.
    for (uint16_t s = 10; s < 20; ++s) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), s, s * 3000u, s * 33u);
  }
  CPeer a;
  CPeer b;
};

// One row of the round trip: prepare sets A up, A makes a compound of kinds, B parses it, and
// check reads B's records. Either function may be null. The mask can hold more than was asked for,
// because feedback and BYE go out behind a report and an SDES.
struct KindCase {
  const char* name;
  std::function<void(CPeer&, CPeer&)> prepare;
  unsigned kinds;
  unsigned mask;  // expected at B
  std::function<void(CPeer&, CPeer&)> check;
};

TEST_F(RtcpPair, EveryKindRoundTrips) {
  // The rows run in order on the same two sessions, so a row can depend on what an earlier one
  // sent. Keep that in mind when moving or inserting rows.
  const KindCase cases[] = {
      {"SR+SDES", [](CPeer& x, CPeer& y) {
         x.SendTo(y);
         for (int i = 0; i < 3; ++i) ASSERT_EQ(RTP_OK, x.SendMedia(Bytes(100), i == 2, 40));
       },
       RTCP_KIND_SR | RTCP_KIND_SDES, RTCP_MASK_SR | RTCP_MASK_SDES,
       [](CPeer& x, CPeer& y) {
         RTCP_SR_DATA_S sr{};
         ASSERT_EQ(RTP_OK, RTP_GetRtcpSrData(y.rtcp, &sr));
         EXPECT_EQ(x.Ssrc(), sr.ui32Ssrc);
         // Three packets of 100 payload bytes give 300 octets; the RTP headers are not counted.
         EXPECT_EQ(3u, sr.ui32PacketCount);
         EXPECT_EQ(300u, sr.ui32OctetCount);
         RTCP_SDES_ITEM_S* item = nullptr;
         ASSERT_EQ(RTP_OK, RTP_GetRtcpSdesItem(y.rtcp, 1, &item));
         // The text is cut by the item's own length, not by a terminator.
         EXPECT_EQ("alice@example.invalid",
                   std::string(reinterpret_cast<char*>(item->ptrui8_item_data), item->ui8_item_length));
         int count = -1;
         RTP_GetRtcpReportCount(y.rtcp, &count);
         EXPECT_EQ(1, count);  // the block about B's stream
       }},
      {"RR+SDES", nullptr, RTCP_KIND_RR | RTCP_KIND_SDES, RTCP_MASK_RR | RTCP_MASK_SDES,
       [](CPeer& x, CPeer& y) {
         PXR_RTCPQoSParam q{};
         RTP_GetRtcpQoSData(y.rtcp, &q);
         // The highest number from SetUp, 19, with nothing lost because 10 to 19 came without a
         // gap.
         EXPECT_EQ(19u, q.ui32RrExtHighestSeq);
         EXPECT_EQ(0, q.i32RrCumulativeLost);
         EXPECT_EQ(x.Ssrc(), q.ui32RrReporterSsrc);
         RTCP_SR_DATA_S sr{};
         // The SR from the row before is gone: the getter answers for the latest compound, and
         // this one held an RR.
         EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtcpSrData(y.rtcp, &sr));
       }},
      // A has sent media lately: its BYE goes behind an SR.
      {"BYE", nullptr, RTCP_KIND_BYE, RTCP_MASK_SR | RTCP_MASK_SDES | RTCP_MASK_BYE, nullptr},
      {"PLI", [](CPeer& x, CPeer&) { RTP_RecoveryInfo(x.rtcp, 0, 1); }, RTCP_KIND_PLI,
       RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_PLI,
       [](CPeer&, CPeer& y) {
         // The need for an I-frame is noted in the same way for PLI, SLI, RPSI and FIR; the kind
         // passed to MakeRtcp picks the form it takes on the wire.
         int indication = 0;
         RTP_GetQoSData(y.rtcp, &indication);
         EXPECT_EQ(1, indication);
       }},
      {"SLI", [](CPeer& x, CPeer&) { RTP_RecoveryInfo(x.rtcp, 0, 1); }, RTCP_KIND_SLI,
       RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_SLI, nullptr},
      {"RPSI", [](CPeer& x, CPeer&) { RTP_RecoveryInfo(x.rtcp, 0, 1); }, RTCP_KIND_RPSI,
       RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_RPSI, nullptr},
      {"FIR", [](CPeer& x, CPeer&) { RTP_RecoveryInfo(x.rtcp, 0, 1); }, RTCP_KIND_FIR,
       RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_FIR,
       [](CPeer&, CPeer& y) {
         int indication = 0;
         RTP_GetQoSData(y.rtcp, &indication);
         EXPECT_EQ(1, indication);
       }},
      {"NACK", [](CPeer& x, CPeer& y) {
         // Out of order and with 100 noted twice: B must read four numbers, sorted and without the
         // duplicate.
         for (int s : {103, 100, 101, 120, 100}) RTP_NotifyLostRtpPakcetSeqNum(x.rtcp, y.Ssrc(), s);
       },
       RTCP_KIND_NACK, RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_NACK,
       [](CPeer&, CPeer& y) {
         PXR_RetransmissionData d{};
         ASSERT_EQ(RTP_OK, RTP_GetRtcpRetransmissionData(y.rtcp, &d));
         ASSERT_EQ(4u, d.ui32Count);
         EXPECT_EQ(y.Ssrc(), d.ui32MediaSsrc);
         EXPECT_EQ(100u, d.aui32SeqNum[0]);
         EXPECT_EQ(101u, d.aui32SeqNum[1]);
         EXPECT_EQ(103u, d.aui32SeqNum[2]);
         EXPECT_EQ(120u, d.aui32SeqNum[3]);
       }},
      {"TMMBR", [](CPeer& x, CPeer&) { RTP_SetRtcpTmmbr(x.rtcp, 728); }, RTCP_KIND_TMMBR,
       RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_TMMBR,
       [](CPeer&, CPeer& y) {
         // 728 passes through the exponent and mantissa form without loss, so B reads the same
         // number that A set.
         PXR_RTCPQoSParam q{};
         RTP_GetRtcpQoSData(y.rtcp, &q);
         EXPECT_EQ(728u, q.ui32TmmbrKbps);
       }},
      {"TMMBN answers the TMMBR", nullptr, RTCP_KIND_TMMBN, RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_TMMBN,
       nullptr},
  };
  // Requests of one kind after another: beyond the repeat hold each time.
  QOZVirtualClockEnable(100000);
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.name);
    // More than the 200 ms for which a repeated I-frame request is held back; without this step
    // the SLI row would find its request still held after the PLI row.
    QOZVirtualClockAdvance(500);
    if (c.prepare) c.prepare(a, b);
    const Bytes compound = a.MakeRtcp(c.kinds);
    ASSERT_FALSE(compound.empty());
    // RTCP lengths count 32-bit words, so a compound is a multiple of 4 bytes.
    EXPECT_EQ(0u, compound.size() % 4);
    unsigned mask = 0;
    ASSERT_EQ(RTP_OK, ParseOn(b, compound, &mask));
    // Compared as a whole, so an extra packet in the compound fails the row just as a missing one
    // does.
    EXPECT_EQ(c.mask, mask);
    if (c.check) c.check(a, b);
  }
  // B answers the TMMBR that A sent; A reads its own value confirmed.
  unsigned mask = 0;
  ASSERT_EQ(RTP_OK, ParseOn(a, b.MakeRtcp(RTCP_KIND_TMMBN), &mask));
  EXPECT_TRUE(mask & RTCP_MASK_TMMBN);
  RTCP_STATS_S s{};
  RTP_GetRtcpStats(a.rtcp, &s);
  // Both the value confirmed by B and the value in force at A end up at the 728 set in the TMMBR
  // row.
  EXPECT_EQ(728u, s.ui32TmmbnReceived);
  EXPECT_EQ(728u, s.ui32TmmbrInForce);
  QOZVirtualClockDisable();
}

TEST_F(RtcpPair, FeedbackForAnotherSsrcIsIgnoredAndCounted) {
  CPeer c;
  ASSERT_TRUE(c.Ok());
  RTP_RecoveryInfo(a.rtcp, 0, 1);
  RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.Ssrc(), 5);
  const Bytes compound = a.MakeRtcp(RTCP_KIND_PLI | RTCP_KIND_NACK);
  unsigned mask = 0;
  // Feedback aimed at someone else is no error: the compound parses, but the PLI and NACK bits
  // stay out of the mask and each of the two packets adds one to the foreign count.
  ASSERT_EQ(RTP_OK, ParseOn(c, compound, &mask));  // C is not B
  EXPECT_EQ(RTCP_MASK_RR | RTCP_MASK_SDES, mask);
  RTCP_COUNTERS_S counters{};
  RTP_GetRtcpCounters(c.rtcp, &counters);
  EXPECT_EQ(2u, counters.ui64ForeignFeedback);
  // Starts at 1 so that the 0 below must have been written by the call.
  int indication = 1;
  RTP_GetQoSData(c.rtcp, &indication);
  EXPECT_EQ(0, indication);
}

TEST_F(RtcpPair, IframeKindWithNoneDueMakesNothing) {
  QOZVirtualClockEnable(100000);
  for (unsigned kind : {RTCP_KIND_PLI, RTCP_KIND_SLI, RTCP_KIND_RPSI, RTCP_KIND_FIR}) {
    // Starts at -1 so that RTP_OK must have been written. An empty compound with RTP_OK means
    // nothing was due, not that making it failed.
    int result = -1;
    EXPECT_TRUE(a.MakeRtcp(kind, &result).empty());
    EXPECT_EQ(RTP_OK, result);
  }
  EXPECT_TRUE(a.MakeRtcp(RTCP_KIND_NACK).empty());  // nothing noted
  // Due once: the first ask carries it, the next passes find nothing due.
  RTP_RecoveryInfo(a.rtcp, 0, 1);
  EXPECT_FALSE(a.MakeRtcp(RTCP_KIND_PLI).empty());
  EXPECT_TRUE(a.MakeRtcp(RTCP_KIND_PLI).empty());
  // Asked again at once: held for 200 ms, then sent.
  RTP_RecoveryInfo(a.rtcp, 0, 1);
  // The first PLI went out at 100000. At 100100 the second is held, but not dropped, and at
  // exactly 100200 it is sent without being asked for again.
  QOZVirtualClockAdvance(100);
  EXPECT_TRUE(a.MakeRtcp(RTCP_KIND_PLI).empty());
  QOZVirtualClockAdvance(100);
  EXPECT_FALSE(a.MakeRtcp(RTCP_KIND_PLI).empty());
  QOZVirtualClockDisable();
}

TEST_F(RtcpPair, FirCarriesANewSequenceNumberPerRequest) {
  QOZVirtualClockEnable(100000);
  uint8_t previous = 0;
  for (int i = 0; i < 3; ++i) {
    RTP_RecoveryInfo(a.rtcp, 0, 1);
    const Bytes compound = a.MakeRtcp(RTCP_KIND_FIR);
    // The smallest FIR is a 12-byte feedback header and an 8-byte FCI, so stepping back 8 bytes
    // below stays inside the compound.
    ASSERT_GE(compound.size(), 20u);
    // The FIR is last in the compound, so its single FCI is the final 8 bytes: the target SSRC in
    // four, then the sequence number in fci[4].
    const uint8_t* fci = compound.data() + compound.size() - 8;
    EXPECT_EQ(b.Ssrc(), Be32(fci));
    if (i > 0) {
      // The cast makes 255 be followed by 0, as in the one-byte field.
      EXPECT_EQ(static_cast<uint8_t>(previous + 1), fci[4]);
    }
    previous = fci[4];
    unsigned mask = 0;
    ParseOn(b, compound, &mask);
    int indication = 0;
    RTP_GetQoSData(b.rtcp, &indication);
    EXPECT_EQ(1, indication);
    // The same request again (a repeat) asks for nothing new.
    ParseOn(b, compound, &mask);
    // B knows a repeat by its unchanged sequence number. The 0 also shows that the indication read
    // above does not linger.
    RTP_GetQoSData(b.rtcp, &indication);
    EXPECT_EQ(0, indication);
    // Beyond the hold on repeats, so the next request is sent at once and must carry a new number.
    QOZVirtualClockAdvance(1000);
  }
  QOZVirtualClockDisable();
}

// The FCIs of the NACK at the end of a compound.
std::vector<std::pair<uint16_t, uint16_t>> NackFcis(const Bytes& compound) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  size_t pos = 0;
  while (pos + 4 <= compound.size()) {
    // The length field counts words less one: a value of 3 means 16 bytes. The result is at least
    // 4, so the walk moves forward even for a field of 0.
    const size_t len = (Be16(&compound[pos + 2]) + 1u) * 4;
    // 205 with format 1 in the low five bits is the generic NACK; a TMMBR shares the 205 but has
    // another format.
    if (compound[pos + 1] == 205 && (compound[pos] & 0x1F) == 1) {
      // Items start after 12 bytes: the common header, the sender's SSRC and the media SSRC. Each
      // takes 4 bytes, the first lost number and then the bitmask.
      for (size_t f = pos + 12; f + 4 <= pos + len; f += 4) out.emplace_back(Be16(&compound[f]), Be16(&compound[f + 2]));
    }
    pos += len;
  }
  return out;
}

TEST_F(RtcpPair, NackPacksPidAndBitmask) {
  // Bit n of the mask stands for the first number plus n + 1. For 10, 12, 27, 28, the 12 is two
  // above 10 and sets bit 1, 0x0002. 27 is 17 above 10, past the 16 bits, so it opens a new item,
  // where 28 sets bit 0. Across the wrap, 65535, 0 and 1 are one, two and three above 65534:
  // 0x0007. And -1 becomes 65535, two above 65533.
  const struct {
    const char* name;
    std::vector<int> lost;
    std::vector<std::pair<uint16_t, uint16_t>> fcis;
  } cases[] = {
      {"single", {500}, {{500, 0x0000}}},
      {"seventeen in one item", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}, {{1, 0xFFFF}}},
      {"gap of more than 16", {10, 12, 27, 28}, {{10, 0x0002}, {27, 0x0001}}},
      {"across the wrap", {65534, 65535, 0, 1}, {{65534, 0x0007}}},
      {"given out of order, numbers below 0 masked", {-1, 65533}, {{65533, 0x0002}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int s : c.lost) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.Ssrc(), s);
    const Bytes compound = a.MakeRtcp(RTCP_KIND_NACK);
    // Compares the items in order, so both the grouping and the sorting by sequence number are
    // checked.
    EXPECT_EQ(c.fcis, NackFcis(compound));
    EXPECT_TRUE(a.MakeRtcp(RTCP_KIND_NACK).empty());  // the noted numbers went out
  }
}

TEST_F(RtcpPair, NackSplitsWhatDoesNotFitOneCompound) {
  // 300 numbers 17 apart: one item each, 1200 bytes of items for 848 of room.
  for (int i = 0; i < 300; ++i) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.Ssrc(), i * 17);
  size_t items = 0;
  int packets = 0;
  Bytes compound;
  // Each pass takes as many noted numbers as fit; an empty compound means the list is used up.
  while (!(compound = a.MakeRtcp(RTCP_KIND_NACK)).empty()) {
    // A compound must leave RTP_SRTP_ROOM bytes of the buffer free.
    EXPECT_LE(compound.size(), static_cast<size_t>(RTCP_PACKET_BUFFER_SIZE - RTP_SRTP_ROOM));
    items += NackFcis(compound).size();
    ++packets;
    unsigned mask = 0;
    ASSERT_EQ(RTP_OK, ParseOn(b, compound, &mask));
  }
  EXPECT_EQ(300u, items);
  // 848 bytes hold 212 items of 4 bytes, so the remaining 88 go into a second compound.
  EXPECT_EQ(2, packets);
  // At most 1024 losses wait for a NACK; the rest are refused and counted.
  for (int i = 0; i < 1100; ++i) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.Ssrc(), i * 2);
  RTCP_COUNTERS_S c{};
  RTP_GetRtcpCounters(a.rtcp, &c);
  // 1100 different numbers less the 1024 that may wait leaves 76.
  EXPECT_EQ(76u, c.ui64NacksDiscarded);
}

TEST_F(RtcpPair, NackRecordHoldsAt256Numbers) {
  CBytes c;
  c.U8(0x80).U8(201).U16(1).U32(99);
  // The length counts the words after the first: two SSRCs and 20 items of one word each.
  c.U8(0x81).U8(205).U16(2 + 20).U32(99).U32(a.Ssrc());
  // Each item covers its first number and the 16 after it, 0 to 16, then 17 to 33 and so on. The
  // runs join without a gap, so the entry at index i must be the number i.
  for (int i = 0; i < 20; ++i) c.U16(i * 17).U16(0xFFFF);  // 340 numbers
  unsigned mask = 0;
  ASSERT_EQ(RTP_OK, ParseOn(a, c.Take(), &mask));
  PXR_RetransmissionData d{};
  ASSERT_EQ(RTP_OK, RTP_GetRtcpRetransmissionData(a.rtcp, &d));
  EXPECT_EQ(256u, d.ui32Count);
  EXPECT_EQ(255u, d.aui32SeqNum[255]);  // in order: 15 items of 17, then one more
}

TEST_F(RtcpPair, TmmbrEncodesExponentMantissaAndOverhead) {
  // The rate in bit/s is mantissa times 2 to the exponent, with the smallest exponent that brings
  // the mantissa into 17 bits, at most 131071. 128000 fits as it is; 192000 does not and is halved
  // to 96000 with exponent 1; 728000 needs three halvings and gives 91000.
  const struct {
    uint32_t kbps;
    uint32_t exponent;
    uint32_t mantissa;
  } cases[] = {{128, 0, 128000}, {192, 1, 96000}, {728, 3, 91000}, {1500, 4, 93750}, {10000, 7, 78125}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kbps);
    RTP_SetRtcpTmmbr(a.rtcp, c.kbps);
    const Bytes compound = a.MakeRtcp(RTCP_KIND_TMMBR);
    ASSERT_GE(compound.size(), 20u);
    const uint8_t* fci = compound.data() + compound.size() - 8;
    EXPECT_EQ(b.Ssrc(), Be32(fci));
    const uint32_t word = Be32(fci + 4);
    // The word holds 6 bits of exponent, 17 of mantissa and 9 of overhead, from the top down.
    EXPECT_EQ(c.exponent, word >> 26);
    EXPECT_EQ(c.mantissa, (word >> 9) & 0x1FFFF);
    EXPECT_EQ(40u, word & 0x1FF);  // IPv4 + UDP + RTP headers
    unsigned mask = 0;
    ParseOn(b, compound, &mask);
    PXR_RTCPQoSParam q{};
    RTP_GetRtcpQoSData(b.rtcp, &q);
    // None of these rates loses bits when halved, so B reads exactly the value that was set.
    EXPECT_EQ(c.kbps, q.ui32TmmbrKbps);
  }
  // No value in force: no TMMBR (a zero would ask the far end to pause).
  RTP_SetRtcpTmmbr(a.rtcp, 0);
  EXPECT_TRUE(a.MakeRtcp(RTCP_KIND_TMMBR).empty());
}

TEST_F(RtcpPair, AppIsReadBack) {
  // The APP's first byte 0x85 is version 2 with subtype 5 in the low five bits. Its length of 3
  // words covers the SSRC, the name and one word of data, hence the 4 data bytes expected below.
  const Bytes compound = CBytes()
                             .U8(0x80).U8(201).U16(1).U32(b.Ssrc() + 1)  // RR, no blocks
                             .U8(0x85).U8(204).U16(3).U32(7).Text("TEST").U32(0xCAFEBABE)
                             .Take();
  unsigned mask = 0;
  ASSERT_EQ(RTP_OK, ParseOn(a, compound, &mask));
  EXPECT_EQ(RTCP_MASK_RR | RTCP_MASK_APP, mask);
  int subtype = 0, length = 0;
  char name[4] = {};
  unsigned char* data = nullptr;
  ASSERT_EQ(RTP_OK, RTP_GetRtcpAppData(a.rtcp, &subtype, name, &length, &data));
  EXPECT_EQ(5, subtype);
  // The name is four bytes without a terminator, so it is compared by length, not as a string.
  EXPECT_EQ(0, std::memcmp("TEST", name, 4));
  ASSERT_EQ(4, length);
  EXPECT_EQ(0xCAFEBABEu, Be32(data));
}

TEST_F(RtcpPair, RefusesMalformedCompounds) {
  const uint32_t me = a.Ssrc();
  // A valid RR without blocks. The rows that start with it are sound up to their second packet, so
  // the refusal must come from there.
  auto rr = [] { return CBytes().U8(0x80).U8(201).U16(1).U32(99); };
  // Each row breaks one rule. In "length past the datagram" a length of 2 claims 12 bytes where 8
  // exist; in "padding longer than the packet" the last byte asks for 9 bytes of padding in a
  // packet of 8.
  const struct {
    const char* name;
    Bytes compound;
  } cases[] = {
      {"too short", CBytes().U8(0x80).U8(201).U16(0).Take()},
      {"version 1", CBytes().U8(0x40).U8(201).U16(1).U32(99).Take()},
      {"length past the datagram", CBytes().U8(0x80).U8(201).U16(2).U32(99).Take()},
      {"trailing bytes", rr().U16(0).Take()},
      {"starts with SDES", CBytes().U8(0x81).U8(202).U16(2).U32(99).U8(0).Zeros(3).Take()},
      {"report count past the packet", CBytes().U8(0x81).U8(201).U16(1).U32(99).Take()},
      {"SR cut inside the sender info", CBytes().U8(0x80).U8(200).U16(3).U32(99).U32(1).U32(2).Take()},
      {"padding on a packet that is not last",
       CBytes().U8(0xA0).U8(201).U16(2).U32(99).U32(4).U8(0x80).U8(203).U16(1).U32(99).Take()},
      {"padding longer than the packet", CBytes().U8(0xA0).U8(201).U16(1).U8(0).U8(0).U8(0).U8(9).Take()},
      {"SDES item past its chunk", rr().U8(0x81).U8(202).U16(2).U32(99).U8(1).U8(10).U16(0x4142).Take()},
      {"SDES without END", rr().U8(0x81).U8(202).U16(2).U32(99).U8(1).U8(2).U16(0x4142).Take()},
      {"SDES chunk count past the packet", rr().U8(0x82).U8(202).U16(2).U32(99).U32(0).Take()},
      {"NACK without FCI", rr().U8(0x81).U8(205).U16(2).U32(99).U32(me).Take()},
      {"TMMBR with a half FCI", rr().U8(0x83).U8(205).U16(3).U32(99).U32(0).U32(me).Take()},
      {"FIR with a half FCI", rr().U8(0x84).U8(206).U16(3).U32(99).U32(0).U32(me).Take()},
      {"SLI without FCI", rr().U8(0x82).U8(206).U16(2).U32(99).U32(me).Take()},
      {"RPSI padding past its bits", rr().U8(0x83).U8(206).U16(3).U32(99).U32(me).U8(17).U8(96).U16(0).Take()},
      {"feedback header cut", rr().U8(0x81).U8(205).U16(1).U32(99).Take()},
      {"BYE reason past the packet", rr().U8(0x81).U8(203).U16(2).U32(99).U8(9).U8('x').U16(0).Take()},
      {"APP without name", rr().U8(0x80).U8(204).U16(1).U32(99).Take()},
  };
  RTCP_COUNTERS_S before{};
  RTP_GetRtcpCounters(a.rtcp, &before);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap block of exactly the compound's size: a read past the end leaves the allocation,
    // where a memory checker can see it, instead of landing in spare vector capacity.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.compound.size()]);
    std::copy(c.compound.begin(), c.compound.end(), exact.get());
    // Starts with bits set so that the 0 below proves a refusal clears the mask.
    unsigned mask = 0xFFFF;
    EXPECT_EQ(RTP_ERR_MALFORMED,
              RTP_ParseRtcpPacket(a.rtcp, exact.get(), static_cast<int>(c.compound.size()), &mask));
    EXPECT_EQ(0u, mask);
    int count = 0;
    // A refused compound leaves no report to read, not even from its valid first packet.
    EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtcpReportCount(a.rtcp, &count));
  }
  RTCP_COUNTERS_S after{};
  RTP_GetRtcpCounters(a.rtcp, &after);
  // One count for each row, whatever the number of packets in its compound.
  EXPECT_EQ(std::size(cases), after.ui64Malformed - before.ui64Malformed);
  // A valid compound still parses afterwards, and unknown kinds pass.
  const Bytes fine = rr().U8(0x8F).U8(206).U16(2).U32(99).U32(0).U8(0x80).U8(207).U16(0).Take();
  unsigned mask = 0;
  EXPECT_EQ(RTP_OK, ParseOn(a, fine, &mask));
  EXPECT_EQ(RTCP_MASK_RR, mask);
}

}  // namespace
