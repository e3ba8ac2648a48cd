// The transport's side of the rate adaptation: when a run is due, the QoS
// requests it sends (in order, edge-triggered), the packet size and the heat
// check. RTCP passes are stepped every 100 ms on the virtual clock.
#include "QoSTransportEntry.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "QoS.h"
#include "QoSTestPeer.h"
#include "Utility.h"
#include "properties/PropertiesTesting.h"
#include "qoz/qoz.h"

namespace {

// The stack and transport as the entry steps see them: a scripted QoS record.
class FakeLink : public KMRQoSTransportLink {
public:
    bool HasRtcpSession() override { return rtcp; }
    bool HasRtpSession() override { return rtp; }
    // The count goes into the scripted record, so a later GetRtcpQoSData returns it as the bytes
    // sent.
    int UpdateSendBytes(uint64_t bytes) override {
        record.ui64BytesSent = bytes;
        return 0;
    }
    // On failure the caller's struct is left untouched and -1 returned; NoRunWithoutAQoSRecord
    // uses this to show that a due run is then dropped.
    int GetRtcpQoSData(PXR_RTCPQoSParam* qos) override {
        if (!recordAvailable) return -1;
        *qos = record;
        return 0;
    }
    int GetQoSData(int* indication) override {
        *indication = 0;
        return 0;
    }
    int GetSentFractionLost() override { return sentFractionLost; }
    // Without a scaler nothing is recorded, so scalerFactors lists just the switches that took
    // effect, in order.
    bool SetScalerFactorAndUpdateCName(int factorCode) override {
        if (!hasScaler) return false;
        scalerFactors.push_back(factorCode);
        return true;
    }

    bool rtcp = true;
    bool rtp = true;
    bool recordAvailable = true;
    bool hasScaler = true;
    int sentFractionLost = 0;
    PXR_RTCPQoSParam record{};
    std::vector<int> scalerFactors;
};

class QoSEntry : public VirtualClockTest {
protected:
    // The entry gets qos and link here, so it is declared after them: members are built in
    // declaration order and destroyed in reverse.
    QoSEntry() : entry(qos, link) {}
    void SetUp() override {
        VirtualClockTest::SetUp();
        // The operator mode and the properties are process-wide, so they are cleared both here and
        // in TearDown to keep one test's settings out of the next.
        setOperatorMode(0);
        properties_testing::ClearAll();
        _stQoSTransportState& s = entry.State();
        // This channel number comes back as the first field of every QosRequest the tests expect.
        s.channel = 3;
        s.listener = &listener;
        s.running = true;
        s.maxKbps = 768;
        entry.ResetForStart(15);
    }
    void TearDown() override {
        properties_testing::ClearAll();
        setOperatorMode(0);
        VirtualClockTest::TearDown();
    }
    // The start rate is in bit/s but the two limits are in kbit/s. The maximum is written to the
    // entry's state as well, because the entry keeps its own copy beside the one in qos.
    void Start(unsigned bps, unsigned maxK, unsigned minK, unsigned w = 320, unsigned h = 240, unsigned fps = 15) {
        qos.StartQoS(fps, 1, bps, maxK, minK, w, h);
        entry.State().maxKbps = maxK;
    }
    // One RTCP pass: an optional report first, then the rate adaptation.
    void Pass(bool report = false) {
        // A report is announced by its tick. Two reports at the same clock value would look like
        // one, so tests advance the clock between them.
        if (report) entry.State().reportTick = QOZGetTickCount();
        entry.RateAdaptation(false);
    }
    uint64_t Elapsed() const { return QOZGetTickCount() - kStart; }

