// A protected camera call seen from the wire: a far end of UDP sockets
// keeps every datagram the session sends, and plain libsrtp contexts with
// the session's send keys check each of them, across a successful re-key,
// a failed one, a re-key after it and the client's downgrade.
#include <cstdio>
#include <cstring>

#include "AdapterFixture.h"
#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "SrtpFarEnd.h"
#include "window/WindowTesting.h"

using namespace kivotest;

namespace {

constexpr uint32_t kKeyLength = 30;
constexpr size_t kMediaPerPhase = 8;

struct Key {
    uint8_t bytes[kKeyLength];
    explicit Key(uint8_t seed) {
        for (uint32_t i = 0; i < kKeyLength; ++i) bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    }
};

void Suite(SrtpInfo& srtp, Key& send, Key& recv, uint32_t length = kKeyLength) {
    srtp.algorithm = 0;
    srtp.sendCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
    srtp.recvCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
    srtp.sendKey = send.bytes;
    srtp.sendKeyLength = length;
    srtp.recvKey = recv.bytes;
    srtp.recvKeyLength = length;
}

// A clear H.264 RTP packet of payload type 105: its payload starts with a
// NAL header whose forbidden bit is 0 and whose type is a slice, a
// parameter set, STAP-A or FU-A.
bool IsClearH264(const Datagram& d) {
    const std::vector<uint8_t>& b = d.bytes;
    if (d.rtcp || b.size() < 13 || (b[0] >> 6) != 2 || (b[1] & 0x7F) != 105) return false;
    size_t at = 12 + 4 * static_cast<size_t>(b[0] & 0x0F);
    if ((b[0] & 0x10) != 0) {
        if (b.size() < at + 4) return false;
        at += 4 + 4 * static_cast<size_t>(b[at + 2] << 8 | b[at + 3]);
    }
    if (b.size() <= at || (b[at] & 0x80) != 0) return false;
    const int type = b[at] & 0x1F;
    return (type >= 1 && type <= 8) || type == 24 || type == 28;
}

// A clear RTP packet of the session's payload type from the far end.
std::vector<uint8_t> ForgedRtp(uint16_t seq) {
    std::vector<uint8_t> p = {0x80, 105, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 9,
                              0x0F, 0x0E, 0x0D, 0x0C, 0x65, 0x88};
    p.resize(200, 0x42);
    return p;
}

// What a datagram looked like, for a failure message: its size, whether it
// reads as clear media, and its first header bytes.
std::string Describe(const Datagram& d) {
    std::string text = ": " + std::to_string(d.bytes.size()) + " bytes" + (IsClearH264(d) ? ", clear H.264," : ",");
    char hex[4];
    for (size_t i = 0; i < d.bytes.size() && i < 16; ++i) {
        std::snprintf(hex, sizeof(hex), " %02x", d.bytes[i]);
        text += hex;
    }
    return text;
}

class SrtpWire : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        preview = WindowTestCreateSurface();
        display = WindowTestCreateSurface();
        ASSERT_EQ(KivoSetPreviewSurface(adapter, preview.get(), 0), 0);
        ASSERT_EQ(KivoSetDisplaySurface(adapter, display.get(), 0), 0);
        ASSERT_EQ(KivoStartPreview(adapter, kSession, 1), 0);
    }
    void TearDown() override {
        KivoStopChannel(adapter, kSession);
        KivoStopPreview(adapter);
        KivoSetDisplaySurface(adapter, nullptr, 0);
        KivoSetPreviewSurface(adapter, nullptr, 0);
        AdapterTest::TearDown();
    }
    CSrtpChannel& Srtp() {
        return concrete->GetEngine()->GetControlManager()->GetTransportManager(ChannelOf(kSession))->Srtp();
    }
    // Waits for kMediaPerPhase media datagrams from now on, and a report
    // when asked; the index of the first datagram of the phase.
    size_t NextPhase(bool withReport = false) {
        const size_t mark = far.Count();
        EXPECT_TRUE(far.WaitFor(
            [&] { return far.MediaSince(mark) >= kMediaPerPhase && (!withReport || far.RtcpSince(mark) >= 1); }));
        return mark;
    }

    static constexpr int kSession = 10;
    CFarEnd far;
    android::sp<android::Surface> preview, display;
};

}  // namespace

