// The depacketiser against hand-built payloads: aggregation, fragments,
// loss, duplicates, the sequence wrap, malformed packets and limits.
#include <gtest/gtest.h>
#include <string.h>

#include "PayloadTestUtil.h"

using namespace paytest;

namespace {

// Builds RTP payloads by hand for H.264, H.265, H.263 and H.263+, feeds them to a depacketiser and
// compares the frames and counters that come out. Most cases are table rows: a Scenario lists
// packets, expected frames and expected counters, and RunScenario plays it through a new
// FrameSink, so rows share no state. The small builders here produce aggregation packets,
// fragments and payload headers, and the tests join them to pictures and NAL units from the test
// utilities. The tests at the end drive FrameSink directly for CVO, sequence numbers, size limits,
// resynchronisation, clearing and refused calls.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// An H.263+ picture as its first packet carries it: the two zero bytes of
// the picture start code travel in the P bit.
Bytes WithoutZeroBytes(const Bytes& picture) { return Bytes(picture.begin() + 2, picture.end()); }

// Big-endian, as the aggregation formats want their unit sizes: 300 becomes 01 2C.
Bytes Size16(size_t n) { return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// Puts a 16-bit size before each unit, and the size covers the unit's own header. A 40-byte unit
// is therefore written as 00 28 and then its 40 bytes.
Bytes Aggregate(const Bytes& header, const std::vector<Bytes>& nals) {
  Bytes out = header;
  for (const Bytes& nal : nals) out = Cat({out, Size16(nal.size()), nal});
  return out;
}

// Fragment of nal (header of headerSize bytes) covering body bytes [from, to).
Bytes Fragment(const Bytes& nal, size_t headerSize, size_t from, size_t to) {
  Bytes out;
  uint8_t type;
  if (headerSize == 1) {
    // FU-A indicator: the F and NRI bits of the unit stay and the type becomes 28. For 0x65 this
    // gives 0x7C, and the real type 5 moves to the FU header.
    out = {static_cast<uint8_t>((nal[0] & 0xE0) | 28)};
    type = nal[0] & 0x1F;
  } else {
    // The H.265 type sits in bits 1 to 6, so 0x81 keeps the F bit and the top bit of the layer id
    // around the new type 49. The second byte, with the rest of the layer id and the TID, is
    // copied unchanged. For 0x26 the result is 0x62 and the saved type is 19.
    out = {static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1)), nal[1]};
    type = (nal[0] >> 1) & 0x3F;
  }
  const size_t body = nal.size() - headerSize;
  // The start bit is set only at offset 0 and the end bit only when the range reaches the end of
  // the body. For type 5 the three kinds of fragment carry 0x85, 0x05 and 0x45.
  out.push_back(static_cast<uint8_t>((from == 0 ? 0x80 : 0) | (to == body ? 0x40 : 0) | type));
  // The unit's own header is left out, since the receiver rebuilds it from the two FU headers.
  out.insert(out.end(), nal.begin() + headerSize + from, nal.begin() + headerSize + to);
  return out;
}

// One received packet; seq is 16 bits wide so that rows can cross the wrap, and packets of one
// frame share ts.
struct Pkt {
  Bytes payload;
  uint16_t seq;
  uint32_t ts;
  bool marker;
};

// A frame as it must be delivered: the pieces in order, and the exact loss count, where 0 means
// whole.
struct Want {
  std::vector<Bytes> pieces;
  int lost;
};

// The counters are the last members and default to 0, so a row names them only as far as it needs.
// A tail of 0, 0, 1 means one gap and nothing bad or stale.
struct Scenario {
  const char* name;
  std::vector<Pkt> packets;
  std::vector<Want> frames;
  uint32_t bad = 0, stale = 0, gaps = 0, ignored = 0;
};

