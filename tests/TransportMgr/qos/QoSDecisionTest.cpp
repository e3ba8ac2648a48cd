// The decisions of a rate-adaptation run: bit-rate steps, stable bandwidth,
// long-term loss level, frame skipping, resolution level and frame rate.
#include <gtest/gtest.h>

#include "QoS.h"
#include "QoSTestPeer.h"
#include "Utility.h"
#include "qoz/qoz.h"

namespace {

using P = CQoSTestPeer;

// Runs on the virtual clock, so elapsed times are exact. The tests call single decision methods
// instead of a whole adaptation run and set the state those methods read through the peer. The
// operator mode is set outside any CQoS object, so it is put back to 0 on both sides of a test to
// keep one test's mode out of the next.
class QoSDecision : public VirtualClockTest {
protected:
    void SetUp() override {
        VirtualClockTest::SetUp();
        setOperatorMode(0);
    }
    void TearDown() override {
        setOperatorMode(0);
        VirtualClockTest::TearDown();
    }
    // A fresh life: 15 fps (frame interval 66 ms), the given limits and rate.
    static void Start(CQoS& q, unsigned curKbps, unsigned maxKbps, unsigned minKbps, unsigned w = 320,
                      unsigned h = 240, unsigned fps = 15, unsigned minFps = 1) {
        // The units differ: the current rate goes in as bps, the two limits as kbps.
        q.StartQoS(fps, minFps, curKbps * 1000, maxKbps, minKbps, w, h);
        // The decision methods are called directly here, so the tick they compare against has to
        // be set by hand.
        P::Now(q) = QOZGetTickCount();
    }
};

// The step grows with the delay rise and with a share of the sending rate, and is then held. For
// 800 kbps, a rise of 100 ms and a sending rate of 300, it is -100000 - 300 x 100 / 3000 kbps =
// -110000, which leaves 690. The skip count is the rise in whole 66 ms frame intervals, here 100 /
// 66 = 1.
TEST_F(QoSDecision, BadNetworkStepsAndTheirLimits) {
    struct Row {
        unsigned cur, ma;
        int d;  // OWD - reference OWD, ms
        int grant;
        unsigned status;
        int expectStep;  // bps
        unsigned expectCur;
        unsigned expectSkip;
    } rows[] = {
        {600, 500, 30, 0, 3, -55000, 545, 0},       // -50000 and 500 x 30 / 3000 = 5 more
        {600, 600, 250, 0, 3, -120000, 480, 3},     // -250000 held at -20 %
        {800, 300, 100, 0, 3, -110000, 690, 1},     // -1000 d and 10 more
        {500, 400, 0, 0, 3, -50000, 450, 0},        // no sending-rate share without a delay rise
        {500, 400, -20, 0, 3, -50000, 450, 0},      // delay fell: no negative skip
        {500, 400, 10, 300, 3, -100000, 400, 0},    // the grant step is the steeper
        {150, 100, 20, 0, 3, -22000, 128, 0},       // lands exactly on the minimum
        {600, 500, 150, 0, 1, -120000, 480, 0},     // uncertain, step not beyond -200000: no skip
        {600, 500, 150, 0, 3, -120000, 480, 2},     // bad: 150 / 66
        {1500, 600, 250, 0, 1, -250000, 1250, 3},   // beyond -200000 skips whatever the status
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cur " << r.cur << " d " << r.d << " grant " << r.grant);
        CQoS q;
        Start(q, r.cur, 2000, 128);
        P::SendingMA(q) = r.ma;
        P::RefOWD(q) = 100;
        // The sum is formed as a signed number first, so a fall of 20 ms gives an OWD of 80.
        P::OWD(q) = static_cast<unsigned>(100 + r.d);
        bool changed = false;
        // The first argument holds uplink BLER, downlink BLER, grant and hint gap, in that order;
        // only the grant varies here.
        q.DecideBitrateInBadNW({0, 0, r.grant, 0}, r.status, changed);
        EXPECT_TRUE(changed);
        EXPECT_EQ(P::LastStep(q), r.expectStep);
        EXPECT_EQ(q.GetCurrentRate(), r.expectCur);
        EXPECT_EQ(P::FrameSkip(q).load(), r.expectSkip);
        // The reference moves up to the present delay, so the next decision measures the rise from
        // this point and does not punish the same rise twice.
        EXPECT_EQ(P::RefOWD(q), P::OWD(q));
    }
}

TEST_F(QoSDecision, BadNetworkAtTheMinimumChangesNothing) {
    CQoS q;
    Start(q, 128, 768, 128);
    P::OWD(q) = 400;
    // A marker value: a decision that recorded any step, even 0, would overwrite it.
    P::LastStep(q) = 7000;
    bool changed = false;
    q.DecideBitrateInBadNW({0, 0, 0, 0}, 3, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(q.GetCurrentRate(), 128u);
    EXPECT_EQ(P::LastStep(q), 7000);
}

// The rate in force just before the first decrease, 600, is taken as one the network could carry.
// Whether a decrease is the first is told from the sign of the last step, hence the positive 30000
// set beforehand.
TEST_F(QoSDecision, FirstDecreaseAfterAnIncreaseRecordsTheStableBandwidth) {
    CQoS q;
    Start(q, 600, 2000, 128);
    P::LastStep(q) = 30000;
    P::OWD(q) = 130;
    P::RefOWD(q) = 100;
    bool changed = false;
    q.DecideBitrateInBadNW({0, 0, 0, 0}, 3, changed);
    EXPECT_EQ(q.GetStableBW(), 600u);
    // The first call moved the reference to 130, so 160 is again a rise of 30 ms and leads to a
    // second decrease.
    P::OWD(q) = 160;
    q.DecideBitrateInBadNW({0, 0, 0, 0}, 3, changed);  // last step was a decrease: no new sample
    EXPECT_EQ(P::Stables(q)[1], 0u);
}

// With fewer than three samples the smallest one counts: 480 and 500 give 480, and a lone 500
// gives 500. With 100 to 500 in steps of 100, the third largest is 300.
TEST_F(QoSDecision, StableBandwidthIsTheThirdLargestSample) {
    struct Row {
        std::vector<unsigned> rates;  // oldest first
        unsigned limit;
        unsigned expect;
    } rows[] = {
        {{450, 480, 500}, 2000, 450},
        {{500}, 2000, 500},
        {{480, 500}, 2000, 480},
        {{100, 200, 300, 400, 500}, 2000, 300},
        {{500, 600, 700}, 550, 500},  // samples are capped by the TMMBR limit
    };
    for (const Row& r : rows) {
        CQoS q;
        Start(q, 500, 2000, 128);
        P::TmmbrLimit(q) = r.limit;
        unsigned result = 0;
        // Each call adds a sample and returns the new estimate, so the value left after the loop
        // belongs to the full list.
        for (unsigned rate : r.rates) result = q.update_stable_BW(rate);
        EXPECT_EQ(result, r.expect);
    }
}

// The TMMBR floor in these rows works out as a twentieth of the gap to the limit: (768 - 500) kbps
// gives 13400 bps, more than 500 x 20 = 10000, and (3000 - 500) kbps gives 125000. The new rate is
// cut to whole kbps, so 500 + 13.4 becomes 513. In the last row 630 + 12.6 would be 642, but the
// cap is (2 x 128 + 8 x 768) / 10 = 640, while the recorded step stays 12600.
TEST_F(QoSDecision, GoodNetworkStepSizes) {
    struct Row {
        unsigned minK, maxK, limit, cur, stable;
        int start;
        int tooLow;
        int expectStep;
        unsigned expectCur;
    } rows[] = {
        {128, 1024, 1024, 128, 0, 1, 0, 100000, 228},  // (1024 - 128) x 1000 / 8 capped at 100000
        {128, 768, 768, 256, 0, 1, 0, 80000, 336},
        {128, 768, 768, 500, 0, 0, 0, 13400, 513},     // cur x 20 below the TMMBR floor
        {128, 768, 768, 300, 400, 0, 0, 100000, 400},  // max(25000, 117000) capped
        {128, 4000, 3000, 500, 0, 0, 0, 125000, 625},  // the TMMBR floor beats the cap
        {128, 768, 768, 600, 700, 0, 0, 25000, 625},   // a quarter of the way to the stable bandwidth
        {128, 768, 768, 760, 0, 0, 0, 15200, 775},
        {128, 768, 768, 630, 0, 0, 1, 12600, 640},     // a too-low sending rate caps at (2 min + 8 max) / 10
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cur " << r.cur << " max " << r.maxK);
        CQoS q;
        Start(q, r.cur, r.maxK, r.minK);
        P::TmmbrLimit(q) = r.limit;
        P::Stable(q) = r.stable;
        P::StartPeriod(q) = r.start;
        P::TooLow(q) = r.tooLow;
        bool changed = false;
        q.DecideBitrateInGoodNW(changed);
        EXPECT_TRUE(changed);
        EXPECT_EQ(P::LastStep(q), r.expectStep);
        EXPECT_EQ(q.GetCurrentRate(), r.expectCur);
        EXPECT_EQ(P::IncreaseCount(q), 1u);
    }
}

// With no room left the increase counter must stay at 0 as well, because the wait before the next
// increase depends on it.
TEST_F(QoSDecision, GoodNetworkAtTheMaximumStaysThere) {
    CQoS q;
    Start(q, 768, 768, 128);
    bool changed = false;
    q.DecideBitrateInGoodNW(changed);
    EXPECT_EQ(q.GetCurrentRate(), 768u);
    EXPECT_EQ(P::IncreaseCount(q), 0u);
}

// The rate levels lie at a quarter, a half and three quarters of the range: 128 + 640 / 4 = 288,
// then 448 and 608. Once enough increases have gone through, the wait is halved, from 2 to 1
// second at 300 kbps and from 8 to 4 at 650.
TEST_F(QoSDecision, WaitBeforeAnIncreaseGrowsNearTheStableBandwidth) {
    // Limits 128..768: rate levels 288, 448, 608.
    struct Row {
        unsigned cur, stable;
        int start;
        unsigned increases;
        unsigned expectSeconds;
    } rows[] = {
        {200, 0, 0, 0, 1},    // below rate level 1
        {300, 0, 1, 0, 1},    // start period
        {300, 0, 0, 2, 2},    // few increases after the start period
        {300, 0, 0, 4, 1},
        {500, 520, 0, 2, 4},  // near the stable bandwidth
        {650, 600, 0, 2, 8},  // above it, high
        {650, 600, 0, 5, 4},
    };
    for (const Row& r : rows) {
        CQoS q;
        Start(q, r.cur, 768, 128);
        P::Stable(q) = r.stable;
        P::StartPeriod(q) = r.start;
        P::IncreaseCount(q) = r.increases;
        EXPECT_EQ(q.UpdateControlPeroid(), r.expectSeconds) << "cur " << r.cur << " stable " << r.stable;
    }
}

// Both time limits are strict: status 3 needs more than 1000 ms and status 1 more than 2000 ms.
// Status 1 also needs a bad count of 4, since 3 is refused even after 5000 ms. Status 0 does not
// count as bad, however long ago the last change was.
TEST_F(QoSDecision, BadNetworkNeedsTimeSinceTheLastChange) {
    struct Row {
        int status;
        uint32_t elapsed;
        int badCount;
        bool expect;
    } rows[] = {
        {3, 1001, 0, true}, {3, 1000, 0, false}, {1, 2001, 4, true},
        {1, 2000, 4, false}, {1, 5000, 3, false}, {0, 5000, 4, false},
    };
    for (const Row& r : rows) {
        CQoS q;
        Start(q, 500, 768, 128);
        // Unsigned 32-bit subtraction wraps, so the distance is right even if the virtual clock
        // stands below the elapsed time.
        P::LastChangeTick(q) = static_cast<uint32_t>(P::Now(q)) - r.elapsed;
        P::BadCount(q) = r.badCount;
        EXPECT_EQ(q.IsBadNW(r.status), r.expect) << r.status << " " << r.elapsed << " " << r.badCount;
    }
}

// The target is 95 % of the current rate times the ratio: 500 x 0.9 x 0.95 gives 427500 bps. A
// TMMBR limit below the current rate lowers that rate first, so 400 gives 380000.
TEST_F(QoSDecision, TargetFollowsRatioAndTmmbrLimit) {
    struct Row {
        unsigned cur;
        double ratio;
        unsigned limit;
        unsigned expectTarget, expectCur;
    } rows[] = {
        {500, 1.0, 768, 475000, 500},
        {500, 0.9, 768, 427500, 500},
        {500, 1.0, 400, 380000, 400},
    };
    for (const Row& r : rows) {
        CQoS q;
        Start(q, r.cur, 768, 128);
        P::Ratio(q) = r.ratio;
        P::TmmbrLimit(q) = r.limit;
        q.CalNetworkBandwidth();
        EXPECT_EQ(q.GetTargetBps(), r.expectTarget);
        EXPECT_EQ(q.GetCurrentRate(), r.expectCur);
    }
}

TEST_F(QoSDecision, LongTermLossLevelAndTargetFactor) {
    struct Row {
        bool recent;
        unsigned s60, sL, n, maxK;
        int op;
        unsigned target;
        LongTermLossLevel expectLevel;
        unsigned expectTarget;
    } rows[] = {
        {false, 0, 0, 60, 768, 0, 500000, LOSS_LEVEL_FREE, 550000},
        {false, 0, 0, 60, 768, 9, 500000, LOSS_LEVEL_FREE, 500000},  // no boost in operator mode 9
        {false, 0, 0, 60, 768, 0, 760000, LOSS_LEVEL_FREE, 768000},  // never above the maximum
        {false, 0, 0, 50, 768, 0, 500000, LOSS_LEVEL_LOW, 525000},   // fewer than 51 runs
        {false, 2, 15, 30, 768, 0, 500000, LOSS_LEVEL_LOW, 525000},
        {false, 2, 15, 30, 768, 16, 500000, LOSS_LEVEL_LOW, 500000},
        {true, 0, 0, 60, 768, 0, 500000, LOSS_LEVEL_LOW, 515000},    // a recent NACK: only the third row
        {false, 5, 19, 60, 768, 0, 500000, LOSS_LEVEL_MODERATE, 500000},
        {false, 0, 0, 60, 1000, 0, 500000, LOSS_LEVEL_MODERATE, 500000},  // maximum 1000: never 0 or 1
        {false, 0, 65, 60, 768, 0, 500000, LOSS_LEVEL_HIGH, 475000},
        {false, 0, 257, 60, 768, 0, 500000, LOSS_LEVEL_HEAVY, 450000},
        {false, 0, 300, 60, 768, 0, 130000, LOSS_LEVEL_HEAVY, 128000},  // never below the minimum
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "s60 " << r.s60 << " sL " << r.sL << " n " << r.n << " op " << r.op);
        setOperatorMode(r.op);
        CQoS q;
        Start(q, 500, r.maxK, 128);
        P::RecentLoss(q) = r.recent;
        P::Loss60(q) = r.s60;
        P::LossLong(q) = r.sL;
        P::QosCount(q) = r.n;
        P::Target(q) = r.target;
        q.AdjustNetworkBandwidthByLossInfo();
        LongTermLossLevel level = LOSS_LEVEL_MODERATE;
        q.GetQoSData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &level);
        EXPECT_EQ(level, r.expectLevel);
        EXPECT_EQ(q.GetTargetBps(), r.expectTarget);
    }
}

