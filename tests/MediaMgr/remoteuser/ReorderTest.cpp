// Reorder thread with real threads and lists: ordering, duplicates, the
// 65535 wrap, losses and NACK requests. The first gathering window runs on
// the virtual clock, so it ends only by its packet count or when the test
// moves the clock; the rest is driven by packet arrivals.
#include <gtest/gtest.h>

#include <string>

#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"
#include "qoz/QozTesting.h"

using namespace rutest;

namespace {

struct Arrival {
    uint16_t seq;
    uint32_t ts;
};

// ts of packet seq in a stream of one packet per frame, 3000 ticks apart.
uint32_t Ts(int index) { return 100000u + static_cast<uint32_t>(index) * 3000u; }

class ReorderRig {
public:
    explicit ReorderRig(bool retransmission) : m_decoder(new FakeDecoder), m_user(m_decoder), m_transport(&m_user),
                                               m_filer(m_user) {
        QOZVirtualClockEnable(1000);
        m_user.SetSSRC(0x1234);
        m_user.SetTransportManagerHandler(&m_transport);
        m_user.EnableRetransmission(retransmission);
        _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
        m_user.SetRecvCodec(&p);
    }
    ~ReorderRig() {
        QOZVirtualClockDisable();
        m_transport.Open();
        m_user.StopReceive();
    }

    // Files the window packets; the first delivery (gateSeq) then waits
    // until the burst is filed too, so the thread sees the burst at once.
    void Run(const std::vector<Arrival>& window, int gateSeq, const std::vector<Arrival>& burst, uint32_t mode = 0) {
        ASSERT_EQ(0, m_user.StartReceive());
        m_user.SetReorderMode(mode);
        m_transport.CloseGateAt(gateSeq);
        for (const Arrival& a : window) m_filer.File(a.seq, a.ts);
        if (window.size() < 10) {
            // Reorder thread in its window sleep, display-timing thread in its wait.
            ASSERT_TRUE(vetest::WaitForClockWaiters(2));
            QOZVirtualClockAdvance(20);
        }
        ASSERT_TRUE(m_transport.WaitAtGate());
        for (const Arrival& a : burst) m_filer.File(a.seq, a.ts);
        m_transport.Open();
    }
    void File(uint16_t seq, uint32_t ts) { m_filer.File(seq, ts); }

    FakeDecoder* m_decoder;
    CRemoteUser m_user;
    FakeTransport m_transport;
    Filer m_filer;
};

std::string Show(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += (x < 0 ? std::string("L") : std::to_string(x)) + " ";
    return s;
}

struct Row {
    const char* name;
    std::vector<Arrival> window;
    int gate;
    std::vector<Arrival> burst;
    std::vector<int> expected;  // -1: a declared loss
};

}  // namespace