// An ASSERT here leaves only this function, so a row that fails does not keep the caller from
// running the next ones.
void RunScenario(uint32_t kind, const Scenario& s) {
  SCOPED_TRACE(s.name);
  FrameSink sink(kind);
  // Put must return 1 for malformed and stale packets too; they show up in the counters, not in
  // the return value.
  for (const Pkt& p : s.packets) EXPECT_EQ(sink.Put(p.payload, p.seq, p.ts, p.marker), 1);
  // Both size checks stop the row, because the loops index the two lists side by side.
  ASSERT_EQ(sink.frames.size(), s.frames.size());
  for (size_t i = 0; i < s.frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.frames[i].lost, s.frames[i].lost);
    ASSERT_EQ(sink.frames[i].pieces.size(), s.frames[i].pieces.size());
    for (size_t j = 0; j < s.frames[i].pieces.size(); ++j) {
      EXPECT_TRUE(sink.frames[i].pieces[j] == s.frames[i].pieces[j])
          << j << ": " << Hex(sink.frames[i].pieces[j]) << " vs " << Hex(s.frames[i].pieces[j]);
    }
  }
  const RTP_DEP_STATS_S stats = sink.Stats();
  EXPECT_EQ(stats.badPackets, s.bad);
  EXPECT_EQ(stats.stalePackets, s.stale);
  // Sequence numbers that never came. This is not the sum of the frames' lost values: a bad packet
  // raises lost without a gap, and one gap can damage two frames.
  EXPECT_EQ(stats.lostPackets, s.gaps);
  EXPECT_EQ(stats.ignoredPackets, s.ignored);
}

// ---- H.264 ----

TEST(RtpPayDepacketizerH264, Table) {
  // The size given to MakeNal includes the header byte, so 3001 below leaves a body of 3000 to cut
  // into three parts.
  const Bytes n1 = MakeNal({0x41}, 40, 1), n2 = MakeNal({0x41}, 7, 2), n3 = MakeNal({0x41}, 300, 3);
  const Bytes big = MakeNal({0x65}, 3001, 4);  // body 3000
  const Bytes fuS = Fragment(big, 1, 0, 1000), fuM = Fragment(big, 1, 1000, 2000),
              fuE = Fragment(big, 1, 2000, 3000);
  // Type 24, STAP-A, in the low five bits.
  const Bytes stapHeader = {0x78};
  // A fragmented unit that misses a part is dropped whole, yet the frame's other units are still
  // delivered with lost 1. A unit broken off by the sender also gives lost 1, but no gap, as the
  // numbers run on. When the marker packet is lost (12 between 11 and 13), the gap counts once
  // while both neighbouring frames are marked, since the missing packet could belong to either.
  // Duplicates and late packets are only stale and leave the frame whole, and so does an ignored
  // NAL type.
  const Scenario rows[] = {
      {"single NAL unit", {{n1, 10, 1, true}}, {{{n1}, 0}}},
      {"STAP-A with three NAL units", {{Aggregate(stapHeader, {n1, n2, n3}), 10, 1, true}},
       {{{n1, n2, n3}, 0}}},
      {"FU-A start, middle and end", {{fuS, 10, 1, false}, {fuM, 11, 1, false}, {fuE, 12, 1, true}},
       {{{big}, 0}}},
      {"FU-A missing middle", {{n1, 9, 1, false}, {fuS, 10, 1, false}, {fuE, 12, 1, true}},
       {{{n1}, 1}}, 0, 0, 1},
      {"FU-A missing start", {{n1, 9, 1, false}, {fuM, 11, 1, false}, {fuE, 12, 1, true}},
       {{{n1}, 1}}, 0, 0, 1},
      {"FU-A broken off by the sender", {{fuS, 10, 1, false}, {fuM, 11, 1, false}, {n2, 12, 1, true}},
       {{{n2}, 1}}},
      {"lost marker packet",
       {{n1, 10, 1, false}, {n2, 11, 1, false}, {n3, 13, 2, true}},
       {{{n1, n2}, 1}, {{n3}, 1}}, 0, 0, 1},
      {"new time stamp without marker", {{n1, 10, 1, false}, {n2, 11, 2, true}},
       {{{n1}, 1}, {{n2}, 0}}},
      {"duplicate", {{n1, 10, 1, false}, {n1, 10, 1, false}, {n2, 11, 1, true}},
       {{{n1, n2}, 0}}, 0, 1},
      {"late packet", {{n1, 10, 1, false}, {n2, 11, 1, false}, {n3, 9, 1, false}, {n3, 12, 1, true}},
       {{{n1, n2, n3}, 0}}, 0, 1},
      {"wrap 65535 to 0 without a gap",
       {{n1, 65534, 1, false}, {n2, 65535, 1, false}, {n3, 0, 1, true}}, {{{n1, n2, n3}, 0}}},
      {"gap across the wrap", {{n1, 65535, 1, false}, {n3, 1, 1, true}}, {{{n1, n3}, 1}}, 0, 0, 1},
      {"gap right after a marker", {{n1, 10, 1, true}, {n2, 12, 2, true}},
       {{{n1}, 0}, {{n2}, 1}}, 0, 0, 1},
      {"ignored NAL type", {{{0x1E, 1, 2}, 10, 1, false}, {n1, 11, 1, true}}, {{{n1}, 0}}, 0, 0, 0,
       1},
  };
  for (const Scenario& s : rows) RunScenario(RTP_PAY_KIND_H264, s);
}

