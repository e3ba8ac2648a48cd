// Retransmission: packets NACKed by the far end are sent again from the send
// history within the bit-rate budget; missing packets of the far end are
// asked for with generic NACKs on the NACK generator's schedule.
#include <gtest/gtest.h>

#include <algorithm>

#include "RtcpTestKit.h"
#include "TransportManagerRtcpLinks.h"

using namespace rtcptest;

namespace {

// Sends `count` media packets of `size` payload bytes through the send path.
void SendMedia(CTestTransport& t, int count, int size) {
    uint8_t* buffer = nullptr;
    int capacity = 0;
    t.GetPacketBuffer(&buffer, &capacity);
    ASSERT_NE(nullptr, buffer);
    for (int i = 0; i < count; ++i) {
        std::memset(buffer + 12, 'a' + i, static_cast<size_t>(size));
        t.RTPProcessing(buffer, size, i == count - 1 ? 1 : 0, 0, 1000u + static_cast<unsigned>(i));
    }
}

uint64_t Retransmitted(CTestTransport& t) {
    RTP_COUNTERS_S c{};
    RTP_GetRtpCounters(t.Rtp(), &c);
    return c.ui64Retransmitted;
}

void ConfigureNack(CLink& link, unsigned maxKbps, unsigned minKbps) {
    link.Configure(100000);
    link.transport.SetSendCodecInfo(30, 640, 480, 500000);
    link.transport.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    link.transport.QOSConfigure(maxKbps, minKbps, 30, 5, KMR_VFU_PLI);
    link.transport.EnableQOS(true, nullptr);
}

// Moves the virtual clock 1 ms at a time. While the NACK generator holds
// requests it sleeps 1 ms between passes; without any it waits for the next
// request off the clock (so does the resend thread with nothing to resend).
// Each step lets a busy generator run its pass and sleep again, or empty its
// list, before the next.
bool StepMs(CTestTransport& t, int ms) {
    for (int i = 0; i < ms; ++i) {
        const bool busy = t.NackRequests() > 0;
        const uint64_t before = QOZVirtualClockWaitsBegun();
        QOZVirtualClockAdvance(1);
        if (busy && !WaitFor([&] { return QOZVirtualClockWaitsBegun() > before || t.NackRequests() == 0; })) {
            return false;
        }
        if (!WaitFor([&] { return QOZVirtualClockWaiters() >= 1 + (t.NackRequests() > 0 ? 1 : 0); })) return false;
    }
    return true;
}

// The NACKs the peer got, once `expected` of them have come (or the wait
// for them gave up).
size_t Nacks(CLink& link, size_t expected) {
    auto isNack = [](const rtptest::CRtcpArrival& a) { return (a.mask & RTCP_MASK_NACK) != 0; };
    size_t n = 0;
    for (const auto& a : link.RtcpAtLeast(isNack, expected)) n += isNack(a) ? 1 : 0;
    return n;
}

// No resend is pending.
bool ResendTableIdle(CTestTransport& t) {
    CQozMutexGuard guard(t.ResendMutex());
    for (int i = 0; i < CTransportManager::kResendTableEntries; ++i)
        if (t.ResendTable()[i].count >= 1) return false;
    return true;
}

}  // namespace

TEST(TransportRetx, NackedPacketIsResentUnchangedFromTheHistory) {
    CLink link;
    ConfigureNack(link, 1000, 128);
    ASSERT_EQ(0, link.transport.StartReceive());
    SendMedia(link.transport, 3, 200);
    const Bytes second = link.RtpAtLeast(3).at(1);
    const uint16_t seq = rtptest::Be16(second.data() + 2);
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()), Nack(link.peer.Ssrc(),
                                                                           link.transport.GetLocalSSRC(), seq, 0)})));
    const auto packets = link.RtpAtLeast(4);
    ASSERT_EQ(4u, packets.size());
    EXPECT_EQ(second, packets[3]);
    // The resend is counted just after it went out.
    WaitFor([&] { return Retransmitted(link.transport) >= 1u; });
    EXPECT_EQ(1u, Retransmitted(link.transport));

    // A packet the history does not hold is not resent.
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()),
                                         Nack(link.peer.Ssrc(), link.transport.GetLocalSSRC(),
                                              static_cast<uint16_t>(seq + 1000), 0)})));
    ASSERT_TRUE(WaitFor([&] {
        CQozMutexGuard guard(link.transport.ResendMutex());
        for (int i = 0; i < CTransportManager::kResendTableEntries; ++i)
            if (link.transport.ResendTable()[i].count >= 1 && link.transport.ResendTable()[i].seq != seq) return false;
        return true;
    }));
    EXPECT_EQ(4u, link.RtpSettled().size());
    EXPECT_EQ(0, link.transport.StopReceive());
}

