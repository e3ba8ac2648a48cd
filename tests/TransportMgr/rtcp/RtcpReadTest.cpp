// Reading the far end's RTCP: sender reports, generic NACK rate handling and
// the resend table, intra-frame requests (PLI and FIR), RTCP coming back
// after its time-out, and SRTCP refusing forged packets before they count.
#include <gtest/gtest.h>

#include <memory>

#include "RtcpTestKit.h"

using namespace rtcptest;

namespace {

// A started link on the virtual clock whose RTCP thread sleeps.
struct CStartedLink {
    CLink link;
    // Held by pointer because the virtual clock must not exist until Start() has configured the
    // link, and must be gone before the link is torn down.
    std::unique_ptr<CVirtualClock> clock;

    // The order matters: the link is configured, the virtual clock takes over, and only then do
    // the threads start, so they run on virtual time from their first pass. The default interval
    // of 100000 ms keeps scheduled reports out of tests that only inject packets.
    bool Start(int rtcpInterval = 100000) {
        link.Configure(rtcpInterval);
        clock = std::make_unique<CVirtualClock>();
        return link.StartAndWaitFirstPass();
    }
    ~CStartedLink() { clock.reset(); }  // the clock goes off before the transport stops
    uint32_t Me() { return link.transport.GetLocalSSRC(); }
    uint32_t Far() { return link.peer.Ssrc(); }
};

}  // namespace

TEST(TransportRtcpRead, SenderReportTimesAndEvent117ReceiverReportNone) {
    CStartedLink s;
    ASSERT_TRUE(s.Start());
    // A receiver report carries no sender information, so it must leave event 117 unraised; this
    // is the baseline for the sender report that follows.
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Sdes(s.Far(), "far@ims.localdomain")})));
    EXPECT_EQ(0, s.link.events.Count(117));
    // 2208988800 is the number of seconds from 1900, where NTP time starts, to 1970. The fraction
    // 0x80000000 is half of 2^32, so the expected time is 500 ms after the Unix epoch.
    ASSERT_TRUE(s.link.InjectAndWait(Join({Sr(s.Far(), 2208988800u, 0x80000000u, 123456), Sdes(s.Far(), "far@x")})));
    EXPECT_EQ(1, s.link.events.Count(117));
    uint32_t rtpTs = 0;
    uint64_t ntpMs = 0;
    s.link.transport.GetRtcpTimeInfo(&rtpTs, &ntpMs);
    EXPECT_EQ(123456u, rtpTs);
    EXPECT_EQ(500u, ntpMs);
    EXPECT_TRUE(s.link.transport.RtcpReceived());
}

TEST(TransportRtcpRead, GenericNackCapsRatePacesFrameSkipAndFillsResendTable) {
    CStartedLink s;
    // The 20 frames/s given here lead to the 50 ms wait checked in the resend table below.
    s.link.transport.SetSendCodecInfo(20, 640, 480, 900000);
    s.link.transport.QOSConfigure(1000, 128, 30, 5, KMR_VFU_PLI);
    s.link.transport.EnableQOS(true, nullptr);
    ASSERT_TRUE(s.Start());
    s.link.transport.SetSendRate(20, 900000);
    // The 15 is the frame rate that paces frame skips: 2000 / 15 gives about 133 ms between two of
    // them.
    s.link.transport.SetRequested(0, 15);
    unsigned target = s.link.transport.QoS().GetTargetBps();
    ASSERT_GT(target, 300000u) << "the rate adaptation starts above the cap used here";
    s.link.transport.SetRtpfbUpper(300000);

    // A generic NACK names one number plus a 16-bit mask of those after it. Base 500 with mask
    // 0x0003 has bits 0 and 1 set, so 500, 501 and 502 are reported lost.
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Nack(s.Far(), s.Me(), 500, 0x0003)})));
    EXPECT_EQ(1u, s.link.listener.OfType(KMR_QOS_FRAME_SKIP).size());
    auto rates = s.link.listener.OfType(KMR_QOS_BITRATE);
    ASSERT_EQ(1u, rates.size());
    // The listener is given the cap, not the higher target the adaptation started from.
    EXPECT_EQ(300000, rates[0].value);
    EXPECT_TRUE(s.link.transport.IsNackReceived());
    {
        // The table is shared with the resend thread, so its lock is held while the entries are
        // read.
        CQozMutexGuard guard(s.link.transport.ResendMutex());
        const RETRANSMISSION_REQUEST* table = s.link.transport.ResendTable();
        ASSERT_NE(nullptr, table);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(500 + i, table[i].seq);
            EXPECT_EQ(2, table[i].count);
            EXPECT_EQ(50, table[i].wait) << "1000 / 20 frames/s";
        }
        EXPECT_EQ(0, table[3].count);
    }

    // Same tick: the frame skip is paced (2000 / 15 ms); the rate is unchanged.
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Nack(s.Far(), s.Me(), 600, 0)})));
    EXPECT_EQ(1u, s.link.listener.OfType(KMR_QOS_FRAME_SKIP).size());
    EXPECT_EQ(1u, s.link.listener.OfType(KMR_QOS_BITRATE).size());
    // 134 ms is the first whole millisecond past the pacing time of 2000 / 15 = 133.3 ms, so the
    // next NACK may skip a frame again.
    ASSERT_TRUE(CVirtualClock::Pass(134));
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Nack(s.Far(), s.Me(), 700, 0)})));
    EXPECT_EQ(2u, s.link.listener.OfType(KMR_QOS_FRAME_SKIP).size());
}

