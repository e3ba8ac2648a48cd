// The TMMBR value asked of the far end, from receive statistics.
#include "TMMBR.h"

#include <gtest/gtest.h>

#include <vector>

#include "QoS.h"
#include "QoSTestPeer.h"
#include "Utility.h"
#include "qoz/qoz.h"

namespace {

// Round-trip times (1/65536 s) that give a latency (half the RTT) of...
constexpr int kRttLat50 = 6554;    // 50 ms
constexpr int kRttLat300 = 39322;  // 300 ms
constexpr int kRttLat400 = 52429;  // exactly 400 ms
// 52495 / 65536 s is 801 ms, half of it 400.5, which has to count as above 400. Together with the
// value before it this pins the limit between one step up and one step down.
constexpr int kRttLat401 = 52495;  // 401 ms
constexpr int kRttLat450 = 58982;  // 450 ms

constexpr int kMax = 768;
constexpr int kMin = 128;  // step (768 - 128 + 8) >> 4 = 40

// Losses are in 1/256 and judged as rounded percentages: 26 is 10 %, 9 is 4 %, 5 is 2 %. The value
// in use is part of the input, so a calculation does not pick up the previous result unless the
// test passes it in.
struct Input {
    int fracRetx;
    int fracReal;
    int jitter;   // 90 kHz
    int rtt;      // 1/65536 s
    int percBps;
    int current;  // value in use
    int rtpAgoMs; // -1: no RTP packet yet
};

struct Row {
    const char* name;
    int opMode;
    // Their results are not checked, only that they succeed; they matter for the average and the
    // upper value they leave behind.
    std::vector<Input> before;  // calculations that build the smoothed state
    Input last;
    int expectValue;
    int expectAvgFracLost;
};

class TMMBRCalc : public VirtualClockTest {
protected:
    void TearDown() override {
        setOperatorMode(0);
        VirtualClockTest::TearDown();
    }
    static int Run(CTMMBR& t, const Input& in) {
        const uint64_t now = QOZGetTickCount();
        // A tick of 0 stands for no RTP packet so far; otherwise the age is turned into a point on
        // the virtual clock.
        const uint64_t rtpTick = in.rtpAgoMs < 0 ? 0 : now - in.rtpAgoMs;
        // The input has to be set before each calculation, which works on what was stored last.
        t.SetTMMBRInput(0, kMax, kMin, in.fracRetx, in.fracReal, in.jitter, in.rtt, in.percBps, in.current, rtpTick);
        return t.CalculateTMMBR();
    }
};

TEST_F(TMMBRCalc, DecisionAdjustmentAndOperatorRules) {
    const Input noLoss50{0, 0, 900, kRttLat50, 300, 500, 20};
    // The expected averages follow (3 * average + loss) >> 2 while the loss is above the average:
    // a steady 10 % gives 2, 4, 5, 6 and 25 % gives 6, 10. A loss below the average is weighed
    // half and half, so the average falls faster than it rises: (10 + 2) >> 1 = 6. Most results
    // are then the value in use plus or minus whole steps of 40, such as 500 + 2 * 40 = 580.
    const Row rows[] = {
        {"first run starts one step below the maximum", 0, {}, {0, 0, 900, 0, 300, 0, 20}, 728, 0},
        {"no loss, low latency: two steps up", 0, {}, noLoss50, 580, 0},
        {"latency exactly 400: one step up", 0, {}, {0, 0, 900, kRttLat400, 300, 500, 20}, 540, 0},
        {"latency 401: one step down", 0, {}, {0, 0, 900, kRttLat401, 300, 500, 20}, 460, 0},
        {"latency jump of more than 99 ms: one step up", 0, {noLoss50}, {0, 0, 900, kRttLat300, 300, 500, 20}, 540, 0},
        // frac 26 -> 10 %; the average goes 2, 4.
        {"average 3-4, loss 5 % or more: two steps down", 0, {{26, 0, 900, kRttLat50, 300, 500, 20}},
         {26, 0, 900, kRttLat50, 300, 500, 20}, 420, 4},
        // frac 9 -> 4 % keeps the average at 4.
        {"average 3-4, loss 3-4 %: one step down", 0,
         {{26, 0, 900, kRttLat50, 300, 500, 20}, {26, 0, 900, kRttLat50, 300, 500, 20}},
         {9, 0, 900, kRttLat50, 300, 500, 20}, 460, 4},
        // frac 5 -> 2 %: average (4 + 2) >> 1 = 3.
        {"average 3-4, loss below 3 %: one step up", 0,
         {{26, 0, 900, kRttLat50, 300, 500, 20}, {26, 0, 900, kRttLat50, 300, 500, 20}},
         {5, 0, 900, kRttLat50, 300, 500, 20}, 540, 3},
        // frac 25 -> 10 %: averages 2, 4, 5, then 6: start 380 -> 420, less 3 steps = 300 -> c - 3s = 380.
        {"average 6 %, loss 10 %, received 300", 0,
         {{25, 0, 900, kRttLat50, 300, 500, 20}, {25, 0, 900, kRttLat50, 300, 500, 20},
          {25, 0, 900, kRttLat50, 300, 500, 20}},
         {25, 0, 900, kRttLat50, 300, 500, 20}, 380, 6},
        // frac 64 -> 25 %: averages 6, 10; then frac 5 -> 2 %: average 6, start 420, plus a step.
        {"average 5 or more, loss below 4 %: received rate plus a step", 0,
         {{64, 0, 900, kRttLat50, 300, 500, 20}, {64, 0, 900, kRttLat50, 300, 500, 20}},
         {5, 0, 900, kRttLat50, 300, 500, 20}, 460, 6},
        {"below the minimum with RTP flowing and no loss: 5 % above it", 0, {},
         {0, 0, 900, kRttLat450, 300, 130, 20}, 134, 0},
        {"... but a rise from the minimum in use is held once", 0, {}, {0, 0, 900, kRttLat450, 300, 128, 20}, 128, 0},
        {"... and goes through on the next calculation", 0, {{0, 0, 900, kRttLat450, 300, 128, 20}},
         {0, 0, 900, kRttLat450, 300, 128, 20}, 134, 0},
        {"below the minimum with losses: the minimum", 0, {}, {26, 0, 900, kRttLat450, 300, 130, 20}, 128, 2},
        {"below the minimum without RTP for 600 ms: the minimum", 0, {}, {0, 0, 900, kRttLat450, 300, 130, 600}, 128,
         0},
        {"above the maximum: the maximum", 0, {}, {0, 0, 900, kRttLat50, 300, 760, 20}, 768, 0},
        {"operator mode 2, no RTP for 3 s, at the minimum: 5 % above", 2, {},
         {0, 0, 900, kRttLat450, 300, 128, 3000}, 134, 0},
        {"operator mode 0, same inputs: the minimum", 0, {}, {0, 0, 900, kRttLat450, 300, 128, 3000}, 128, 0},
        // 25 % lost, latency 50, jitter 40 ms: max(c - 2s, min).
        {"operator mode 1, lossy and jittery: two steps below the value in use", 1, {},
         {64, 0, 3600, kRttLat50, 300, 500, 20}, 420, 6},
        {"operator mode 1 with jitter >= 4500 judges by frac_real", 1, {}, {0, 64, 4500, kRttLat50, 300, 500, 20},
         420, 6},
        {"high value in use judges by frac_real", 0, {}, {0, 26, 900, kRttLat50, 300, 600, 20}, 680, 2},
        {"low value in use judges by frac_retx", 0, {}, {0, 26, 900, kRttLat50, 300, 500, 20}, 580, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setOperatorMode(row.opMode);
        // A new object per row keeps the smoothed state of one row out of the next.
        CTMMBR t;
        t.StartQoS(kMax, kMin);
        for (const Input& in : row.before) ASSERT_EQ(Run(t, in), 0);
        ASSERT_EQ(Run(t, row.last), 0);
        EXPECT_EQ(t.GetTMMBR(), row.expectValue);
        EXPECT_EQ(t.GetFractionLost(), row.expectAvgFracLost);
    }
}

TEST_F(TMMBRCalc, SteadyNoLossClimbsTwoStepsUntilTheMaximum) {
    CTMMBR t;
    t.StartQoS(kMax, kMin);
    int inUse = 300;
    std::vector<int> values;
    for (int i = 0; i < 7; i++) {
        ASSERT_EQ(Run(t, {0, 0, 900, kRttLat50, 300, inUse, 20}), 0);
        // Here the result is fed back as the value in use, as in a running call. The rise is 80
        // per calculation until 700 + 80 = 780 is cut to 768, where it stays.
        inUse = t.GetTMMBR();
        values.push_back(inUse);
    }
    EXPECT_EQ(values, (std::vector<int>{380, 460, 540, 620, 700, 768, 768}));
}

TEST_F(TMMBRCalc, SmoothedUpperCapsARiseToTwoStepsAboveIt) {
    // 12/256 lost (5 %) keeps the average at 2 or less, so every result rises
    // and the smoothed upper (768 at start) follows the value in use, 200:
    // 768 -> 626 -> 519 -> 439 -> 379 -> 334 -> 363 (with 450 in use).
    CTMMBR t;
    // Each arrow above is (3 * upper + value in use) >> 2: (3 * 768 + 200) >> 2 = 626, and at the
    // end (3 * 334 + 450) >> 2 = 363. An upper value that followed at once, or not at all, would
    // give a different last result.
    t.StartQoS(kMax, kMin);
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(Run(t, {12, 0, 900, kRttLat50, 300, 200, 20}), 0);
        // 200 + 2 * 40 = 280 stays below the smoothed upper plus two steps throughout, so the cap
        // is not yet visible.
        ASSERT_EQ(t.GetTMMBR(), 280);
    }
    ASSERT_EQ(Run(t, {12, 0, 900, kRttLat50, 300, 450, 20}), 0);
    EXPECT_EQ(t.GetTMMBR(), 363 + 80);  // not 450 + 80
}

TEST_F(TMMBRCalc, InvalidFractionFailsAndKeepsThePreviousValue) {
    CQoS qos;
    qos.StartQoS(15, 1, 500000, kMax, kMin, 320, 240);
    // -7 cannot be a result, so an output that was not written would show.
    int value = -7;
    ASSERT_EQ(qos.Cal_TMMBR_Bitrate(0, kMax, kMin, 0, 0, 900, kRttLat50, 300, 500, &value, QOZGetTickCount()), 0);
    ASSERT_EQ(value, 580);
    // A fraction must lie in 0 to 255, and one bad fraction of the two is enough to fail, even
    // when the rules would judge by the other one.
    const struct {
        int fracRetx;
        int fracReal;
    } bad[] = {{256, 0}, {0, 256}, {-1, 0}, {0, -5}, {1000, 1000}};
    for (const auto& b : bad) {
        int out = -7;
        EXPECT_EQ(qos.Cal_TMMBR_Bitrate(0, kMax, kMin, b.fracRetx, b.fracReal, 900, kRttLat50, 300, 580, &out,
                                        QOZGetTickCount()),
                  -1)
            << b.fracRetx << "/" << b.fracReal;
        // The output is written on failure too: the caller gets -1 and the last good value, 580,
        // and not its own -7.
        EXPECT_EQ(out, 580);
    }
}

TEST_F(TMMBRCalc, ZeroRttAndJitterOnlyDisableTheLatencyRules) {
    CTMMBR t;
    t.StartQoS(kMax, kMin);
    // Zero round-trip time, jitter and received rate, with no RTP packet so far, still give the
    // normal rise of two steps, 500 + 80. Missing measurements must not be taken for a bad
    // network.
    ASSERT_EQ(Run(t, {0, 0, 0, 0, 0, 500, -1}), 0);
    EXPECT_EQ(t.GetTMMBR(), 580);
}

}  // namespace
