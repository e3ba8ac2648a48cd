// Learning the senders of a group call: a packet whose MKI names the
// configured group key but an unknown crypto-session-bundle id adds a
// stream for its sender, only once it has proved itself, and for at most
// kMaxGroupSenders senders.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "SrtpTestUtil.h"

using namespace srtptest;

namespace {

constexpr unsigned kGroupKeyId = 0x4D4B0001;

KeyMaterial Group(unsigned csbId, unsigned keyId = kGroupKeyId, int keyType = 0) {
  KeyMaterial m;
  m.keyId = keyId;
  m.keyType = keyType;
  m.csbId = csbId;
  return m;
}

// A member sends with its own csbId; everyone derives with csId 5.
struct Member {
  CSrtpChannel ch;
  uint32_t ssrc;
  uint16_t seq;
  Member(uint32_t s, KeyMaterial m, uint16_t firstSeq = 1) : ssrc(s), seq(firstSeq) {
    EXPECT_EQ(0, EnableKeyMaterial(ch, m, 5, 5));
  }
  Packet Next() {
    Packet p = MakeRtp(seq++, ssrc, 120);
    EXPECT_EQ(0, ch.ProtectRTP(p.data(), &p.len, kCapacity));
    return p;
  }
};

int Receive(CSrtpChannel& rx, Packet p) {
  unsigned int len = p.ulen();
  return rx.UnprotectRTP(p.data(), &len);
}

TEST(SrtpGroup, NewMemberIsLearnedOnceThenReceivedDirectly) {
  CLogCapture log;
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Member m(0xA1, Group(200));
  Packet p = m.Next();
  const std::vector<unsigned char> clear = MakeRtp(1, 0xA1, 120).bytes();
  unsigned int len = p.ulen();
  ASSERT_EQ(0, rx.UnprotectRTP(p.data(), &len));
  EXPECT_EQ(clear, std::vector<unsigned char>(p.buf.begin(), p.buf.begin() + len));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
  EXPECT_TRUE(log.Contains("[I#]MKI Length 8 MKI String 4d4b0001000000c8"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
  EXPECT_EQ(0u, rx.GetStats().rtpRecvDropped);
}

TEST(SrtpGroup, LearningPacketCannotBeReplayed) {
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Member m(0xA2, Group(201));
  Packet p = m.Next();
  Packet copy = p;
  ASSERT_EQ(0, Receive(rx, p));
  EXPECT_EQ(1, Receive(rx, copy));
}

TEST(SrtpGroup, WrongKeyIdIsDroppedWithItsLine) {
  CLogCapture log;
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Member m(0xB1, Group(200, 77));
  EXPECT_EQ(1, Receive(rx, m.Next()));
  EXPECT_TRUE(log.Contains("[F#] SRTP : Wrong MKI: configuredGroupId(1296760833), calculatedId(77)"));
  EXPECT_TRUE(log.Contains("[F#][25] Fail [0]: hSrtpSession="));  // status, then channel
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
  EXPECT_EQ(1u, rx.GetStats().rtpRecvDropped);
}

TEST(SrtpGroup, OnlyAGroupKeyWithAKeyIdLearns) {
  struct Case {
    const char* name;
    unsigned keyId;
    int keyType;
  } cases[] = {{"private key", kGroupKeyId, 1}, {"group key without key id", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLogCapture log;
    CSrtpChannel rx;
    ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100, c.keyId, c.keyType), 5, 5));
    Member m(0xC1, Group(200, c.keyId, c.keyType));
    EXPECT_EQ(1, Receive(rx, m.Next()));
    EXPECT_EQ(1, Receive(rx, m.Next()));
    EXPECT_EQ(0u, rx.GetStats().learnedSenders);
    EXPECT_FALSE(log.Contains("Wrong MKI"));
  }
}

// A forged packet with the right key id changes nothing: no stream is kept
// for it, and a genuine sender is learned afterwards all the same.
TEST(SrtpGroup, ForgedPacketsLeaveNoStream) {
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Member m(0xD1, Group(300));
  Packet forged = m.Next();
  forged.buf[30] ^= 0x10;
  EXPECT_EQ(1, Receive(rx, forged));
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);

  // A forged re-key of a learned sender (same SSRC, another csbId) neither
  // replaces nor breaks its stream.
  Member impostor(0xD1, Group(301), 50);
  Packet fake = impostor.Next();
  fake.buf[40] ^= 1;
  EXPECT_EQ(1, Receive(rx, fake));
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
}

TEST(SrtpGroup, ReKeyedSenderReplacesItsStream) {
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Member m(0xE1, Group(400));
  ASSERT_EQ(0, Receive(rx, m.Next()));
  ASSERT_EQ(0, EnableKeyMaterial(m.ch, Group(401), 5, 5));
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
}