TEST(TransportRtcpRead, ResendTableRules) {
    CStartedLink s;
    ASSERT_TRUE(s.Start());  // no generic NACK: no resend thread empties the table
    // Fills the record from the front and does not check its size, so the lists passed in must
    // stay short.
    auto record = [](std::initializer_list<int> seqs) {
        PXR_RetransmissionData r{};
        for (int seq : seqs) r.aui32SeqNum[r.ui32Count++] = static_cast<uint32_t>(seq);
        return r;
    };
    CTestTransport& t = s.link.transport;
    // An entry is pending while its count is at least 1; the position in the table does not matter
    // here.
    auto active = [&t] {
        int n = 0;
        for (int i = 0; i < CTransportManager::kResendTableEntries; ++i) n += t.ResendTable()[i].count >= 1 ? 1 : 0;
        return n;
    };
    PXR_RetransmissionData r = record({10, 11, 12});
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ(3, active());
    // The record starts with the same number as the one before it, yet it has to be compared
    // number by number: 3 pending plus 20 and 21 makes 5.
    r = record({10, 20, 21});
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ(5, active()) << "same first number: 10 is pending already, 20 and 21 are new";
    r = record({11, 13});
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ(6, active()) << "11 is pending already";
    PXR_RetransmissionData many{};
    // Six entries are pending by now, so only 94 of these 256 new numbers fit before the table is
    // full at 100.
    for (int i = 0; i < 256; ++i) many.aui32SeqNum[many.ui32Count++] = static_cast<uint32_t>(1000 + i);
    many.ui32Count = 100000;  // a count beyond the record is cut to it
    EXPECT_EQ(0, t.RetransmitLostPacket(&many, 2, 60));
    EXPECT_EQ(100, active());
    r = record({5000});
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ(100, active()) << "a full table files nothing";
    // A null record is accepted and reported as success, just like a record that finds the table
    // full.
    EXPECT_EQ(0, t.RetransmitLostPacket(nullptr, 2, 60));
}

