// One channel's SRTP and SRTCP through real libsrtp: every suite between two
// channels, the checks on what arrives, fail-closed switching, the set-up
// errors and the life of the stored key material.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SrtpTestUtil.h"
#include "VeTestSupport.h"

using namespace srtptest;

namespace {

// The stream that the packets of these tests carry. SetUpPair gives channel a the same value as
// its local SSRC, so the sender and its packets agree.
constexpr uint32_t kSsrcA = 0x11223344;

// Channel a sends to channel b; b's keys mirror a's.
struct Pair {
  CSrtpChannel a, b;
};

// kDirect hands finished key bytes to the channel, and SRTCP then needs no set-up of its own.
// kMaterial hands over a KeyMaterial from which key and salt are derived, and SRTCP has to be set
// up separately.
enum class Keying { kDirect, kMaterial };

// The growths are compared exactly, not as upper bounds: a 212-byte RTP packet (12 header, 200
// payload) must leave the first suite with 222 bytes. Where encrypts is false the packet still
// gets a tag, but its payload stays readable.
struct Suite {
  const char* name;
  Keying keying;
  int profile;
  int rtpGrowth;   // bytes added to an RTP packet on the wire
  // Tag plus the 4-byte SRTCP index: 10 + 4 = 14 for the HMAC suites, 16 + 4 = 20 for direct GCM.
  // The suite with the 4-byte RTP tag keeps the 10-byte tag for RTCP, hence 14 there too.
  int rtcpGrowth;  // bytes added to an RTCP packet
  bool encrypts;
};

// Order matters: tests take row 0 as the direct-keying sample and the last row as the key-material
// one.
const Suite kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", Keying::kDirect, 1, 10, 14, true},
    {"AES_CM_128_HMAC_SHA1_32", Keying::kDirect, 2, 4, 14, true},
    {"NULL_HMAC_SHA1_80", Keying::kDirect, 5, 10, 14, false},
    {"AEAD_AES_128_GCM direct", Keying::kDirect, 7, 16, 20, true},
    {"AEAD_AES_256_GCM direct", Keying::kDirect, 8, 16, 20, true},
    // tag 16, MKI 4, roll-over trailer 4; SRTCP: tag 16, index 4, MKI 4
    {"AEAD_AES_128_GCM key material", Keying::kMaterial, 7, 24, 24, true},
};

// Index of the last row, 5 with six rows. A suite added below the key-material row would silently
// change what the tests using this index cover.
constexpr size_t kMaterialSuite = sizeof kSuites / sizeof kSuites[0] - 1;

// Leaves both channels ready for RTP and RTCP. A failed ASSERT returns from this helper alone, so
// the calling test runs on with a pair that is only partly set up.
void SetUpPair(Pair& p, const Suite& s) {
  p.a.SetLocalSSRC(kSsrcA);
  if (s.keying == Keying::kDirect) {
    const unsigned n = PXR_SRTP_DirectKeyLength(s.profile);
    // k1 protects what a sends and k2 what b sends; the second call therefore passes them in the
    // opposite order.
    std::vector<unsigned char> k1 = Bytes(n, 1), k2 = Bytes(n, 2);
    ASSERT_EQ(0, EnableDirect(p.a, s.profile, k1, s.profile, k2));
    ASSERT_EQ(0, EnableDirect(p.b, s.profile, k2, s.profile, k1));
  } else {
    KeyMaterial m;
    // Both channels hold the same material, and the ids 2 and 3 change places so that one side's
    // sending key is the other's receiving key. SRTCP uses the single id 8 on both sides.
    ASSERT_EQ(0, EnableKeyMaterial(p.a, m, 2, 3));
    ASSERT_EQ(0, EnableKeyMaterial(p.b, m, 3, 2));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(p.a, m, 8));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(p.b, m, 8));
  }
}