TEST(RtpPayDepacketizerH264, MalformedPacketsAreDroppedAndCounted) {
  const Bytes n1 = MakeNal({0x41}, 40, 1);
  const Bytes n2 = MakeNal({0x41}, 9, 2);
  // Each payload breaks one rule. In the first, the second size claims 20 bytes where the unit has
  // 9. The trailing byte is too short to be a size field. 0x98 is a start fragment of type 24,
  // which is itself an aggregation.
  const struct {
    const char* name;
    Bytes payload;
  } bad[] = {
      {"STAP-A size past the end", Cat({{0x78}, Size16(40), n1, Size16(20), n2})},
      {"STAP-A size 0", Cat({{0x78}, Size16(40), n1, Size16(0)})},
      {"STAP-A trailing byte", Cat({{0x78}, Size16(40), n1, {0x00}})},
      {"STAP-A without a unit", {0x78}},
      {"FU-A without data", {0x7C, 0x85}},
      {"FU-A header cut short", {0x7C}},
      {"FU-A of an aggregation type", {0x7C, 0x98, 1, 2, 3}},
      {"STAP-B", Cat({{0x79, 0, 1}, Size16(9), n2})},
      {"FU-B", {0x7D, 0x85, 0, 1, 7}},
      {"empty payload", {}},
  };
  // The bad packet has number 10 and the good one 11, so there is no gap: lost 1 comes from the
  // bad packet alone.
  for (const auto& row : bad) {
    // The good part of a STAP-A is not kept either: the packet goes whole.
    RunScenario(RTP_PAY_KIND_H264, {row.name, {{row.payload, 10, 1, false}, {n1, 11, 1, true}},
                            {{{n1}, 1}}, 1});
  }
  // A bad marker packet still ends the frame.
  RunScenario(RTP_PAY_KIND_H264, {"bad marker packet", {{n1, 10, 1, false}, {{0x78}, 11, 1, true}},
                          {{{n1}, 1}}, 1});
}

// ---- H.265 ----