// The highest count expected is one below the frame rate: 2000 ms of delay spans 30 intervals of
// 66 ms, yet at 15 fps the answer is 14. At frame rate 0 that bound must not be formed as an
// unsigned 0 - 1, which would be a huge count. After more than 10 s without a report the delay no
// longer counts, but the BLER hints still do.
TEST_F(QoSDecision, FrameSkipCount) {
    struct Row {
        const char* name;
        unsigned fps, interval, owd, a;
        int ul, dl, grant;
        uint64_t gap;
        unsigned long msSinceReport;
        unsigned entering;
        int expect;
    } rows[] = {
        {"delay 2000", 15, 66, 2000, 500, 0, 0, 0, 0, 0, 0, 14},
        {"uplink 25 with delay 400", 15, 66, 400, 500, 25, 0, 0, 0, 0, 0, 4},
        {"delay 400 alone", 15, 66, 400, 500, 0, 0, 0, 0, 0, 0, 0},
        {"grant 100 at 200", 15, 66, 50, 200, 0, 0, 100, 0, 0, 0, 7},
        {"both BLER 101", 15, 66, 50, 500, 101, 101, 0, 0, 0, 0, 14},
        {"downlink 101", 15, 66, 50, 500, 0, 101, 0, 0, 0, 0, 5},
        {"uplink 50", 15, 66, 50, 500, 50, 0, 0, 0, 0, 0, 3},
        {"uplink 150", 15, 66, 50, 500, 150, 0, 0, 0, 0, 0, 5},
        {"hints 2.5 s old", 15, 66, 50, 500, 0, 0, 0, 2500, 0, 0, 1},
        {"hints 4.5 s old", 15, 66, 50, 500, 0, 0, 0, 4500, 0, 0, 5},
        {"no report for 10 s", 15, 66, 2000, 500, 0, 0, 0, 0, 10001, 0, 1},
        {"no report for 10 s, both BLER 100", 15, 66, 2000, 500, 100, 100, 0, 0, 10001, 0, 14},
        {"bad-network count kept", 15, 66, 50, 500, 0, 0, 0, 0, 0, 2, 2},
        {"frame rate 0 never wraps", 0, 66, 2000, 500, 0, 0, 0, 0, 0, 0, 0},
        {"frame rate 0, both BLER 101", 0, 66, 50, 500, 101, 101, 0, 0, 0, 0, 0},
        {"frame interval 0: no delay term", 15, 0, 2000, 500, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CQoS q;
        Start(q, 500, 768, 128);
        P::Fps(q) = r.fps;
        P::FrameInterval(q) = r.interval;
        P::OWD(q) = r.owd;
        P::SendingOneSecond(q) = r.a;
        // Stands for a count left by an earlier bad-network decision, which must survive when
        // nothing here asks for more.
        P::FrameSkip(q) = r.entering;
        q.CalNumerOfFrameSkip(r.msSinceReport, {r.ul, r.dl, r.grant, r.gap});
        int skip = -1;
        q.GetQoSData(nullptr, nullptr, &skip, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(skip, r.expect);
        // Reading hands the count over and clears it, so the same frames are not skipped twice.
        q.GetQoSData(nullptr, nullptr, &skip, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(skip, 0);  // read once
    }
}

// Level 0 is the full size, and a maximum of 1 allows one smaller size. Where no smaller size is
// allowed, the thresholds 9999999 and 0 put a change out of reach. In modes 0 and 1 they follow
// the maximum rate, at 70 % and 60 %: 768 kbps gives 537600 and 460800. Portrait sizes get the
// same thresholds as their landscape forms.
TEST_F(QoSDecision, ResolutionLevelsByOperatorModeAndSize) {
    struct Row {
        int op;
        bool allow;
        unsigned w, h, maxK;
        int expectMax;
        unsigned expectUp, expectDown;
    } rows[] = {
        {9, false, 640, 480, 1500, 1, 512000, 384000},
        {262, true, 480, 640, 1500, 1, 512000, 384000},
        {17, false, 1280, 720, 1500, 1, 800000, 700000},
        {9, false, 320, 240, 1500, 0, 9999999, 0},
        {5, true, 640, 480, 1500, 1, 550000, 500000},
        {6, true, 720, 1280, 1500, 1, 800000, 700000},
        {5, false, 640, 480, 1500, 0, 9999999, 0},
        {4, true, 1920, 1080, 1500, 0, 9999999, 0},
        {1, true, 640, 480, 1000, 1, 700000, 600000},
        {0, true, 1280, 720, 768, 1, 537600, 460800},
        {1, false, 640, 480, 1000, 0, 9999999, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "op " << r.op << " " << r.w << "x" << r.h << " allow " << r.allow);
        setOperatorMode(r.op);
        CQoS q;
        Start(q, 500, r.maxK, 128, r.w, r.h);
        q.SetAllowVireoDn(r.allow);
        EXPECT_EQ(q.GetMaxResLevel(), r.expectMax);
        EXPECT_EQ(q.GetCurrResLevel(), r.expectMax);
        unsigned down = 0, up = 0;
        // The upward threshold belongs to the level being left, so it is read at level 0, and the
        // downward one at the highest level.
        q.GetResolutionThresholds(0, &down, &up);
        EXPECT_EQ(up, r.expectUp);
        q.GetResolutionThresholds(r.expectMax, &down, &up);
        EXPECT_EQ(down, r.expectDown);
    }
}

// The thresholds for this mode and size are 512000 up and 384000 down. The gap between them,
// together with the four runs in a row, keeps the size from flipping when the target hovers around
// one value.
TEST_F(QoSDecision, ResolutionChangesAfterFourRunsBeyondAThreshold) {
    setOperatorMode(9);
    CQoS q;
    Start(q, 500, 1500, 128, 640, 480);
    struct Step {
        unsigned target;
        unsigned expectW, expectH;
    } steps[] = {
        {600000, 640, 480},  // run 3: the first decision applies the codec size
        {380000, 640, 480}, {380000, 640, 480}, {380000, 640, 480},
        {380000, 320, 240},  // 4 runs below 384000
        {520000, 320, 240}, {520000, 320, 240}, {520000, 320, 240},
        {500000, 320, 240},  // not above 512000: the count starts again
        {520000, 320, 240}, {520000, 320, 240}, {520000, 320, 240},
        {520000, 640, 480},
    };
    unsigned run = 2;
    for (const Step& s : steps) {
        // decideResolution does not advance the run counter in this direct use, so the test steps
        // it, starting at run 3.
        P::QosCount(q) = ++run;
        P::Target(q) = s.target;
        q.decideResolution();
        unsigned w = 0, h = 0;
        q.GetQoSData(nullptr, nullptr, nullptr, &w, &h, nullptr, nullptr);
        EXPECT_EQ(w, s.expectW) << "run " << run;
        EXPECT_EQ(h, s.expectH) << "run " << run;
    }
}

// Run 10 applies level 1 although its target is already below 384000, and that run does not count
// towards the next change. Runs 11, 12, 13 and 14 are the four needed, so the drop comes at 14.
TEST_F(QoSDecision, ResolutionNeedsFourFreshRunsAfterAChange) {
    setOperatorMode(9);
    CQoS q;
    Start(q, 500, 1500, 128, 640, 480);
    P::QosCount(q) = 10;
    P::Target(q) = 380000;
    q.decideResolution();  // applies level 1 at run 10
    for (unsigned run = 11; run <= 14; run++) {
        P::QosCount(q) = run;
        q.decideResolution();
        EXPECT_EQ(q.GetCurrResLevel(), run < 14 ? 1 : 0) << "run " << run;
    }
}

TEST_F(QoSDecision, HotDeviceWithAIDownScalingTakesTheHighestLevel) {
    CQoS q;
    Start(q, 500, 1000, 128, 640, 480);
    q.SetAllowVireoDn(true);  // operator mode 0: thresholds 700000 / 600000
    // Far below the downward threshold of 600000, so the rate alone keeps the level at 0.
    P::Target(q) = 100000;
    for (unsigned run = 3; run <= 9; run++) {
        P::QosCount(q) = run;
        q.decideResolution();
    }
    ASSERT_EQ(q.GetCurrResLevel(), 0);
    // One decision is enough now: heat overrides both the low target and the four-run rule.
    q.SetTemperature(KMR_TEMPERATURE_HOT);
    P::QosCount(q) = 10;
    q.decideResolution();
    EXPECT_EQ(q.GetCurrResLevel(), 1);
}

// The codec matters as much as the size: 1000 kbps at 1280x720 gives 15 fps with H264 and 30 with
// H265. The result stays between the two frame-rate limits, so 128 kbps at 320x240 gives 7, or 10
// when the minimum is 10.
TEST_F(QoSDecision, FrameRateFromRateAndSize) {
    struct Row {
        unsigned w, h;
        _KMR_CODEC_TYPE codec;
        unsigned cur, maxFps, minFps, expect;
    } rows[] = {
        {640, 480, KMR_CODEC_H264, 500, 30, 1, 15},
        {1280, 720, KMR_CODEC_H264, 1000, 30, 1, 15},
        {1280, 720, KMR_CODEC_H265, 1000, 30, 1, 30},
        {320, 240, KMR_CODEC_H264, 128, 15, 1, 7},
        {320, 240, KMR_CODEC_H264, 128, 15, 10, 10},       // kept at the minimum
        {1280, 720, KMR_CODEC_H265, 10500, 30, 1, 30},     // rate x coefficient beyond 32 bits
        {640, 480, KMR_CODEC_H264, 40, 30, 1, 10},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.w << "x" << r.h << " codec " << r.codec << " cur " << r.cur);
        CQoS q;
        // The wide limits of 32 and 20000 kbps keep the rates under test, 40 to 10500, inside the
        // allowed range.
        Start(q, r.cur, 20000, 32, r.w, r.h, r.maxFps, r.minFps);
        q.SetCodecType(r.codec);
        q.decideFPS_VT_IMS_mode();
        unsigned fps = 0;
        q.GetQoSData(nullptr, nullptr, nullptr, nullptr, nullptr, &fps, nullptr);
        EXPECT_EQ(fps, r.expect);
    }
}

// The limit is strict: 2000 + 2000 = 4000 ms after the first change the rate is still 15, and one
// more millisecond lets it go to 30.
TEST_F(QoSDecision, FrameRateChangesAtMostEveryFourSeconds) {
    CQoS q;
    Start(q, 500, 768, 128, 640, 480, 30, 1);
    q.decideFPS_VT_IMS_mode();
    ASSERT_EQ(P::Fps(q).load(), 15u);
    P::Cur(q) = 1000;  // would give 30
    struct Step {
        uint64_t advance;
        unsigned expect;
    } steps[] = {{2000, 15}, {2000, 15}, {1, 30}};
    for (const Step& s : steps) {
        QOZVirtualClockAdvance(s.advance);
        // The decision reads the stored tick, so advancing the clock alone would not be noticed.
        P::Now(q) = QOZGetTickCount();
        q.decideFPS_VT_IMS_mode();
        EXPECT_EQ(P::Fps(q).load(), s.expect);
    }
}

// The same rates with 640x480 bring 30 fps down to 15; without a size there is nothing to derive a
// frame rate from, and the starting value stays.
TEST_F(QoSDecision, SendSizeZeroSkipsTheFrameRateRule) {
    CQoS q;
    Start(q, 500, 768, 128, 0, 0, 30, 1);
    q.decideFPS_VT_IMS_mode();
    EXPECT_EQ(P::Fps(q).load(), 30u);
}

// The lowered rate is kept within the limits: 100 and 150 end at the minimum of 128, and 1000 at
// the maximum of 768. The reported bps is 97 % of the new rate, so 500 kbps gives 485000. The drop
// also marks the network as congested.
TEST_F(QoSDecision, ForcedDrop) {
    struct Row {
        unsigned cur, minK, maxK;
        unsigned expectCur;
        int expectBps;
    } rows[] = {
        {600, 128, 768, 500, 485000},
        {100, 128, 768, 128, 124160},
        {150, 128, 768, 128, 124160},
        {1000, 128, 768, 768, 744960},
    };
    for (const Row& r : rows) {
        CQoS q;
        Start(q, r.cur, r.maxK, r.minK);
        ASSERT_FALSE(q.IsNWCongested());
        int bps = 0;
        q.ForcedBPSDrop(&bps);
        EXPECT_EQ(q.GetCurrentRate(), r.expectCur);
        EXPECT_EQ(bps, r.expectBps);
        EXPECT_TRUE(q.IsNWCongested());
    }
}

TEST_F(QoSDecision, ScreenSharingFrameRates) {
    struct Row {
        unsigned mode, cur, expect;
    } rows[] = {{0, 400, 12}, {0, 600, 15}, {0, 100, 1}, {1, 200, 4}, {1, 128, 2}, {2, 100, 24}, {7, 600, 20}};
    for (const Row& r : rows) {
        CQoS q;
        Start(q, r.cur, 768, 64, 320, 240, 24, 1);
        // Differs from the maximum of 24, so a mode that leaves the frame rate alone, such as 7,
        // can be told from mode 2, which yields the maximum.
        P::Fps(q) = 20;
        q.SetScreenSharingMode(r.mode);
        EXPECT_EQ(P::Fps(q).load(), r.expect) << "mode " << r.mode << " cur " << r.cur;
    }
}

}  // namespace
