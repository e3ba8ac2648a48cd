// The measurements of a rate-adaptation run (sending rate, loss averages,
// one-way delay, setting-to-actual ratio) and the network status, from
// scripted QoS records on the virtual clock.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "QoS.h"
#include "QoSTestPeer.h"
#include "Utility.h"
#include "qoz/qoz.h"

namespace {

using P = CQoSTestPeer;

// Feeds hand-made RTCP records to a CQoS and checks the measurements that come out. Most tests
// fill a PXR_RTCPQoSParam, advance the virtual clock and call Run, so the time between two runs is
// exactly what the test chose. Where a calculation is tested alone, its inputs are written through
// CQoSTestPeer and the one step is called directly. Measurements build up from run to run, so a
// table row that needs a clean history calls StartQoS again or uses a new CQoS. The operator mode
// is set outside the CQoS object, which is why the fixture puts it back to 0 around each test.
class QoSMeasure : public VirtualClockTest {
protected:
    void SetUp() override {
        // The virtual clock has to be on before StartQoS, so that any tick taken there is on the
        // same time line as the later runs.
        VirtualClockTest::SetUp();
        setOperatorMode(0);
        // In order: 15 fps, at least 1 fps, a start rate of 500000 bit/s, a range of 768 down to
        // 128 kbit/s, and a 320x240 picture. The rate is in bits and the limits are in kilobits.
        qos.StartQoS(15, 1, 500000, 768, 128, 320, 240);
    }
    void TearDown() override {
        // Some tests end in another mode, such as the last NetworkStatus row in mode 1, and it
        // would carry over into the tests that follow.
        setOperatorMode(0);
        VirtualClockTest::TearDown();
    }
    // The defaults stand for a report that has just arrived and a radio that gives no hints. The
    // four cl values are, in order, uplink BLER, downlink BLER, grant in kbit/s and age of the
    // hints in ms.
    void Run(PXR_RTCPQoSParam& rec, unsigned long msSinceReport = 0, _CrossLayerInfo cl = {0, 0, 0, 0}) {
        qos.DoRateAdaptation(0, &rec, msSinceReport, cl);
    }
    CQoS qos;
};

TEST_F(QoSMeasure, SendingRateOverAboutOneSecond) {
    struct Row {
        uint64_t intervalMs;
        uint64_t bytesPerRun;
        // Bytes times 8 over milliseconds gives kbit/s directly: 62500 * 8 / 1000 = 500, and in
        // the third row 25000 * 8 / 200 = 1000.
        unsigned expectRate;
    } rows[] = {
        {1000, 62500, 500},
        {500, 31250, 500},
        {200, 25000, 1000},
        {5000, 312500, 500},
        {100, 1250, 100},  // 9 entries of 100 ms at most
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "every " << r.intervalMs << " ms");
        // Drops the byte history of the row before, whose intervals differ and would distort the
        // first rates of this one.
        qos.StartQoS(15, 1, 500000, 768, 128, 320, 240);
        PXR_RTCPQoSParam rec{};
        rec.ui64BytesSent = 1000000;  // the first run only sets the base
        Run(rec);
        // The 1000000 bytes already sent must not be taken for traffic of the first interval.
        EXPECT_EQ(qos.GetSendingRateOneSecond(), 0u);
        for (int i = 0; i < 12; i++) {
            QOZVirtualClockAdvance(r.intervalMs);
            rec.ui64BytesSent += r.bytesPerRun;
            Run(rec);
            EXPECT_EQ(qos.GetSendingRateOneSecond(), r.expectRate);
        }
        // All twelve rates after the base run were equal, so the moving average has to settle on
        // that same value.
        EXPECT_EQ(qos.GetSendingRateMA(), r.expectRate);
    }
}

TEST_F(QoSMeasure, ZeroIntervalsAndACountThatWentBackNeverCrash) {
    PXR_RTCPQoSParam rec{};
    rec.ui64BytesSent = 5000;
    Run(rec);
    Run(rec);  // same tick: every interval 0
    EXPECT_EQ(qos.GetSendingRateOneSecond(), 0u);
    QOZVirtualClockAdvance(1000);
    // The count falls from 5000 to 100. An unsigned difference would wrap to a huge rate, so the
    // expected result is 0.
    rec.ui64BytesSent = 100;  // the transport restarted its count
    Run(rec);
    EXPECT_EQ(qos.GetSendingRateOneSecond(), 0u);
    EXPECT_EQ(qos.GetRatio(), 1.0);  // no sending rate: ratio 1
}

