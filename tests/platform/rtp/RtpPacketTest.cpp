// RTP packet making and parsing: header forms, sequence numbers, time
// stamps, RFC 8285 elements, and refusal of every malformed form.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>

#include "RtpTestPeer.h"
#include "qoz/QozTesting.h"

using rtptest::Be16;
using rtptest::Be32;
using rtptest::Bytes;
using rtptest::CBytes;
using rtptest::CPeer;

namespace {

// Parses bytes through the session's parse slot.
int Parse(RTP_HANDLE h, Bytes& packet) {
  // The slot keeps a pointer into the caller's vector, so the body and extension pointers read
  // back later point into it as well. The vector must stay alive and must not be resized until
  // those checks are done.
  RTP_SetPacketBuf(h, RTP_BUF_RECV_RTP, packet.data());
  return RTP_ParseRtpPacket(h, static_cast<int>(packet.size()));
}

// One row per header shape. extWords counts 32-bit words, not bytes, and 0 means no extension
// header at all, while payload is in bytes.
struct MakeCase {
  const char* name;
  int payloadType;
  bool marker;
  int extWords;
  size_t payload;
};

TEST(RtpPacket, MakeThenParseRoundTrip) {
  // The "largest" row carries 1512 - 152 - 12 = 1348 bytes, which makes a 1360-byte packet. One
  // byte more is the size that RefusesWhatCannotBeMadeOrSent expects to fail.
  const MakeCase cases[] = {
      {"plain", 120, false, 0, 1000},     {"marker", 120, true, 0, 1},
      {"cvo extension", 96, true, 1, 800}, {"long extension", 127, false, 3, 10},
      {"payload type 0", 0, false, 0, 0},  {"largest", 120, false, 0, 1512 - 152 - 12},
  };
  CPeer a;
  ASSERT_TRUE(a.Ok());
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Twelve bytes cover the longest row, 3 words. Shorter rows use only the first 4 * extWords
    // bytes.
    uint8_t ext[12] = {0x10, 0x0B, 0, 0, 0x22, 1, 2, 0, 0, 0, 0, 0};
    Bytes payload(c.payload);
    // Neighbouring bytes differ by 7 modulo 256, so a payload shifted by a byte or two fails the
    // comparison below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(RTP_OK, RTP_SetRtpPayloadType(a.rtp, c.payloadType));
    RTP_SetRtpMarkerBit(a.rtp, c.marker);
    RTP_SetRtpHeaderExt(a.rtp, 0xBEDE, ext, c.extWords);
    RTP_SetTimestamp(a.rtp, 5000);
    // The payload has to lie in the send buffer before the packet is made, at the place where the
    // header will end. That is 12 bytes without an extension, 12 + 4 + 4 = 20 with one word and 12
    // + 4 + 12 = 28 with three.
    const size_t room = 12 + (c.extWords ? 4 + 4u * c.extWords : 0);
    if (!payload.empty()) std::memcpy(a.sendBuffer + room, payload.data(), payload.size());
    unsigned char* packet = nullptr;
    int length = 0;
    ASSERT_EQ(RTP_OK, RTP_MakeRtpPacket(a.rtp, static_cast<int>(c.payload), &packet, &length));
    EXPECT_EQ(packet, a.sendBuffer);
    EXPECT_EQ(room + c.payload, static_cast<size_t>(length));

    // Parsing a copy of exactly the made length keeps the check independent of the send buffer.
    // The copy lives to the end of the loop body, as the pointers read below need.
    Bytes made(packet, packet + length);
    ASSERT_EQ(RTP_OK, Parse(a.rtp, made));
    RTP_PARAM_S p{};
    ASSERT_EQ(RTP_OK, RTP_GetRtpParam(a.rtp, &p, RTP_BUF_RECV_RTP));
    EXPECT_EQ(2, p.ui8Version);
    EXPECT_EQ(c.payloadType, p.ui8PayloadType);
    EXPECT_EQ(c.marker ? 1 : 0, p.ui8Marker);
    EXPECT_EQ(a.Ssrc(), p.ui32Ssrc);
    EXPECT_EQ(static_cast<int>(room), p.i32HeaderLength);
    unsigned char* body = nullptr;
    int bodyLength = 0;
    ASSERT_EQ(RTP_OK, RTP_GetRtpPayload(a.rtp, &body, &bodyLength, RTP_BUF_RECV_RTP));
    ASSERT_EQ(static_cast<int>(c.payload), bodyLength);
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), body));
    unsigned short profile = 0;
    unsigned char* extData = nullptr;
    int extLength = 0;
    ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExt(a.rtp, &profile, &extData, &extLength, 1));
    if (c.extWords) {
      EXPECT_EQ(0xBEDE, profile);
      EXPECT_EQ(4 * c.extWords, extLength);
      EXPECT_EQ(0, std::memcmp(ext, extData, extLength));
    } else {
      // A packet without an extension is no error for the getter: it returns RTP_OK with a zero
      // profile and a null pointer.
      EXPECT_EQ(0, profile);
      EXPECT_EQ(nullptr, extData);
    }
  }
}