TEST_F(SrtpWire, NoClearPacketLeavesAcrossReKeysUntilTheClientDowngrades) {
    ASSERT_TRUE(far.Bound());
    Key send1(1), recv1(2), send2(3), recv2(4), send3(5), recv3(6);
    SessionConfig config(veports::ClaimPortPair(), far.Port());
    SrtpInfo srtp;
    Suite(srtp, send1, recv1);
    config.info.SrtpInfo = &srtp;
    ASSERT_EQ(KivoStartChannel(adapter, kSession, 3, &config.info), 0);
    NextPhase(true);

    // A successful re-key: the gap between disabling and enabling sends nothing.
    Suite(srtp, send2, recv2);
    ASSERT_EQ(KivoModifyChannel(adapter, kSession, &config.info), 0);
    NextPhase(true);

    // A failed re-key: packets are dropped and counted, both ways, until keys come.
    Suite(srtp, send3, recv3, 5);
    const _stSrtpStats before = Srtp().GetStats();
    ASSERT_EQ(KivoModifyChannel(adapter, kSession, &config.info), -1);
    const size_t failedMark = far.Count();
    for (uint16_t seq = 100; seq < 105; ++seq) far.SendTo(false, config.connection.localPort, ForgedRtp(seq));
    far.SendTo(true, config.connection.localPort + 1, {0x80, 0xC9, 0x00, 0x01, 0x0F, 0x0E, 0x0D, 0x0C});
    EXPECT_TRUE(far.WaitFor([&] {
        const _stSrtpStats now = Srtp().GetStats();
        const bool dropped = now.rtpSendDropped >= before.rtpSendDropped + 5 &&
                             now.rtpRecvDropped >= before.rtpRecvDropped + 5 &&
                             now.rtcpSendDropped >= before.rtcpSendDropped + 1 &&
                             now.rtcpRecvDropped >= before.rtcpRecvDropped + 1;
        return dropped || far.MediaSince(failedMark) >= kMediaPerPhase;
    }));

    // Keys again after the failure.
    Suite(srtp, send3, recv3);
    ASSERT_EQ(KivoModifyChannel(adapter, kSession, &config.info), 0);
    const size_t keyedAgainMark = NextPhase();

    // The client's own choice: no SRTP record. Said at level 1, then clear.
    TakeLogged();
    config.info.SrtpInfo = nullptr;
    ASSERT_EQ(KivoModifyChannel(adapter, kSession, &config.info), 0);
    EXPECT_EQ(CountLogged("SRTP switched off"), 2);  // the adapter's line and the engine's
    const size_t clearMark = NextPhase();

    CSrtpReceiver key1(send1.bytes), key2(send2.bytes), key3(send3.bytes);
    ASSERT_TRUE(key1.Ok() && key2.Ok() && key3.Ok());
    const std::vector<Datagram> wire = far.Received();
    size_t protectedRtp = 0, protectedRtcp = 0, clearMedia = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
        const Datagram& d = wire[i];
        if (CFarEnd::IsKeepAlive(d)) continue;
        if (i >= clearMark) {
            clearMedia += IsClearH264(d);
            continue;
        }
        // Before the downgrade every datagram authenticates with a key in force.
        const bool authentic = key1.Accepts(d) || key2.Accepts(d) || key3.Accepts(d);
        EXPECT_TRUE(authentic) << "datagram " << i << (d.rtcp ? " (RTCP)" : " (RTP)") << " is not protected"
                               << (i >= keyedAgainMark ? ", once keyed again" : i >= failedMark ? ", after the failed re-key" : "")
                               << Describe(d);
        (d.rtcp ? protectedRtcp : protectedRtp) += authentic;
    }
    EXPECT_GE(protectedRtp, 3 * kMediaPerPhase);
    EXPECT_GE(protectedRtcp, 1u);
    EXPECT_GE(clearMedia, kMediaPerPhase);
    EXPECT_EQ(KivoStopChannel(adapter, kSession), 0);
}
