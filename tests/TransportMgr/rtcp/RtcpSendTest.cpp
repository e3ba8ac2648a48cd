// The RTCP thread on the virtual clock: report schedule and kinds, TMMBN
// answers, I-frame request feedback by kind, the stale far-end rule, the
// congestion events, start/stop and the stack callback. tshark reads what
// reached the far end.
#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include "RemoteUser.h"
#include "RtcpTestKit.h"

using namespace rtcptest;

namespace {

// Copies only the payloads of what the far end has received, in the form DissectDatagrams takes.
std::vector<Bytes> Datagrams(CLink& link) {
    std::vector<Bytes> out;
    for (const auto& a : link.Rtcp()) out.push_back(a.bytes);
    return out;
}

}  // namespace

TEST(TransportRtcpSend, ReportKindsByStatusOneIntervalAfterStart) {
    struct Case {
        _KMR_CHANNEL_STATUS status;
        const char* types;  // packet types tshark finds in the compound
    };
    // 200 is a sender report, 201 a receiver report and 202 the SDES that goes with either. Only
    // the receive-only channel has nothing to report as a sender.
    const Case cases[] = {{KMR_STATUS_NSENDRECV, "200,202"}, {KMR_STATUS_RECVONLY, "201,202"},
                          {KMR_STATUS_SENDONLY, "200,202"}};
    for (const Case& c : cases) {
        CLink link;
        link.Configure(2000);
        link.transport.SetChannelStatus(c.status);
        CVirtualClock clock;
        ASSERT_TRUE(link.StartAndWaitFirstPass());
        // A plain Pass() moves the clock by 100 ms, so 19 passes make 1900 ms, one short of the
        // 2000 ms interval.
        for (int i = 0; i < 19; ++i) ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(0u, link.CompoundsSent()) << "no report before one interval";
        ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(1u, link.CompoundsSent());
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(2u, link.CompoundsSent());
        // CompoundsSent() counts at the sender; the datagrams still have to arrive before they can
        // be dissected.
        ASSERT_TRUE(link.WaitRtcp(2));
        // Without tshark the schedule has still been checked; only the look at the packet contents
        // is left out.
        if (!HaveTshark()) continue;
        const auto lines = DissectDatagrams(Datagrams(link), link.peer.RtcpPort(), "kinds", {"rtcp.pt", "rtcp.sdes.text"});
        ASSERT_EQ(2u, lines.size());
        for (const std::string& line : lines) {
            const auto f = Split(line, '|');
            ASSERT_EQ(2u, f.size()) << line;
            EXPECT_EQ(c.types, f[0]);
            EXPECT_EQ(link.transport.CName(), f[1]);
        }
    }
}

TEST(TransportRtcpSend, PttReportsFiveSecondsApartAfterTheFirst) {
    CLink link;
    link.Configure(2000);
    // The session type overrides the configured spacing: the first report still comes after 2000
    // ms, the later ones 5000 ms apart.
    link.transport.SetSessionType(KMR_SESSION_TYPE_PTT);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(1u, link.CompoundsSent());
    // At 2000 ms spacing two more reports would have gone out in these 4.9 s, so a count of 1
    // proves the longer spacing.
    for (int i = 0; i < 49; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(1u, link.CompoundsSent()) << "4.9 s after the first report";
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.CompoundsSent());
}