TEST(RtpPayDepacketizerH265, Table) {
  // H.265 units have a two-byte header with the type in bits 1 to 6 of the first byte: 0x02 is
  // type 1, 0x40 is type 32 and 0x44 is type 34.
  const Bytes n1 = MakeNal({0x02, 0x01}, 30, 1), n2 = MakeNal({0x40, 0x01}, 20, 2),
              n3 = MakeNal({0x44, 0x01}, 5, 3);
  const Bytes big = MakeNal({0x26, 0x03}, 2502, 4);  // IDR_W_RADL, TID 3; body 2500
  const Bytes fuS = Fragment(big, 2, 0, 1000), fuM = Fragment(big, 2, 1000, 2000),
              fuE = Fragment(big, 2, 2000, 2500);
  // 0x60 holds type 48, the aggregation packet.
  const Bytes apHeader = {0x60, 0x01};
  // The malformed rows count as bad and mark the frame: an aggregated unit of 1 byte cannot hold
  // the two-byte header, FU header 0xB1 names type 49 again, and 0x64 is type 50. Type 55 (0x6E)
  // is merely ignored, so its frame stays whole.
  const Scenario rows[] = {
      {"single NAL unit", {{n1, 10, 1, true}}, {{{n1}, 0}}},
      {"AP with three NAL units", {{Aggregate(apHeader, {n2, n3, n1}), 10, 1, true}},
       {{{n2, n3, n1}, 0}}},
      {"FU start, middle and end", {{fuS, 10, 1, false}, {fuM, 11, 1, false}, {fuE, 12, 1, true}},
       {{{big}, 0}}},
      {"FU missing middle", {{n2, 9, 1, false}, {fuS, 10, 1, false}, {fuE, 12, 1, true}},
       {{{n2}, 1}}, 0, 0, 1},
      {"AP unit shorter than a NAL header", {{Cat({apHeader, Size16(1), {0x02}}), 10, 1, false},
                                             {n1, 11, 1, true}},
       {{{n1}, 1}}, 1},
      {"FU of a FU", {{{0x62, 0x01, 0xB1, 1, 2}, 10, 1, false}, {n1, 11, 1, true}}, {{{n1}, 1}}, 1},
      {"PACI", {{{0x64, 0x01, 0, 0, 1}, 10, 1, false}, {n1, 11, 1, true}}, {{{n1}, 1}}, 1},
      {"one-byte payload", {{{0x02}, 10, 1, false}, {n1, 11, 1, true}}, {{{n1}, 1}}, 1},
      {"unspecified type", {{{0x6E, 0x01, 5}, 10, 1, false}, {n1, 11, 1, true}}, {{{n1}, 0}}, 0,
       0, 0, 1},
  };
  for (const Scenario& s : rows) RunScenario(RTP_PAY_KIND_H265, s);
}

// ---- H.263 (RFC 2190) ----

Bytes ModeA(uint8_t sbit, uint8_t ebit) { return {static_cast<uint8_t>(sbit << 3 | ebit), 0x60, 0, 0}; }
// The top bit marks a header longer than mode A's, here 8 bytes. SBIT sits in bits 3 to 5 and EBIT
// in bits 0 to 2, so SBIT 5 with EBIT 0 gives 0xA8.
Bytes ModeB(uint8_t sbit, uint8_t ebit) {
  return {static_cast<uint8_t>(0x80 | sbit << 3 | ebit), 0x60, 0, 0, 0, 0, 0, 0};
}
// The two top bits are both set for mode C, whose header takes 12 bytes.
Bytes ModeC(uint8_t sbit, uint8_t ebit) {
  Bytes h(12, 0);
  h[0] = static_cast<uint8_t>(0xC0 | sbit << 3 | ebit);
  return h;
}

// The picture split inside byte `at`: the first packet keeps its high
// 8 - ebit bits, the second its low 8 - sbit; the ignored bits are set to
// garbage on purpose.
std::vector<Pkt> SplitInByte(const Bytes& pic, size_t at, Bytes (*mode)(uint8_t, uint8_t),
                             uint8_t ebit, uint8_t sbit) {
  // Both packets contain byte `at`. The picture can be rebuilt only if ebit + sbit is 8.
  Bytes first = Cat({mode(0, ebit), Bytes(pic.begin(), pic.begin() + at + 1)});
  // With ebit 3 the low three bits are set, so a byte 0x5A goes out as 0x5F.
  first.back() |= static_cast<uint8_t>((1u << ebit) - 1);
  Bytes second = Cat({mode(sbit, 0), Bytes(pic.begin() + at, pic.end())});
  // mode(0, 0).size() is the header length, so this is the first payload byte. With sbit 5 its top
  // five bits are set and 0x5A goes out as 0xFA. The receiver must join 0x58 from the first packet
  // and 0x02 from this one to get 0x5A back.
  second[mode(0, 0).size()] |= static_cast<uint8_t>(0xFF << (8 - sbit));
  return {{first, 1, 1, false}, {second, 2, 1, true}};
}