TEST(RtpPacket, CvoExtensionBytesAreTheOneByteForm) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  const uint8_t ext[4] = {0x70, 0x0B, 0, 0};  // element id 7, one data byte
  // The session is its own destination, because SendMedia also sends and sending without a
  // destination fails with RTP_ERR_SOCKET.
  a.SendTo(a);
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(5, 1), true, 0, ext, 1));
  const Bytes& p = a.lastMade;
  // 12 fixed bytes + 4 for the extension header + 4 for its one word + 5 of payload.
  ASSERT_EQ(25u, p.size());
  EXPECT_EQ(0x90, p[0]);  // V=2, X=1
  EXPECT_EQ(0xF8, p[1]);  // M=1, PT 120
  // Profile 0xBEDE, then the length in words, 1. In 0x70 the high four bits are the id, 7, and the
  // low four bits the data length minus one, so 0 stands for one byte. The two zero bytes fill up
  // the word.
  const uint8_t expected[8] = {0xBE, 0xDE, 0x00, 0x01, 0x70, 0x0B, 0x00, 0x00};
  EXPECT_EQ(0, std::memcmp(expected, p.data() + 12, 8));

  // Parse needs a mutable buffer and lastMade is seen here as const. The element pointer read
  // below points into this copy.
  Bytes copy = p;
  ASSERT_EQ(RTP_OK, Parse(a.rtp, copy));
  const unsigned char* data = nullptr;
  int length = 0;
  ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExtElement(a.rtp, 7, &data, &length));
  EXPECT_EQ(1, length);
  EXPECT_EQ(0x0B, data[0]);
}

TEST(RtpPacket, SequenceNumbersFollowOnAcrossTheWrap) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  RTP_SEND_CONTEXT_S ctx{};
  RTP_GetRtpSendContext(a.rtp, &ctx);
  // Read before anything is made, so this is the number the first packet must carry. As a uint16_t
  // it wraps from 65535 to 0 by itself.
  uint16_t expected = ctx.ui16NextSeqNum;
  bool wrapped = false;
  // One packet more than there are 16-bit values, so whatever the random start, the run passes
  // through 0 and ends on the number it began with.
  for (int i = 0; i < 65537; ++i) {
    unsigned char* packet = nullptr;
    int length = 0;
    ASSERT_EQ(RTP_OK, RTP_MakeRtpPacket(a.rtp, 0, &packet, &length));
    ASSERT_EQ(expected, Be16(packet + 2));
    wrapped = wrapped || expected == 0;
    ++expected;
  }
  EXPECT_TRUE(wrapped);
}

TEST(RtpPacket, FirstSequenceNumberSsrcAndOffsetAreRandom) {
  // Eight sessions drawing the same first values by chance: 2^-112.
  std::set<uint16_t> seqs;
  std::set<uint32_t> ssrcs, stamps;
  for (int i = 0; i < 8; ++i) {
    CPeer a;
    ASSERT_TRUE(a.Ok());
    // All sessions get the same capture time, so stamps can differ only through each session's own
    // offset.
    RTP_SetTimestamp(a.rtp, 1000);
    RTP_SEND_CONTEXT_S ctx{};
    RTP_GetRtpSendContext(a.rtp, &ctx);
    seqs.insert(ctx.ui16NextSeqNum);
    ssrcs.insert(ctx.ui32Ssrc);
    stamps.insert(ctx.ui32Timestamp);
  }
  // More than one distinct value is enough. Asking for eight would fail now and then, since two of
  // eight random 16-bit numbers can coincide.
  EXPECT_GT(seqs.size(), 1u);
  EXPECT_GT(ssrcs.size(), 1u);
  EXPECT_GT(stamps.size(), 1u);
}