TEST(TransportRtcpSend, EachReceivedTmmbrIsAnsweredByOneTmmbnOnConsecutivePasses) {
    CLink link;
    // The long interval keeps scheduled reports away, so each compound counted below is a TMMBN
    // answer.
    link.Configure(100000);
    link.transport.SetAVPFType(1, KMR_AVPF_TMMBR);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    const uint32_t me = link.transport.GetLocalSSRC();
    const uint32_t far = link.peer.Ssrc();
    // 728 kbit/s: exponent 3, mantissa 91000.
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(far), Tmmbr(far, me, 3, 91000)})));
    // The second request repeats the first and still has to be answered: the owed answers are
    // counted, not merged. The bit rate is mantissa times 2^exponent, 91000 * 8 = 728000.
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(far), Tmmbr(far, me, 3, 91000)})));
    EXPECT_EQ(2, link.transport.OwedTmmbn());
    // One owed answer leaves per pass, so two requests take two passes and the third pass sends
    // nothing.
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(1u, link.CompoundsSent());
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.CompoundsSent());
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.CompoundsSent()) << "nothing more is owed";
    EXPECT_EQ(0, link.transport.OwedTmmbn());
    ASSERT_TRUE(link.WaitRtcp(2));
    if (!HaveTshark()) return;
    const auto lines = DissectDatagrams(Datagrams(link), link.peer.RtcpPort(), "tmmbn",
                               {"rtcp.rtpfb.fmt", "rtcp.rtpfb.tmmbr.fci.ssrc", "rtcp.rtpfb.tmmbr.fci.exp", "rtcp.rtpfb.tmmbr.fci.mantissa"});
    ASSERT_EQ(2u, lines.size());
    char ssrc[16];
    // tshark prints an SSRC as 0x and eight hex digits, so the expected text is built the same
    // way.
    std::snprintf(ssrc, sizeof(ssrc), "0x%08x", far);
    for (const std::string& line : lines) {
        const auto f = Split(line, '|');
        ASSERT_EQ(4u, f.size()) << line;
        // Transport feedback format 4 is TMMBN; a TMMBR would be 3. The answer names the far end
        // and gives back the exponent and mantissa it asked for.
        EXPECT_EQ("4", f[0]);
        EXPECT_EQ(ssrc, f[1]);
        EXPECT_EQ("3", f[2]);
        EXPECT_EQ("91000", f[3]);
    }
}

TEST(TransportRtcpSend, OwedTmmbnAnswersAreBounded) {
    CLink link;
    link.Configure(100000);
    link.transport.SetAVPFType(1, KMR_AVPF_TMMBR);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    const uint32_t far = link.peer.Ssrc();
    // No pass runs between the requests, so none is answered meanwhile and all 12 pile up against
    // the limit; 4 of them get no answer.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(far), Tmmbr(far, link.transport.GetLocalSSRC(), 0, 100000)})));
    }
    EXPECT_EQ(8, link.transport.OwedTmmbn()) << "a burst of requests keeps the thread busy for 8 passes at most";
    // Two passes more than the 8 owed answers need, to show that sending stops when the debt is
    // paid.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(8u, link.CompoundsSent());
    EXPECT_EQ(0, link.transport.OwedTmmbn());
}

TEST(TransportRtcpSend, IFrameRequestGoesOutAsTheConfiguredKind) {
    struct Case {
        _VFU_TYPE vfu;
        unsigned avpf;
        const char* fmt;  // payload-specific feedback format
    };
    // The request kind and the AVPF feedback type have to agree, so each row sets both; the last
    // column is the format number expected on the wire.
    const Case cases[] = {{KMR_VFU_PLI, KMR_AVPF_PLI, "1"},
                          {KMR_VFU_SLI, KMR_AVPF_SLI, "2"},
                          {KMR_VFU_RPSI, KMR_AVPF_RPSI, "3"},
                          {KMR_VFU_FIR, KMR_AVPF_FIR, "4"}};
    for (const Case& c : cases) {
        CLink link;
        link.Configure(100000);
        link.transport.QOSConfigure(1000, 128, 30, 5, c.vfu);
        link.transport.SetAVPFType(1, c.avpf);
        CVirtualClock clock;
        ASSERT_TRUE(link.StartAndWaitFirstPass());
        // Nothing is received from the far end in this test, so its SSRC is handed over directly
        // for the feedback to have a stream to name.
        link.transport.LearnFar(link.peer.Ssrc());
        ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(0u, link.CompoundsSent()) << "no request is due";
        link.transport.AskIFrame();
        ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(1u, link.CompoundsSent());
        ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(1u, link.CompoundsSent()) << "one request per ask";
        ASSERT_TRUE(link.WaitRtcp(1));
        if (!HaveTshark()) continue;
        const auto lines = DissectDatagrams(Datagrams(link), link.peer.RtcpPort(), "vfu", {"rtcp.pt", "rtcp.psfb.fmt"});
        ASSERT_EQ(1u, lines.size());
        const auto f = Split(lines[0], '|');
        ASSERT_EQ(2u, f.size()) << lines[0];
        // 206 is the packet type of payload-specific feedback. It is searched for and not
        // compared, because the compound carries other packets as well.
        EXPECT_NE(std::string::npos, f[0].find("206")) << f[0];
        EXPECT_EQ(c.fmt, f[1]);
    }
}