TEST(SrtpGroup, AtMostThirtyTwoSendersAreLearned) {
  CLogCapture log;
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  std::vector<std::unique_ptr<Member>> members;
  for (unsigned i = 0; i < CSrtpChannel::kMaxGroupSenders + 1; ++i)
    members.push_back(std::make_unique<Member>(0x1000 + i, Group(1000 + i)));
  for (unsigned i = 0; i < CSrtpChannel::kMaxGroupSenders; ++i) ASSERT_EQ(0, Receive(rx, members[i]->Next())) << i;
  EXPECT_EQ(1, Receive(rx, members.back()->Next()));
  EXPECT_TRUE(log.Contains("group sender limit 32 reached"));
  EXPECT_EQ(32u, rx.GetStats().learnedSenders);
  EXPECT_EQ(0, Receive(rx, members.front()->Next()));
  // Disabling forgets them.
  rx.DisableRecvSRTP();
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
}

// A member that joins after the sender's sequence numbers wrapped learns
// the roll-over count from the trailer; the tag vouches for it.
TEST(SrtpGroup, LateJoinerTakesTheRolloverCountFromTheTrailer) {
  Member m(0xF1, Group(500), 65530);
  for (int i = 0; i < 8; ++i) m.Next();  // 65530 .. 1, unseen
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  Packet lying = m.Next();
  lying.buf[lying.len - 1] = 0;  // claims roll-over count 0
  EXPECT_EQ(1, Receive(rx, lying));
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
}

TEST(SrtpGroup, ShortPacketsAreDroppedBeforeAnyRead) {
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  for (int len : {0, 3, 12, 15, 16, 19, 23}) {
    Packet p = MakeRtp(1, 0x77, 40);
    unsigned int l = static_cast<unsigned int>(len);
    EXPECT_EQ(1, rx.UnprotectRTP(p.data(), &l)) << len;
  }
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
}

// A packet too short for its MKI and tag whose last bytes before the
// trailer read as the configured MKI (with no payload: time stamp = key id,
// SSRC = bundle id) is dropped before the library sees it, which would read
// far past it.
TEST(SrtpGroup, PacketShorterThanMkiAndTagIsDroppedBeforeTheLibrary) {
  const unsigned csbId = 100;
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(csbId), 5, 5));
  const unsigned char mki[8] = {kGroupKeyId >> 24, (kGroupKeyId >> 16) & 0xFF, (kGroupKeyId >> 8) & 0xFF,
                                kGroupKeyId & 0xFF, 0, 0, 0, csbId};
  // Header and payload, then the trailer; a whole packet holds an 8-byte MKI
  // and a 16-byte tag behind the header.
  for (int payload = 0; payload < 8 + 16; ++payload) {
    Packet p = MakeRtp(1, 0x77, payload);
    std::vector<unsigned char> exact(p.buf.begin(), p.buf.begin() + 12 + payload);
    std::copy(mki, mki + 8, exact.end() - 8);
    exact.insert(exact.end(), {0, 0, 0, 0});
    unsigned int len = static_cast<unsigned int>(exact.size());
    EXPECT_EQ(1, rx.UnprotectRTP(exact.data(), &len)) << payload;
  }
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
  EXPECT_EQ(24u, rx.GetStats().rtpRecvDropped);
}

}  // namespace

namespace {

// Random damage to genuine packets (bytes changed, lengths cut or grown)
// never reads outside the packet, never learns a sender and leaves the
// genuine stream working.
TEST(SrtpGroup, MutatedPacketsAreDroppedWithoutHarm) {
  CSrtpChannel rx;
  ASSERT_EQ(0, EnableKeyMaterial(rx, Group(100), 5, 5));
  ASSERT_EQ(0, EnableKeyMaterialRtcp(rx, Group(100), 8));
  Member m(0x5151, Group(200));
  CSrtpChannel rtcpTx;
  ASSERT_EQ(0, EnableKeyMaterialRtcp(rtcpTx, Group(100), 8));
  uint32_t state = 12345;
  auto next = [&state] { return state = state * 1103515245u + 12345u; };
  int accepted = 0;
  for (int i = 0; i < 2000; ++i) {
    const bool rtcp = i % 4 == 3;
    Packet p = rtcp ? MakeRtcp(0x5151) : m.Next();
    if (rtcp) {
      ASSERT_EQ(0, rtcpTx.ProtectRTCP(p.data(), &p.len, kCapacity));
    }
    const int kind = static_cast<int>(next() % 3);
    if (kind == 0) {
      p.buf[next() % p.len] ^= static_cast<unsigned char>(1 + next() % 255);
    } else if (kind == 1) {
      p.len = static_cast<int>(next() % p.len);
    } else {
      p.buf[next() % p.len] ^= 0x40;
      p.len = std::min(kCapacity, p.len + static_cast<int>(next() % 8));
    }
    // Only exactly what is in the buffer is handed over, so that a read past
    // the length shows up under the address sanitizer.
    std::vector<unsigned char> exact(p.buf.begin(), p.buf.begin() + p.len);
    unsigned int len = static_cast<unsigned int>(exact.size());
    accepted += rtcp ? (rx.UnprotectRTCP(exact.data(), &len) == 0) : (rx.UnprotectRTP(exact.data(), &len) == 0);
  }
  EXPECT_EQ(0, accepted);
  EXPECT_EQ(0u, rx.GetStats().learnedSenders);
  EXPECT_EQ(0, Receive(rx, m.Next()));
  EXPECT_EQ(1u, rx.GetStats().learnedSenders);
}

}  // namespace
