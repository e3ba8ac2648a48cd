// Packetiser to depacketiser, per payload kind, over a table of unit sizes:
// what goes in comes out as the same frame, in packets that respect the
// payload limit, with the marker on the frame's last packet only.
#include <gtest/gtest.h>

#include "PayloadTestUtil.h"

using namespace paytest;

namespace {

struct KindCase {
  uint32_t kind;
  const char* name;
};

const KindCase kKinds[] = {{RTP_PAY_KIND_H263, "H263"},
                           {RTP_PAY_KIND_H263PLUS, "H263Plus"},
                           {RTP_PAY_KIND_H264, "H264"},
                           {RTP_PAY_KIND_H265, "H265"}};
const size_t kSizes[] = {1, 1199, 1200, 1201, 5000, 250000};

bool IsNalKind(uint32_t kind) { return kind == RTP_PAY_KIND_H264 || kind == RTP_PAY_KIND_H265; }

Bytes SliceHeader(uint32_t kind) {
  return kind == RTP_PAY_KIND_H264 ? Bytes{0x65} : Bytes{0x26, 0x01};  // IDR slices
}

// The unit, and the pieces the depacketiser must give back.
struct Unit {
  Bytes bytes;
  std::vector<Bytes> pieces;
};

Unit MakeUnit(uint32_t kind, size_t size, uint32_t seed) {
  Unit unit;
  if (IsNalKind(kind)) {
    Bytes nal = MakeNal(SliceHeader(kind), size, seed);
    unit.bytes = WithStartCode(nal);
    unit.pieces.push_back(nal);
  } else {
    unit.bytes = MakeH263Picture(size, seed, 700);
    unit.pieces.push_back(unit.bytes);
  }
  return unit;
}

void PrintTo(const KindCase& k, std::ostream* os) { *os << k.name; }

class RtpPayRoundTrip : public ::testing::TestWithParam<std::tuple<KindCase, size_t, bool>> {};

TEST_P(RtpPayRoundTrip, UnitComesBackWhole) {
  const uint32_t kind = std::get<0>(GetParam()).kind;
  const size_t size = std::get<1>(GetParam());
  const bool cvoOn = std::get<2>(GetParam());
  const Unit unit = MakeUnit(kind, size, static_cast<uint32_t>(size));
  PacketSink sender(kind);
  ASSERT_NE(sender.handle(), nullptr);
  if (kind == RTP_PAY_KIND_H265 && size < 2) {  // shorter than the NAL unit header
    EXPECT_EQ(sender.Put(unit.bytes, true, cvoOn), -1);
    EXPECT_TRUE(sender.packets.empty());
    return;
  }
  ASSERT_EQ(sender.Put(unit.bytes, true, cvoOn, 0x0B, 123456), 0);
  ASSERT_FALSE(sender.packets.empty());

  for (size_t i = 0; i < sender.packets.size(); ++i) {
    const SentPacket& p = sender.packets[i];
    const bool last = i + 1 == sender.packets.size();
    SCOPED_TRACE(i);
    EXPECT_LE(p.payload.size(), 1200u);
    EXPECT_EQ(p.marker, last);
    EXPECT_EQ(p.headerRoom, (last && cvoOn) ? 20u : 12u);
    EXPECT_TRUE(p.roomUntouched);
    EXPECT_EQ(p.cvo, 0x0B);
    EXPECT_EQ(p.timestamp, 123456u);
  }
  if (IsNalKind(kind)) {
    // A NAL unit that fits goes alone; one byte more needs fragments.
    EXPECT_EQ(sender.packets.size() == 1, size <= 1200);
  }

  FrameSink receiver(kind);
  uint16_t seq = 65500;  // crosses the wrap for the larger units
  Relay(sender.packets, receiver, seq, 9000);
  ASSERT_EQ(receiver.frames.size(), 1u);
  const Frame& frame = receiver.frames[0];
  // A unit too short for a picture start code is no whole picture.
  const bool headless = !IsNalKind(kind) && size < 3;
  EXPECT_EQ(frame.lost, headless ? 1 : 0);
  EXPECT_EQ(frame.timestamp, 9000u);
  EXPECT_EQ(frame.cvo, cvoOn ? 3 : 4);
  ASSERT_EQ(frame.pieces.size(), unit.pieces.size());
  EXPECT_TRUE(frame.pieces[0] == unit.pieces[0])
      << Hex(frame.pieces[0]) << " vs " << Hex(unit.pieces[0]);
  EXPECT_EQ(frame.seqNums.size(), sender.packets.size());
  EXPECT_EQ(frame.seqNums[0], 65500u);
  EXPECT_EQ(receiver.Stats().lostPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RtpPayRoundTrip,
    ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kSizes), ::testing::Bool()),
    [](const ::testing::TestParamInfo<RtpPayRoundTrip::ParamType>& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(std::get<1>(info.param)) + (std::get<2>(info.param) ? "_Cvo" : "");
    });