TEST(TransportRtcpSend, SilentFarEndGetsLocalIFrameEvery2500msOnceArmed) {
    CLink link;
    link.Configure(100000);
    link.transport.SetAVPFType(1, 0);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());  // the first pass arms the pacing
    // 25 passes of 100 ms make exactly 2500 ms, and the rule asks for more than that, so the first
    // request comes on pass 26.
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(0u, link.listener.OfType(KMR_QOS_IFRAME).size()) << "2500 ms is not yet more than 2500";
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(1u, link.listener.OfType(KMR_QOS_IFRAME).size());
    // The pacing starts again at each request, so the second one needs another 26 passes, not 25.
    for (int i = 0; i < 26; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.listener.OfType(KMR_QOS_IFRAME).size());

    // RTCP comes back: no requests while it is fresh; a new silence asks at once.
    ASSERT_TRUE(link.InjectAndWait(EmptyRr(link.peer.Ssrc())));
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.listener.OfType(KMR_QOS_IFRAME).size());
    // The far end counts as fresh for about 4000 ms after its packet. The last request is much
    // older than 2500 ms by then, so pacing adds no further wait; two passes leave room for the
    // exact edge.
    ASSERT_TRUE(CVirtualClock::Pass());
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(3u, link.listener.OfType(KMR_QOS_IFRAME).size());
}

TEST(TransportRtcpSend, CongestionIndicationRaisedOnChangeOnlyWithoutTmmbr) {
    for (bool tmmbr : {false, true}) {
        CLink link;
        link.Configure(100000);
        link.transport.SetAVPFType(1, tmmbr ? KMR_AVPF_TMMBR : 0);
        CVirtualClock clock;
        ASSERT_TRUE(link.StartAndWaitFirstPass());
        // Several passes with the state unchanged: event 32 must be raised once, not once per
        // pass, and not at all when TMMBR does the job.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(CVirtualClock::Pass());
        EXPECT_EQ(tmmbr ? 0 : 1, link.events.Count(32));
        EXPECT_EQ(0, link.events.Count(33));
    }
}

TEST(TransportRtcpSend, StopTwiceAndCallbackReasons) {
    CLink link;
    link.Configure(2000);
    // StartReceive() already starts the RTCP thread, so the explicit start after it finds it
    // running and still returns 0.
    ASSERT_EQ(0, link.transport.StartReceive());
    EXPECT_EQ(0, link.transport.StartRTCPSend()) << "already running";
    EXPECT_EQ(0, link.transport.StopRTCPSend());
    // 1 tells the caller there was no running thread to stop.
    EXPECT_EQ(1, link.transport.StopRTCPSend());
    // Shows that the thread can be started again after a stop; StopReceive() at the end then has
    // to deal with a running one.
    EXPECT_EQ(0, link.transport.StartRTCPSend());

    void* buffer = nullptr;
    CTransportManager::rtcpCB(nullptr, RTCP_NOTIFY_GET_BUFFER, &link.transport, nullptr, &buffer);
    EXPECT_NE(nullptr, buffer);
    // A marker address: if the callback wrote to its output for an unknown reason code, the
    // pointer would no longer match.
    void* untouched = &buffer;
    CTransportManager::rtcpCB(nullptr, static_cast<RTCP_NOTIFY_REASON_E>(7), &link.transport, nullptr, &untouched);
    EXPECT_EQ(static_cast<void*>(&buffer), untouched);
    CTransportManager::rtcpCB(nullptr, RTCP_NOTIFY_GET_BUFFER, nullptr, nullptr, &untouched);  // no transport
    CTransportManager::rtcpCB(nullptr, RTCP_NOTIFY_RECEIVED, &link.transport, nullptr, nullptr);  // no record
    EXPECT_EQ(0, link.transport.StopReceive());
}

