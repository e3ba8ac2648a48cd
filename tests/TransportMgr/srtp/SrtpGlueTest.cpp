// The glue functions: the roll-over trailer, the MKI forms, opening and
// closing contexts, hexadecimal formatting.
#include <gtest/gtest.h>

#include "SrtpTestUtil.h"

using namespace srtptest;

namespace {

// Reads a big-endian number. The casts come before the shifts because a byte of 0x80 or more,
// shifted by 24 as an int, would reach the sign bit; the SRTCP index word 80 00 00 01 is such a
// case.
uint32_t Be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Taken alone, the function adds one to the count for sequence number 0, whatever came before.
// Through a channel, a stream that starts at 0 keeps the count 0, as
// RolloverTrailerFollowsTheSequenceWrap checks.
TEST(SrtpGlue, AddRocTable) {
  struct Case {
    int enabled;
    uint16_t seq;
    // The rows beyond 32 bits need an unsigned long of 64 bits. From 0xFFFFFFFF the count goes to
    // 0x100000000, while the trailer, its low half, returns to 0.
    unsigned long before;
    unsigned long after;
    int growth;
    uint32_t trailer;
  } cases[] = {
      {0, 0, 5, 5, 0, 0},                              // disabled: nothing at all
      {1, 7, 0, 0, 4, 0},                              // no wrap
      {1, 0, 0, 1, 4, 1},                              // the wrap packet carries the new count
      {1, 1, 1, 1, 4, 1},
      {1, 0, 0xFFFFFFFFul, 0x100000000ul, 4, 0},       // keeps counting beyond 32 bits
      {1, 9, 0x100000005ul, 0x100000005ul, 4, 5},      // the trailer carries the low 32 bits
  };
  for (const Case& c : cases) {
    Packet p = MakeRtp(c.seq, 1, 20);
    // A marker just behind the packet: when the trailer is disabled it must survive, which shows
    // that nothing was written past the length.
    p.buf[p.len] = 0xEE;
    const int before = p.len;
    unsigned long roc = c.before;
    EXPECT_EQ(0, PXR_SRTP_AddROC(p.data(), &p.len, c.enabled, &roc));
    EXPECT_EQ(before + c.growth, p.len);
    EXPECT_EQ(c.after, roc);
    if (c.growth) {
      EXPECT_EQ(c.trailer, Be32(p.data() + before));
    } else {
      EXPECT_EQ(0xEE, p.buf[before]);
    }
  }
  // Eight bytes are too few for a 12-byte RTP header, so the call fails and leaves the length
  // alone.
  int len = 8;
  unsigned long roc = 0;
  unsigned char shortPacket[16] = {};
  EXPECT_EQ(-1, PXR_SRTP_AddROC(shortPacket, &len, 1, &roc));
  EXPECT_EQ(8, len);
}

TEST(SrtpGlue, HexFormatting) {
  EXPECT_EQ('0', PXR_nibble_to_hex_char(0));
  EXPECT_EQ('a', PXR_nibble_to_hex_char(10));
  // Just the low four bits count, so 0x1F gives the same digit as 0x0F.
  EXPECT_EQ('f', PXR_nibble_to_hex_char(0x1F));
  const unsigned char bytes[] = {0x00, 0x9A, 0xFF};
  // Two digits for each of the three bytes and one place for the terminating zero.
  char text[7];
  EXPECT_STREQ("009aff", PXR_octet_string_hex_string(bytes, 3, text));
  std::vector<unsigned char> big(600, 0xAB);
  // Room for all 600 bytes, filled with x to show where writing ends: 512 bytes give 1024 digits,
  // the zero lands at index 1024, and index 1025 is untouched.
  std::vector<char> out(2 * 600 + 1, 'x');
  PXR_octet_string_hex_string(big.data(), 600, out.data());
  EXPECT_EQ(1024u, std::strlen(out.data()));  // at most the first 512 bytes
  EXPECT_EQ('x', out[1025]);
}

TEST(SrtpGlue, ProfilesAndKeyLengths) {
  // The length is key plus salt: 16 + 14 = 30, 16 + 12 = 28 and 32 + 12 = 44. Profile 6 is known
  // yet has length 0, so being known does not mean that it can be keyed directly.
  struct Case {
    int profile;
    bool known;
    unsigned keyLength;
  } cases[] = {{0, false, 0}, {1, true, 30}, {2, true, 30}, {3, false, 0}, {4, false, 0}, {5, true, 30},
               {6, true, 0}, {7, true, 28}, {8, true, 44}, {9, false, 0}, {-1, false, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.known, PXR_SRTP_IsKnownProfile(c.profile)) << c.profile;
    EXPECT_EQ(c.keyLength, PXR_SRTP_DirectKeyLength(c.profile)) << c.profile;
  }
}

TEST(SrtpGlue, OpenWithoutAnyKeyFails) {
  int status = 0;
  EXPECT_EQ(nullptr, PXR_SRTP_OpenSession(1, 0, nullptr, PXR_SRTP_RECV, 0, 0, 0, nullptr, &status));
  EXPECT_NE(0, status);
  SrtpKeyMaterial empty{};
  EXPECT_EQ(nullptr, PXR_SRTP_OpenSession(7, 0, nullptr, PXR_SRTP_SEND, 0, 0, 0, &empty, &status));
  EXPECT_NE(0, status);
  // Material the key derivation refuses never gives a context (it would be
  // keyed with zeros).
  std::vector<unsigned char> k = Bytes(32, 1), r = Bytes(KDF_MAX_RAND + 1, 2);
  // The random value is one byte over the limit of the key derivation; the input key itself is
  // fine.
  SrtpKeyMaterial refused{1, k.data(), 32, r.data(), KDF_MAX_RAND + 1};
  EXPECT_EQ(nullptr, PXR_SRTP_OpenSession(7, 0, nullptr, PXR_SRTP_RECV, 0, 0, 0, &refused, &status));
  EXPECT_NE(0, status);
  // Closing a null context counts as success, so callers may close without checking first.
  EXPECT_EQ(0, PXR_SRTP_CloseSession(nullptr));
  std::vector<unsigned char> key = Bytes(30, 3);
  srtp_t ctx = PXR_SRTP_OpenSession(1, 0, key.data(), PXR_SRTP_SEND, 0, 0, 0, nullptr, &status);
  ASSERT_NE(nullptr, ctx);
  // status still held the error of the failed calls, so success has to write 0 and not just leave
  // it.
  EXPECT_EQ(0, status);
  EXPECT_EQ(0, PXR_SRTP_CloseSession(ctx));
}

// The MKI closes every key-material SRTP packet (before the roll-over
// trailer) and every SRTCP packet.
TEST(SrtpGlue, MkiFormsOnThePacket) {
  // The key id enters the MKI if it is not 0 and the key type is 0, which gives 8 bytes; otherwise
  // the 4 bytes of csbId stand alone. Both conditions are needed, as the second and third rows
  // show.
  struct Case {
    unsigned keyId;
    int keyType;
    std::string mki;
  } cases[] = {
      {0, 0, "0badf00d"},
      {0, 1, "0badf00d"},
      {0x12345678, 1, "0badf00d"},
      {0x12345678, 0, "123456780badf00d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mki);
    EXPECT_EQ(static_cast<int>(c.mki.size() / 2), PXR_SRTP_MkiLength(c.keyId, c.keyType));
    KeyMaterial m;
    m.keyId = c.keyId;
    m.keyType = c.keyType;
    m.csbId = 0x0BADF00D;
    CSrtpChannel a, b;
    ASSERT_EQ(0, EnableKeyMaterial(a, m, 2, 3));
    ASSERT_EQ(0, EnableKeyMaterial(b, m, 3, 2));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(a, m, 8));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(b, m, 8));
    const size_t mkiLen = c.mki.size() / 2;

    Packet p = MakeRtp(10, 0x1234, 100);
    ASSERT_EQ(0, a.ProtectRTP(p.data(), &p.len, kCapacity));
    // Header, payload, tag, MKI and roll-over count: 136 bytes with the short MKI and 140 with the
    // long one.
    EXPECT_EQ(12 + 100 + 16 + static_cast<int>(mkiLen) + 4, p.len);
    EXPECT_EQ(c.mki, Hex(p.data() + p.len - 4 - mkiLen, mkiLen));
    unsigned int len = p.ulen();
    EXPECT_EQ(0, b.UnprotectRTP(p.data(), &len));

    Packet r = MakeRtcp(0x1234);
    const int clear = r.len;
    ASSERT_EQ(0, a.ProtectRTCP(r.data(), &r.len, kCapacity));
    EXPECT_EQ(clear + 16 + 4 + static_cast<int>(mkiLen), r.len);
    EXPECT_EQ(c.mki, Hex(r.data() + r.len - mkiLen, mkiLen));
    // In SRTCP the index stands before the MKI and no roll-over count follows. The top bit says
    // that the report is encrypted, and the first report has index 1.
    EXPECT_EQ(0x80000001u, Be32(r.data() + r.len - mkiLen - 4)) << "E flag and index 1";
    len = r.ulen();
    EXPECT_EQ(0, b.UnprotectRTCP(r.data(), &len));
  }
}

