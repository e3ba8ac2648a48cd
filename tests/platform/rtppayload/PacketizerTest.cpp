// The packetiser's payload layouts, byte by byte against RFC 2190, 4629,
// 6184 and 7798, and its handling of limits and bad calls.
#include <gtest/gtest.h>
#include <string.h>

#include "PayloadTestUtil.h"

using namespace paytest;

namespace {

// The unit's bytes after the start code, from the fragments of a FU.
Bytes JoinFragments(const std::vector<SentPacket>& packets, size_t headerSize) {
  // Drops headerSize bytes from each packet: 2 for H.264, 3 for H.265. Each payload has to be at
  // least that long. The NAL header is not rebuilt, so callers compare with the NAL after its own
  // header.
  Bytes out;
  for (const SentPacket& p : packets) out.insert(out.end(), p.payload.begin() + headerSize, p.payload.end());
  return out;
}

// A fragment's first byte keeps the top three bits of the NAL header and takes type 28: 0x65 gives
// 0x60 | 0x1C = 0x7C. The second byte carries the original type with the start bit 0x80 or the end
// bit 0x40, so type 5 gives 0x85, 0x05 and 0x45.
TEST(RtpPayPacketizerH264, FuAKeepsNriAndMarksStartAndEnd) {
  struct Row {
    uint8_t nalHeader;
    uint8_t indicator;
    const char* what;
  };
  const Row rows[] = {{0x65, 0x7C, "IDR, NRI 3"}, {0x41, 0x5C, "non-IDR, NRI 2"},
                      {0x01, 0x1C, "non-IDR, NRI 0"}, {0xE5, 0xFC, "forbidden bit kept"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Bytes nal = MakeNal({row.nalHeader}, 3000, 9);
    PacketSink sink(RTP_PAY_KIND_H264);
    ASSERT_EQ(sink.Put(WithStartCode(nal), true), 0);
    // The NAL header moves into the fragment headers, which leaves 2999 bytes. With at most 1200 -
    // 2 = 1198 in a packet, that takes three.
    ASSERT_EQ(sink.packets.size(), 3u);
    const uint8_t type = row.nalHeader & 0x1F;
    const uint8_t fuHeaders[3] = {static_cast<uint8_t>(0x80 | type), type,
                                  static_cast<uint8_t>(0x40 | type)};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(sink.packets[i].payload[0], row.indicator) << i;
      EXPECT_EQ(sink.packets[i].payload[1], fuHeaders[i]) << i;
      EXPECT_LE(sink.packets[i].payload.size(), 1200u);
    }
    EXPECT_TRUE(JoinFragments(sink.packets, 2) == Bytes(nal.begin() + 1, nal.end()));
  }
}

// A NAL that fits goes out unchanged, without a fragment header and with the start code removed.
TEST(RtpPayPacketizerH264, SingleNalPacketIsTheNalUnit) {
  const Bytes nal = MakeNal({0x67}, 12, 1);
  PacketSink sink(RTP_PAY_KIND_H264);
  ASSERT_EQ(sink.Put(WithStartCode(nal), true), 0);
  ASSERT_EQ(sink.packets.size(), 1u);
  EXPECT_TRUE(sink.packets[0].payload == nal);
}

// MakeNal puts no zero byte into a body, so the zeros in this unit all belong to the start codes
// or to the padding and must not turn up in a packet.
TEST(RtpPayPacketizerH264, SplitsAtEveryStartCodeForm) {
  // 3- and 4-byte start codes, extra zeros in front and trailing zeros.
  const Bytes a = MakeNal({0x67}, 10, 1), b = MakeNal({0x68}, 4, 2), c = MakeNal({0x65}, 50, 3);
  Bytes unit = {0, 0, 0, 0, 1};
  unit.insert(unit.end(), a.begin(), a.end());
  unit.insert(unit.end(), {0, 0, 1});
  unit.insert(unit.end(), b.begin(), b.end());
  unit.insert(unit.end(), {0, 0, 0, 0, 0, 1});
  unit.insert(unit.end(), c.begin(), c.end());
  unit.insert(unit.end(), {0, 0});
  PacketSink sink(RTP_PAY_KIND_H264);
  ASSERT_EQ(sink.Put(unit, true), 0);
  // The three units would fit together in one packet, but each is expected in its own: the
  // packetiser does not aggregate here.
  ASSERT_EQ(sink.packets.size(), 3u);
  EXPECT_TRUE(sink.packets[0].payload == a);
  EXPECT_TRUE(sink.packets[1].payload == b);
  EXPECT_TRUE(sink.packets[2].payload == c);
}

// The type sits in bits 1 to 6 of the first header byte. 0x26 holds 19 there, and putting 49 in
// its place gives 0x62, while the second byte with the rest of the layer and the temporal id is
// kept. The original type moves to the third byte: 0x80 | 19 = 0x93, then 0x13, then 0x40 | 19 =
// 0x53.
TEST(RtpPayPacketizerH265, FuCarriesTypeLayerAndTemporalId) {
  // IDR_W_RADL (19), layer 0, TID 1: payload header 0x62 0x01 (type 49).
  const Bytes nal = MakeNal({0x26, 0x01}, 2500, 4);
  PacketSink sink(RTP_PAY_KIND_H265);
  ASSERT_EQ(sink.Put(WithStartCode(nal), true), 0);
  // 2498 bytes remain after the two-byte header and at most 1197 fit beside the three header
  // bytes, hence three packets.
  ASSERT_EQ(sink.packets.size(), 3u);
  const uint8_t fuHeaders[3] = {0x93, 0x13, 0x53};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.packets[i].payload[0], 0x62) << i;
    EXPECT_EQ(sink.packets[i].payload[1], 0x01) << i;
    EXPECT_EQ(sink.packets[i].payload[2], fuHeaders[i]) << i;
  }
  EXPECT_TRUE(JoinFragments(sink.packets, 3) == Bytes(nal.begin() + 2, nal.end()));
}

