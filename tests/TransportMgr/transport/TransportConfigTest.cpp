// The transport's defaults and its configuration setters, on a transport
// that is not started.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "TransportTestSupport.h"
#include "Utility.h"

using transporttest::CTransportPeer;

namespace {

// Builds a fresh transport in nearly each case, applies setters without calling StartReceive, and
// compares the stored members and return codes with tables of expected values. Configuration that
// would arm timers or start threads on an open transport is expected here just to be kept. The
// operator mode is set by a free function rather than on the transport, so it outlives a transport
// and TearDown puts it back to 0 for the next test. The last test differs: it switches the event
// callback on one thread while another raises events, to show that callback and user data change
// as one pair.
class TransportConfig : public ::testing::Test {
protected:
    void TearDown() override { setOperatorMode(0); }
    transporttest::CPlatform platform;
};

TEST_F(TransportConfig, DefaultsAfterConstruction) {
    CTransportPeer t;
    EXPECT_EQ(120, t.GetSendPayloadType());
    EXPECT_EQ(120, t.GetRecvPayloadType());
    EXPECT_EQ(127, t.m_nFecPayloadType);
    EXPECT_EQ(90000u, t.m_nClockRate);
    EXPECT_EQ(320u, t.m_nSendWidth.load());
    EXPECT_EQ(240u, t.m_nSendHeight.load());
    EXPECT_EQ(1500u, t.m_nMaxKbps.load());
    EXPECT_EQ(128u, t.m_nMinKbps.load());
    EXPECT_EQ(30u, t.m_nMaxFps.load());
    EXPECT_EQ(1u, t.m_nMinFps.load());
    EXPECT_EQ(1024u, t.m_nRtpfbUpperBps.load());
    EXPECT_EQ(1200, t.m_prev_packet_size.load());
    EXPECT_EQ(34, t.m_nLastQualityIndicator.load());
    EXPECT_EQ(KMR_SESSION_TYPE_DEFAULT, t.GetSessionType());
    EXPECT_TRUE(t.m_bQoSOn.load());
    EXPECT_EQ(KMR_CODEC_H264, t.m_eSendCodecType.load());
    // Session and timer handles start at QOZ_INVALID_HANDLE, the value that later tests compare
    // with to tell whether a timer is armed.
    for (QOZHANDLE h : t.SessionHandles()) EXPECT_EQ(QOZ_INVALID_HANDLE, h);
    for (QOZHANDLE h : {t.m_hRtpTimer.load(), t.m_hRtcpTimer.load(), t.m_hQIndicatorTimer.load(),
                        t.m_hKeepAliveTimer.load(), t.m_hDowngradeTimer.load(), t.m_hNoVideoTimer.load()})
        EXPECT_EQ(QOZ_INVALID_HANDLE, h);
    EXPECT_EQ(nullptr, t.m_hRtp.load());
    EXPECT_EQ(nullptr, t.m_hRtcp.load());
    EXPECT_FALSE(t.IsTransportRunning());
    uint8_t* buffer = nullptr;
    int size = 0;
    t.GetPacketBuffer(&buffer, &size);
    EXPECT_NE(nullptr, buffer);
    EXPECT_EQ(1512, size);
    // A default CNAME of the user-at-domain form.
    EXPECT_NE(nullptr, std::strchr(t.m_szCName, '@'));
}

TEST_F(TransportConfig, PayloadTypeRange) {
    struct Row {
        int value;
        int result;
        int stored;
    };
    // The rows share one transport and depend on their order: a refused value must leave the last
    // accepted one in place. So -1 and 128 still read back 127, and 1000 reads back the 96 stored
    // just before it.
    const Row rows[] = {{0, 0, 0}, {127, 0, 127}, {-1, 1, 127}, {128, 1, 127}, {96, 0, 96}, {1000, 1, 96}};
    CTransportPeer t;
    for (const Row& r : rows) {
        EXPECT_EQ(r.result, t.SetSendPayloadFormat(r.value)) << r.value;
        EXPECT_EQ(r.stored, t.GetSendPayloadType()) << r.value;
        EXPECT_EQ(r.result, t.SetRecvPayloadFormat(r.value)) << r.value;
        EXPECT_EQ(r.stored, t.GetRecvPayloadType()) << r.value;
    }
}

TEST_F(TransportConfig, AddressesAreCutAndNullRefused) {
    CTransportPeer t;
    EXPECT_EQ(1, t.SetRemoteIP(nullptr));
    EXPECT_EQ(1, t.SetLocalIP(nullptr));
    // An address that is too long is not an error: 100 characters return 0 and are cut to 64,
    // still terminated, so the array needs room for at least 65 bytes. Only null gives 1.
    const std::string longText(100, '1');
    EXPECT_EQ(0, t.SetRemoteIP(longText.c_str()));
    EXPECT_EQ(64u, std::strlen(t.m_szRemoteAddr));
    EXPECT_EQ(0, t.SetLocalIP("fe80::1"));
    EXPECT_STREQ("fe80::1", t.m_szLocalAddr);
}

TEST_F(TransportConfig, QosConfigureDecidesScalerSupport) {
    struct Row {
        int width, height;
        KMR_SESSION_TYPE type;
        int operatorMode;  // 1: the QVGA test is true
        bool supported;
    };
    // Size, session type and mode decide together. VGA and 720p count in both orientations, but
    // just for the default session type. 320x240 needs mode 1 as well, and mode 1 helps neither
    // 1920x1080 nor a PTT session.
    const Row rows[] = {
        {640, 480, KMR_SESSION_TYPE_DEFAULT, 0, true},  {480, 640, KMR_SESSION_TYPE_DEFAULT, 0, true},
        {1280, 720, KMR_SESSION_TYPE_DEFAULT, 0, true}, {720, 1280, KMR_SESSION_TYPE_DEFAULT, 0, true},
        {640, 480, KMR_SESSION_TYPE_0, 0, false},       {640, 480, KMR_SESSION_TYPE_PTT, 0, false},
        {1920, 1080, KMR_SESSION_TYPE_DEFAULT, 1, false}, {320, 240, KMR_SESSION_TYPE_DEFAULT, 0, false},
        {320, 240, KMR_SESSION_TYPE_DEFAULT, 1, true},  {240, 320, KMR_SESSION_TYPE_PTT, 1, false},
    };
    for (const Row& r : rows) {
        // The mode is set before the transport is made, so construction and QOSConfigure both run
        // under the row's mode.
        setOperatorMode(r.operatorMode);
        CTransportPeer t;
        t.SetSendCodecInfo(15, r.width, r.height, 512000);
        t.SetSessionType(r.type);
        // Called after the codec size and the session type are stored, because the scaler decision
        // checked next has to reflect both.
        t.QOSConfigure(1500, 128, 30, 5, KMR_VFU_PLI);
        EXPECT_EQ(r.supported, t.IsScalerSupported())
            << r.width << "x" << r.height << " type " << r.type << " mode " << r.operatorMode;
        EXPECT_EQ(static_cast<bool>(IsAIScalerForQvgaEnabled()), r.operatorMode == 1);
    }
}

TEST_F(TransportConfig, QosConfigureRtpfbBoundByOperatorMode) {
    struct Row {
        int mode;
        unsigned maxKbps, minKbps;
        unsigned bound;
    };
    // The bound in bit/s is the minimum plus a share of the span between minimum and maximum: 80 %
    // in modes 0 and 7, 70 % in modes 4 to 6. With 1500 and 128 kbit/s the span is 1372, giving
    // 1225600 or 1088400. Equal limits leave no span, so 128000 remains.
    const Row rows[] = {
        {0, 1500, 128, 128000u + 1372u * 800u}, {4, 1500, 128, 128000u + 1372u * 700u},
        {5, 1500, 128, 128000u + 1372u * 700u}, {6, 1500, 128, 128000u + 1372u * 700u},
        {7, 1500, 128, 128000u + 1372u * 800u}, {0, 128, 128, 128000u},
        // A reversed pair takes the maximum as the minimum instead of wrapping.
        {0, 100, 300, 100000u},
    };
    for (const Row& r : rows) {
        setOperatorMode(r.mode);
        CTransportPeer t;
        t.QOSConfigure(r.maxKbps, r.minKbps, 30, 1, KMR_VFU_FIR);
        EXPECT_EQ(r.bound, t.m_nRtpfbUpperBps.load()) << r.mode << " " << r.maxKbps << "/" << r.minKbps;
        EXPECT_EQ(r.mode, t.m_nOperatorMode.load());
        // Must hold for the reversed row too: 100/300 is kept as 100/100, while the maximum reads
        // back as passed.
        EXPECT_LE(t.m_nMinKbps.load(), t.m_nMaxKbps.load());
        EXPECT_EQ(r.maxKbps, t.GetMaxBitrate());
    }
}

TEST_F(TransportConfig, AvpfMaskSetsEveryFlagAndRetransmission) {
    struct Row {
        int enable;
        unsigned mask;
        bool avpf, trr, nack, pli, sli, fir, tmmbr, rpsi;
    };
    // The enable argument drives m_bEnableAVPF alone; the mask sets the other flags even when
    // enable is 0, as the first and last rows show. 0x14 sets PLI and FIR, 0x28 sets SLI and
    // TMMBR, and bit 0x80 changes none of the flags checked.
    const Row rows[] = {
        {0, 0x7f, false, true, true, true, true, true, true, true},
        {1, 0x00, true, false, false, false, false, false, false, false},
        {1, 0x02, true, false, true, false, false, false, false, false},
        {1, 0x14, true, false, false, true, false, true, false, false},
        {1, 0x80 | 0x40, true, false, false, false, false, false, false, true},
        {0, 0x28, false, false, false, false, true, false, true, false},
    };
    for (const Row& r : rows) {
        CTransportPeer t;
        t.SetAVPFType(1, 0x7f);  // everything on first: each row must switch off what it leaves out
        t.SetAVPFType(r.enable, r.mask);
        EXPECT_EQ(r.avpf, t.m_bEnableAVPF.load()) << std::hex << r.mask;
        EXPECT_EQ(r.trr, t.m_bTrrInterval.load()) << std::hex << r.mask;
        EXPECT_EQ(r.nack, t.m_bGenericNack.load()) << std::hex << r.mask;
        // Retransmission has no bit of its own: it follows the generic NACK flag in both
        // directions.
        EXPECT_EQ(r.nack, t.m_bRetransmissionOn.load()) << std::hex << r.mask;
        EXPECT_EQ(r.pli, t.m_bPli.load()) << std::hex << r.mask;
        EXPECT_EQ(r.sli, t.m_bSli.load()) << std::hex << r.mask;
        EXPECT_EQ(r.fir, t.m_bFir.load()) << std::hex << r.mask;
        EXPECT_EQ(r.tmmbr, t.m_bTmmbr.load()) << std::hex << r.mask;
        EXPECT_EQ(r.rpsi, t.m_bRpsi.load()) << std::hex << r.mask;
    }
}

TEST_F(TransportConfig, SettingsBeforeTheStartOnlyStore) {
    CTransportPeer t;
    t.EnableRTCP(true, 2000, 64000);
    EXPECT_TRUE(t.m_bRTCPOn.load());
    EXPECT_EQ(2000, t.m_nRtcpInterval.load());
    EXPECT_EQ(64000, t.m_nRtcpBandwidth.load());
    EXPECT_FALSE(t.m_RTCPThreadRun.load());

    // The third and fourth arguments switch keep-alive on with an interval of 1000. Even together
    // with the receive-only status set below, no keep-alive timer may be armed while the transport
    // is closed.
    t.SetMediaConfig(false, 5, 1, 1000, 7, 1400);
    EXPECT_TRUE(t.m_bKeepAliveOn.load());
    EXPECT_EQ(1000, t.m_nKeepAliveInterval.load());
    t.SetChannelStatus(KMR_STATUS_RECVONLY);
    EXPECT_EQ(KMR_STATUS_RECVONLY, t.m_eChannelStatus.load());
    EXPECT_EQ(QOZ_INVALID_HANDLE, t.m_hKeepAliveTimer.load());

    // EnableForceAVPF on a closed transport starts no thread.
    t.EnableForceAVPF(0, 0x02);
    EXPECT_TRUE(t.m_bRetransmissionOn.load());
    // The retransmission flag is kept, but the send history stays at status 0.
    EXPECT_EQ(0, t.m_pSendHistory->GetBufferStatus());
}

// Whatever a caller passes, the milliseconds kept are what the seconds
// give, held at the int range; a negative time-out stays "off".
TEST_F(TransportConfig, TimeOutsInSecondsAreKeptWithoutOverflow) {
    CTransportPeer t;
    const int most = std::numeric_limits<int>::max();
    // With a 32-bit int the largest value is 2147483647, so 2147483 s still fits as 2147483000 ms.
    // One second more would be 2147484000 and is held at the maximum. The negative rows come after
    // the large ones, so their 0 must overwrite a value already stored.
    const struct {
        int seconds;
        int ms;
    } rows[] = {{5, 5000}, {0, 0}, {most / 1000, most / 1000 * 1000}, {most / 1000 + 1, most}, {most, most},
                {-1, 0}, {std::numeric_limits<int>::min(), 0}};
    for (const auto& r : rows) {
        t.SetMediaConfig(false, r.seconds, 0, 0, r.seconds, 1400);
        EXPECT_EQ(r.ms, t.m_nRtpTimeout.load()) << r.seconds;
        EXPECT_EQ(r.ms, t.m_nRtcpTimeout.load()) << r.seconds;
    }
}

TEST_F(TransportConfig, ResetReleasesTheDowngradeTimerAndKeepsIdentity) {
    CTransportPeer t;
    t.SetChannel(3);
    // Arms the downgrade timer even though the transport is not started, which gives the reset
    // below a live timer to release.
    t.EnableQOS(true, nullptr);
    EXPECT_NE(QOZ_INVALID_HANDLE, t.m_hDowngradeTimer.load());
    t.SetSendPayloadFormat(99);
    t.SetCodecType(KMR_CODEC_H265);
    // The reset takes the payload type from 99 back to its default of 120, but channel 3 and the
    // H.265 codec type survive it.
    t.InitializeSessionParameters();
    EXPECT_EQ(QOZ_INVALID_HANDLE, t.m_hDowngradeTimer.load());
    EXPECT_EQ(120, t.GetSendPayloadType());
    EXPECT_EQ(3, t.GetChannel());
    EXPECT_EQ(KMR_CODEC_H265, t.m_eSendCodecType.load());
}

// Two engine event callbacks, each counting whether it got its own user data.
struct EventSink {
    std::atomic<int> own{0};
    std::atomic<int> foreign{0};
};
// At namespace scope because the callbacks are plain functions and must name the sink they belong
// to.
EventSink g_sinkA, g_sinkB;
int CountA(void* user, int, int, int, int) {
    (user == &g_sinkA ? g_sinkA.own : g_sinkA.foreign).fetch_add(1);
    return 0;
}
// If the transport paired this function with the user data of the other callback, user would be
// &g_sinkA and the call would count as foreign in g_sinkB.
int CountB(void* user, int, int, int, int) {
    (user == &g_sinkB ? g_sinkB.own : g_sinkB.foreign).fetch_add(1);
    return 0;
}

// Each running path of the transport raises its events while the client may
// set another callback: a callback is only ever called with its own user
// data.
TEST_F(TransportConfig, AnEventCallbackGetsTheUserDataGivenWithIt) {
    CTransportPeer t;
    // Set before the client thread exists, so the first event already finds a complete pair.
    t.SetEventCallback(&CountA, &g_sinkA);
    // The client switches until this many events were raised while it did:
    // a fixed number of switches could all be over before the first event on
    // a loaded machine, and the test would see no event at all.
    constexpr int kRaised = 20000;
    std::atomic<int> raised{0};
    std::atomic<bool> done{false};
    std::thread client([&] {
        for (int i = 0; raised.load() < kRaised; ++i) {
            if (i % 2 == 0) {
                t.SetEventCallback(&CountB, &g_sinkB);
            } else {
                t.SetEventCallback(&CountA, &g_sinkA);
            }
        }
        // Set after the last switch. Each loop ends the other: the client runs until 20000 events
        // are raised, and this thread raises until it sees done, so the total may go somewhat past
        // 20000.
        done = true;
    });
    while (!done.load()) {
        t.RaiseEvent(20, -1, -1);
        raised.fetch_add(1);
    }
    client.join();
    // Without this check the test would also pass if no callback had been called at all.
    EXPECT_GT(g_sinkA.own.load() + g_sinkB.own.load(), 0);
    EXPECT_EQ(g_sinkA.foreign.load() + g_sinkB.foreign.load(), 0);
}

}  // namespace
