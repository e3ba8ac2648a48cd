// SRTP keying at the start and on modification, over real libsrtp contexts
// on 127.0.0.1, and what a modification changes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AdapterFixture.h"
#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "VeTestSupport.h"
#include "window/WindowTesting.h"

using namespace kivotest;

namespace {

// Master key and salt of a 128-bit AES-CM suite.
constexpr uint32_t kKeyLength = 30;

struct Keys {
    uint8_t a[kKeyLength];
    uint8_t b[kKeyLength];
    Keys() {
        for (uint32_t i = 0; i < kKeyLength; ++i) {
            a[i] = static_cast<uint8_t>(0xA0 + i);
            b[i] = static_cast<uint8_t>(0x3C ^ (i * 7));
        }
    }
};

// A crypto-suite record naming the caller's keys, which stay the caller's.
void Suite(SrtpInfo& srtp, const uint8_t* send, const uint8_t* recv, uint32_t length = kKeyLength) {
    srtp.algorithm = 0;
    srtp.sendCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
    srtp.recvCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
    srtp.sendKey = const_cast<uint8_t*>(send);
    srtp.sendKeyLength = length;
    srtp.recvKey = const_cast<uint8_t*>(recv);
    srtp.recvKeyLength = length;
}

std::string Hex(const uint8_t* bytes, size_t n, bool upper) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), upper ? "%02X" : "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// True when no forwarded line shows any 6-byte run of the key, raw or in hex.
bool KeyNeverLogged(const std::vector<std::string>& lines, const uint8_t* key) {
    for (const std::string& line : lines) {
        for (uint32_t at = 0; at + 6 <= kKeyLength; ++at) {
            const std::string raw(reinterpret_cast<const char*>(key + at), 6);
            if (line.find(raw) != std::string::npos || line.find(Hex(key + at, 6, false)) != std::string::npos ||
                line.find(Hex(key + at, 6, true)) != std::string::npos)
                return false;
        }
    }
    return true;
}

// Lines of the adapter's own "keys set up from nothing" notice.
int FreshKeyingLines() {
    std::lock_guard<std::mutex> guard(LogLock());
    int n = 0;
    for (const std::string& line : Logged())
        n += line.size() >= 12 && line.compare(line.size() - 12, 12, "SRTP Enabled") == 0;
    return n;
}

// The adapter with the SRTP state of a session's channel readable.
class SrtpModify : public AdapterTest {
protected:
    CSrtpChannel& Srtp(int sessionId) {
        return concrete->GetEngine()->GetControlManager()->GetTransportManager(ChannelOf(sessionId))->Srtp();
    }
    // Starts a session keyed with the first keys.
    void StartKeyed(int sessionId) {
        Suite(first, keys.a, keys.b);
        config.info.SrtpInfo = &first;
        ASSERT_EQ(KivoStartChannel(adapter, sessionId, 3, &config.info), 0);
    }

    Keys keys;
    SessionConfig config{veports::ClaimPortPair(), veports::ClaimPortPair()};
    SrtpInfo first;
};

}  // namespace

TEST_F(AdapterTest, SrtpSessionsOnLoopbackStartWithCrossedKeysAndNeverLogThem) {
    Keys keys;
    const int portA = veports::ClaimPortPair();
    const int portB = veports::ClaimPortPair();
    SessionConfig a(portA, portB);
    SessionConfig b(portB, portA);
    SrtpInfo srtpA, srtpB;
    Suite(srtpA, keys.a, keys.b);
    Suite(srtpB, keys.b, keys.a);
    a.info.SrtpInfo = &srtpA;
    b.info.SrtpInfo = &srtpB;
    ASSERT_EQ(KivoStartChannel(adapter, 10, 3, &a.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 11, 3, &b.info), 0);
    // The same keys again: no SRTP change, and the modification holds.
    EXPECT_EQ(KivoModifyChannel(adapter, 10, &a.info), 0);
    EXPECT_GE(CountLogged("SRTP paramater No change found"), 1);
    EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
    const std::vector<std::string> lines = TakeLogged();
    EXPECT_TRUE(KeyNeverLogged(lines, keys.a));
    EXPECT_TRUE(KeyNeverLogged(lines, keys.b));
}