TEST(ReorderThread, DeliversInOrderAndDeclaresLosses) {
    const std::vector<Row> rows = {
        {"window 5 3 4", {{5, Ts(5)}, {3, Ts(3)}, {4, Ts(4)}}, 3, {}, {3, 4, 5}},
        {"duplicates", {{1, Ts(1)}}, 1, {{2, Ts(2)}, {2, Ts(2)}, {3, Ts(3)}, {3, Ts(3)}, {4, Ts(4)}}, {1, 2, 3, 4}},
        {"wrap", {{65533, Ts(0)}}, 65533, {{65534, Ts(1)}, {65535, Ts(2)}, {0, Ts(3)}, {1, Ts(4)}, {2, Ts(5)}},
         {65533, 65534, 65535, 0, 1, 2}},
        {"loss", {{1, Ts(1)}}, 1, {{2, Ts(2)}, {4, Ts(4)}, {5, Ts(5)}, {6, Ts(6)}}, {1, 2, -1, 4, 5, 6}},
        {"loss of 65535", {{65533, Ts(0)}}, 65533, {{65534, Ts(1)}, {0, Ts(3)}, {1, Ts(4)}, {2, Ts(5)}},
         {65533, 65534, -1, 0, 1, 2}},
        {"time stamps wrap", {{7, 0xfffff000u}}, 7, {{8, 0xfffffb00u}, {9, 0x00000100u}, {10, 0x00000c00u}},
         {7, 8, 9, 10}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ReorderRig rig(false);
        rig.Run(row.window, row.gate, row.burst);
        ASSERT_TRUE(rig.m_transport.WaitEvents(row.expected.size())) << Show(rig.m_transport.Events());
        EXPECT_EQ(Show(row.expected), Show(rig.m_transport.Events()));
        EXPECT_TRUE(rig.m_transport.Adds().empty());
    }
}

// With re-ordering seen on the path, a loss waits for a time-stamp span of
// more than 2 x 9000 ticks among the waiting packets.
TEST(ReorderThread, ReorderModeWaitsForALongerSpan) {
    ReorderRig rig(false);
    std::vector<Arrival> burst{{2, Ts(2)}};
    for (int s = 4; s <= 9; ++s) burst.push_back({static_cast<uint16_t>(s), Ts(s)});  // span 15000
    rig.Run({{1, Ts(1)}}, 1, burst, 2);
    ASSERT_TRUE(rig.m_transport.WaitEvents(2));
    rig.File(10, Ts(10));  // span 18000: not yet above
    rig.File(11, Ts(11));  // span 21000
    ASSERT_TRUE(rig.m_transport.WaitEvents(11));
    EXPECT_EQ("1 2 L 4 5 6 7 8 9 10 11 ", Show(rig.m_transport.Events()));
}

TEST(ReorderThread, LateFrameIsPurgedAfterTheNextDelivery) {
    ReorderRig rig(false);
    rig.Run({{1, Ts(1)}}, 1, {{2, Ts(2)}, {4, Ts(4)}, {5, Ts(5)}, {6, Ts(6)}});
    ASSERT_TRUE(rig.m_transport.WaitEvents(6));
    rig.File(3, Ts(3));  // late: its number was passed at the loss
    rig.File(7, Ts(7));
    ASSERT_TRUE(rig.m_transport.WaitEvents(7));
    EXPECT_EQ("1 2 L 4 5 6 7 ", Show(rig.m_transport.Events()));
    EXPECT_TRUE(vetest::Eventually([&] { return rig.m_user.GetRecvPacketBuffer()->Size() == 0; }));
}

TEST(ReorderThread, GapIsRequestedAgainAndTheRetransmissionDelivered) {
    mediamgrtest::LogCapture log;
    {
        ReorderRig rig(true);
        rig.m_transport.rtt = 6554;  // 0.1 s: repeat after RTT + 10 ms
        std::vector<Arrival> burst;
        for (int s = 13; s <= 20; ++s) burst.push_back({static_cast<uint16_t>(s), Ts(s)});
        rig.Run({{9, Ts(9)}}, 9, burst);
        ASSERT_TRUE(vetest::Eventually([&] { return !rig.m_transport.Adds().empty(); }));
        const NackAdd add = rig.m_transport.Adds()[0];
        EXPECT_EQ(0x1234, add.ssrc);
        EXPECT_EQ(12, add.lastSeq);
        EXPECT_EQ(3, add.count);
        EXPECT_EQ(2, add.retries);
        EXPECT_EQ(110, add.interval);
        rig.File(10, Ts(10));
        ASSERT_TRUE(rig.m_transport.WaitEvents(2));
        rig.File(11, Ts(11));
        rig.File(12, Ts(12));
        ASSERT_TRUE(rig.m_transport.WaitEvents(12));
        EXPECT_EQ("9 10 11 12 13 14 15 16 17 18 19 20 ", Show(rig.m_transport.Events()));
        const std::vector<int> removed = rig.m_transport.Removed();
        EXPECT_NE(removed.end(), std::find(removed.begin(), removed.end(), 10));
    }
    EXPECT_TRUE(log.Has("[S#] final_lost/original_lost= 0/3 Recovery_Rate = 75 Mosaic_Count 0"));
}

// Without any NACK from the far end, requests go out with no retries once
// 33 packets have been asked for.
TEST(ReorderThread, RequestsLoseTheirRetriesWhenTheFarEndNeverNacks) {
    mediamgrtest::LogCapture log;
    size_t requested = 0;
    {
        ReorderRig rig(true);
        rig.Run({{1, Ts(1)}}, 1, {{18, Ts(18)}, {19, Ts(19)}, {20, Ts(20)}});
        // Each round: 16 missing, then three present; the loss and the three
        // make four more events.
        size_t events = 5;  // 1 L 18 19 20
        for (int first = 37; first <= 75; first += 19) {
            ASSERT_TRUE(rig.m_transport.WaitEvents(events));
            for (int s = first; s < first + 3; ++s) rig.File(static_cast<uint16_t>(s), Ts(s));
            events += 4;
        }
        ASSERT_TRUE(rig.m_transport.WaitEvents(events));
        // The first three rounds are asked for with two retries each. After
        // 48 packets asked for without a NACK from the far end, a request
        // carries no retries; under heavy load the thread may declare the
        // last round lost before it files that request at all.
        const std::vector<NackAdd> adds = rig.m_transport.Adds();
        requested = adds.size();
        ASSERT_GE(adds.size(), 3u);
        ASSERT_LE(adds.size(), 4u);
        for (size_t i = 0; i < adds.size(); ++i) {
            EXPECT_EQ(16, adds[i].count) << i;
            EXPECT_EQ(i < 3 ? 2 : 0, adds[i].retries) << i;
        }
    }
    EXPECT_TRUE(log.Has("[S#] final_lost/original_lost= "));
    EXPECT_TRUE(log.Has("/" + std::to_string(16 * requested) + " Recovery_Rate = "));
}

TEST(ReorderThread, LongGapRequestsTheSixteenBeforeTheNextPacket) {
    ReorderRig rig(true);
    rig.Run({{1, Ts(1)}}, 1, {{42, Ts(42)}, {43, Ts(43)}, {44, Ts(44)}, {45, Ts(45)}});
    ASSERT_TRUE(rig.m_transport.WaitEvents(6));
    EXPECT_EQ("1 L 42 43 44 45 ", Show(rig.m_transport.Events()));
    ASSERT_FALSE(rig.m_transport.Adds().empty());
    EXPECT_EQ(41, rig.m_transport.Adds()[0].lastSeq);
    EXPECT_EQ(16, rig.m_transport.Adds()[0].count);
    EXPECT_EQ(150, rig.m_transport.Adds()[0].interval);
}

// A gap that straddles 65535 -> 0 is requested like any other.
TEST(ReorderThread, GapAcrossTheWrapIsRequested) {
    ReorderRig rig(true);
    rig.Run({{65532, Ts(0)}}, 65532, {{2, Ts(6)}, {3, Ts(7)}});
    ASSERT_TRUE(vetest::Eventually([&] { return !rig.m_transport.Adds().empty(); }));
    EXPECT_EQ(1, rig.m_transport.Adds()[0].lastSeq);
    EXPECT_EQ(5, rig.m_transport.Adds()[0].count);
}

TEST(ReorderThread, NoRetransmissionWhenTheTransportAdvisesAgainst) {
    ReorderRig rig(true);
    rig.m_transport.available = false;
    rig.Run({{1, Ts(1)}}, 1, {{2, Ts(2)}, {4, Ts(4)}, {5, Ts(5)}, {6, Ts(6)}});
    ASSERT_TRUE(rig.m_transport.WaitEvents(6));
    EXPECT_EQ("1 2 L 4 5 6 ", Show(rig.m_transport.Events()));
    EXPECT_TRUE(rig.m_transport.Adds().empty());
}

TEST(ReorderThread, WithoutTransportTheThreadEndsAtOnce) {
    mediamgrtest::LogCapture log;
    CRemoteUser user(new FakeDecoder);
    _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
    user.SetRecvCodec(&p);
    ASSERT_EQ(0, user.StartReceive());
    EXPECT_TRUE(vetest::Eventually([] { return vetest::CountLines("[F#]trsIns is NULL") > 0; }));
    EXPECT_EQ(0, user.StopReceive());
}

// A far end that restarts its numbering with the same SSRC (its encoder or
// session restarted): the new numbers are taken up at once, with one loss
// notice, whichever way and however far they jumped.
TEST(ReorderThread, SequenceRestartIsFollowedWithALossNotice) {
    struct Restart {
        const char* name;
        int jump;          // from the next expected number
        uint32_t tsBase;   // time stamps of the new numbering
    } rows[] = {
        {"5040 back", -5040, Ts(40)},
        {"5040 back, time stamps restarted", -5040, 1234},
        {"30000 back", -30000, Ts(40)},
        {"20000 ahead", 20000, Ts(40)},
    };
    for (const Restart& row : rows) {
        SCOPED_TRACE(row.name);
        ReorderRig rig(false);
        std::vector<Arrival> burst;
        for (int i = 1; i < 40; ++i) burst.push_back({static_cast<uint16_t>(100 + i), Ts(i)});
        rig.Run({{100, Ts(0)}}, 100, burst);
        ASSERT_TRUE(rig.m_transport.WaitEvents(40));
        // The thread is done with the old numbering once it has looked for
        // 140 in vain (the burst left the list's wake-up set): packets filed
        // while it still handled 139 would be purged as older than 139 when
        // their time stamps restarted lower.
        ASSERT_TRUE(vetest::Eventually([&] { return rig.m_transport.misses.load() > 0; }));
        std::vector<int> expected;
        for (int i = 0; i < 40; ++i) expected.push_back(100 + i);
        expected.push_back(-1);
        const int first = (140 + row.jump + 65536) & 0xffff;
        for (int i = 0; i < 600; ++i) {
            const uint16_t seq = static_cast<uint16_t>(first + i);
            rig.File(seq, row.tsBase + static_cast<uint32_t>(i) * 3000u);
            expected.push_back(seq);
        }
        ASSERT_TRUE(rig.m_transport.WaitEvents(expected.size())) << rig.m_transport.Events().size();
        EXPECT_EQ(Show(expected), Show(rig.m_transport.Events()));
        EXPECT_TRUE(vetest::Eventually([&] { return rig.m_user.GetRecvPacketBuffer()->Size() == 0; }));
    }
}