// A NACK that repeats the previous one's first number (a retry for a run
// whose resend was lost) may also carry losses that fell due in the same
// pass of the far end's generator: those are resent.
TEST(TransportRetx, RetryNackCarryingNewLossesGetsThemResent) {
    CLink link;
    ConfigureNack(link, 1000, 128);
    ASSERT_EQ(0, link.transport.StartReceive());
    SendMedia(link.transport, 6, 200);
    const std::vector<Bytes> sent = link.RtpAtLeast(6);
    ASSERT_EQ(6u, sent.size());
    const uint16_t first = rtptest::Be16(sent[1].data() + 2);
    const uint32_t far = link.peer.Ssrc();
    const uint32_t me = link.transport.GetLocalSSRC();
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(far), Nack(far, me, first, 0)})));
    ASSERT_TRUE(WaitFor([&] { return Retransmitted(link.transport) >= 2u; })) << "sent twice";
    // The retry for `first` and a new loss two further on, in one NACK.
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(far), Nack(far, me, first, 0x0002)})));
    EXPECT_TRUE(WaitFor([&] { return Retransmitted(link.transport) >= 3u; }));
    const std::vector<Bytes> all = link.RtpSettled();
    EXPECT_NE(all.end(), std::find(all.begin() + 6, all.end(), sent[3])) << "the new loss was resent";
    EXPECT_EQ(0, link.transport.StopReceive());
}

TEST(TransportRetx, ResendOverTheHardLimitIsGivenUpAndAsksForFrameSkips) {
    CLink link;
    ConfigureNack(link, 1, 1);  // 1 kbit/s: no packet fits the budget
    ASSERT_EQ(0, link.transport.StartReceive());
    SendMedia(link.transport, 2, 200);
    const uint16_t seq = rtptest::Be16(link.RtpAtLeast(2).at(0).data() + 2);
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()), Nack(link.peer.Ssrc(),
                                                                           link.transport.GetLocalSSRC(), seq, 1)})));
    ASSERT_TRUE(WaitFor([&] { return ResendTableIdle(link.transport); })) << "given up after 80 ms";
    EXPECT_EQ(0u, Retransmitted(link.transport));
    EXPECT_EQ(2u, link.RtpSettled().size());
    const auto skips = link.listener.OfType(KMR_QOS_FRAME_SKIP);
    ASSERT_FALSE(skips.empty());
    for (const QosRequest& r : skips) {
        EXPECT_GE(r.value, 1);
        EXPECT_LE(r.value, 3);
    }
    EXPECT_EQ(0, link.transport.StopReceive());
}