    CQoS qos;
    FakeLink link;
    RecordingListener listener;
    CQoSTransportEntry entry;
};

TEST_F(QoSEntry, OneRunPerReportThenEveryTwoSecondsWhenReportsStop) {
    Start(500000, 768, 128);
    std::vector<uint64_t> runs;
    unsigned count = 0;
    for (uint64_t t = 0; t <= 16000; t += 100) {
        Pass(t == 0 || t == 5000);
        // A change of the run counter is how a pass that did a run is told from one that found
        // none due.
        if (qos.GetQoSCount() != count) {
            count = qos.GetQoSCount();
            runs.push_back(Elapsed());
        }
        QOZVirtualClockAdvance(100);
    }
    // A report causes a run at once (0, 5000). Without one, more than 4000 ms must pass since the
    // last report, hence 4100 and 9100, and then more than 2000 ms since the last run: 9100 + 2100
    // = 11200. The report at 5000 comes before the run that would have been due at 6200.
    EXPECT_EQ(runs, (std::vector<uint64_t>{0, 4100, 5000, 9100, 11200, 13300, 15400}));
}

TEST_F(QoSEntry, BadRadioMakesARunDueEverySecond) {
    Start(500000, 768, 128);
    entry.State().ulBler = 25;
    entry.State().hintTick = QOZGetTickCount();
    std::vector<uint64_t> runs;
    unsigned count = 0;
    for (uint64_t t = 0; t <= 4500; t += 100) {
        Pass();
        if (qos.GetQoSCount() != count) {
            count = qos.GetQoSCount();
            runs.push_back(Elapsed());
        }
        QOZVirtualClockAdvance(100);
    }
    // The second must be exceeded, not just reached: a pass 1000 ms after a run does nothing and
    // the next one, at 1100, runs.
    EXPECT_EQ(runs, (std::vector<uint64_t>{0, 1100, 2200, 3300, 4400}));
}

TEST_F(QoSEntry, StaleRadioHintsTurnTheStatusUncertainThenBad) {
    Start(500000, 768, 128);
    link.record.ui32Rtt = 3277;  // 25 ms one way
    // The hint is given once and then ages through the whole loop; no report comes either, so the
    // age of the hint is what drives the runs and the status.
    entry.State().hintTick = QOZGetTickCount();
    std::vector<std::pair<uint64_t, unsigned>> runs;
    unsigned count = 0;
    for (uint64_t t = 0; t <= 5000; t += 100) {
        Pass();
        if (qos.GetQoSCount() != count) {
            count = qos.GetQoSCount();
            runs.emplace_back(Elapsed(), qos.GetLastStatus());
        }
        QOZVirtualClockAdvance(100);
    }
    // Nothing runs up to 1500 ms, the first run comes at 1600, and the others follow 1100 ms
    // apart. With the same round-trip time throughout, the status still worsens as the hint gets
    // older.
    const std::vector<std::pair<uint64_t, unsigned>> expect{
        {1600, QOS_NW_GOOD}, {2700, QOS_NW_UNCERTAIN}, {3800, QOS_NW_UNCERTAIN}, {4900, QOS_NW_BAD}};
    EXPECT_EQ(runs, expect);
}

TEST_F(QoSEntry, GrantBelowTheSendingRateIsADropFromTheSixthRun) {
    Start(200000, 768, 128);
    entry.State().grant = 100;  // hint grant 130
    for (int run = 1; run <= 7; run++) {
        // The check is made before the pass, so at run 6 it sees five finished runs and is still
        // false. Run 6 itself ends with the first loss event, and the check before run 7 is true.
        EXPECT_EQ(qos.CheckGrantDrop(130), run > 6) << "before run " << run;
        // bytesSent is a running total, so one second's worth is added per turn: 25000 * 8 =
        // 200000 bits, well above the hint grant of 130 kbit/s.
        entry.State().bytesSent = entry.State().bytesSent.load() + 25000;  // 200 kbit/s
        Pass(true);
        EXPECT_EQ(qos.GetQoSCount(), static_cast<unsigned>(run));
        if (run == 6) {
            EXPECT_EQ(qos.GetLossEvent(), 1);
        }
        QOZVirtualClockAdvance(1000);
    }
}

TEST_F(QoSEntry, RequestsOfOneRunInOrder) {
    Start(500000, 768, 128, 640, 480, 30);
    // SetUp has already reset the entry for 15 frames per second; it is reset again to match the
    // 30 given to Start.
    entry.ResetForStart(30);
    link.record.ui8RrFractionLost = 70;  // long-term sum 70: high loss
    entry.State().ulBler = 50;           // three frames to skip
    entry.State().hintTick = QOZGetTickCount();
    entry.State().reportTick = QOZGetTickCount();
    entry.RateAdaptation(false);
    // The list is compared as a whole, so a swapped order fails as well as a wrong value. The rate
    // carried by the frame-rate request (451072) is not the one of the bit-rate request (451250),
    // and the two must not be taken from one another.
    const std::vector<QosRequest> expect{
        {3, KMR_QOS_RESOLUTION, 640, 480},  {3, KMR_QOS_BITRATE, 451250, 0}, {3, KMR_QOS_FRAME_SKIP, 3, 0},
        {3, KMR_QOS_FRAMERATE, 15, 451072}, {3, KMR_QOS_LOSS_LEVEL, 3, 0},
    };
    EXPECT_EQ(listener.requests, expect);

    // The same results again: nothing is sent twice (the skip is paced).
    listener.requests.clear();
    // Only 100 ms pass, less than the 900 ms required between frame skips, so the skip is held
    // back even though the radio is as bad as before. The bit rate is not checked here.
    QOZVirtualClockAdvance(100);
    Pass(true);
    EXPECT_EQ(listener.OfType(KMR_QOS_RESOLUTION).size(), 0u);
    EXPECT_EQ(listener.OfType(KMR_QOS_FRAMERATE).size(), 0u);
    EXPECT_EQ(listener.OfType(KMR_QOS_LOSS_LEVEL).size(), 0u);
    EXPECT_EQ(listener.OfType(KMR_QOS_FRAME_SKIP).size(), 0u);
}

TEST_F(QoSEntry, NoLossLevelRequestsForPushToTalk) {
    Start(500000, 768, 128);
    entry.State().sessionType = KMR_SESSION_TYPE_PTT;
    link.record.ui8RrFractionLost = 70;
    Pass(true);
    // The same loss of 70 gives a loss-level request in RequestsOfOneRunInOrder. The bit-rate
    // request below proves that the run took place and that just this one type was left out.
    EXPECT_TRUE(listener.OfType(KMR_QOS_LOSS_LEVEL).empty());
    EXPECT_FALSE(listener.OfType(KMR_QOS_BITRATE).empty());
}

TEST_F(QoSEntry, NoRequestsWithoutListenerRunningOrQoS) {
    // Each row turns off one of the three conditions. The run is still counted, so the conditions
    // guard the sending of requests and not the calculation.
    struct Row {
        bool listener, running, enabled;
    } rows[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const Row& r : rows) {
        listener.requests.clear();
        // The restart brings the run counter back to 0, which the expected count of 1 in each row
        // relies on.
        Start(500000, 768, 128, 640, 480);
        entry.ResetForStart(15);
        entry.State().listener = r.listener ? &listener : nullptr;
        entry.State().running = r.running;
        entry.State().qosEnabled = r.enabled;
        Pass(true);
        EXPECT_EQ(qos.GetQoSCount(), 1u);
        EXPECT_TRUE(listener.requests.empty());
        QOZVirtualClockAdvance(1000);
    }
}

TEST_F(QoSEntry, NoRunWithoutAQoSRecord) {
    Start(500000, 768, 128);
    link.recordAvailable = false;
    Pass(true);
    EXPECT_EQ(qos.GetQoSCount(), 0u);
    EXPECT_TRUE(listener.requests.empty());
}

TEST_F(QoSEntry, BitRateCapForFourSecondsAfterANack) {
    // The cap lasts while the NACK is less than 4000 ms old: 3999 caps, 4000 does not. Resends of
    // 50000 lower the result from 950000 to 945000. An rtpfb bound of 948000 lies above that and
    // wins, and when the resends exceed the whole rate the bound of 800000 is what remains.
    struct Row {
        int nackAgoMs;  // -1: none
        int retx;
        unsigned rtpfb;
        int expect;
    } rows[] = {
        {-1, 50000, 800000, 950000}, {0, 50000, 800000, 945000},   {3999, 50000, 800000, 945000},
        {4000, 50000, 800000, 950000}, {0, 50000, 948000, 948000}, {0, 2000000, 800000, 800000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "NACK " << r.nackAgoMs << " ms ago, resends " << r.retx);
        listener.requests.clear();
        Start(1000000, 1000, 128);
        entry.ResetForStart(15);
        entry.State().retxRate = r.retx;
        entry.State().rtpfbUpperBps = r.rtpfb;
        // The row without a NACK comes first, so no earlier row has set this tick.
        if (r.nackAgoMs >= 0) entry.State().lastNackTick = QOZGetTickCount() - r.nackAgoMs;
        Pass(true);
        const std::vector<QosRequest> bitrate = listener.OfType(KMR_QOS_BITRATE);
        ASSERT_EQ(bitrate.size(), 1u);
        EXPECT_EQ(bitrate[0].value, r.expect);
        QOZVirtualClockAdvance(1000);
    }
}

TEST_F(QoSEntry, ATargetOfTenThousandIsNeverRequested) {
    // The start rate equals the minimum, so the target cannot fall below it: a minimum of 10 holds
    // it at 10000, which is not sent, and 11 gives 11000, which is.
    struct Row {
        unsigned minK;
        size_t expectRequests;
    } rows[] = {{10, 0}, {11, 1}};
    for (const Row& r : rows) {
        listener.requests.clear();
        Start(r.minK * 1000, 768, r.minK);
        entry.ResetForStart(15);
        Pass(true);
        EXPECT_EQ(listener.OfType(KMR_QOS_BITRATE).size(), r.expectRequests) << r.minK;
        QOZVirtualClockAdvance(1000);
    }
}

TEST_F(QoSEntry, FrameSkipRequestsAtLeast900msApart) {
    Start(500000, 768, 128);
    entry.State().ulBler = 50;
    entry.State().hintTick = QOZGetTickCount();
    std::vector<uint64_t> skips;
    for (uint64_t t = 0; t <= 3000; t += 100) {
        // A report every 500 ms makes a run due at 0, 500, 1000 and so on. The skip wanted at 500
        // is too close to the one at 0 and is dropped; the one at 1000 goes out.
        Pass(t % 500 == 0);
        for (const QosRequest& r : listener.requests)
            if (r.type == KMR_QOS_FRAME_SKIP) skips.push_back(Elapsed());
        listener.requests.clear();
        QOZVirtualClockAdvance(100);
    }
    EXPECT_EQ(skips, (std::vector<uint64_t>{0, 1000, 2000, 3000}));
}

TEST_F(QoSEntry, ForcedPassDropsTheRateOnly) {
    Start(300000, 768, 128);
    // A forced pass lowers the rate without a report or any clock step. The second value, 124160,
    // is 97 % of the 128000 minimum, and a third pass finds nothing lower to ask for.
    const int expect[] = {194000, 124160, -1};  // -1: unchanged, not requested again
    for (int e : expect) {
        listener.requests.clear();
        entry.RateAdaptation(true);
        if (e < 0) {
            EXPECT_TRUE(listener.requests.empty());
        } else {
            EXPECT_EQ(listener.requests, (std::vector<QosRequest>{{3, KMR_QOS_BITRATE, e, 0}}));
        }
    }
    // Forced passes do not count as runs, yet they leave the network marked as congested.
    EXPECT_EQ(qos.GetQoSCount(), 0u);
    EXPECT_TRUE(qos.IsNWCongested());
}

TEST_F(QoSEntry, PacketSizeFromLossOfTheSentStream) {
    // The loss is in 1/256. The calculated size is rounded down to a multiple of 200 and kept
    // within 400 to 1200, and a request is sent just when that differs from the current size. The
    // unrounded values noted below are those PacketSizeFormulaGuards lists for a header of 40.
    struct Row {
        int frac;
        int current;
        int retx;
        int expect;  // request value, 0: none
    } rows[] = {
        {0, 800, 1000, 1200},   // no loss: the default size
        {13, 1200, 1000, 800},  // 939 rounded down
        {26, 1000, 1000, 400},  // 590
        {51, 1200, 1000, 400},  // 444
        {128, 1200, 1000, 400}, // 242 kept at 400
        {1, 1200, 1000, 0},     // 3481 kept at 1200: unchanged
        {26, 800, 0, 1200},     // no retransmission: the default size
        {256, 800, 1000, 1200}, // not a fraction: the default size
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "frac " << r.frac << " size " << r.current);
        listener.requests.clear();
        entry.State().packetSize = r.current;
        entry.State().retxRate = r.retx;
        link.sentFractionLost = r.frac;
        // The step acts on a report it has not seen yet, so the clock must move before the tick is
        // taken again.
        QOZVirtualClockAdvance(1000);
        entry.State().reportTick = QOZGetTickCount();
        entry.UpdateSendPacketSize(0);
        const std::vector<QosRequest> sizes = listener.OfType(KMR_QOS_PACKET_SIZE);
        if (r.expect == 0) {
            EXPECT_TRUE(sizes.empty());
        } else {
            EXPECT_EQ(sizes, (std::vector<QosRequest>{{3, KMR_QOS_PACKET_SIZE, r.expect, 0}}));
            EXPECT_EQ(entry.State().packetSize.load(), r.expect);
        }
        entry.UpdateSendPacketSize(0);  // no new report: nothing
        EXPECT_EQ(listener.OfType(KMR_QOS_PACKET_SIZE).size(), sizes.size());
    }
}

