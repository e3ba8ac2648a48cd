// The CNAME capability string: what the transport sends (checked by tshark),
// and what the far end's string switches on.
#include <gtest/gtest.h>

#include <memory>

#include "RtcpTestKit.h"

using namespace rtcptest;

namespace {

const std::string kDomain = "@ims.localdomain";

// Hands the transport an SDES item as the stack would after parsing. Item type 1 is the CNAME. The
// item points into the local copy and has no terminator, so the length alone marks its end, and
// the text is valid only during the call.
void ReadFar(CTestTransport& t, const std::string& text) {
    std::string copy = text;
    RTCP_SDES_ITEM_S item{};
    item.ui8_item_type = 1;
    item.ui8_item_length = static_cast<uint8_t>(copy.size());
    item.ptrui8_item_data = reinterpret_cast<uint8_t*>(copy.data());
    t.RtcpCBReadSDES(&item);
}

}  // namespace

TEST(TransportCname, StringByOperatorModeReachesTheWire) {
    struct Case {
        int mode;
        std::string cname;
    };
    const Case cases[] = {{0, "zuqsq2" + kDomain}, {5, "zuqsq2sq3" + kDomain}, {2, "zuqsq2" + kDomain}};
    for (const Case& c : cases) {
        // The mode is read while the transport is configured. It is put back to 0 before the
        // checks, so the expected string shows that the CNAME was built earlier and kept.
        setOperatorMode(c.mode);
        CLink link;
        link.Configure(2000);
        link.transport.QOSConfigure(1000, 128, 30, 5, KMR_VFU_PLI);
        setOperatorMode(0);
        EXPECT_EQ(c.cname, link.transport.CName());
        EXPECT_TRUE(link.transport.CNamePending());
        CVirtualClock clock;
        ASSERT_TRUE(link.StartAndWaitFirstPass());
        EXPECT_FALSE(link.transport.CNamePending()) << "handed to the stack";
        // The passes move the clock on until the report interval of 2000 is over and the first
        // report, which carries the CNAME, goes out.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(CVirtualClock::Pass());
        ASSERT_TRUE(link.WaitRtcp(1));
        // Without tshark just the look at the wire is left out; the checks on the string and on
        // the hand-over have been made by then.
        if (!HaveTshark()) continue;
        std::vector<Bytes> datagrams;
        for (const auto& a : link.Rtcp()) datagrams.push_back(a.bytes);
        const auto lines = DissectDatagrams(datagrams, link.peer.RtcpPort(), "cname", {"rtcp.sdes.type", "rtcp.sdes.text"});
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ("1,0|" + c.cname, lines[0]) << "the CNAME item, then the end of the chunk";
    }
}

TEST(TransportCname, RebuildWhileRunningIsSentWithTheNextReport) {
    CLink link;
    link.Configure(2000);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    // This changes the transport's own copy of the mode and not the global one. UpdateCName then
    // rebuilds the string and marks it pending, and the next pass gives it to the stack.
    link.transport.SetOperatorModeCopy(4);
    link.transport.UpdateCName();
    EXPECT_TRUE(link.transport.CNamePending());
    ASSERT_TRUE(CVirtualClock::Pass());
    EXPECT_FALSE(link.transport.CNamePending());
    // With the pass above this makes twenty, the number it takes to reach the next report at an
    // interval of 2000.
    for (int i = 0; i < 19; ++i) ASSERT_TRUE(CVirtualClock::Pass());
    ASSERT_TRUE(link.WaitRtcp(1));
    RTCP_SDES_ITEM_S* item = nullptr;
    const Bytes report = link.Rtcp().back().bytes;
    unsigned mask = 0;
    // The peer's session has to parse the report first, since the SDES item is then read from that
    // session.
    ASSERT_EQ(RTP_OK, RTP_ParseRtcpPacket(link.peer.rtcp, report.data(), static_cast<int>(report.size()), &mask));
    ASSERT_EQ(RTP_OK, RTP_GetRtcpSdesItem(link.peer.rtcp, 1, &item));
    EXPECT_EQ("zuqsq2sq3" + kDomain, std::string(reinterpret_cast<char*>(item->ptrui8_item_data), item->ui8_item_length));
}