// With GOBs at 500, 1000 and so on, a packet can end at the second one in reach and so carries
// 1000 picture bytes. The two leading zeros are left out and implied by the P bit.
TEST(RtpPayPacketizerH263Plus, PictureStartTravelsInThePBit) {
  // GOBs every 500 bytes: packets start at GOBs and lose the two zero bytes.
  const Bytes pic = MakeH263Picture(3000, 5, 500);
  PacketSink sink(RTP_PAY_KIND_H263PLUS);
  ASSERT_EQ(sink.Put(pic, true), 0);
  ASSERT_GE(sink.packets.size(), 3u);
  Bytes rebuilt;
  for (const SentPacket& p : sink.packets) {
    ASSERT_GE(p.payload.size(), 3u);
    EXPECT_EQ(p.payload[0], 0x04);  // P set, no VRC, no extra picture header
    EXPECT_EQ(p.payload[1], 0x00);
    EXPECT_EQ(p.payload[2] & 0x80, 0x80);  // the third byte of a start code follows
    // Puts back the two zeros as a receiver does for a packet with P set; without them the
    // comparison below could not match.
    rebuilt.insert(rebuilt.end(), {0, 0});
    rebuilt.insert(rebuilt.end(), p.payload.begin() + 2, p.payload.end());
  }
  EXPECT_TRUE(rebuilt == pic);
}

// Without a start code to cut at, the first packet takes 1200 picture bytes, two of them implied
// by P, and the second 1198 behind its two-byte header. The last takes the 102 left. The later
// ones do not start at a start code, so P must be clear or a receiver would insert zeros.
TEST(RtpPayPacketizerH263Plus, LongStretchContinuesWithoutP) {
  const Bytes pic = MakeH263Picture(2500, 6);  // no GOB start codes
  PacketSink sink(RTP_PAY_KIND_H263PLUS);
  ASSERT_EQ(sink.Put(pic, true), 0);
  ASSERT_EQ(sink.packets.size(), 3u);
  EXPECT_EQ(sink.packets[0].payload[0], 0x04);
  EXPECT_EQ(sink.packets[1].payload[0], 0x00);
  EXPECT_EQ(sink.packets[2].payload[0], 0x00);
  EXPECT_EQ(sink.packets[0].payload.size(), 1200u);
}