TEST_F(QoSMeasure, LongTermAverageCountsOneEmptySlotUntilTheHistoryIsFull) {
    PXR_RTCPQoSParam rec{};
    rec.ui8RrFractionLost = 100;
    Run(rec);
    unsigned avg = 0;
    qos.GetLongTermAvgLossRate(avg);
    // After one run the sum of 100 is divided by two slots, the used one and one empty one.
    EXPECT_EQ(avg, 50u);  // f / 2
    EXPECT_EQ(qos.GetLongTermLossSum(), 100u);

    qos.StartQoS(15, 1, 500000, 768, 128, 320, 240);
    rec.ui8RrFractionLost = 10;
    for (int run = 1; run <= 120; run++) {
        QOZVirtualClockAdvance(1000);
        Run(rec);
        qos.GetLongTermAvgLossRate(avg);
        if (run == 50) {
            // Fifty runs of 10 sum to 500, and the extra empty slot makes the divisor 51, so
            // integer division gives 9 and not 10.
            EXPECT_EQ(avg, 500u / 51);
        }
        if (run >= 100) {
            // From run 100 on the empty slot no longer counts, and the average equals the constant
            // input.
            EXPECT_EQ(avg, 10u) << run;
        }
    }
}

TEST_F(QoSMeasure, ShortTermAverageOverAboutThreeSeconds) {
    struct Row {
        uint64_t intervalMs;
        std::vector<uint8_t> losses;  // oldest first
        unsigned expect;
    } rows[] = {
        {1000, {0, 0, 0, 90}, 90 / 4},  // 3 s window: this run, 2 before, and the first
        {1000, {0, 0, 0, 0, 0, 90}, 90 / 4},
        {500, {40, 40, 40, 40, 40, 40, 40, 40}, 40},
        {4000, {0, 0, 90}, 90},         // longer than 3 s: this run alone
    };
    for (const Row& r : rows) {
        qos.StartQoS(15, 1, 500000, 768, 128, 320, 240);
        PXR_RTCPQoSParam rec{};
        for (uint8_t loss : r.losses) {
            QOZVirtualClockAdvance(r.intervalMs);
            rec.ui8RrFractionLost = loss;
            Run(rec);
        }
        unsigned avg = 0;
        qos.GetShortTermAvgLossRate(avg);
        EXPECT_EQ(avg, r.expect) << "every " << r.intervalMs << " ms";
    }
}

TEST_F(QoSMeasure, SixtySecondSumAndRecentLoss) {
    PXR_RTCPQoSParam rec{};
    rec.ui8RrFractionLost = 2;
    // The fourth run comes 60 s after the first and still expects 8, so an entry exactly 60 s old
    // counts. The fifth run drops it and adds its own 2, which keeps the sum at 8.
    const unsigned expect[] = {2, 4, 6, 8, 8, 8};  // runs 20 s apart: 4 within 60 s
    for (unsigned e : expect) {
        Run(rec);
        EXPECT_EQ(qos.GetLoss60Sum(), e);
        // A sum of 4 is not yet recent loss and a sum of 6 is.
        EXPECT_EQ(qos.GetRecentLoss(), e > 5);
        QOZVirtualClockAdvance(20000);
    }
    rec.ui8RrFractionLost = 0;
    qos.StartQoS(15, 1, 500000, 768, 128, 320, 240);
    // With the loss fraction at 0 and the history restarted, only this NACK tick can make the loss
    // recent. It counts for less than 20 s: still at 19999 ms, no longer at 20000 ms.
    qos.SetLastNACKTime(QOZGetTickCount());
    QOZVirtualClockAdvance(19999);
    Run(rec);
    EXPECT_TRUE(qos.GetRecentLoss());
    QOZVirtualClockAdvance(1);
    Run(rec);
    EXPECT_FALSE(qos.GetRecentLoss());
    qos.SetLastNACKTime(QOZGetTickCount() + 5000);  // a tick from the future is dropped
    Run(rec);
    EXPECT_FALSE(qos.GetRecentLoss());
}