TEST(TransportCname, FarMarkersSwitchAvpfOnOnlyWhenShared) {
    struct Case {
        int mode;              // our operator mode
        std::string far;       // the far end's CNAME
        bool avpf;             // AVPF on afterwards
        bool armed;            // force flag still set
        int gop;               // forced GoP asked for (0: none)
    };
    // AVPF goes on when both strings share a marker. Mode 0 sends sq2, so a far sq3 has nothing in
    // common and also clears the force flag, while a string that is not recognized leaves the flag
    // set for a later one. Mode 4 sends both markers: a far end with sq2 alone asks for a GoP of
    // 4, one with both for 10.
    const Case cases[] = {
        {0, "zuqsq2" + kDomain, true, true, 0},
        {0, "zuqsq2" + kDomain + ".more", true, true, 0},
        {0, "zuqsq3" + kDomain, false, false, 0},       // nothing in common
        {0, "zuqxx2" + kDomain, false, true, 0},        // not our tag: ignored
        {0, "zuqsq2@elsewhere", false, true, 0},         // no domain: ignored
        {4, "zuqsq2" + kDomain, true, true, 4},
        {4, "zuqsq2sq3" + kDomain, true, true, 10},
        {0, "zuq", false, true, 0},                      // shorter than the domain
    };
    for (const Case& c : cases) {
        CListener listener;
        CTestTransport t;
        t.SetTransportListener(&listener);
        t.SetOperatorModeCopy(c.mode);
        t.UpdateCName();
        // UpdateCName arms the force flag. Without this check the rows that expect AVPF to stay
        // off could pass for the wrong reason.
        ASSERT_TRUE(t.ForceAvpfArmed());
        ReadFar(t, c.far);
        EXPECT_EQ(c.avpf, t.AvpfOn()) << c.far;
        EXPECT_EQ(c.avpf, t.GenericNackOn()) << c.far;
        EXPECT_EQ(c.armed, t.ForceAvpfArmed()) << c.far;
        const auto gop = listener.OfType(KMR_QOS_FORCED_GOP);
        if (c.gop == 0) {
            EXPECT_TRUE(gop.empty()) << c.far;
        } else {
            ASSERT_EQ(1u, gop.size()) << c.far;
            EXPECT_EQ(c.gop, gop[0].value);
        }
    }
}

TEST(TransportCname, MissingItemDisarmsAndAiScalingNeedsTheFarFactor) {
    CListener listener;
    CTestTransport t;
    t.SetTransportListener(&listener);
    t.UpdateCName();
    t.RtcpCBReadSDES(nullptr);
    EXPECT_FALSE(t.ForceAvpfArmed());
    RTCP_SDES_ITEM_S empty{};
    // The flag is armed again, as the missing item above has cleared it and the check for an item
    // of length 0 would otherwise prove nothing.
    t.UpdateCName();
    t.RtcpCBReadSDES(&empty);
    EXPECT_FALSE(t.ForceAvpfArmed());
    // Without a remote user AI scaling is neither switched on nor off.
    ReadFar(t, "zuqsq2VO_B_B" + kDomain);
    EXPECT_FALSE(t.IsAllowVireo());
    EXPECT_TRUE(listener.OfType(KMR_QOS_AI_DOWNSCALE).empty());
}

TEST(TransportCname, FarCnameReadFromReceiverOnlyCompounds) {
    CLink link;
    link.Configure(100000);
    CVirtualClock clock;
    ASSERT_TRUE(link.StartAndWaitFirstPass());
    // Arms the force flag, so the far markers can take effect; AVPF is confirmed to be off first,
    // which leaves the injected compound as the cause of the change.
    link.transport.UpdateCName();
    ASSERT_FALSE(link.transport.AvpfOn());
    // A receive-only far end sends RR + SDES, never an SR.
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()), Sdes(link.peer.Ssrc(), "zuqsq2" + kDomain)})));
    EXPECT_TRUE(link.transport.AvpfOn());
    EXPECT_TRUE(link.transport.GenericNackOn());
}

TEST(TransportCname, TwoTransportsFarMarkersSwitchFeedbackOn) {
    // A negotiated AVPF with NACK; B negotiated none, so B learns it from A's CNAME.
    const uint16_t aRtp = veports::ClaimPort(), aRtcp = veports::ClaimPort();
    // All four ports are claimed before either transport is set up, because each needs the other's
    // as its remote ports.
    const uint16_t bRtp = veports::ClaimPort(), bRtcp = veports::ClaimPort();
    CTestTransport a;
    CTestTransport b;
    auto configure = [](CTestTransport& t, uint16_t rtp, uint16_t rtcp, uint16_t farRtp, uint16_t farRtcp) {
        t.SetChannel(0);
        t.SetLocalIP("127.0.0.1");
        t.SetLocalPort(rtp);
        t.SetRTCPLocalRecvPort(rtcp);
        t.SetRemoteIP("127.0.0.1");
        t.SetRemotePort(farRtp);
        t.SetRTCPRemoteRecvPort(farRtcp);
        t.EnableRTCP(true, 200, 0);
    };
    configure(a, aRtp, aRtcp, bRtp, bRtcp);
    configure(b, bRtp, bRtcp, aRtp, aRtcp);
    // Only A starts with feedback on. B has to find A's marker in a real RTCP report, so this test
    // runs on the real clock with a short interval of 200 and waits for the result.
    a.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    b.SetAVPFType(0, 0);
    ASSERT_EQ(0, a.StartReceive());
    ASSERT_EQ(0, b.StartReceive());
    a.StartQoS();
    b.StartQoS();
    EXPECT_TRUE(WaitFor([&] { return b.AvpfOn() && b.GenericNackOn(); })) << "B never read A's markers";
    EXPECT_EQ("zuqsq2" + kDomain, a.CName());
    EXPECT_EQ(0, b.StopReceive());
    EXPECT_EQ(0, a.StopReceive());
}