// The trailer names the roll-over count the packet was protected with.
TEST(SrtpGlue, RolloverTrailerFollowsTheSequenceWrap) {
  // trailers needs an entry for each packet. From 65534 the packets are 65534, 65535, 0 and 1, so
  // the count steps at the third: 0, 0, 1, 1.
  struct Case {
    uint16_t firstSeq;
    int packets;
    std::vector<uint32_t> trailers;
  } cases[] = {
      {65534, 4, {0, 0, 1, 1}},
      {0, 3, {0, 0, 0}},  // a stream that starts at 0 has not wrapped
      {65535, 3, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstSeq);
    KeyMaterial m;
    CSrtpChannel a, b;
    ASSERT_EQ(0, EnableKeyMaterial(a, m, 2, 3));
    ASSERT_EQ(0, EnableKeyMaterial(b, m, 3, 2));
    uint16_t seq = c.firstSeq;
    for (int i = 0; i < c.packets; ++i, ++seq) {
      Packet p = MakeRtp(seq, 0x4444, 50);
      ASSERT_EQ(0, a.ProtectRTP(p.data(), &p.len, kCapacity));
      EXPECT_EQ(c.trailers[i], Be32(p.data() + p.len - 4)) << "packet " << i;
      unsigned int len = p.ulen();
      EXPECT_EQ(0, b.UnprotectRTP(p.data(), &len)) << "packet " << i;
    }
    // A new send set-up starts counting again.
    ASSERT_EQ(0, a.EnableSendSRTP(7, 0, 1, 2, 0, nullptr, 0, nullptr, 0));
    EXPECT_EQ(0u, a.GetSendRolloverCount());
  }
}