TEST(RtpPayDepacketizerH263, ModesAndSharedBytes) {
  Bytes pic = MakeH263Picture(1500, 11, 700);
  pic[900] = 0x5A;  // a byte with bits on both sides of every split
  const Scenario rows[] = {
      {"mode A at GOBs",
       {{Cat({ModeA(0, 0), Bytes(pic.begin(), pic.begin() + 700)}), 1, 1, false},
        {Cat({ModeA(0, 0), Bytes(pic.begin() + 700, pic.end())}), 2, 1, true}},
       {{{pic}, 0}}},
      {"mode B split 5 + 3 bits", SplitInByte(pic, 900, ModeB, 3, 5), {{{pic}, 0}}},
      {"mode C split 2 + 6 bits", SplitInByte(pic, 900, ModeC, 6, 2), {{{pic}, 0}}},
      {"mode A split 7 + 1 bits", SplitInByte(pic, 900, ModeA, 1, 7), {{{pic}, 0}}},
  };
  for (const Scenario& s : rows) RunScenario(RTP_PAY_KIND_H263, s);

  // What is left when the second packet is refused: 901 bytes, the last one with only the bits
  // that the first packet really carried, 0x58 of 0x5A.
  Bytes firstPart(pic.begin(), pic.begin() + 901);
  firstPart.back() &= 0xF8;  // its EBIT bits
  // Bytes 0 to 699 and 1200 to 1499 joined: the lost middle leaves no hole and no filler in the
  // output.
  Bytes headAndTail(pic.begin(), pic.begin() + 700);
  const Bytes tail(pic.begin() + 1200, pic.end());
  headAndTail.insert(headAndTail.end(), tail.begin(), tail.end());
  // In the second row EBIT 3 and SBIT 4 make only 7 bits, so the second packet is bad. The third
  // row's header has 7 of the 8 bytes of mode B. In the bad-packet rows the earlier data is still
  // delivered, and the bad marker packet still ends the picture.
  const Scenario damaged[] = {
      {"lost middle packet",
       {{Cat({ModeA(0, 0), Bytes(pic.begin(), pic.begin() + 700)}), 1, 1, false},
        {Cat({ModeA(0, 0), tail}), 3, 1, true}},
       {{{headAndTail}, 1}}, 0, 0, 1},
      {"bits that do not add up to a byte",
       {SplitInByte(pic, 900, ModeB, 3, 4)[0], SplitInByte(pic, 900, ModeB, 3, 4)[1]},
       {{{firstPart}, 1}}, 1},
      {"mode B header cut short",
       {{Cat({ModeA(0, 0), pic}), 1, 1, false}, {{0x80, 0x60, 0, 0, 0, 0, 0}, 2, 1, true}},
       {{{pic}, 1}}, 1},
      {"header without data", {{Cat({ModeA(0, 0), pic}), 1, 1, false}, {ModeA(0, 0), 2, 1, true}},
       {{{pic}, 1}}, 1},
  };
  for (const Scenario& s : damaged) RunScenario(RTP_PAY_KIND_H263, s);
}

// ---- H.263+ (RFC 4629) ----