// The second header byte holds the source format in its top three bits, then I, U, S and A. CIF
// gives 3 << 5 = 0x60 and advanced prediction adds 0x02, so 0x62; an inter picture also sets I,
// 0x10, and gives 0x72.
TEST(RtpPayPacketizerH263, ModeAHeaderFromThePictureHeader) {
  struct Row {
    bool inter;
    uint8_t flags;  // SRC 3 (CIF), I, U, S, A from PTYPE; A set in the picture
  };
  for (const Row& row : {Row{false, 0x62}, Row{true, 0x72}}) {
    const Bytes pic = MakeH263Picture(4000, 7, 900, row.inter);
    PacketSink sink(RTP_PAY_KIND_H263);
    ASSERT_EQ(sink.Put(pic, true), 0);
    ASSERT_GE(sink.packets.size(), 4u);
    Bytes rebuilt;
    for (const SentPacket& p : sink.packets) {
      EXPECT_EQ(p.payload[0], 0x00);  // mode A, SBIT 0, EBIT 0
      EXPECT_EQ(p.payload[1], row.flags);
      EXPECT_EQ(p.payload[2], 0x00);
      EXPECT_EQ(p.payload[3], 0x00);
      // Every packet starts at the picture or at a GOB.
      EXPECT_EQ(p.payload[4], 0x00);
      EXPECT_EQ(p.payload[5], 0x00);
      EXPECT_EQ(p.payload[6] & 0x80, 0x80);
      // Mode A leaves the start code whole, so dropping the four header bytes is enough; no zeros
      // are put back as in H.263+.
      rebuilt.insert(rebuilt.end(), p.payload.begin() + 4, p.payload.end());
    }
    EXPECT_TRUE(rebuilt == pic);
  }
}

TEST(RtpPayPacketizerH263, GobsShareAPacketWhenTheyFit) {
  const Bytes pic = MakeH263Picture(3000, 8, 300);
  PacketSink sink(RTP_PAY_KIND_H263);
  ASSERT_EQ(sink.Put(pic, true), 0);
  // 1196 picture bytes per packet, cut at the last GOB within reach: 900 each.
  ASSERT_EQ(sink.packets.size(), 4u);
  EXPECT_EQ(sink.packets[0].payload.size(), 4u + 900);
  // Three packets of 900 bytes cover 2700 of the 3000, which leaves one GOB of 300.
  EXPECT_EQ(sink.packets[3].payload.size(), 4u + 300);
}

// The larger room of 12 + 8 bytes is expected in just one of the four cases: the caller asked for
// CVO and the packet carries the marker. A unit sent without the marker is not the end of its
// frame, so the extension has to wait.
TEST(RtpPayPacketizer, MarkerAndHeaderRoomFollowTheFrame) {
  struct Row {
    bool cvo;
    bool marker;
    uint32_t lastRoom;
  };
  const Row rows[] = {{true, true, 20}, {false, true, 12}, {true, false, 12}, {false, false, 12}};
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "cvo " << row.cvo << " marker " << row.marker);
    PacketSink sink(RTP_PAY_KIND_H264);
    ASSERT_EQ(sink.Put(WithStartCode(MakeNal({0x65}, 3500, 1)), row.marker, row.cvo, 0x09, 77), 0);
    // 3499 bytes in fragments of at most 1198 make three packets, so there are two before the last
    // one to check.
    ASSERT_EQ(sink.packets.size(), 3u);
    for (size_t i = 0; i + 1 < sink.packets.size(); ++i) {
      EXPECT_FALSE(sink.packets[i].marker);
      EXPECT_EQ(sink.packets[i].headerRoom, 12u);
    }
    EXPECT_EQ(sink.packets.back().marker, row.marker);
    EXPECT_EQ(sink.packets.back().headerRoom, row.lastRoom);
    // The room in front of the payload belongs to the transport, which writes the RTP header
    // there; the packetiser must leave it alone.
    EXPECT_TRUE(sink.packets.back().roomUntouched);
  }
}

// Changes the limit on a live packetiser and shows by the size of the next fragments which value
// was taken.
TEST(RtpPayPacketizer, PacketSizeChangesLaterPackets) {
  PacketSink sink(RTP_PAY_KIND_H264);
  const Bytes unit = WithStartCode(MakeNal({0x65}, 5000, 2));
  ASSERT_EQ(rtp_pack_set_packet_size(sink.handle(), 600, RTP_PAY_KIND_H264), 0);
  ASSERT_EQ(sink.Put(unit, true), 0);
  for (const SentPacket& p : sink.packets) EXPECT_LE(p.payload.size(), 600u);
  EXPECT_EQ(sink.packets[0].payload.size(), 600u);

  // Refused: another kind, a size no payload header leaves room in.
  EXPECT_EQ(rtp_pack_set_packet_size(sink.handle(), 800, RTP_PAY_KIND_H265), -1);
  EXPECT_EQ(rtp_pack_set_packet_size(sink.handle(), 10, RTP_PAY_KIND_H264), -1);
  // Larger than the buffer holds: lowered to what leaves room for the
  // header, the CVO extension and the SRTP trailer (1512 - 12 - 8 - 32).
  ASSERT_EQ(rtp_pack_set_packet_size(sink.handle(), 5000, RTP_PAY_KIND_H264), 0);
  // The sink collects over several puts, so index 0 would otherwise still be a packet of the
  // 600-byte run.
  sink.packets.clear();
  ASSERT_EQ(sink.Put(unit, true, true), 0);
  EXPECT_EQ(sink.packets[0].payload.size(), 1460u);
  // The last packet is the one with 20 bytes of room, so header, extension and payload together
  // must still leave the 32 bytes for the trailer.
  EXPECT_EQ(sink.packets.back().headerRoom + sink.packets.back().payload.size() <= 1512 - 32, true);
}