// With nothing to NACK or resend, neither retransmission thread is on the
// clock: they wait for work instead of waking every millisecond. The resend
// thread stays on it while its last resends still count in the
// retransmission rate, which falls to 0 once they are more than 500 ms old.
TEST(TransportRetx, IdleRetransmissionThreadsWaitForWork) {
    CLink link;
    ConfigureNack(link, 1000, 128);
    CVirtualClock clock;  // off before the link's stop, which sleeps on the clock
    ASSERT_EQ(0, link.transport.StartReceive());
    auto onlyRtcpThreadOnClock = [] { return WaitFor([] { return QOZVirtualClockWaiters() == 1; }, 2000); };
    ASSERT_TRUE(onlyRtcpThreadOnClock());

    link.transport.AddRetransmissionRequest(static_cast<int>(link.peer.Ssrc()), 500, 1, 0, 50);
    ASSERT_TRUE(StepMs(link.transport, 12));
    EXPECT_EQ(1u, Nacks(link, 1));
    EXPECT_EQ(0u, link.transport.NackRequests());
    EXPECT_TRUE(onlyRtcpThreadOnClock()) << "the NACK generator keeps polling";

    SendMedia(link.transport, 2, 200);
    const uint16_t seq = rtptest::Be16(link.RtpAtLeast(2).at(0).data() + 2);
    ASSERT_TRUE(link.InjectAndWait(Join({EmptyRr(link.peer.Ssrc()), Nack(link.peer.Ssrc(),
                                                                           link.transport.GetLocalSSRC(), seq, 0)})));
    ASSERT_TRUE(WaitFor([&] { return Retransmitted(link.transport) >= 1u; }));
    // The rate is taken at the start of each pass, one per millisecond
    // while the resend counts; the pass that finds it gone sets 0 and waits
    // for work.
    int steps = 0, firstRate = 0;
    for (; steps < 600 && (steps == 0 || link.transport.RetransmissionRate() > 0); ++steps) {
        const uint64_t before = QOZVirtualClockWaitsBegun();
        QOZVirtualClockAdvance(1);
        ASSERT_TRUE(WaitFor([&] {
            return QOZVirtualClockWaitsBegun() > before || (steps > 0 && link.transport.RetransmissionRate() == 0);
        }));
        if (steps == 0) firstRate = link.transport.RetransmissionRate();
    }
    // A NACK asks for two resends, the second once the 60 ms wait is over;
    // it counts for 500 ms more.
    EXPECT_GT(firstRate, 0);
    EXPECT_GE(steps, 560);
    EXPECT_LE(steps, 564);
    EXPECT_EQ(0, link.transport.RetransmissionRate());
    EXPECT_TRUE(onlyRtcpThreadOnClock()) << "the resend thread keeps polling";
}

TEST(TransportRetx, NackGeneratorScheduleRetriesAndWithdrawal) {
    CLink link;
    ConfigureNack(link, 1000, 128);
    {
        CVirtualClock clock;
        ASSERT_EQ(0, link.transport.StartReceive());
        // The RTCP thread sleeps on the clock; the idle retransmission
        // threads wait for work.
        ASSERT_TRUE(WaitFor([] { return QOZVirtualClockWaiters() >= 1; }));
        const int far = static_cast<int>(link.peer.Ssrc());

        // 100..102 with two NACKs each, 50 ms apart: one packet for all three.
        link.transport.AddRetransmissionRequest(far, 102, 3, 2, 50);
        EXPECT_EQ(3u, link.transport.NackRequests());
        ASSERT_TRUE(StepMs(link.transport, 9));
        EXPECT_EQ(0u, Nacks(link, 0)) << "not yet 10 ms old";
        ASSERT_TRUE(StepMs(link.transport, 4));
        EXPECT_EQ(1u, Nacks(link, 1));
        ASSERT_TRUE(StepMs(link.transport, 45));
        EXPECT_EQ(1u, Nacks(link, 1));
        ASSERT_TRUE(StepMs(link.transport, 10));
        EXPECT_EQ(2u, Nacks(link, 2));
        ASSERT_TRUE(StepMs(link.transport, 60));
        EXPECT_EQ(2u, Nacks(link, 2)) << "retries used up";
        EXPECT_EQ(0u, link.transport.NackRequests());

        // Two newer packets make a new request due at once.
        link.transport.AddRetransmissionRequest(far, 300, 1, 0, 50);
        link.transport.UpdateRetransmissionRequest(far, 301);
        link.transport.UpdateRetransmissionRequest(far, 302);
        ASSERT_TRUE(StepMs(link.transport, 2));
        EXPECT_EQ(3u, Nacks(link, 3));

        // A packet that arrives withdraws its request; numbers stay 16-bit
        // across the wrap (65535, 0, 1).
        link.transport.AddRetransmissionRequest(far, 1, 3, 0, 50);
        link.transport.RemoveRetransmissionRequest(far, 65535);
        link.transport.RemoveRetransmissionRequest(far, 0);
        link.transport.RemoveRetransmissionRequest(far, 1);
        EXPECT_EQ(0u, link.transport.NackRequests());
        ASSERT_TRUE(StepMs(link.transport, 20));
        EXPECT_EQ(3u, Nacks(link, 3));
    }
    if (!HaveTshark()) return;
    std::vector<Bytes> nacks;
    for (const auto& a : link.Rtcp())
        if ((a.mask & RTCP_MASK_NACK) != 0) nacks.push_back(a.bytes);
    ASSERT_EQ(3u, nacks.size());
    const auto lines = DissectDatagrams(nacks, link.peer.RtcpPort(), "nack", {"rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp"});
    ASSERT_EQ(3u, lines.size());
    // tshark lists the PID and then every packet the mask names.
    EXPECT_EQ("100,101,102|0x0003", lines[0]);
    EXPECT_EQ("100,101,102|0x0003", lines[1]);
    EXPECT_EQ("300|0x0000", lines[2]);
}