TEST(RtpPayDepacketizerH263Plus, HeaderFields) {
  const Bytes pic = MakeH263Picture(1300, 12, 600);
  const Bytes body(pic.begin() + 2, pic.end());  // after the two zero bytes
  // Each part starts behind the two zero bytes of its start code, at 0 and at 600; the P bit must
  // bring both pairs back.
  const Bytes gob1(pic.begin() + 2, pic.begin() + 600), gob2(pic.begin() + 602, pic.end());
  const Bytes extra = {1, 2, 3, 4, 5};
  // In the two header bytes 0x04 is P, 0x02 is V and PLEN spans the low bit of the first byte and
  // the top five of the second. 0x04 0x2B gives PLEN 5 and PEBIT 3, which matches extra. 0x07 0x08
  // gives V and PLEN 32 + 1 = 33, with the VRC byte ahead of the extra header. 0xFC sets all five
  // reserved bits along with P.
  const Scenario rows[] = {
      {"P restores the zero bytes",
       {{Cat({{0x04, 0x00}, gob1}), 1, 1, false}, {Cat({{0x04, 0x00}, gob2}), 2, 1, true}},
       {{{pic}, 0}}},
      {"continuation without P",
       {{Cat({{0x04, 0x00}, Bytes(pic.begin() + 2, pic.begin() + 300)}), 1, 1, false},
        {Cat({{0x00, 0x00}, Bytes(pic.begin() + 300, pic.end())}), 2, 1, true}},
       {{{pic}, 0}}},
      {"VRC byte skipped", {{Cat({{0x06, 0x00, 0x5A}, body}), 1, 1, true}}, {{{pic}, 0}}},
      {"extra picture header skipped, PEBIT ignored",
       {{Cat({{0x04, 0x2B}, extra, body}), 1, 1, true}}, {{{pic}, 0}}},
      {"VRC and a 33-byte extra header", {{Cat({{0x07, 0x08, 0x11}, Bytes(33, 7), body}), 1, 1, true}},
       {{{pic}, 0}}},
      {"reserved bits ignored", {{Cat({{0xFC, 0x00}, body}), 1, 1, true}}, {{{pic}, 0}}},
  };
  for (const Scenario& s : rows) RunScenario(RTP_PAY_KIND_H263PLUS, s);

  // 0x05 0x40 claims PLEN 32 + 8 = 40 with only two bytes behind it. Each bad packet carries the
  // marker, so the good packet's picture is delivered with lost 1.
  const Scenario bad[] = {
      {"PLEN past the end", {{Cat({{0x04, 0x00}, body}), 1, 1, false}, {{0x05, 0x40, 1, 2}, 2, 1, true}},
       {{{pic}, 1}}, 1},
      {"header only", {{Cat({{0x04, 0x00}, body}), 1, 1, false}, {{0x04, 0x00}, 2, 1, true}},
       {{{pic}, 1}}, 1},
      {"VRC missing", {{Cat({{0x04, 0x00}, body}), 1, 1, false}, {{0x06, 0x00}, 2, 1, true}},
       {{{pic}, 1}}, 1},
      {"one byte", {{Cat({{0x04, 0x00}, body}), 1, 1, false}, {{0x04}, 2, 1, true}}, {{{pic}, 1}}, 1},
  };
  for (const Scenario& s : bad) RunScenario(RTP_PAY_KIND_H263PLUS, s);
}

// A picture whose first packet never came holds no picture start code; a
// receiver that joins after it sees no sequence gap, yet the picture must
// reach the frame callback as damaged, never as whole.
TEST(RtpPayDepacketizerH263Both, PictureWithoutItsFirstPacketIsDamaged) {
  for (uint32_t kind : {uint32_t{RTP_PAY_KIND_H263}, uint32_t{RTP_PAY_KIND_H263PLUS}}) {
    SCOPED_TRACE(kind);
    const Bytes pic = MakeH263Picture(5000, 21, 700);
    PacketSink sender(kind);
    ASSERT_EQ(0, sender.Put(pic, true));
    // With at least three packets, two or more remain once the first is left out.
    ASSERT_GE(sender.packets.size(), 3u);
    FrameSink receiver(kind);
    uint16_t seq = 200;
    // Starts at 1 to drop the first packet. Number 200 is the first the receiver ever sees, so
    // only the missing start code can reveal the damage.
    for (size_t i = 1; i < sender.packets.size(); ++i)
      receiver.Put(sender.packets[i].payload, seq++, 3000, sender.packets[i].marker);
    ++seq;  // the next picture's first packet is lost too: a gap shows it
    for (size_t i = 1; i < sender.packets.size(); ++i)
      receiver.Put(sender.packets[i].payload, seq++, 6000, sender.packets[i].marker);
    uint16_t next = seq;
    // All packets this time, in step with the numbers before: the two damaged pictures must not
    // affect the third.
    Relay(sender.packets, receiver, next, 9000);
    ASSERT_EQ(3u, receiver.frames.size());
    EXPECT_GE(receiver.frames[0].lost, 1) << receiver.frames[0].Joined().size() << " of " << pic.size();
    EXPECT_GE(receiver.frames[1].lost, 1);
    EXPECT_EQ(0, receiver.frames[2].lost);
    EXPECT_TRUE(receiver.frames[2].Joined() == pic);
    EXPECT_EQ(2u, receiver.Stats().damagedFrames);
  }
}

// ---- rules common to every kind ----