TEST(RtpPayPacketizer, BadCallsAreRefused) {
  uint8_t buffer[1512];
  RTP_MEDIA_DSC dsc;
  memset(&dsc, 0, sizeof(dsc));
  // The descriptor is filled in properly, so that each refusal below comes from the handle or the
  // one field under test.
  const Bytes unit = WithStartCode(MakeNal({0x65}, 100, 3));
  dsc.pData = unit.data();
  dsc.nLength = static_cast<int32_t>(unit.size());
  dsc.nMarker = 1;

  EXPECT_EQ(rtp_pack_put(nullptr, &dsc), -1);
  EXPECT_EQ(rtp_pack_set_packet_size(nullptr, 1000, RTP_PAY_KIND_H264), -1);
  EXPECT_EQ(rtp_pack_delete(nullptr), -1);
  RTP_PACK_PARAM_S unknown{23, 1200, buffer, sizeof(buffer), 12};
  EXPECT_EQ(rtp_pack_create(&unknown, nullptr, nullptr), nullptr);
  RTP_PACK_PARAM_S noBuffer{RTP_PAY_KIND_H264, 1200, nullptr, sizeof(buffer), 12};
  EXPECT_EQ(rtp_pack_create(&noBuffer, nullptr, nullptr), nullptr);
  // The payload limit is the usual one but the buffer has just 100 bytes. Creation is expected to
  // fail here, unlike the later size change, which lowers a limit that is too large.
  RTP_PACK_PARAM_S tiny{RTP_PAY_KIND_H264, 1200, buffer, 100, 12};
  EXPECT_EQ(rtp_pack_create(&tiny, nullptr, nullptr), nullptr);
  EXPECT_EQ(rtp_pack_create(nullptr, nullptr, nullptr), nullptr);

  // A depacketiser is not a packetiser.
  RTP_DEP_PARAM_S dep{RTP_PAY_KIND_H264, 0, 0};
  // Both kinds of handle are plain void pointers, so the compiler cannot tell them apart and the
  // library has to recognise its own at run time.
  void* depacketiser = rtp_dep_create(&dep, nullptr, nullptr);
  EXPECT_EQ(rtp_pack_put(depacketiser, &dsc), -1);
  rtp_dep_delete(depacketiser);

  PacketSink sink(RTP_PAY_KIND_H264);
  EXPECT_EQ(rtp_pack_put(sink.handle(), nullptr), -1);
  // The same descriptor with its length cleared, so the zero length is the sole reason for this
  // refusal.
  dsc.nLength = 0;
  EXPECT_EQ(rtp_pack_put(sink.handle(), &dsc), -1);
  EXPECT_TRUE(sink.packets.empty());
}

// The last row holds a usable NAL, 26 01 55, followed by one of a single byte. Sending nothing for
// it means that the whole unit has to be checked before the first packet goes out; otherwise a
// receiver would get part of a frame.
TEST(RtpPayPacketizer, UnusableUnitsSendNothing) {
  struct Row {
    uint32_t kind;
    Bytes unit;
    const char* what;
  };
  const Row rows[] = {
      {RTP_PAY_KIND_H264, MakeNal({0x65}, 50, 1), "no start code"},
      {RTP_PAY_KIND_H264, {0, 0, 0, 1}, "start code only"},
      {RTP_PAY_KIND_H265, {0, 0, 0, 1, 0x26}, "H.265 NAL shorter than its header"},
      {RTP_PAY_KIND_H265, {0, 0, 0, 1, 0x26, 0x01, 0x55, 0, 0, 1, 0x02}, "a short NAL among good"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PacketSink sink(row.kind);
    EXPECT_EQ(sink.Put(row.unit, true), -1);
    EXPECT_TRUE(sink.packets.empty());
  }
}

}  // namespace