TEST(TransportRetx, ResendBudgetAndFrameSkipTable) {
    struct Case {
        uint64_t maxKbps, minKbps, current;
        uint64_t hard, upper;
    };
    const Case budgets[] = {
        {1000, 500, 500000, 1200000, 750000},   // 130 % of 500 kbit/s is below 90 %: the mid rate
        {1000, 500, 800000, 1200000, 900000},   // 130 % of 800 kbit/s is above 90 %
        {1000, 128, 600000, 1200000, 780000},   // 130 % of the current rate beats the mid rate
        {1000, 128, 0, 1200000, 564000},
    };
    for (const Case& c : budgets) {
        const ve_transport::ResendBudget b = ve_transport::MakeResendBudget(c.maxKbps, c.minKbps, c.current);
        EXPECT_EQ(c.hard, b.hard) << c.current;
        EXPECT_EQ(c.upper, b.upper) << c.current;
    }
    const ve_transport::ResendBudget b{1200000, 750000};
    struct Skip {
        uint64_t fps, total;
        uint32_t skip;
    };
    const Skip skips[] = {
        {30, 700000, 0}, {30, 1000000, 3}, {15, 800000, 0}, {15, 1000000, 3},
        {10, 900000, 1}, {30, 1300000, 2}, {30, 6000000, 3}, {0, 6000000, 0}, {30, 0, 0},
    };
    for (const Skip& s : skips) {
        EXPECT_EQ(s.skip, ve_transport::ResendFrameSkip(s.fps, s.total, b)) << s.fps << " " << s.total;
    }
}

namespace {

constexpr int kSuite = PXR_SRTP_AES_CM_128_HMAC_SHA1_80;

// Master key and salt of the suite.
std::vector<uint8_t> SuiteKey(uint8_t seed) {
    std::vector<uint8_t> key(30);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 7 * i);
    return key;
}

// As KMR_EnableSRTP with a crypto-suite key: SRTP and SRTCP.
void Key(CTestTransport& t, std::vector<uint8_t> send, std::vector<uint8_t> recv) {
    t.SetSRTPOn(true);
    t.SetSRTCPOn(true);
    ASSERT_EQ(0, t.EnableRecvSRTP(kSuite, reinterpret_cast<char*>(recv.data()), 30));
    ASSERT_EQ(0, t.EnableSendSRTP(kSuite, reinterpret_cast<char*>(send.data()), 30));
}

// As KMR_DisableSRTP: the first half of a re-key.
void DropKeys(CTestTransport& t) {
    t.DisableSendSRTP();
    t.DisableRecvSRTP();
}

// True when a receiver holding `key` takes the packet.
bool Decrypts(const Bytes& packet, std::vector<uint8_t> key) {
    CSrtpChannel far;
    far.SetSRTPOn(true);
    if (far.EnableRecvSRTP(kSuite, reinterpret_cast<char*>(key.data()), 30) != 0) return false;
    std::vector<uint8_t> buffer(packet);
    unsigned int length = static_cast<unsigned int>(buffer.size());
    return far.UnprotectRTP(buffer.data(), &length) == 0;
}