// The packet with sequence number 0 never goes out (no room): the next one
// still carries the count of the wrap it belongs to.
TEST(SrtpGlue, RolloverTrailerSurvivesAMissingWrapPacket) {
  KeyMaterial m;
  CSrtpChannel a, b;
  ASSERT_EQ(0, EnableKeyMaterial(a, m, 2, 3));
  ASSERT_EQ(0, EnableKeyMaterial(b, m, 3, 2));
  Packet last = MakeRtp(65535, 0x4444, 50);
  ASSERT_EQ(0, a.ProtectRTP(last.data(), &last.len, kCapacity));
  Packet wrap = MakeRtp(0, 0x4444, 50);
  // Eight bytes of room are less than the 24 needed, so the packet is dropped before it is
  // protected.
  EXPECT_EQ(1, a.ProtectRTP(wrap.data(), &wrap.len, wrap.len + 8));
  Packet next = MakeRtp(1, 0x4444, 50);
  ASSERT_EQ(0, a.ProtectRTP(next.data(), &next.len, kCapacity));
  // A count raised just on sending sequence number 0 would still be 0 here. The step from 65535 to
  // 1 has to be recognised as a wrap, or the trailer would disagree with the count used for
  // encryption.
  EXPECT_EQ(1u, Be32(next.data() + next.len - 4));
  EXPECT_EQ(1u, a.GetSendRolloverCount());
  unsigned int len = last.ulen();
  EXPECT_EQ(0, b.UnprotectRTP(last.data(), &len));
  len = next.ulen();
  EXPECT_EQ(0, b.UnprotectRTP(next.data(), &len));
}

TEST(SrtpGlue, DirectKeyingHasNoMkiAndNoTrailer) {
  CSrtpChannel a, b;
  ASSERT_EQ(0, EnableDirect(a, 1, Bytes(30, 1), 1, Bytes(30, 2)));
  ASSERT_EQ(0, EnableDirect(b, 1, Bytes(30, 2), 1, Bytes(30, 1)));
  Packet p = MakeRtp(0, 0x99, 100);
  ASSERT_EQ(0, a.ProtectRTP(p.data(), &p.len, kCapacity));
  // The 10-byte tag is the whole growth, leaving no room for an MKI or a roll-over count.
  EXPECT_EQ(12 + 100 + 10, p.len);
  EXPECT_EQ(0u, a.GetSendRolloverCount());
}

}  // namespace