// A number resent less than a round trip ago is not filed again: the NACK
// left the far end before the resend could reach it. Older resends, and
// every number while the round trip is not known, are filed.
TEST(TransportRtcpRead, RepeatWithinARoundTripOfItsResendIsIgnored) {
    CStartedLink s;
    ASSERT_TRUE(s.Start());
    CTestTransport& t = s.link.transport;
    // Lists the pending numbers in table order, so the comparisons below check the order of filing
    // as well as the content.
    auto filed = [&t] {
        std::vector<int> seqs;
        CQozMutexGuard guard(t.ResendMutex());
        for (int i = 0; i < CTransportManager::kResendTableEntries; ++i)
            if (t.ResendTable()[i].count >= 1) seqs.push_back(t.ResendTable()[i].seq);
        return seqs;
    };
    PXR_RetransmissionData r{};
    // 0 is a valid sequence number but also what a cleared field holds, so it must not be mistaken
    // for one already handled.
    for (int seq : {0, 1}) r.aui32SeqNum[r.ui32Count++] = static_cast<uint32_t>(seq);
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ((std::vector<int>{0, 1}), filed()) << "0 first right after the reset is no repeat";

    // Resend times are given relative to the tick the transport itself reads, so the ages of 300
    // ms and 50 ms hold on the virtual clock.
    const uint64_t now = QOZGetTickCount();
    t.NoteResend(41, now - 300);  // oldest first, as the resend thread notes them
    t.NoteResend(40, now - 50);
    r = PXR_RetransmissionData{};
    for (int seq : {40, 41, 42}) r.aui32SeqNum[r.ui32Count++] = static_cast<uint32_t>(seq);
    // The round trip is in units of 1/65536 s, as in RTCP: 13107 / 65536 is 0.2 s. So 41, resent
    // 300 ms ago, is filed again, 40 at 50 ms is not, and 42 was never resent and is filed.
    t.SetRoundTrip(13107);  // 200 ms
    EXPECT_EQ(0, t.RetransmitLostPacket(&r, 2, 60));
    EXPECT_EQ((std::vector<int>{0, 1, 41, 42}), filed()) << "40 was resent 50 ms ago";
}

TEST(TransportRtcpRead, IntraFrameRequestsByPliAndFirOnlyWhileSending) {
    CStartedLink s;
    s.link.transport.EnableQOS(true, nullptr);
    ASSERT_TRUE(s.Start());
    s.link.transport.StartQoS();
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Pli(s.Far(), s.Me())})));
    EXPECT_EQ(0u, s.link.listener.OfType(KMR_QOS_IFRAME).size()) << "the sender has not started";
    s.link.transport.SetSenderStarted(true);
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Pli(s.Far(), s.Me())})));
    EXPECT_EQ(1u, s.link.listener.OfType(KMR_QOS_IFRAME).size());
    // The media SSRC is off by one, so the request is not about the stream we send and the count
    // must stay at 1.
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Pli(s.Far(), s.Me() + 1)})));
    EXPECT_EQ(1u, s.link.listener.OfType(KMR_QOS_IFRAME).size()) << "a PLI about another stream";
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Fir(s.Far(), s.Me(), 1)})));
    EXPECT_EQ(2u, s.link.listener.OfType(KMR_QOS_IFRAME).size()) << "FIR asks for an intra frame too";
    // The same command number as before marks a repeat of the same request, not a new one, so no
    // second intra frame is asked for.
    ASSERT_TRUE(s.link.InjectAndWait(Join({EmptyRr(s.Far()), Fir(s.Far(), s.Me(), 1)})));
    EXPECT_EQ(2u, s.link.listener.OfType(KMR_QOS_IFRAME).size()) << "a repeated FIR command";
}

TEST(TransportRtcpRead, RtcpBackAfterTimeoutRaises23OnceUnlessTimeoutOnBoth) {
    // The first argument of SetMediaConfig picks the mode: with false the RTCP time-out alone
    // raises event 21, with true event 20 is raised once RTP has expired as well.
    for (bool both : {false, true}) {
        CStartedLink s;
        s.link.transport.SetMediaConfig(both, 0, 0, 0, 5, 0);
        ASSERT_TRUE(s.Start());
        ASSERT_EQ(1, s.link.transport.RtcpTimeoutState());
        // The time-out is set to 5 s, so 5001 ms is just past it and the state goes from 1
        // (running) to 2 (expired).
        ASSERT_TRUE(CVirtualClock::Pass(5001));
        EXPECT_EQ(2, s.link.transport.RtcpTimeoutState());
        EXPECT_EQ(both ? 0 : 1, s.link.events.Count(21));
        EXPECT_EQ(both ? 1 : 0, s.link.events.Count(20)) << "RTP timer not running counts as expired";
        ASSERT_TRUE(s.link.InjectAndWait(EmptyRr(s.Far())));
        EXPECT_EQ(both ? 0 : 1, s.link.events.Count(23));
        EXPECT_EQ(1, s.link.transport.RtcpTimeoutState()) << "restarted from this packet";
        // A second packet finds the timer already running again, so event 23 must not be raised a
        // second time.
        ASSERT_TRUE(s.link.InjectAndWait(EmptyRr(s.Far())));
        EXPECT_EQ(both ? 0 : 1, s.link.events.Count(23));
    }
}