TEST(RtpPayDepacketizer, FrameCvoIsTheLastOneCarried) {
  const Bytes n = MakeNal({0x41}, 10, 1);
  // The CVO of three packets in a row and the value the frame must report. 4 stands for a packet
  // without one: {1, 4, 4} still gives 1. 0 is a real value and replaces the earlier 3 in the last
  // row.
  struct Row {
    uint8_t cvo[3];
    uint8_t want;
  };
  for (const Row& row : {Row{{4, 4, 2}, 2}, Row{{4, 4, 4}, 4}, Row{{1, 4, 4}, 1}, Row{{3, 0, 4}, 0}}) {
    FrameSink sink(RTP_PAY_KIND_H264);
    sink.Put(n, 1, 1, false, row.cvo[0]);
    sink.Put(n, 2, 1, false, row.cvo[1]);
    sink.Put(n, 3, 1, true, row.cvo[2]);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].cvo, row.want);
  }
}

TEST(RtpPayDepacketizer, SequenceNumbersOfTheFrame) {
  const Bytes n = MakeNal({0x41}, 10, 1);
  FrameSink sink(RTP_PAY_KIND_H264);
  // The frame crosses the 16-bit wrap, and only number 1 has the marker. The list must keep the
  // order of arrival, not be sorted by value.
  for (uint16_t seq : {65534, 65535, 0, 1}) sink.Put(n, seq, 5, seq == 1);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].seqNums, (std::vector<uint32_t>{65534, 65535, 0, 1}));
}

TEST(RtpPayDepacketizer, FrameSizeIsCapped) {
  // Per kind: the i-th packet of a huge frame, and a small whole one.
  const struct {
    uint32_t kind;
    Bytes (*packet)(size_t i);
    Bytes small;
  } rows[] = {
      {RTP_PAY_KIND_H264,
       [](size_t i) {
         // Only packet 0 has the start bit and none has the end bit, so this is one endless
         // fragmented unit.
         return Cat({{0x7C, static_cast<uint8_t>(i == 0 ? 0x85 : 0x05)}, MakeNal({}, 1198, 1)});
       },
       MakeNal({0x41}, 50, 4)},
      {RTP_PAY_KIND_H263, [](size_t) { return Cat({ModeA(0, 0), MakeNal({}, 1196, 2)}); },
       Cat({ModeA(0, 0), MakeH263Picture(50, 4)})},
      {RTP_PAY_KIND_H263PLUS, [](size_t) { return Cat({{0, 0}, MakeNal({}, 1198, 3)}); },
       Cat({{0x04, 0}, WithoutZeroBytes(MakeH263Picture(50, 4))})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    FrameSink sink(row.kind);
    // 1196 is the smallest load among the three kinds. The division drops less than one packet, so
    // five extra ones pass the limit by more than four packets for each kind.
    const size_t packets = RTP_DEP_MAX_FRAME_BYTES / 1196 + 5;
    for (size_t i = 0; i < packets; ++i) sink.Put(row.packet(i), static_cast<uint16_t>(i), 1, false);
    // Still time stamp 1, now with the marker, to close the huge frame.
    sink.Put(row.small, static_cast<uint16_t>(packets), 1, true);
    sink.Put(row.small, static_cast<uint16_t>(packets + 1), 2, true);  // the next frame is whole
    ASSERT_GE(sink.frames.size(), 1u);
    EXPECT_GE(sink.frames.front().lost, 1);
    size_t bytes = 0;
    for (const Bytes& piece : sink.frames.front().pieces) bytes += piece.size();
    // What is delivered of the huge frame must stay within the limit, however much was sent.
    EXPECT_LE(bytes, static_cast<size_t>(RTP_DEP_MAX_FRAME_BYTES));
    EXPECT_EQ(sink.frames.back().lost, 0);
    EXPECT_GE(sink.Stats().badPackets, 1u);
  }
}

TEST(RtpPayDepacketizer, PacketsPerFrameAreCapped) {
  const Bytes n = MakeNal({0x41}, 10, 1);
  FrameSink sink(RTP_PAY_KIND_H264, 4);
  // Packets 4 and 5 exceed the limit of four and count as lost. The marker is on packet 5, so even
  // a packet that is not kept must end the frame.
  for (uint16_t seq = 0; seq < 6; ++seq) sink.Put(n, seq, 1, seq == 5);
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].pieces.size(), 4u);
  EXPECT_EQ(sink.frames[0].lost, 2);
  EXPECT_EQ(sink.frames[0].seqNums.size(), 4u);
}