TEST(RtpPacket, TimestampIsCaptureMsTimes90PlusTheSessionOffset) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  auto stampAt = [&](uint64_t ms) {
    RTP_SetTimestamp(a.rtp, ms);
    RTP_SEND_CONTEXT_S ctx{};
    RTP_GetRtpSendContext(a.rtp, &ctx);
    return ctx.ui32Timestamp;
  };
  const uint32_t t0 = stampAt(1000);
  // 33 ms * 90 = 2970. Subtracting t0 as unsigned cancels the random offset, even when the stamp
  // wraps between the two readings.
  EXPECT_EQ(2970u, stampAt(1033) - t0);
  // Capture times of the time of day: the product wraps modulo 2^32.
  const uint64_t tod = 1700000000123ull;
  // The product is formed in 64 bits and cut to 32 only afterwards, which gives the same value as
  // wrapping arithmetic in the stamp.
  EXPECT_EQ(static_cast<uint32_t>((tod - 1000) * 90), stampAt(tod) - t0);
  // Every packet of a frame and the keep-alive after it carry the frame's stamp.
  a.SendTo(a);
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(3), false, 2000));
  const uint32_t frame = Be32(a.lastMade.data() + 4);
  unsigned char* packet = nullptr;
  int length = 0;
  // No RTP_SetTimestamp comes before this packet, so it must repeat the stamp that SendMedia set
  // for capture time 2000.
  RTP_MakeRtpPacket(a.rtp, 0, &packet, &length);
  EXPECT_EQ(frame, Be32(packet + 4));
  RTP_SEND_CONTEXT_S ctx{};
  RTP_GetRtpSendContext(a.rtp, &ctx);
  EXPECT_EQ(frame, ctx.ui32Timestamp);
}

// The expected results of parsing one packet. headerLength includes CSRCs and extension, extLength
// is in bytes without the 4-byte extension header, and payloadLength excludes the padding.
struct FormCase {
  const char* name;
  Bytes packet;
  int csrcs;
  uint16_t extProfile;
  int extLength;
  int headerLength;
  int payloadLength;
  uint8_t padding;
};

// The caller picks the flags in b0: 0x80 is version 2, 0x20 padding, 0x10 extension, and the low
// four bits are the CSRC count. 0x60 in b1 is payload type 96 without marker. The other fields are
// fixed, so one set of expectations fits every form.
Bytes Header(uint8_t b0, uint8_t b1 = 0x60) {
  return CBytes().U8(b0).U8(b1).U16(7).U32(1234).U32(0xABCD).Take();
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RtpPacket, ParsesEveryHeaderForm) {
  const Bytes csrc2 = CBytes().U32(11).U32(22).Take();
  const Bytes ext1 = CBytes().U16(0xBEDE).U16(1).U8(0x10).U8(5).U16(0).Take();
  const Bytes payload = CBytes().Text("abcd").Take();
  // The last padding byte gives the padding length and counts itself, hence 3 for three bytes.
  const Bytes pad3 = CBytes().U8(0).U8(0).U8(3).Take();
  // In "all", 0xB2 = 0x80 + 0x20 + 0x10 + 2. Its header is 12 + 2 * 4 + 4 + 4 = 28 bytes, followed
  // by 4 bytes of payload and 3 of padding.
  const FormCase cases[] = {
      {"bare", Cat(Header(0x80), payload), 0, 0, 0, 12, 4, 0},
      {"two CSRCs", Cat(Cat(Header(0x82), csrc2), payload), 2, 0, 0, 20, 4, 0},
      {"extension", Cat(Cat(Header(0x90), ext1), payload), 0, 0xBEDE, 4, 20, 4, 0},
      {"padding", Cat(Cat(Header(0xA0), payload), pad3), 0, 0, 0, 12, 4, 3},
      {"all", Cat(Cat(Cat(Cat(Header(0xB2), csrc2), ext1), payload), pad3), 2, 0xBEDE, 4, 28, 4, 3},
      {"empty payload", Header(0x80), 0, 0, 0, 12, 0, 0},
      {"padding only", Cat(Header(0xA0), CBytes().U8(0).U8(2).Take()), 0, 0, 0, 12, 0, 2},
      {"empty extension", Cat(Header(0x90), CBytes().U16(0x1000).U16(0).Take()), 0, 0x1000, 0, 16, 0, 0},
  };
  CPeer a;
  ASSERT_TRUE(a.Ok());
  // Each row is copied because Parse takes a mutable buffer. The body pointer is then compared
  // with this copy's own storage.
  for (FormCase c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(RTP_OK, Parse(a.rtp, c.packet));
    RTP_PARAM_S p{};
    RTP_GetRtpParam(a.rtp, &p, RTP_BUF_RECV_RTP);
    EXPECT_EQ(c.csrcs, p.ui8CsrcCount);
    if (c.csrcs) {
      EXPECT_EQ(22u, p.aui32Csrc[1]);
    }
    EXPECT_EQ(c.headerLength, p.i32HeaderLength);
    EXPECT_EQ(c.padding, p.ui8Padding);
    EXPECT_EQ(7, p.ui16SeqNum);
    EXPECT_EQ(1234u, p.ui32Timestamp);
    EXPECT_EQ(0xABCDu, p.ui32Ssrc);
    unsigned char* body = nullptr;
    // Starting at -1 shows that the getter really writes the length when the payload is empty.
    int bodyLength = -1;
    RTP_GetRtpPayload(a.rtp, &body, &bodyLength, RTP_BUF_RECV_RTP);
    EXPECT_EQ(c.payloadLength, bodyLength);
    EXPECT_EQ(c.packet.data() + c.headerLength, body);
    unsigned short profile = 0;
    unsigned char* ext = nullptr;
    int extLength = -1;
    RTP_GetRtpHeaderExt(a.rtp, &profile, &ext, &extLength, RTP_BUF_RECV_RTP);
    EXPECT_EQ(c.extProfile, profile);
    EXPECT_EQ(c.extLength, extLength);
  }
}