TEST_F(QoSEntry, PacketSizeGivenDirectly) {
    // A non-zero argument replaces the calculation and needs no report, but goes through the same
    // rounding and limits: 999 becomes 4 * 200 = 800, and 300 becomes 200, raised to 400.
    struct Row {
        int input, expect;
    } rows[] = {{1100, 1000}, {300, 400}, {1300, 1200}, {999, 800}};
    for (const Row& r : rows) {
        listener.requests.clear();
        // 600 is none of the expected results, so every row has a change to request.
        entry.State().packetSize = 600;
        entry.UpdateSendPacketSize(r.input);
        EXPECT_EQ(listener.requests, (std::vector<QosRequest>{{3, KMR_QOS_PACKET_SIZE, r.expect, 0}})) << r.input;
    }
}

TEST_F(QoSEntry, PacketSizeBackToDefaultWhenReportsStop) {
    entry.State().packetSize = 800;
    entry.State().reportTick = QOZGetTickCount();
    entry.State().retxRate = 0;
    entry.UpdateSendPacketSize(0);  // the report: 1200 without retransmission
    ASSERT_EQ(entry.State().packetSize.load(), 1200);
    entry.State().packetSize = 800;  // as if a NACK reader had set it
    listener.requests.clear();
    std::vector<uint64_t> at;
    for (uint64_t t = 100; t <= 4500; t += 100) {
        QOZVirtualClockAdvance(100);
        entry.UpdateSendPacketSize(0);
        if (!listener.requests.empty()) at.push_back(Elapsed());
        listener.requests.clear();
    }
    // The default returns once the last report is more than 4000 ms old, at 4100 with steps of
    // 100. The later passes find the size already at the default and stay silent.
    EXPECT_EQ(at, (std::vector<uint64_t>{4100}));
}