TEST(RtpPayDepacketizer, RestartedSequenceIsFollowedAfterAWhile) {
  const Bytes n = MakeNal({0x41}, 10, 1);
  FrameSink sink(RTP_PAY_KIND_H264);
  sink.Put(n, 1000, 1, true);
  // Each packet is a whole frame with its own time stamp. Numbers 100 to 130 are behind 1000 and
  // dropped as stale, 31 in all; the 32nd, 131, makes the depacketiser follow the new sequence.
  // That leaves 131 to 139, nine frames, besides the first.
  for (uint16_t i = 0; i < 40; ++i) sink.Put(n, static_cast<uint16_t>(100 + i), 2 + i, true);
  const RTP_DEP_STATS_S stats = sink.Stats();
  EXPECT_EQ(stats.resyncs, 1u);
  EXPECT_EQ(stats.stalePackets, 31u);
  ASSERT_EQ(sink.frames.size(), 1u + 9);
  EXPECT_EQ(sink.frames[1].seqNums[0], 131u);
  // The jump itself must not be taken for packet loss.
  EXPECT_EQ(sink.frames[1].lost, 0);
}

TEST(RtpPayDepacketizer, ClearDropsTheOpenFrameAndTheSequence) {
  const Bytes n1 = MakeNal({0x41}, 10, 1), n2 = MakeNal({0x41}, 12, 2);
  FrameSink sink(RTP_PAY_KIND_H264);
  // Without the marker the frame stays open; after the clear it must not be delivered, not even as
  // damaged.
  sink.Put(n1, 500, 1, false);
  EXPECT_EQ(rtp_dep_clear(sink.handle()), 0);
  sink.Put(n2, 20, 1, true);  // a new stream: no gap, no stale packet
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].pieces, (std::vector<Bytes>{n2}));
  EXPECT_EQ(sink.frames[0].lost, 0);
  EXPECT_EQ(sink.Stats().stalePackets, 0u);
}

TEST(RtpPayDepacketizer, BadCallsAreRefused) {
  RTP_PAY_MEM record;
  memset(&record, 0, sizeof(record));
  EXPECT_EQ(rtp_dep_put(nullptr, &record), -1);
  EXPECT_EQ(rtp_dep_clear(nullptr), -1);
  EXPECT_EQ(rtp_dep_delete(nullptr), -1);
  RTP_DEP_STATS_S stats;
  EXPECT_EQ(rtp_dep_get_stats(nullptr, &stats), -1);
  // 34 is not accepted as a kind, so no depacketiser is created.
  RTP_DEP_PARAM_S unknown{34, 0, 0};
  EXPECT_EQ(rtp_dep_create(&unknown, nullptr, nullptr), nullptr);
  EXPECT_EQ(rtp_dep_create(nullptr, nullptr, nullptr), nullptr);

  uint8_t buffer[1512];
  RTP_PACK_PARAM_S pack{RTP_PAY_KIND_H264, 1200, buffer, sizeof(buffer), 12};
  void* packetiser = rtp_pack_create(&pack, nullptr, nullptr);
  // A packetiser's handle is not null but belongs to the other half of the interface, and must be
  // refused like a null one.
  EXPECT_EQ(rtp_dep_put(packetiser, &record), -1);
  rtp_pack_delete(packetiser);

  FrameSink sink(RTP_PAY_KIND_H264);
  EXPECT_EQ(rtp_dep_put(sink.handle(), nullptr), -1);
  record.pay = nullptr;  // a record that claims bytes it does not have
  record.len = 20;
  record.marker = 1;
  // Returns 1 as for other malformed packets, since the call itself is valid. The marker delivers
  // nothing here because no frame is open.
  EXPECT_EQ(rtp_dep_put(sink.handle(), &record), 1);
  EXPECT_TRUE(sink.frames.empty());
  EXPECT_EQ(sink.Stats().badPackets, 1u);
}

}  // namespace