TEST_F(AdapterTest, AStartWhoseKeysCannotBeSetUpFailsAndFreesTheId) {
    Keys keys;
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    SrtpInfo shortKeys;
    Suite(shortKeys, keys.a, keys.b, 5);
    config.info.SrtpInfo = &shortKeys;
    EXPECT_EQ(KivoStartChannel(adapter, 60, 3, &config.info), -1);
    EXPECT_EQ(CountLogged("[E#] CHBF : Enable SRTP Failed"), 1);
    EXPECT_EQ(ChannelOf(60), -1);

    // A suite the engine has no code for is refused rather than run unprotected.
    SrtpInfo unknown;
    Suite(unknown, keys.a, keys.b);
    unknown.sendCryptoSuite = "AES_256_CM_HMAC_SHA1_80";
    config.info.SrtpInfo = &unknown;
    EXPECT_EQ(KivoStartChannel(adapter, 60, 3, &config.info), -1);
    EXPECT_EQ(CountLogged("[E#] CHBF : Enable SRTP Failed"), 2);

    SrtpInfo good;
    Suite(good, keys.a, keys.b);
    config.info.SrtpInfo = &good;
    EXPECT_EQ(KivoStartChannel(adapter, 60, 3, &config.info), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 60), 0);
}

TEST_F(SrtpModify, ModificationRekeysDisablesAndKeysAgain) {
    StartKeyed(70);
    CSrtpChannel& srtp = Srtp(70);

    // New send key: disable, then enable with the new keys.
    uint8_t newKey[kKeyLength];
    memcpy(newKey, keys.a, kKeyLength);
    newKey[0] ^= 0xFF;
    SrtpInfo rekey;
    Suite(rekey, newKey, keys.b);
    config.info.SrtpInfo = &rekey;
    TakeLogged();
    EXPECT_EQ(KivoModifyChannel(adapter, 70, &config.info), 0);
    EXPECT_EQ(CountLogged("SRTP paramater No change found"), 0);
    EXPECT_TRUE(srtp.HasSendSRTPContext());

    // No SRTP record: SRTP is switched off, said at level 1, and the copy
    // goes, so the old keys given again key the channel once more.
    config.info.SrtpInfo = nullptr;
    EXPECT_EQ(KivoModifyChannel(adapter, 70, &config.info), 0);
    EXPECT_EQ(CountLogged("[Kivo] no SRTP record: SRTP switched off (sessionId=70)"), 1);
    EXPECT_FALSE(srtp.IsSRTPOn());
    TakeLogged();
    config.info.SrtpInfo = &rekey;
    EXPECT_EQ(KivoModifyChannel(adapter, 70, &config.info), 0);
    EXPECT_EQ(FreshKeyingLines(), 1);
    EXPECT_TRUE(srtp.IsSRTPOn());
    EXPECT_TRUE(srtp.HasSendSRTPContext());

    // A failed re-key ends the modification and leaves the channel protected
    // without keys; the same keys again are a change that keys it.
    SrtpInfo broken;
    Suite(broken, keys.b, keys.a, 5);
    config.info.SrtpInfo = &broken;
    EXPECT_EQ(KivoModifyChannel(adapter, 70, &config.info), -1);
    EXPECT_TRUE(srtp.IsSRTPOn());
    EXPECT_FALSE(srtp.HasSendSRTPContext());
    EXPECT_FALSE(srtp.HasRecvSRTPContext());
    TakeLogged();
    config.info.SrtpInfo = &rekey;
    EXPECT_EQ(KivoModifyChannel(adapter, 70, &config.info), 0);
    EXPECT_EQ(CountLogged("SRTP paramater No change found"), 0);
    EXPECT_TRUE(srtp.HasSendSRTPContext());

    EXPECT_EQ(KivoModifyChannel(adapter, 70, nullptr), -1);
    EXPECT_EQ(KivoModifyChannel(adapter, 71, &config.info), -1);
    EXPECT_EQ(KivoStopChannel(adapter, 70), 0);
}