TEST_F(QoSEntry, PacketSizeNeedsSessionsAndAListener) {
    struct Row {
        bool rtcp, rtp, listenerSet;
    } rows[] = {{false, true, true}, {true, false, true}, {true, true, false}};
    for (const Row& r : rows) {
        link.rtcp = r.rtcp;
        link.rtp = r.rtp;
        entry.State().listener = r.listenerSet ? &listener : nullptr;
        entry.State().packetSize = 1200;
        // With everything in place 500 would become 400, so an unchanged 1200 shows that the size
        // is not stored when the request cannot be sent.
        entry.UpdateSendPacketSize(500);
        EXPECT_TRUE(listener.requests.empty());
        EXPECT_EQ(entry.State().packetSize.load(), 1200);
    }
}

// The RTCP thread runs the packet-size step every pass and the resend thread
// asks for 1000 bytes before a resend: the two never run the step at once,
// so every request changes the size the one before it set.
TEST_F(QoSEntry, PacketSizeStepsFromTwoThreadsAreOneAfterTheOther) {
    // Both threads call this listener, so it takes a lock of its own; without it, overlapping
    // steps would race on the vector instead of showing up as repeated sizes.
    class LockedListener : public KMRTransportListener {
    public:
        void QosControlHandler(int, _QOS_CONTROL_TYPE type, int value, int) override {
            std::lock_guard<std::mutex> lock(mutex);
            if (type == KMR_QOS_PACKET_SIZE) sizes.push_back(value);
        }
        std::mutex mutex;
        std::vector<int> sizes;
    } locked;
    entry.State().listener = &locked;
    entry.State().retxRate = 0;  // a new report brings the default size back
    constexpr int kSteps = 20000;
    std::thread rtcp([&] {
        for (int i = 1; i <= kSteps; ++i) {
            // The virtual clock stands still here, so adding i makes each tick a new report.
            entry.State().reportTick = QOZGetTickCount() + static_cast<uint64_t>(i);
            entry.UpdateSendPacketSize(0);
        }
    });
    std::thread resend([&] {
        for (int i = 0; i < kSteps; ++i) entry.UpdateSendPacketSize(1000);
    });
    // Both threads must have ended before sizes is read below without the lock.
    rtcp.join();
    resend.join();
    int repeats = 0;
    // Only 1000 and 1200 can be requested, so serialized steps alternate strictly. Two equal
    // neighbours mean that both threads compared against the same old size.
    for (size_t i = 1; i < locked.sizes.size(); ++i) repeats += locked.sizes[i] == locked.sizes[i - 1] ? 1 : 0;
    EXPECT_EQ(repeats, 0) << "of " << locked.sizes.size() << " requests";
    // An empty list would pass the repeat check without having tested anything.
    EXPECT_FALSE(locked.sizes.empty());
}