TEST(SrtpChannel, EverySuiteRoundTripsRtpAndRtcp) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(s.name);
    Pair p;
    SetUpPair(p, s);
    // seq is 16 bits wide, so after 65535 it continues at 0 and the loop ends after 16 packets
    // (65530 to 65535, then 0 to 9). Receiving across that step works only if both sides agree on
    // the roll-over count.
    for (uint16_t seq = 65530; seq != 10; ++seq) {  // across the wrap
      Packet pkt = MakeRtp(seq, kSsrcA, 200);
      // ProtectRTP and UnprotectRTP work in place, so the clear text must be copied before the
      // first call.
      const std::vector<unsigned char> clear = pkt.bytes();
      ASSERT_EQ(0, p.a.ProtectRTP(pkt.data(), &pkt.len, kCapacity));
      ASSERT_EQ(static_cast<int>(clear.size()) + s.rtpGrowth, pkt.len);
      EXPECT_EQ(0, std::memcmp(clear.data(), pkt.data(), 12)) << "header stays clear";
      // Tests both directions at once: an encrypting suite must change the payload, and the NULL
      // suite must leave it byte for byte the same.
      EXPECT_EQ(!s.encrypts, 0 == std::memcmp(clear.data() + 12, pkt.data() + 12, 200));
      unsigned int len = pkt.ulen();
      ASSERT_EQ(0, p.b.UnprotectRTP(pkt.data(), &len)) << "seq " << seq;
      ASSERT_EQ(clear.size(), len);
      // The buffer is longer than the packet, so the comparison stops at the returned length.
      EXPECT_EQ(clear, std::vector<unsigned char>(pkt.buf.begin(), pkt.buf.begin() + len));
    }
    // The three reports may have the same content without counting as replays, because each
    // protected one gets an SRTCP index of its own.
    for (int i = 0; i < 3; ++i) {
      Packet rtcp = MakeRtcp(kSsrcA);
      const std::vector<unsigned char> clear = rtcp.bytes();
      ASSERT_EQ(0, p.a.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
      ASSERT_EQ(static_cast<int>(clear.size()) + s.rtcpGrowth, rtcp.len);
      unsigned int len = rtcp.ulen();
      ASSERT_EQ(0, p.b.UnprotectRTCP(rtcp.data(), &len));
      EXPECT_EQ(clear, std::vector<unsigned char>(rtcp.buf.begin(), rtcp.buf.begin() + len));
    }
    // Catches a drop that was counted although the call reported success.
    _stSrtpStats st = p.b.GetStats();
    EXPECT_EQ(0u, st.rtpRecvDropped + st.rtcpRecvDropped);
  }
}