TEST_F(QoSMeasure, LossEventSources) {
    struct Row {
        const char* name;
        int op;
        uint8_t loss;
        _CrossLayerInfo cl;
        unsigned owdRuns;
        int expect;
    } rows[] = {
        {"loss above 23", 0, 24, {0, 0, 0, 0}, 1, 1},
        {"loss 23", 0, 23, {0, 0, 0, 0}, 1, 0},
        {"uplink BLER 41", 0, 0, {41, 0, 0, 0}, 1, 1},
        {"downlink BLER 41", 0, 0, {0, 41, 0, 0}, 1, 1},
        {"operator mode 5, loss 8", 5, 8, {0, 0, 0, 0}, 1, 1},
        {"operator mode 0, loss 8", 0, 8, {0, 0, 0, 0}, 1, 0},
        {"grant below 0.8 of the sending rate after 5 runs", 0, 0, {0, 0, 130, 0}, 7, 1},
        {"... not within the first 5 runs", 0, 0, {0, 0, 130, 0}, 5, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setOperatorMode(r.op);
        // The target of 200000 bit/s matches the 25000 bytes sent each second below. The grant
        // rows rest on this: 0.8 * 200 = 160 kbit/s, and the grant of 130 is under it.
        qos.StartQoS(15, 1, 200000, 768, 128, 320, 240);
        PXR_RTCPQoSParam rec{};
        rec.ui8RrFractionLost = r.loss;
        for (unsigned i = 0; i < r.owdRuns; i++) {
            QOZVirtualClockAdvance(1000);
            rec.ui64BytesSent += 25000;  // 200 kbit/s
            Run(rec, 0, r.cl);
        }
        // Only the state after the last run is checked, so owdRuns decides whether the grant rule,
        // which waits out the first 5 runs, can already apply.
        EXPECT_EQ(qos.GetLossEvent(), r.expect);
    }
}

// The steps share one CQoS and build on each other, so their order matters. Round trips are in
// 1/65536 s, so 6554 is about 100 ms. The smoothed round trip weighs old to new 3:1 and rounds: (3
// * 6554 + 13107) / 4 gives 8192, then (3 * 8192 + 13107) / 4 gives 9421.
TEST_F(QoSMeasure, OneWayDelayFromRoundTripAndReportTimes) {
    struct Step {
        uint32_t rtt, t90, t16;
        unsigned expectOwd;
        unsigned expectRtt;
    } steps[] = {
        {6554, 0, 0, 50, 6554},              // re-based: half the round trip
        {6554, 900000, 655360, 50, 6554},    // equal round trip re-bases again
        {13107, 0, 0, 75, 8192},             // 200 ms: 200 - 50 smoothed 1:3 with 50
        {13107, 0, 300u * 65536, 81, 9421},  // return path longer than the round trip: re-based
        {0, 0, 0, 0, 7066},                  // no round trip: no delay
    };
    for (const Step& s : steps) {
        QOZVirtualClockAdvance(1000);
        PXR_RTCPQoSParam rec{};
        rec.ui32Rtt = s.rtt;
        rec.ui32SrRtpTimestamp = s.t90;
        rec.ui32SrArrival = s.t16;
        Run(rec);
        EXPECT_EQ(qos.GetOWD(), s.expectOwd) << "rtt " << s.rtt;
        EXPECT_EQ(qos.GetRTT(), s.expectRtt) << "rtt " << s.rtt;
    }
}

// The target is in bit/s and the sending average in kbit/s. 500 / 540 is about 0.926 and comes out
// as 0.95; 500 / 600 is about 0.833, becomes 0.85 and is then held at the lower bound of 0.9.
TEST_F(QoSMeasure, SettingToActualRatio) {
    struct Row {
        unsigned target, ma;
        double expectRatio;
        int expectTooLow;
        int expectLossEvent;
    } rows[] = {
        {500000, 500, 1.0, 0, 1},
        {500000, 540, 0.95, 0, 1},
        {500000, 600, 0.9, 0, 1},   // 0.85 kept at 0.9
        {500000, 1, 1.0, 0, 1},     // too little sending to judge
        {500000, 0, 1.0, 0, 1},
        {500000, 100, 1.0, 1, 0},   // five times the sending rate: losses do not count
    };
    for (const Row& r : rows) {
        P::Target(qos) = r.target;
        P::SendingMA(qos) = r.ma;
        // Set again for each row because CalRatio may clear it, as the last row expects.
        P::LossEvent(qos) = 1;
        P::CalRatio(qos);
        EXPECT_DOUBLE_EQ(qos.GetRatio(), r.expectRatio) << r.ma;
        EXPECT_EQ(P::TooLow(qos), r.expectTooLow) << r.ma;
        EXPECT_EQ(P::LossEvent(qos), r.expectLossEvent) << r.ma;
    }
}

TEST_F(QoSMeasure, NetworkStatus) {
    struct Row {
        const char* name;
        int op;
        unsigned shortLoss, longLoss, owd, ref, a;
        int lossEvent, startPeriod;
        bool atMin;
        int jitter;
        unsigned long msSinceReport;
        _CrossLayerInfo cl;
        unsigned expect;
        bool expectCongested;
    } rows[] = {
        {"clean", 0, 0, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_GOOD, false},
        {"some loss, low delay", 0, 3, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_GOOD, false},
        {"some loss in operator mode 5", 5, 3, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_UNCERTAIN,
         false},
        {"loss 6", 0, 6, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_UNCERTAIN, false},
        {"loss event", 0, 30, 0, 50, 50, 500, 1, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_BAD, false},
        {"delay 400", 0, 0, 0, 400, 400, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_UNCERTAIN, false},
        {"delay rose by 100", 0, 0, 0, 300, 200, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_UNCERTAIN, false},
        {"delay rose by 100 in the start period", 0, 0, 0, 300, 200, 500, 0, 1, false, 0, 0, {0, 0, 0, 0},
         QOS_NW_GOOD, false},
        {"delay fell", 0, 0, 0, 150, 200, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_GOOD, false},
        {"uplink BLER 20", 0, 0, 0, 50, 50, 500, 0, 0, false, 0, 0, {20, 0, 0, 0}, QOS_NW_UNCERTAIN, false},
        {"grant 100 at 200", 0, 0, 0, 50, 50, 200, 0, 0, false, 0, 0, {0, 0, 100, 0}, QOS_NW_UNCERTAIN, false},
        {"grant 100 at 200, at the minimum", 0, 0, 0, 50, 50, 200, 0, 0, true, 0, 0, {0, 0, 100, 0}, QOS_NW_GOOD,
         false},
        {"grant 210 at 200", 0, 0, 0, 50, 50, 200, 0, 0, false, 0, 0, {0, 0, 210, 0}, QOS_NW_GOOD, false},
        {"hints 2.5 s old", 0, 0, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 2500}, QOS_NW_UNCERTAIN, false},
        {"hints 4.5 s old", 0, 0, 0, 50, 50, 500, 0, 0, false, 0, 0, {0, 0, 0, 4500}, QOS_NW_BAD, false},
        {"no report for 10 s", 0, 0, 0, 50, 50, 500, 0, 0, false, 0, 10001, {0, 0, 0, 0}, QOS_NW_UNCERTAIN, false},
        {"congested by long-term loss", 0, 0, 25, 160, 150, 500, 0, 0, false, 0, 0, {0, 0, 0, 0}, QOS_NW_GOOD,
         true},
        {"congested, operator mode 1, jitter above 40 ms", 1, 0, 25, 200, 180, 500, 0, 0, false, 3601, 0,
         {0, 0, 0, 0}, QOS_NW_BAD, true},
        {"congested, operator mode 1, jitter 40 ms", 1, 0, 25, 200, 180, 500, 0, 0, false, 3600, 0, {0, 0, 0, 0},
         QOS_NW_GOOD, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setOperatorMode(r.op);
        CQoS q;
        // StartQoS comes before the writes below, so that its reset cannot overwrite the row's
        // values.
        q.StartQoS(15, 1, 500000, 768, 128, 320, 240);
        P::ShortAvg(q) = r.shortLoss;
        P::LongAvg(q) = r.longLoss;
        P::OWD(q) = r.owd;
        P::RefOWD(q) = r.ref;
        P::SendingOneSecond(q) = r.a;
        P::LossEvent(q) = r.lossEvent;
        P::StartPeriod(q) = r.startPeriod;
        // 128 is the minimum rate passed to StartQoS, which makes this the at-the-minimum case.
        P::Cur(q) = r.atMin ? 128 : 500;
        PXR_RTCPQoSParam rec{};
        rec.i32RrJitter = r.jitter;
        EXPECT_EQ(P::UpdateNetStatus(q, rec, r.msSinceReport, r.cl), r.expect);
        EXPECT_EQ(q.IsNWCongested(), r.expectCongested);
    }
}

TEST_F(QoSMeasure, BadAndGoodCountsOverTheLastRuns) {
    const struct {
        unsigned long msSinceReport;  // 10001 turns a good run uncertain
        // Bad runs are counted over the last four and good ones over the last three, and unused
        // slots count as good. The first run therefore gives 0 and 3; the fourth gives 3 and 0,
        // because the good first run has already left the shorter window.
        int expectBad, expectGood;
    } runs[] = {{0, 0, 3}, {10001, 1, 2}, {10001, 2, 1}, {10001, 3, 0}, {10001, 4, 0}, {0, 3, 1}};
    for (const auto& run : runs) {
        PXR_RTCPQoSParam rec{};
        // Written before every run so that the age of the report is the only input that changes.
        P::OWD(qos) = 50;
        P::UpdateNetStatus(qos, rec, run.msSinceReport, {0, 0, 0, 0});
        EXPECT_EQ(P::BadCount(qos), run.expectBad);
        EXPECT_EQ(P::GoodCount(qos), run.expectGood);
    }
}

// Zero and extreme values in every input: no division by zero, no overflow
// (the sanitizer build checks), and the outputs stay within their ranges.
TEST_F(QoSMeasure, ZeroAndExtremeInputsNeverCrash) {
    struct Config {
        unsigned fps, minFps, bps, maxK, minK, w, h;
    } configs[] = {
        {0, 0, 0, 0, 0, 0, 0},
        {15, 1, 500000, 768, 128, 320, 240},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 65535, 65535},
        {30, 60, 1000000, 128, 768, 1280, 720},  // limits given the wrong way round
    };
    PXR_RTCPQoSParam zero{};
    PXR_RTCPQoSParam extreme;
    std::memset(&extreme, 0xFF, sizeof(extreme));
    // All bits set make the unsigned fields their maximum but a signed field only -1, so the
    // jitter gets its extreme separately.
    extreme.i32RrJitter = INT32_MIN;
    const _CrossLayerInfo radios[] = {
        {0, 0, 0, 0}, {INT32_MAX, INT32_MAX, INT32_MAX, UINT64_MAX}, {INT32_MIN, INT32_MIN, INT32_MIN, 1}};
    for (const Config& c : configs) {
        for (const _CrossLayerInfo& cl : radios) {
            CQoS q;
            q.StartQoS(c.fps, c.minFps, c.bps, c.maxK, c.minK, c.w, c.h);
            for (int i = 0; i < 8; i++) {
                // The different periods of i % 2 and i % 3 bring each record together with both
                // report ages within the eight runs.
                PXR_RTCPQoSParam rec = (i % 2) ? extreme : zero;
                q.DoRateAdaptation(0, &rec, i % 3 ? ULONG_MAX : 0, cl);
                // The clock stands still after runs 0 and 4, so the runs that follow see the byte
                // count jump from 0 to its maximum over an interval of 0 ms.
                QOZVirtualClockAdvance(i % 4 ? 1000 : 0);
            }
            int bps = 0, fec = 0, skip = 0;
            unsigned w = 0, h = 0, fps = 0;
            LongTermLossLevel level = LOSS_LEVEL_MODERATE;
            q.GetQoSData(&bps, &fec, &skip, &w, &h, &fps, &level);
            EXPECT_EQ(fec, 0);
            EXPECT_GE(skip, 0);
            EXPECT_GE(level, LOSS_LEVEL_FREE);
            EXPECT_LE(level, LOSS_LEVEL_HEAVY);
            int forced = 0;
            q.ForcedBPSDrop(&forced);
            q.CheckReTxAvailability();
            int tmmbr = 0;
            q.Cal_TMMBR_Bitrate(0, INT32_MAX, INT32_MIN, 255, 255, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN,
                                &tmmbr, ULONG_MAX);
            q.Cal_TMMBR_Bitrate(0, 0, 0, 0, 0, 0, 0, 0, 0, &tmmbr, 0);
            EXPECT_EQ(q.Cal_Packet_Size(0, 255, INT32_MAX, INT32_MAX), q.Cal_Packet_Size(0, 255, INT32_MAX, INT32_MAX));
        }
    }
}