TEST_F(QoSEntry, PacketSizeFormulaGuards) {
    // At equal loss a larger size in use gives a larger answer: frac 1 yields 3481 from 1200 but
    // 2001 from 400. Refused inputs answer with the default of 1200. These are raw results, before
    // rounding and limits.
    struct Row {
        int frac, size, header, expect;
    } rows[] = {
        {1, 1200, 40, 3481}, {1, 1000, 40, 3176}, {1, 400, 40, 2001},  {6, 1200, 40, 1402}, {6, 1000, 40, 1278},
        {6, 400, 40, 801},   {13, 1200, 40, 939}, {13, 1000, 40, 855}, {13, 400, 40, 533},  {26, 1200, 40, 649},
        {26, 1000, 40, 590}, {26, 400, 40, 365},  {51, 1200, 40, 444}, {51, 1000, 40, 403}, {51, 400, 40, 247},
        {128, 1200, 40, 242}, {128, 1000, 40, 219}, {128, 400, 40, 130},
        {0, 1200, 40, 1200},   // no loss
        {256, 1200, 40, 1200}, {-1, 1200, 40, 1200}, {13, 0, 40, 1200}, {13, 1200, -1, 1200},  // refused inputs
        {13, 1200, 0, 0},      // no header: nothing to weigh, no NaN
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qos.Cal_Packet_Size(0, r.frac, r.size, r.header), r.expect)
            << r.frac << " " << r.size << " " << r.header;
    }
}

TEST_F(QoSEntry, HeatCheckSwitchesTheScalerFactorAndCName) {
    // The steps build on each other and expectFactors is the whole history so far. Level 3 is the
    // first hot one and switches to factor 0; level 5 is still hot and adds nothing; an unset
    // level counts as cool and switches to 15. Without a scaler the hot flag still changes.
    struct Step {
        const char* level;  // null: unset
        bool scaler;
        std::vector<int> expectFactors;
        int expectHot;
    } steps[] = {
        {"2", true, {}, 0},
        {"3", true, {0}, 1},
        {"5", true, {0}, 1},
        {nullptr, true, {0, 15}, 0},
        {"4", false, {0, 15}, 1},  // no scaler: nothing to switch
    };
    for (const Step& s : steps) {
        if (s.level) {
            properties_testing::Set("sys.thrm.level", s.level);
        } else {
            properties_testing::Unset("sys.thrm.level");
        }
        link.hasScaler = s.scaler;
        EXPECT_EQ(entry.UpdateTemperatureInfo(), 0);
        EXPECT_EQ(link.scalerFactors, s.expectFactors) << (s.level ? s.level : "unset");
        EXPECT_EQ(entry.State().hot.load(), s.expectHot);
    }
}

}  // namespace