TEST(TransportRtcpSend, RecordedFarStreamAsksForAnIntraFrameEvery20Passes) {
    // Declared before the link so that it is destroyed after it; the transport holds a pointer to
    // it until the detach at the end.
    CRemoteUser remote;
    CLink link;
    link.Configure(100000);
    link.transport.QOSConfigure(1000, 128, 30, 5, KMR_VFU_PLI);
    link.transport.SetAVPFType(1, KMR_AVPF_PLI);
    link.transport.SetRemoteUserInstance(&remote, 0);
    remote.EnableRecording(nullptr);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    link.transport.LearnFar(link.peer.Ssrc());
    link.transport.StartQoS();
    // While the far stream is recorded an intra frame is asked for every 20 passes, so 19 must not
    // send anything.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(0u, link.CompoundsSent());
    ASSERT_TRUE(CVirtualClock::Pass());
    ASSERT_TRUE(CVirtualClock::Pass());  // the request made due on pass 20 leaves with that pass or the next
    EXPECT_EQ(1u, link.CompoundsSent());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.CompoundsSent());
    remote.DisableRecording();
    // Two full periods without recording, so a request that was still being scheduled would show
    // up.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_EQ(2u, link.CompoundsSent()) << "no recording, no requests";
    link.transport.SetRemoteUserInstance(nullptr, 0);
}

TEST(TransportRtcpSend, ReportsLeaveProtectedWithAnSrtcpContext) {
    CLink link;
    link.Configure(2000);
    link.transport.SetSRTCPOn(true);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    // 30 bytes are the 16-byte AES-128 key followed by the 14-byte salt.
    unsigned char key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    // The key is set before any pass has run, well ahead of the first report at 2000 ms, so that
    // report already leaves protected.
    ASSERT_EQ(0, link.transport.EnableSendSRTP(1, reinterpret_cast<char*>(key), sizeof(key)));
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    ASSERT_EQ(1u, link.CompoundsSent());
    ASSERT_TRUE(link.WaitRtcp(1));
    Bytes wire = link.Rtcp().at(0).bytes;

    // The far end's libsrtp with the same key takes it, and finds our SR.
    srtp_policy_t policy;
    // Zeroing first matters: srtp_create() follows the policy's next pointer, which has to be null
    // for a single policy.
    std::memset(&policy, 0, sizeof(policy));
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = ssrc_any_inbound;
    policy.key = key;
    policy.window_size = 128;
    srtp_t far = nullptr;
    ASSERT_EQ(srtp_err_status_ok, srtp_create(&far, &policy));
    // srtp_unprotect_rtcp() decrypts in place and lowers this length to that of the plain packet;
    // wire keeps its full size, which the size check below relies on.
    int length = static_cast<int>(wire.size());
    EXPECT_EQ(srtp_err_status_ok, srtp_unprotect_rtcp(far, wire.data(), &length));
    // SRTCP leaves the first 8 bytes in the clear, so the type alone proves nothing; the unprotect
    // status and the 14 trailer bytes show the protection.
    EXPECT_EQ(200, wire[1]);
    EXPECT_EQ(wire.size(), static_cast<size_t>(length) + 4 + 10) << "E flag and index, then the 80-bit tag";
    srtp_dealloc(far);
}