// Several NAL units per frame, handed over as the encoder does: parameter
// sets and two slices in one unit, then a last slice in a unit of its own.
class RtpPayNalFrames : public ::testing::TestWithParam<KindCase> {};

TEST_P(RtpPayNalFrames, SeveralUnitsMakeOneFrame) {
  const uint32_t kind = GetParam().kind;
  const bool h264 = kind == RTP_PAY_KIND_H264;
  const std::vector<Bytes> nals = {
      MakeNal(h264 ? Bytes{0x67} : Bytes{0x40, 0x01}, 20, 1),    // SPS / VPS
      MakeNal(h264 ? Bytes{0x68} : Bytes{0x42, 0x01}, 6, 2),     // PPS / SPS
      MakeNal(h264 ? Bytes{0x65} : Bytes{0x26, 0x01}, 3000, 3),  // slices
      MakeNal(h264 ? Bytes{0x65} : Bytes{0x26, 0x01}, 700, 4),
      MakeNal(h264 ? Bytes{0x65} : Bytes{0x26, 0x01}, 1800, 5),
  };
  Bytes first;
  for (size_t i = 0; i < 4; ++i) {
    Bytes withCode = WithStartCode(nals[i]);
    first.insert(first.end(), withCode.begin(), withCode.end());
  }
  PacketSink sender(kind);
  ASSERT_EQ(sender.Put(first, false), 0);
  const size_t firstPackets = sender.packets.size();
  ASSERT_EQ(sender.Put(WithStartCode(nals[4]), true), 0);

  for (size_t i = 0; i < sender.packets.size(); ++i) {
    EXPECT_EQ(sender.packets[i].marker, i + 1 == sender.packets.size()) << i;
  }
  EXPECT_EQ(firstPackets, 1u + 1 + 3 + 1);  // SPS, PPS, 3000 bytes in three FUs, 700

  FrameSink receiver(kind);
  uint16_t seq = 7;
  Relay(sender.packets, receiver, seq, 3000);
  ASSERT_EQ(receiver.frames.size(), 1u);
  EXPECT_EQ(receiver.frames[0].lost, 0);
  ASSERT_EQ(receiver.frames[0].pieces.size(), nals.size());
  for (size_t i = 0; i < nals.size(); ++i) {
    EXPECT_TRUE(receiver.frames[0].pieces[i] == nals[i]) << i;
    EXPECT_EQ(receiver.frames[0].newNal[i], 1) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, RtpPayNalFrames,
                         ::testing::Values(KindCase{RTP_PAY_KIND_H264, "H264"},
                                           KindCase{RTP_PAY_KIND_H265, "H265"}),
                         [](const ::testing::TestParamInfo<KindCase>& info) {
                           return std::string(info.param.name);
                         });

// A stream of pictures of different sizes, one frame each, across the
// sequence-number wrap.
TEST(RtpPayRoundTripStream, PicturesStayApart) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.name);
    PacketSink sender(k.kind);
    FrameSink receiver(k.kind);
    uint16_t seq = 65530;
    std::vector<Unit> units;
    for (uint32_t i = 0; i < 6; ++i) {
      units.push_back(MakeUnit(k.kind, 400 + i * 1700, i));
      sender.packets.clear();
      ASSERT_EQ(sender.Put(units.back().bytes, true), 0);
      Relay(sender.packets, receiver, seq, 1000 + i * 3000);
    }
    ASSERT_EQ(receiver.frames.size(), units.size());
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(receiver.frames[i].lost, 0);
      EXPECT_EQ(receiver.frames[i].timestamp, 1000 + i * 3000);
      EXPECT_TRUE(receiver.frames[i].pieces == units[i].pieces) << i;
    }
  }
}

}  // namespace