// At namespace scope because the hook is a plain function pointer, and a lambda that converts to
// one cannot capture a local.
std::vector<std::string> g_hookedLines;

TEST_F(QoSMeasure, StatisticsLineAtStop) {
    g_hookedLines.clear();
    // The text is copied into a std::string, so the check does not depend on how long the buffer
    // lives.
    g_CallbackFunction.store([](char* line) { g_hookedLines.emplace_back(line); });
    qos.StopQoS();
    EXPECT_TRUE(g_hookedLines.empty());  // no run yet: no line
    PXR_RTCPQoSParam rec{};
    rec.ui8FractionLost = 10;
    rec.ui8RrFractionLost = 20;
    Run(rec);
    rec.ui8FractionLost = 20;
    rec.ui8RrFractionLost = 40;
    Run(rec);
    qos.StopQoS();
    // Unhooked before the ASSERT, which returns from the test when it fails and would leave the
    // hook installed.
    g_CallbackFunction.store(nullptr);
    ASSERT_EQ(g_hookedLines.size(), 1u);
    // The averages are over the two runs: (10 + 20) / 2 = 15 and (20 + 40) / 2 = 30.
    EXPECT_NE(g_hookedLines.front().find("[S#] Average frac/rr_frac 15/30"), std::string::npos)
        << g_hookedLines.front();
}

}  // namespace