// After a failed re-key the client may still choose the clear: a record
// less modification switches the protection off.
TEST_F(SrtpModify, DowngradeAfterAFailedReKeyTurnsProtectionOff) {
    StartKeyed(72);
    CSrtpChannel& srtp = Srtp(72);
    SrtpInfo broken;
    Suite(broken, nullptr, keys.a);  // a key missing for its length
    config.info.SrtpInfo = &broken;
    EXPECT_EQ(KivoModifyChannel(adapter, 72, &config.info), -1);
    EXPECT_TRUE(srtp.IsSRTPOn());
    EXPECT_FALSE(srtp.HasSendSRTPContext());

    config.info.SrtpInfo = nullptr;
    EXPECT_EQ(KivoModifyChannel(adapter, 72, &config.info), 0);
    EXPECT_FALSE(srtp.IsSRTPOn());
    EXPECT_FALSE(srtp.IsSRTCPOn());
    EXPECT_EQ(KivoStopChannel(adapter, 72), 0);
}

// Asking for protection with a suite the engine has no code for fails the
// modification and leaves the channel protected, never in the clear.
TEST_F(SrtpModify, UnknownSuiteOnAClearSessionKeepsItClosed) {
    ASSERT_EQ(KivoStartChannel(adapter, 73, 3, &config.info), 0);
    SrtpInfo unknown;
    Suite(unknown, keys.a, keys.b);
    unknown.sendCryptoSuite = "AES_256_CM_HMAC_SHA1_80";
    config.info.SrtpInfo = &unknown;
    EXPECT_EQ(KivoModifyChannel(adapter, 73, &config.info), -1);
    EXPECT_TRUE(Srtp(73).IsSRTPOn());
    EXPECT_FALSE(Srtp(73).HasSendSRTPContext());
    EXPECT_EQ(KivoStopChannel(adapter, 73), 0);
}

TEST_F(AdapterTest, ModificationOfTheSendingSessionRestartsMediaOnlyForACodecChange) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 80, 3, &config.info), 0);
    TakeLogged();
    EXPECT_EQ(KivoModifyChannel(adapter, 80, &config.info), 0);
    EXPECT_EQ(CountLogged("[Kivo] mLastBitrate"), 0);
    config.codec.bitrate = 512000;
    EXPECT_EQ(KivoModifyChannel(adapter, 80, &config.info), 0);
    EXPECT_EQ(CountLogged("[Kivo] mLastBitrate 384000 -> new bitrate 512000"), 1);
    // The media run again after the restart: a second start is refused.
    EXPECT_EQ(KivoResumeChannel(adapter, 80), -1);
    // A new far-end port reaches the engine; the stored copy follows it.
    config.connection.remotePort = veports::ClaimPortPair();
    EXPECT_EQ(KivoModifyChannel(adapter, 80, &config.info), 0);
    EXPECT_EQ(CountLogged("[Kivo] set same remotePort"), 2);
    EXPECT_EQ(KivoModifyChannel(adapter, 80, &config.info), 0);
    EXPECT_EQ(CountLogged("[Kivo] set same remotePort"), 3);
    EXPECT_EQ(KivoStopChannel(adapter, 80), 0);
}

TEST_F(AdapterTest, CameraVideoCrossesAProtectedCallOnLoopback) {
    Keys keys;
    android::sp<android::Surface> preview = WindowTestCreateSurface();
    android::sp<android::Surface> display = WindowTestCreateSurface();
    ASSERT_EQ(KivoSetPreviewSurface(adapter, preview.get(), 0), 0);
    ASSERT_EQ(KivoSetDisplaySurface(adapter, display.get(), 0), 0);
    ASSERT_EQ(KivoStartPreview(adapter, 10, 1), 0);
    const int portA = veports::ClaimPortPair();
    const int portB = veports::ClaimPortPair();
    SessionConfig a(portA, portB);
    SessionConfig b(portB, portA);
    SrtpInfo srtpA, srtpB;
    Suite(srtpA, keys.a, keys.b);
    Suite(srtpB, keys.b, keys.a);
    a.info.SrtpInfo = &srtpA;
    b.info.SrtpInfo = &srtpB;
    ASSERT_EQ(KivoStartChannel(adapter, 10, 1, &a.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 11, 2, &b.info), 0);
    // Only packets that authenticate with the crossed keys make a frame.
    EXPECT_TRUE(vetest::Eventually([&] { return listener.Has(11, 5); }));
    EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
    EXPECT_EQ(KivoStopPreview(adapter), 0);
    KivoSetDisplaySurface(adapter, nullptr, 0);
    KivoSetPreviewSurface(adapter, nullptr, 0);
}