// What arrives damaged, short or twice is dropped and counted.
TEST(SrtpChannel, TamperedTruncatedAndReplayedPacketsAreDropped) {
  // One suite with a plain trailing tag and one where MKI and roll-over count follow the tag,
  // since the cuts and flips hit different fields in the two layouts.
  const Suite* suites[] = {&kSuites[0], &kSuites[kMaterialSuite]};
  // The cuts go from a packet with an incomplete trailer, through a bare 12-byte RTP header
  // without any tag, to 4 bytes, which is less than a header.
  enum Damage { kFlipPayload, kFlipTag, kFlipHeader, kCutOne, kCutToHeader, kCutToFour, kReplay };
  for (const Suite* s : suites) {
    for (int d = kFlipPayload; d <= kReplay; ++d) {
      SCOPED_TRACE(std::string(s->name) + " damage " + std::to_string(d));
      Pair p;
      SetUpPair(p, *s);
      Packet first = MakeRtp(100, kSsrcA);
      ASSERT_EQ(0, p.a.ProtectRTP(first.data(), &first.len, kCapacity));
      // Taken while the packet is still protected: UnprotectRTP decrypts first in place, and a
      // replay has to repeat the bytes as they were on the wire.
      Packet copy = first;
      unsigned int len = first.ulen();
      ASSERT_EQ(0, p.b.UnprotectRTP(first.data(), &len));

      Packet pkt = MakeRtp(101, kSsrcA);
      ASSERT_EQ(0, p.a.ProtectRTP(pkt.data(), &pkt.len, kCapacity));
      switch (d) {
        case kFlipPayload: pkt.buf[40] ^= 1; break;
        // Nine bytes from the end is inside the tag for both suites. With the 10-byte tag at the
        // very end it is the tag's second byte; with 4 bytes of roll-over count and 4 of MKI
        // behind the tag, it is the tag's last byte.
        case kFlipTag: pkt.buf[pkt.len - 9] ^= 0x80; break;
        // Changes the payload type. The header travels in clear but is covered by the tag, so this
        // must fail just like a changed payload.
        case kFlipHeader: pkt.buf[1] ^= 1; break;
        case kCutOne: pkt.len -= 1; break;
        case kCutToHeader: pkt.len = 12; break;
        case kCutToFour: pkt.len = 4; break;
        // Packet 100 was accepted above and its tag is still right, so the replay check is what
        // has to refuse it.
        case kReplay: pkt = copy; break;
      }
      len = pkt.ulen();
      EXPECT_EQ(1, p.b.UnprotectRTP(pkt.data(), &len));
      // One bad packet counts once, whether it fails on its length, its tag or the replay check.
      EXPECT_EQ(1u, p.b.GetStats().rtpRecvDropped);

      // The stream goes on.
      Packet next = MakeRtp(102, kSsrcA);
      ASSERT_EQ(0, p.a.ProtectRTP(next.data(), &next.len, kCapacity));
      len = next.ulen();
      // A refused packet must not disturb the receiver's sequence or replay state; otherwise one
      // damaged packet would cost the good ones behind it.
      EXPECT_EQ(0, p.b.UnprotectRTP(next.data(), &len));
    }
    // RTCP: a flipped bit and a replay.
    Pair p;
    SetUpPair(p, *s);
    Packet rtcp = MakeRtcp(kSsrcA);
    ASSERT_EQ(0, p.a.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
    // Three copies of one protected packet with the same index. The damaged one goes first: if its
    // refusal marked the index as seen, the intact copy after it would be dropped too. The third
    // copy is then a true replay, which makes two drops in all.
    Packet again = rtcp, bad = rtcp;
    bad.buf[10] ^= 4;
    unsigned int len = bad.ulen();
    EXPECT_EQ(1, p.b.UnprotectRTCP(bad.data(), &len));
    len = rtcp.ulen();
    EXPECT_EQ(0, p.b.UnprotectRTCP(rtcp.data(), &len));
    len = again.ulen();
    EXPECT_EQ(1, p.b.UnprotectRTCP(again.data(), &len));
    EXPECT_EQ(2u, p.b.GetStats().rtcpRecvDropped);
  }
}

// The third argument of ProtectRTP is the room in the buffer. The packet has 1212 bytes and grows
// by 24, so 1235 is refused and 1236 is just enough. The refusal must come before encryption: the
// bytes stay clear, and the same packet with the same sequence number can be protected on the
// second try.
TEST(SrtpChannel, NoRoomForTheTrailerDropsBeforeProtecting) {
  Pair p;
  SetUpPair(p, kSuites[kMaterialSuite]);
  Packet pkt = MakeRtp(1, kSsrcA, 1200);
  const std::vector<unsigned char> clear = pkt.bytes();
  EXPECT_EQ(1, p.a.ProtectRTP(pkt.data(), &pkt.len, pkt.len + 23));  // needs 24 more
  EXPECT_EQ(clear, pkt.bytes());
  EXPECT_EQ(0, p.a.ProtectRTP(pkt.data(), &pkt.len, pkt.len + 24));
  EXPECT_EQ(1u, p.a.GetStats().rtpSendDropped);
}

// Once switched on, nothing goes out or comes in clear while a context is
// missing: before the set-up, after a failed set-up, between disable and
// enable.
TEST(SrtpChannel, FailsClosedWithoutContexts) {
  // The set-ups capture nothing, so they convert to plain function pointers. rtpDropped is false
  // where the SRTP contexts exist and just the SRTCP ones are missing.
  struct Case {
    const char* name;
    int (*setUp)(CSrtpChannel&);
    bool rtpDropped;
  } cases[] = {
      {"switched on, never set up",
       [](CSrtpChannel& c) {
         c.SetSRTPOn(true);
         c.SetSRTCPOn(true);
         return 0;
       },
       true},
      {"receive side refused the profile",
       [](CSrtpChannel& c) { return EnableDirect(c, 1, Bytes(30, 1), 9, Bytes(30, 2)); }, true},
      {"send side refused a short key",
       [](CSrtpChannel& c) { return EnableDirect(c, 1, Bytes(29, 1), 1, Bytes(30, 2)); }, true},
      {"re-key gap after disabling",
       [](CSrtpChannel& c) {
         // Disabling closes the contexts but leaves the switches on, so packets are dropped in the
         // gap. RTCP is dropped as well, because direct keying has no separate context for it.
         int r = EnableDirect(c, 1, Bytes(30, 1), 1, Bytes(30, 2));
         c.DisableSendSRTP();
         c.DisableRecvSRTP();
         return r;
       },
       true},
      {"SRTCP set-up refused after key-material SRTP",
       [](CSrtpChannel& c) {
         KeyMaterial m;
         int r = EnableKeyMaterial(c, m, 2, 3);
         c.SetSRTCPOn(true);
         // Key-material SRTCP does not accept profile 1, so the call fails after the switch has
         // already been turned on.
         return r | c.EnableRecvSRTCP(1, 0, 1, 8, 1, m.inKey.data(), 32, m.rand.data(), 16);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSrtpChannel ch;
    // The result is ignored on purpose: some of these set-ups are meant to fail, and what counts
    // is how the channel treats packets afterwards.
    c.setUp(ch);
    ASSERT_TRUE(ch.IsSRTPOn());
    Packet rtp = MakeRtp(7, kSsrcA), rtcp = MakeRtcp(kSsrcA);
    unsigned int len = rtp.ulen();
    if (c.rtpDropped) {
      EXPECT_EQ(1, ch.ProtectRTP(rtp.data(), &rtp.len, kCapacity));
      // The packet is still clear here, as the refused ProtectRTP did not change its length or
      // protect it. Accepting it would mean taking unprotected media while SRTP is on.
      EXPECT_EQ(1, ch.UnprotectRTP(rtp.data(), &len));
    }
    EXPECT_EQ(1, ch.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
    len = rtcp.ulen();
    EXPECT_EQ(1, ch.UnprotectRTCP(rtcp.data(), &len));
    _stSrtpStats st = ch.GetStats();
    // Sending and receiving, RTP and RTCP have separate counters, and each refused call raises
    // just its own by one.
    EXPECT_EQ(c.rtpDropped ? 1u : 0u, st.rtpSendDropped);
    EXPECT_EQ(c.rtpDropped ? 1u : 0u, st.rtpRecvDropped);
    EXPECT_EQ(1u, st.rtcpSendDropped);
    EXPECT_EQ(1u, st.rtcpRecvDropped);
  }
}

// Profile 6 passes the range test, but the library has no suite for it:
// the set-up fails instead of making a context without any protection, and
// a failing send side takes the receive side with it.
TEST(SrtpChannel, ProfileTheLibraryRefusesFailsTheSetUp) {
  CSrtpChannel ch;
  CLogCapture log;
  std::vector<unsigned char> key = Bytes(30, 1);
  ch.SetSRTPOn(true);
  ch.SetSRTCPOn(true);
  // 32 reports that the library could not open the context. It differs from 34 for a profile
  // outside the accepted set and from 13 for unusable key arguments, which
  // SetUpErrorsLeaveWorkingContextsAlone checks.
  EXPECT_EQ(32, ch.EnableRecvSRTP(6, reinterpret_cast<char*>(key.data()), 30));
  EXPECT_FALSE(ch.HasRecvSRTPContext());
  EXPECT_TRUE(log.Contains("[F#]PXR_SRTP_OpenSession Failed [2]"));

  // The failure is not sticky: the same channel takes a valid profile afterwards. This also
  // creates the receive side that the failing send set-up below has to take down.
  ASSERT_EQ(0, ch.EnableRecvSRTP(1, reinterpret_cast<char*>(key.data()), 30));
  ASSERT_TRUE(ch.HasRecvSRTPContext());
  EXPECT_EQ(32, ch.EnableSendSRTP(6, reinterpret_cast<char*>(key.data()), 30));
  EXPECT_FALSE(ch.HasSendSRTPContext());
  EXPECT_FALSE(ch.HasRecvSRTPContext());
  // With direct keying this is the same context as the SRTP one, so it must be forgotten too or it
  // would point to a closed context.
  EXPECT_FALSE(ch.HasRecvSRTCPContext());
  Packet rtp = MakeRtp(1, kSsrcA);
  EXPECT_EQ(1, ch.ProtectRTP(rtp.data(), &rtp.len, kCapacity));
}

// A new channel has both switches off and then needs no contexts: the calls return 0 and change
// neither bytes nor length. With the switches on, the same missing contexts make the calls drop
// the packet, as FailsClosedWithoutContexts shows.
TEST(SrtpChannel, SwitchedOffPacketsPassUntouched) {
  CSrtpChannel ch;
  Packet rtp = MakeRtp(7, kSsrcA), rtcp = MakeRtcp(kSsrcA);
  const std::vector<unsigned char> r0 = rtp.bytes(), c0 = rtcp.bytes();
  EXPECT_EQ(0, ch.ProtectRTP(rtp.data(), &rtp.len, kCapacity));
  unsigned int len = rtp.ulen();
  EXPECT_EQ(0, ch.UnprotectRTP(rtp.data(), &len));
  EXPECT_EQ(0, ch.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
  len = rtcp.ulen();
  EXPECT_EQ(0, ch.UnprotectRTCP(rtcp.data(), &len));
  EXPECT_EQ(r0, rtp.bytes());
  EXPECT_EQ(c0, rtcp.bytes());
}

// Refused arguments must be found before the channel touches its contexts. That differs from a
// failure inside the library, where a failing send side closes the receive side as well.
TEST(SrtpChannel, SetUpErrorsLeaveWorkingContextsAlone) {
  Pair p;
  SetUpPair(p, kSuites[0]);
  std::vector<unsigned char> k30 = Bytes(30, 1), k29 = Bytes(29, 1), mat = Bytes(32, 1), rnd = Bytes(16, 1),
                             big = Bytes(KDF_MAX_RAND + 1, 1);
  char* key = reinterpret_cast<char*>(k30.data());
  // The calls run while the table is being built, from top to bottom and all on b; the loop below
  // just compares results. A row that succeeded would re-key b and spoil the final check. The send
  // rows without a receive side fail because b was keyed directly and holds no key material for a
  // send side to use.
  struct Case {
    const char* name;
    int expected;
    int result;
  } cases[] = {
      {"profile 9", 34, p.b.EnableRecvSRTP(9, key, 30)},
      {"profile 0", 34, p.b.EnableRecvSRTP(0, key, 30)},
      {"profile 3", 34, p.b.EnableSendSRTP(3, key, 30)},
      {"profile 4", 34, p.b.EnableSendSRTP(4, key, 30)},
      {"null key", 13, p.b.EnableRecvSRTP(1, nullptr, 30)},
      {"short key", 13, p.b.EnableRecvSRTP(1, reinterpret_cast<char*>(k29.data()), 29)},
      {"GCM key is 28", 13, p.b.EnableSendSRTP(8, key, 30)},
      {"material, profile 1", 34, p.b.EnableRecvSRTP(1, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
      {"material, profile 8", 34, p.b.EnableSendSRTP(8, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
      {"material, null inKey", 13, p.b.EnableRecvSRTP(7, 0, 1, 2, 3, nullptr, 32, rnd.data(), 16)},
      {"material, null randKey", 13, p.b.EnableRecvSRTP(7, 0, 1, 2, 3, mat.data(), 32, nullptr, 16)},
      {"material, negative randLen", 13, p.b.EnableRecvSRTP(7, 0, 1, 2, 3, mat.data(), 32, rnd.data(), -1)},
      {"material, empty inKey", 13, p.b.EnableRecvSRTP(7, 0, 1, 2, 3, mat.data(), 0, rnd.data(), 16)},
      {"material, inKey too long", 13, p.b.EnableRecvSRTP(7, 0, 1, 2, 3, big.data(), KDF_MAX_KEY + 1, rnd.data(), 16)},
      {"material, randKey too long", 13,
       p.b.EnableRecvSRTP(7, 0, 1, 2, 3, mat.data(), 32, big.data(), KDF_MAX_RAND + 1)},
      {"material send without receive side", 13, p.b.EnableSendSRTP(7, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
      {"SRTCP profile 1", 34, p.b.EnableRecvSRTCP(1, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
      {"SRTCP null inKey", 13, p.b.EnableRecvSRTCP(7, 0, 1, 2, 3, nullptr, 32, rnd.data(), 16)},
      {"SRTCP send without receive side", 13, p.b.EnableSendSRTCP(7, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
      {"SRTCP send profile 8", 34, p.b.EnableSendSRTCP(8, 0, 1, 2, 3, mat.data(), 32, rnd.data(), 16)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.name;
  // b still receives what a sends.
  Packet pkt = MakeRtp(5, kSsrcA);
  // Both protocols are tried, since with direct keying one lost receive context would break RTP
  // and RTCP together.
  ASSERT_EQ(0, p.a.ProtectRTP(pkt.data(), &pkt.len, kCapacity));
  unsigned int len = pkt.ulen();
  EXPECT_EQ(0, p.b.UnprotectRTP(pkt.data(), &len));
  Packet rtcp = MakeRtcp(kSsrcA);
  ASSERT_EQ(0, p.a.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
  len = rtcp.ulen();
  EXPECT_EQ(0, p.b.UnprotectRTCP(rtcp.data(), &len));
}

// Direct keying: one context per direction serves both protocols.
TEST(SrtpChannel, DirectKeyingSharesOneContextPerDirection) {
  Pair p;
  SetUpPair(p, kSuites[0]);
  // DisableSendSRTCP only forgets the shared context ...
  EXPECT_EQ(0, p.a.DisableSendSRTCP());
  EXPECT_FALSE(p.a.HasSendSRTCPContext());
  // If DisableSendSRTCP closed the context instead of forgetting it, the RTP packet below would go
  // through a freed context.
  ASSERT_TRUE(p.a.HasSendSRTPContext());
  Packet pkt = MakeRtp(9, kSsrcA);
  ASSERT_EQ(0, p.a.ProtectRTP(pkt.data(), &pkt.len, kCapacity));
  unsigned int len = pkt.ulen();
  EXPECT_EQ(0, p.b.UnprotectRTP(pkt.data(), &len));
  // ... which DisableSendSRTP then closes, once.
  EXPECT_EQ(0, p.a.DisableSendSRTP());
  EXPECT_FALSE(p.a.HasSendSRTPContext());

  // After the engine's disabling, RTCP is plain again both ways.
  DisableAll(p.b);
  EXPECT_FALSE(p.b.HasRecvSRTCPContext());
  Packet rtcp = MakeRtcp(kSsrcA);
  const std::vector<unsigned char> clear = rtcp.bytes();
  // Success with unchanged bytes shows that DisableAll also turned the SRTCP switch off; with the
  // switch on and no context, the packet would have been dropped.
  EXPECT_EQ(0, p.b.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
  len = rtcp.ulen();
  EXPECT_EQ(0, p.b.UnprotectRTCP(rtcp.data(), &len));
  EXPECT_EQ(clear, rtcp.bytes());
}

// Key-material SRTCP has contexts of its own, so closing the SRTP side does not end it. RTCP stays
// protected after DisableAll, and it takes CloseAll to remove the contexts and turn the switch
// off.
TEST(SrtpChannel, KeyMaterialSrtcpOutlivesDisableUntilStop) {
  Pair p;
  SetUpPair(p, kSuites[kMaterialSuite]);
  DisableAll(p.a);
  DisableAll(p.b);
  EXPECT_FALSE(p.a.HasSendSRTPContext());
  EXPECT_FALSE(p.b.HasRecvSRTPContext());
  Packet rtcp = MakeRtcp(kSsrcA);
  const int clearLen = rtcp.len;
  ASSERT_EQ(0, p.a.ProtectRTCP(rtcp.data(), &rtcp.len, kCapacity));
  // 16 bytes of tag, 4 of index and 4 of MKI: the packet is still fully protected.
  EXPECT_EQ(clearLen + 24, rtcp.len);
  unsigned int len = rtcp.ulen();
  EXPECT_EQ(0, p.b.UnprotectRTCP(rtcp.data(), &len));
  EXPECT_EQ(static_cast<unsigned int>(clearLen), len);

  p.a.CloseAll();
  p.b.CloseAll();
  EXPECT_FALSE(p.a.HasSendSRTCPContext());
  EXPECT_FALSE(p.b.HasRecvSRTCPContext());
  EXPECT_FALSE(p.a.IsSRTCPOn());
}

// The copies of key material live in the platform allocator and go (wiped)
// with the receive side, also when a side is set up again without disabling.
TEST(SrtpChannel, KeyMaterialCopiesAreFreedWithTheReceiveSide) {
  // Other blocks may already be live, so the counts below are differences from this value.
  const long base = QOZMemLiveBlocks();
  {
    CSrtpChannel ch;
    KeyMaterial m;
    ASSERT_EQ(0, EnableKeyMaterial(ch, m, 2, 3));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(ch, m, 8));
    // Two blocks for SRTP and two for SRTCP, the copies of the input key and of the random value
    // for each.
    EXPECT_EQ(base + 4, QOZMemLiveBlocks());
    // Setting up again must release the earlier copies before storing new ones; a leak would show
    // as base + 6.
    ASSERT_EQ(0, EnableKeyMaterial(ch, m, 2, 3));
    EXPECT_EQ(base + 4, QOZMemLiveBlocks());
    ch.DisableRecvSRTP();
    EXPECT_EQ(base + 2, QOZMemLiveBlocks());
    ch.DisableRecvSRTCP();
    EXPECT_EQ(base, QOZMemLiveBlocks());
    // Left open on purpose: the end of the scope must free these two copies through the
    // destructor.
    ASSERT_EQ(0, EnableKeyMaterial(ch, m, 2, 3));
  }
  EXPECT_EQ(base, QOZMemLiveBlocks());
}

// The key-id and MKI lines are for engineering builds only.
TEST(SrtpChannel, KeyIdLinesOnlyOnEngineeringBuilds) {
  CLogCapture log;
  g_engBinary = 0;
  CSrtpChannel ch;
  KeyMaterial m;
  // A key id other than 0 with key type 0 gives the MKI form that contains the id, so there is
  // something that a wrongly written line could show.
  m.keyId = 3;
  m.keyType = 0;
  ASSERT_EQ(0, EnableKeyMaterial(ch, m, 2, 3));
  // Proves that the set-up did log, so that the two absences below mean something.
  EXPECT_TRUE(log.Contains("EnableSendSRTP Entry, profile(7)"));
  EXPECT_FALSE(log.Contains("[I#]"));
  EXPECT_FALSE(log.Contains("keyId("));
}

TEST(SrtpChannel, SecretWipeClearsTheBytes) {
  CSrtpSecret s;
  std::vector<unsigned char> key = Bytes(32, 9);
  ASSERT_TRUE(s.Assign(key.data(), key.size()));
  EXPECT_EQ(0, std::memcmp(s.Data(), key.data(), key.size()));
  s.Wipe();
  // Wipe overwrites the bytes but keeps the buffer, which is why Data() can still be read here.
  // Reset is what leaves the secret empty.
  EXPECT_EQ(std::vector<unsigned char>(32, 0), std::vector<unsigned char>(s.Data(), s.Data() + 32));
  s.Reset();
  EXPECT_TRUE(s.Empty());
  EXPECT_FALSE(s.Assign(nullptr, 4));
}

// No line ever shows a key, a random value, a derived key or salt, even at
// the highest level on an engineering build.
TEST(SrtpChannel, NoKeyMaterialInAnyLogLine) {
  CLogCapture log;
  KeyMaterial m;
  // The id becomes the first half of the MKI, which the log may show; it is not among the secrets
  // collected below.
  m.keyId = 0x0A0B0C0D;
  m.keyType = 0;
  std::vector<std::string> secrets = {Hex(m.inKey), Hex(m.rand)};
  std::vector<unsigned char> direct = Bytes(30, 4);
  secrets.push_back(Hex(direct));
  // The ids that the set-ups below use: 2 and 3 for SRTP, 8 for SRTCP. For each one the 16-byte
  // key and 12-byte salt are derived here just to know what to search for. A new id in the set-ups
  // must be added here, or its keys go unchecked.
  for (unsigned char csId : {2, 3, 8}) {
    SrtpKeyMaterial rec{csId, m.inKey.data(), 32, m.rand.data(), 16};
    unsigned char out[16];
    keyDeriv(&rec, m.csbId, out, 16, KDF_LABEL_KEY);
    secrets.push_back(Hex(out, 16));
    keyDeriv(&rec, m.csbId, out, 12, KDF_LABEL_SALT);
    secrets.push_back(Hex(out, 12));
  }
  {
    // The scope ends before the log is read, so the lines that the destructors write while closing
    // contexts are searched too.
    Pair p;
    ASSERT_EQ(0, EnableKeyMaterial(p.a, m, 2, 3));
    ASSERT_EQ(0, EnableKeyMaterial(p.b, m, 3, 2));
    ASSERT_EQ(0, EnableKeyMaterialRtcp(p.a, m, 8));
    Packet pkt = MakeRtp(1, kSsrcA);
    p.a.ProtectRTP(pkt.data(), &pkt.len, kCapacity);
    // Damages the payload so that the receive failure and its logging run as well.
    pkt.buf[20] ^= 1;
    unsigned int len = pkt.ulen();
    p.b.UnprotectRTP(pkt.data(), &len);
    CSrtpChannel d;
    EnableDirect(d, 1, direct, 1, direct);
  }
  const std::vector<std::string> lines = log.Get();
  ASSERT_FALSE(lines.empty());
  // These three lines show that the engineering lines, the set-up and the closing were all
  // captured; without them the search could pass on a log that lacks the interesting parts.
  EXPECT_TRUE(log.Contains("[I#]MKI String 0a0b0c0d01020304"));
  EXPECT_TRUE(log.Contains("EnableRecvSRTP Entry, profile(7)"));
  EXPECT_TRUE(log.Contains("SRTP_CloseSession() free InKey "));
  for (const std::string& line : lines) {
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& s : secrets) {
      // Eight hexadecimal digits are the first four bytes of a secret, so a shortened dump is
      // found too. The line was lowered first because Hex may differ from it in case. The next
      // check looks for the same four bytes written raw.
      EXPECT_EQ(std::string::npos, lower.find(s.substr(0, 8))) << line;
      EXPECT_EQ(std::string::npos, line.find(std::string(reinterpret_cast<const char*>(FromHex(s).data()), 4)))
          << line;
    }
  }
}

}  // namespace

namespace {

// The send and receive threads keep going while the client's thread
// re-keys: every packet is either protected or dropped, never sent in the
// clear, and no context is freed under a packet step.
TEST(SrtpChannel, ReKeyingWhilePacketsFlow) {
  // Both channels use one key in both directions, so re-keying one before the other does not by
  // itself make the packets unreadable. Results on the receiving side are ignored: the test is
  // about what is sent and about contexts staying valid while in use.
  CSrtpChannel tx, rx;
  std::vector<unsigned char> key = Bytes(30, 1);
  ASSERT_EQ(0, EnableDirect(tx, 1, key, 1, key));
  ASSERT_EQ(0, EnableDirect(rx, 1, key, 1, key));
  std::atomic<bool> run{true};
  std::atomic<int> clearSent{0}, protectedSent{0};
  std::thread rtp([&] {
    uint16_t seq = 0;
    while (run) {
      Packet p = MakeRtp(seq++, kSsrcA, 100);
      const std::vector<unsigned char> clear = p.bytes();
      // A nonzero result is a drop, which is expected between disabling and enabling and is not
      // counted.
      if (tx.ProtectRTP(p.data(), &p.len, kCapacity) == 0) {
        ++protectedSent;
        if (p.bytes() == clear) ++clearSent;
        unsigned int len = p.ulen();
        rx.UnprotectRTP(p.data(), &len);
      }
    }
  });
  std::thread rtcp([&] {
    while (run) {
      Packet r = MakeRtcp(kSsrcA);
      const int before = r.len;
      // SRTCP adds at least an index and a tag, so success with the old length means that the
      // report would have left in clear.
      if (tx.ProtectRTCP(r.data(), &r.len, kCapacity) == 0 && r.len == before) ++clearSent;
      unsigned int len = r.ulen();
      rx.UnprotectRTCP(r.data(), &len);
    }
  });
  // A re-key closes the contexts and opens new ones with the switches left
  // on. Packets go out under every key before the next re-key: on a loaded
  // machine the packet threads may otherwise not run at all meanwhile.
  auto flowsOn = [&] {
    // Waits for the count to pass its present value, not for a fixed number, so it works at
    // whatever speed the packet threads run.
    const int seen = protectedSent.load();
    return vetest::Eventually([&] { return protectedSent.load() > seen; });
  };
  // A failed step ends the loop, not the test: the threads are joined first.
  bool flowing = flowsOn();
  EXPECT_TRUE(flowing) << "no packet under the first key";
  for (int i = 0; i < 40 && flowing; ++i) {
    // The order opens the gap under test: from here to the end of EnableDirect the switches are on
    // and contexts are missing, while both threads keep calling.
    tx.DisableSendSRTP();
    tx.DisableRecvSRTP();
    EXPECT_EQ(0, EnableDirect(tx, 1, key, 1, key));
    rx.DisableSendSRTP();
    rx.DisableRecvSRTP();
    EXPECT_EQ(0, EnableDirect(rx, 1, key, 1, key));
    flowing = flowsOn();
    EXPECT_TRUE(flowing) << "no packet under key " << i;
  }
  // The threads use this function's locals by reference, so they must stop and be joined before
  // the counters are read and the channels go away.
  run = false;
  rtp.join();
  rtcp.join();
  EXPECT_EQ(0, clearSent.load());
  // Without this, a run in which each packet was dropped would also satisfy the check for clear
  // packets.
  EXPECT_GT(protectedSent.load(), 0);
}

}  // namespace