TEST(RtpPacket, RefusesMalformedPacketsWithoutReadingPastThem) {
  // Each row breaks one rule. For example, 0x83 announces 3 CSRCs, 12 bytes, where 8 follow, and
  // the extension of 2 words needs 8 bytes where 4 follow. In the last row a padding count of 9
  // meets a single byte behind the header.
  const struct {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"empty", Bytes()},
      {"11 bytes", Bytes(12 - 1, 0x80)},
      {"version 1", Header(0x40)},
      {"version 3", Header(0xC0)},
      {"CSRC count past the end", Cat(Header(0x83), CBytes().U32(1).U32(2).Take())},
      {"extension header cut", Cat(Header(0x90), CBytes().U16(0xBEDE).Take())},
      {"extension length past the end", Cat(Header(0x90), CBytes().U16(0xBEDE).U16(2).U32(0).Take())},
      {"padding count 0", Cat(Header(0xA0), CBytes().U32(0).Take())},
      {"padding longer than the payload", Cat(Header(0xA0), CBytes().U8(0).U8(5).Take())},
      {"padding bit with no byte", Header(0xA0)},
      {"padding reaching into the header", Cat(Header(0xB0), CBytes().U16(0xBEDE).U16(0).U8(9).Take())},
  };
  CPeer a;
  ASSERT_TRUE(a.Ok());
  RTP_COUNTERS_S before{};
  RTP_GetRtpCounters(a.rtp, &before);
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // An exact-size heap copy, so that any read past it is caught by ASan.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.packet.size()]);
    std::copy(c.packet.begin(), c.packet.end(), exact.get());
    // For the empty row, new[0] still gives a non-null pointer, so the refusal comes from the
    // length and not from an unset slot.
    RTP_SetPacketBuf(a.rtp, RTP_BUF_RECV_RTP, exact.get());
    EXPECT_EQ(RTP_ERR_MALFORMED, RTP_ParseRtpPacket(a.rtp, static_cast<int>(c.packet.size())));
    int version = 0;
    // After a refused parse the getters report RTP_ERR_STATE instead of handing out fields of the
    // bad packet.
    EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtpVersion(a.rtp, &version));
    RTP_PARAM_S p{};
    EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtpParam(a.rtp, &p, RTP_BUF_RECV_RTP));
  }
  RTP_COUNTERS_S after{};
  RTP_GetRtpCounters(a.rtp, &after);
  // Each refusal must count exactly once, so the difference equals the number of rows.
  EXPECT_EQ(std::size(cases), after.ui64Malformed - before.ui64Malformed);
}