// The far end's RTCP: SRTCP under its send key once it has one.
class CFarRtcp {
 public:
    explicit CFarRtcp(CLink& link) : m_link(link) {}
    void Key(std::vector<uint8_t> key) {
        m_srtcp.SetLocalSSRC(m_link.peer.Ssrc());
        m_srtcp.SetSRTPOn(true);
        m_srtcp.SetSRTCPOn(true);
        ASSERT_EQ(0, m_srtcp.EnableSendSRTP(kSuite, reinterpret_cast<char*>(key.data()), 30));
        m_keyed = true;
    }
    // NACKs the packet and waits until the transport has read the NACK.
    bool Nack(const Bytes& sent) {
        Bytes compound = Join({EmptyRr(m_link.peer.Ssrc()), rtcptest::Nack(m_link.peer.Ssrc(),
                                                                            m_link.transport.GetLocalSSRC(),
                                                                            rtptest::Be16(sent.data() + 2), 0)});
        if (m_keyed) {
            int length = static_cast<int>(compound.size());
            compound.resize(compound.size() + 64);
            if (m_srtcp.ProtectRTCP(compound.data(), &length, static_cast<int>(compound.size())) != 0) return false;
            compound.resize(static_cast<size_t>(length));
        }
        return m_link.InjectAndWait(compound);
    }

 private:
    CLink& m_link;
    CSrtpChannel m_srtcp;
    bool m_keyed = false;
};

struct ProtectionChange {
    const char* name;
    bool keyedBefore;  // with SuiteKey(1) out, SuiteKey(2) in; else in the clear
    std::function<void(CTestTransport&)> change;
    bool keyedAfter;  // with SuiteKey(3) out, SuiteKey(4) in; else in the clear
};

// Three packets under the old protection, the change, a NACK for one of
// them; then three under the new protection and a NACK for one of those.
void ResendAcross(const ProtectionChange& c) {
    CLink link;
    ConfigureNack(link, 1000, 128);
    ASSERT_EQ(0, link.transport.StartReceive());
    if (c.keyedBefore) Key(link.transport, SuiteKey(1), SuiteKey(2));
    SendMedia(link.transport, 3, 200);
    const std::vector<Bytes> before = link.RtpAtLeast(3);
    ASSERT_EQ(3u, before.size());
    EXPECT_EQ(c.keyedBefore, Decrypts(before[1], SuiteKey(1)));

    c.change(link.transport);
    CFarRtcp far(link);
    if (c.keyedAfter) far.Key(SuiteKey(4));
    ASSERT_TRUE(far.Nack(before[1]));
    ASSERT_TRUE(WaitFor([&] { return ResendTableIdle(link.transport); }));
    EXPECT_EQ(0u, Retransmitted(link.transport));
    EXPECT_EQ(3u, link.RtpSettled().size()) << "a packet of the old protection was sent again";

    SendMedia(link.transport, 3, 200);
    const std::vector<Bytes> after = link.RtpAtLeast(6);
    ASSERT_EQ(6u, after.size());
    ASSERT_TRUE(far.Nack(after[4]));
    EXPECT_TRUE(WaitFor([&] { return Retransmitted(link.transport) >= 1u; }));
    const std::vector<Bytes> all = link.RtpSettled();
    ASSERT_GT(all.size(), 6u);
    EXPECT_EQ(after[4], all[6]);
    EXPECT_EQ(c.keyedAfter, Decrypts(all[6], SuiteKey(3)));
    EXPECT_EQ(0, link.transport.StopReceive());
}

}  // namespace

// The send history holds packets as they went out. Once the protection or
// its keys change, what it holds is either clear (and may not leave a
// protected channel) or under keys the far end has dropped: it is not sent
// again. Packets sent under the new protection are resent as before.
TEST(TransportRetx, OnlyPacketsOfTheCurrentProtectionAreResent) {
    const ProtectionChange cases[] = {
        {"keyed after a clear start", false, [](CTestTransport& t) { Key(t, SuiteKey(3), SuiteKey(4)); }, true},
        {"re-keyed", true,
         [](CTestTransport& t) {
             DropKeys(t);
             Key(t, SuiteKey(3), SuiteKey(4));
         },
         true},
        {"downgraded", true,
         [](CTestTransport& t) {
             DropKeys(t);
             t.SetSRTPOn(false);
             t.SetSRTCPOn(false);
         },
         false},
    };
    for (const ProtectionChange& c : cases) {
        SCOPED_TRACE(c.name);
        ResendAcross(c);
    }
}
