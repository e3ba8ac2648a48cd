// SRTP through the engine object: a re-key (disable, then enable) never lets
// a clear packet through, nor does a failed one; only a downgrade turns the
// protection off; key lengths are checked against the suite; a deleted
// channel leaves no keys in its slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "SrtpGlue.h"

namespace {

constexpr int kBuffer = 1512;
constexpr uint32_t kSsrc = 0x1A2B3C4D;

std::vector<unsigned char> Rtp(uint16_t seq) {
    std::vector<unsigned char> p(kBuffer, 0);
    const unsigned char header[12] = {0x80, 0x69, static_cast<unsigned char>(seq >> 8),
                                      static_cast<unsigned char>(seq), 0, 0, 0x10, 0, 0x1A, 0x2B, 0x3C, 0x4D};
    std::memcpy(p.data(), header, sizeof header);
    for (int i = 12; i < 112; ++i) p[i] = static_cast<unsigned char>(i);
    return p;
}

std::vector<unsigned char> Rtcp() {
    std::vector<unsigned char> p(kBuffer, 0);
    const unsigned char rr[8] = {0x80, 0xC9, 0x00, 0x01, 0x1A, 0x2B, 0x3C, 0x4D};
    std::memcpy(p.data(), rr, sizeof rr);
    return p;
}

// What the channel's four packet steps do with one clear packet each: 0 the
// packet went on, 1 it was dropped.
struct Steps {
    int rtpSend, rtpRecv, rtcpSend, rtcpRecv;
};

Steps Try(CSrtpChannel& srtp, uint16_t seq) {
    Steps s{};
    std::vector<unsigned char> rtp = Rtp(seq), rtcp = Rtcp();
    int length = 112;
    s.rtpSend = srtp.ProtectRTP(rtp.data(), &length, kBuffer);
    rtp = Rtp(seq);
    unsigned int ulength = 112;
    s.rtpRecv = srtp.UnprotectRTP(rtp.data(), &ulength);
    length = 8;
    s.rtcpSend = srtp.ProtectRTCP(rtcp.data(), &length, kBuffer);
    rtcp = Rtcp();
    ulength = 8;
    s.rtcpRecv = srtp.UnprotectRTCP(rtcp.data(), &ulength);
    return s;
}

void ExpectAllDropped(const Steps& s) {
    EXPECT_EQ(1, s.rtpSend);
    EXPECT_EQ(1, s.rtpRecv);
    EXPECT_EQ(1, s.rtcpSend);
    EXPECT_EQ(1, s.rtcpRecv);
}

struct Key {
    char bytes[64];
    Key() {
        for (int i = 0; i < 64; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    }
};

class EngineSrtp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, engine->KMR_CreateChannel());
        srtp = &engine->GetControlManager()->GetTransportManager(0)->Srtp();
    }
    int Enable(unsigned int length) { return engine->KMR_EnableSRTP(0, 1, key.bytes, length, 1, key.bytes, length); }

    EnginePtr engine = MakeEngine();
    CSrtpChannel* srtp = nullptr;
    Key key;
};

}  // namespace

// Between KMR_DisableSRTP and KMR_EnableSRTP, and after an enable that
// failed, nothing leaves or is taken in the clear: each packet is dropped
// and counted until keys are set again.
TEST_F(EngineSrtp, ReKeyGapAndFailedReKeyDropEveryClearPacket) {
    ASSERT_EQ(0, Enable(30));
    EXPECT_EQ(0, engine->KMR_DisableSRTP(0));
    EXPECT_TRUE(srtp->IsSRTPOn());
    EXPECT_TRUE(srtp->IsSRTCPOn());
    ExpectAllDropped(Try(*srtp, 1));

    EXPECT_EQ(PXR_SRTP_ERR_NO_KEY, Enable(5));
    ExpectAllDropped(Try(*srtp, 2));
    const _stSrtpStats stats = srtp->GetStats();
    EXPECT_EQ(2u, stats.rtpSendDropped);
    EXPECT_EQ(2u, stats.rtpRecvDropped);
    EXPECT_EQ(2u, stats.rtcpSendDropped);
    EXPECT_EQ(2u, stats.rtcpRecvDropped);

    // Keys again: protected packets leave, and a clear one still cannot come in.
    ASSERT_EQ(0, Enable(30));
    const Steps keyed = Try(*srtp, 3);
    EXPECT_EQ(0, keyed.rtpSend);
    EXPECT_EQ(1, keyed.rtpRecv);
    EXPECT_EQ(0, keyed.rtcpSend);
    EXPECT_EQ(1, keyed.rtcpRecv);
}