TEST(TransportRtcpRead, SrtcpRefusedPacketIsNoSignOfLife) {
    CStartedLink s;
    s.link.transport.SetSRTCPOn(true);  // on, but no receive context yet: everything is refused
    ASSERT_TRUE(s.Start());
    const uint64_t tick = s.link.transport.LastRtcpTick();
    // Time has to move first; otherwise a refused packet that did update the tick would store the
    // same value and go unnoticed.
    ASSERT_TRUE(CVirtualClock::Pass());
    ASSERT_TRUE(s.link.InjectAndWait(Join({Sr(s.Far(), 1, 2, 3), Sdes(s.Far(), "far@x")})));
    EXPECT_FALSE(s.link.transport.RtcpReceived());
    EXPECT_EQ(tick, s.link.transport.LastRtcpTick());
    EXPECT_EQ(0, s.link.events.Count(117));
    EXPECT_GE(s.link.transport.Srtp().GetStats().rtcpRecvDropped, 1u);
}

// After the client's downgrade an AES-GCM SRTCP context still reads what
// the far end protects with it: those contexts last until the stop.
TEST(TransportRtcpRead, KeyMaterialSrtcpStillReadsAfterADowngrade) {
    CStartedLink s;
    ASSERT_TRUE(s.Start());
    unsigned char material[32], random[16];
    for (int i = 0; i < 32; ++i) material[i] = static_cast<unsigned char>(0x30 + i);
    for (int i = 0; i < 16; ++i) random[i] = static_cast<unsigned char>(0x70 + i);
    CTransportManager& t = s.link.transport;
    // Plays the far end: a second channel with the same key material, so what it protects the
    // transport can open.
    CSrtpChannel far;
    for (CSrtpChannel* c : {&t.Srtp(), &far}) {
        c->SetSRTCPOn(true);
        ASSERT_EQ(0, c->EnableRecvSRTCP(7, 0, 1, 4, 0x51, material, 32, random, 16));
        ASSERT_EQ(0, c->EnableSendSRTCP(7, 0, 1, 4, 0x51, material, 32, random, 16));
    }
    t.DisableSendSRTP();  // the downgrade
    t.DisableRecvSRTP();
    t.SetSRTPOn(false);
    t.SetSRTCPOn(false);
    Bytes sr = Join({Sr(s.Far(), 2208988800u, 0x80000000u, 654321), Sdes(s.Far(), "far@x")});
    int length = static_cast<int>(sr.size());
    // ProtectRTCP works in place and appends its trailer, so the buffer gets 64 spare bytes. The
    // length it reports back then cuts the buffer to what really goes on the wire.
    sr.resize(sr.size() + 64);
    ASSERT_EQ(0, far.ProtectRTCP(sr.data(), &length, static_cast<int>(sr.size())));
    sr.resize(static_cast<size_t>(length));
    ASSERT_TRUE(s.link.InjectAndWait(sr));
    // Event 117 and the matching RTP timestamp show that the packet was decrypted and not just let
    // through.
    EXPECT_EQ(1, s.link.events.Count(117));
    uint32_t rtpTs = 0;
    uint64_t ntpMs = 0;
    t.GetRtcpTimeInfo(&rtpTs, &ntpMs);
    EXPECT_EQ(654321u, rtpTs);
}

TEST(TransportRtcpRead, MalformedCompoundChangesNothing) {
    CStartedLink s;
    ASSERT_TRUE(s.Start());
    Bytes sr = Join({Sr(s.Far(), 1, 2, 3), Sdes(s.Far(), "zuqsq2@ims.localdomain")});
    // Byte 3 is the low byte of the length field, which counts 32-bit words minus one: 200 claims
    // 201 words, or 804 bytes.
    sr[3] = 200;  // a length far past the datagram
    ASSERT_TRUE(s.link.InjectAndWait(sr));
    // Version 2 and type 201, but cut off before the length field, so not even the 4-byte header
    // is complete.
    Bytes shortOne = {0x80, 0xc9};
    ASSERT_TRUE(s.link.InjectAndWait(shortOne));
    EXPECT_EQ(0, s.link.events.Count(117));
    EXPECT_FALSE(s.link.transport.AvpfOn());
}