TEST(RtpPacket, FindsRfc8285ElementsOfBothForms) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  // One-byte form: id 3 (1 byte), padding, id 5 (4 bytes), padding.
  Bytes oneByte = Cat(Header(0x90), CBytes().U16(0xBEDE).U16(2).U8(0x30).U8(0xAA).U8(0)
                                        .U8(0x53).U32(0x01020304).Take());
  ASSERT_EQ(RTP_OK, Parse(a.rtp, oneByte));
  const unsigned char* data = nullptr;
  int length = 0;
  // The byte 0x30 reads as id 3 with length 0 + 1, and 0x53 as id 5 with length 3 + 1. The zero
  // byte between them is skipped as padding.
  ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExtElement(a.rtp, 3, &data, &length));
  EXPECT_EQ(1, length);
  EXPECT_EQ(0xAA, data[0]);
  ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExtElement(a.rtp, 5, &data, &length));
  EXPECT_EQ(4, length);
  EXPECT_EQ(0x01020304u, Be32(data));
  // An id that is absent gives RTP_ERR_STATE, unlike a broken element, which gives
  // RTP_ERR_MALFORMED. Id 15 is reserved in the one-byte form.
  EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtpHeaderExtElement(a.rtp, 4, &data, &length));
  EXPECT_EQ(RTP_ERR_STATE, RTP_GetRtpHeaderExtElement(a.rtp, 15, &data, &length));

  // Two-byte form: id 200 with 2 bytes, id 1 with none.
  Bytes twoByte = Cat(Header(0x90), CBytes().U16(0x1000).U16(2).U8(200).U8(2).U16(0xBEEF)
                                        .U8(1).U8(0).U16(0).Take());
  ASSERT_EQ(RTP_OK, Parse(a.rtp, twoByte));
  // Here id and length take a whole byte each and the length is stored as it is, so an id of 200
  // fits and a length of 0 is valid.
  ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExtElement(a.rtp, 200, &data, &length));
  EXPECT_EQ(2, length);
  EXPECT_EQ(0xBEEF, Be16(data));
  ASSERT_EQ(RTP_OK, RTP_GetRtpHeaderExtElement(a.rtp, 1, &data, &length));
  EXPECT_EQ(0, length);

  // An element whose length runs past the extension.
  Bytes overrun = Cat(Header(0x90), CBytes().U16(0xBEDE).U16(1).U8(0x15).U8(0xAA).U16(0).Take());
  // The packet parses, because the extension as a whole has a correct length. 0x15 claims 6 data
  // bytes where 3 remain, which shows only when the search for id 2 has to step over id 1.
  ASSERT_EQ(RTP_OK, Parse(a.rtp, overrun));
  EXPECT_EQ(RTP_ERR_MALFORMED, RTP_GetRtpHeaderExtElement(a.rtp, 2, &data, &length));
}

TEST(RtpPacket, RefusesWhatCannotBeMadeOrSent) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  unsigned char* packet = nullptr;
  int length = 0;
  // No room behind the packet for the SRTP additions.
  EXPECT_EQ(RTP_ERR_NOROOM, RTP_MakeRtpPacket(a.rtp, 1512 - 152 - 11, &packet, &length));
  // The payload type field has 7 bits, so 127 is the highest value.
  EXPECT_EQ(RTP_ERR_PARAM, RTP_SetRtpPayloadType(a.rtp, 128));
  EXPECT_EQ(RTP_ERR_PARAM, RTP_SetRtpHeaderExt(a.rtp, 0xBEDE, nullptr, 1));
  EXPECT_EQ(RTP_ERR_PARAM, RTP_SetRtpHeaderExt(a.rtp, 0xBEDE, a.sendBuffer, RTP_MAX_EXT_WORDS + 1));
  // No destination yet.
  ASSERT_EQ(RTP_OK, RTP_MakeRtpPacket(a.rtp, 4, &packet, &length));
  EXPECT_EQ(RTP_ERR_SOCKET, RTP_SendRtpPacket(a.rtp, length, 0));
  // With the send slot cleared there is nowhere to build a packet, which is a state error and not
  // a parameter error.
  RTP_SetPacketBuf(a.rtp, RTP_BUF_SEND_RTP, nullptr);
  EXPECT_EQ(RTP_ERR_STATE, RTP_MakeRtpPacket(a.rtp, 4, &packet, &length));
  // Unknown and deleted handles.
  EXPECT_EQ(RTP_ERR_PARAM, RTP_SetRtpMarkerBit(nullptr, 1));
  EXPECT_EQ(RTP_ERR_PARAM, RTP_SetRtpMarkerBit(reinterpret_cast<RTP_HANDLE>(&a), 1));
  RTP_RtcpDelete(a.rtcp);
  EXPECT_EQ(RTP_ERR_PARAM, RTP_RtcpDelete(a.rtcp));
  EXPECT_EQ(RTP_ERR_PARAM, RTP_RecoveryInfo(a.rtcp, 0, 1));
  // Already deleted above, so the pointer is cleared to keep the destructor of CPeer from deleting
  // it again.
  a.rtcp = nullptr;
}

}  // namespace