// Only the client's choice turns the protection off, and it says so.
TEST_F(EngineSrtp, DowngradeTurnsProtectionOffWithALevelOneLine) {
    ASSERT_EQ(0, Enable(30));
    engine->KMR_SetDebugLevel(1, &LogCapture::Sink);
    LogCapture::Clear();
    EXPECT_EQ(0, engine->KMR_DowngradeSRTP(0));
    EXPECT_TRUE(LogCapture::Contains("[0] SRTP switched off: packets go in the clear"));
    EXPECT_FALSE(srtp->IsSRTPOn());
    EXPECT_FALSE(srtp->IsSRTCPOn());
    EXPECT_FALSE(srtp->HasSendSRTPContext());
    EXPECT_FALSE(srtp->HasRecvSRTPContext());
    const Steps clear = Try(*srtp, 1);
    EXPECT_EQ(0, clear.rtpSend);
    EXPECT_EQ(0, clear.rtpRecv);
    EXPECT_EQ(0, clear.rtcpSend);
    EXPECT_EQ(0, clear.rtcpRecv);
}

// A direct key is the suite's master key followed by its master salt, and
// nothing else: a shorter one would make the library read past the
// caller's buffer, a longer one says the caller meant another suite.
TEST_F(EngineSrtp, DirectKeyLengthMustFitTheSuite) {
    struct Case {
        int profile;
        unsigned int length;
        bool nullKey;
        int expected;
    } cases[] = {
        {1, 30, false, 0},  {1, 29, false, 13}, {1, 31, false, 13}, {1, 0, false, 13},   {1, 30, true, 13},
        {2, 30, false, 0},  {2, 16, false, 13}, {5, 30, false, 0},  {5, 44, false, 13},  {7, 28, false, 0},
        {7, 30, false, 13}, {8, 44, false, 0},  {8, 30, false, 13}, {9, 30, false, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.profile) + "/" + std::to_string(c.length) + (c.nullKey ? " null" : ""));
        char* bytes = c.nullKey ? nullptr : key.bytes;
        EXPECT_EQ(c.expected, engine->KMR_EnableSRTP(0, c.profile, bytes, c.length, c.profile, bytes, c.length));
        EXPECT_EQ(c.expected == 0, srtp->HasRecvSRTPContext());
        EXPECT_EQ(c.expected == 0, srtp->HasSendSRTPContext());
        engine->KMR_DisableSRTP(0);
    }
}

// The next channel in a deleted channel's slot starts with no switch and no
// context, AES-GCM SRTCP included: it can never send with the keys of the
// channel before it.
TEST_F(EngineSrtp, DeletedChannelLeavesNoKeysInItsSlot) {
    unsigned char material[32], random[16];
    for (int i = 0; i < 32; ++i) material[i] = static_cast<unsigned char>(0x40 + i);
    for (int i = 0; i < 16; ++i) random[i] = static_cast<unsigned char>(0x90 + i);
    ASSERT_EQ(0, engine->KMR_EnableSRTP(0, PXR_SRTP_AEAD_AES_128_GCM, 5, 0, 1, 77, material, 32, random, 16, 0xFF));
    ASSERT_EQ(0, engine->KMR_EnableSRTCP(0, PXR_SRTP_AEAD_AES_128_GCM, 5, 0, 1, 77, material, 32, random, 16));
    ASSERT_TRUE(srtp->HasSendSRTCPContext());
    ASSERT_EQ(0, engine->KMR_DeleteChannel(0));

    ASSERT_EQ(0, engine->KMR_CreateChannel());
    EXPECT_FALSE(srtp->IsSRTPOn());
    EXPECT_FALSE(srtp->IsSRTCPOn());
    EXPECT_FALSE(srtp->HasSendSRTPContext());
    EXPECT_FALSE(srtp->HasRecvSRTPContext());
    EXPECT_FALSE(srtp->HasSendSRTCPContext());
    EXPECT_FALSE(srtp->HasRecvSRTCPContext());
    std::vector<unsigned char> rtp = Rtp(9);
    const std::vector<unsigned char> clear = rtp;
    int length = 112;
    EXPECT_EQ(0, srtp->ProtectRTP(rtp.data(), &length, kBuffer));
    EXPECT_EQ(112, length);
    EXPECT_EQ(clear, rtp);
    const _stSrtpStats stats = srtp->GetStats();
    EXPECT_EQ(0u, stats.rtpSendDropped + stats.rtpRecvDropped + stats.rtcpSendDropped + stats.rtcpRecvDropped);

    // A keyed channel that was never started is reset the same way.
    ASSERT_EQ(0, Enable(30));
    ASSERT_EQ(0, engine->KMR_DeleteChannel(0));
    ASSERT_EQ(0, engine->KMR_CreateChannel());
    EXPECT_FALSE(srtp->IsSRTPOn());
    EXPECT_FALSE(srtp->HasSendSRTPContext());
}
