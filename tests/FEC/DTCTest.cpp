// Display timing control on the virtual clock. The controller's own log
// lines show the terms it learned; the pacing sleep advances the clock.
#include "DTC.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "Utility.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace {

using fectest::Sink;
using fectest::TakeLines;

// Sleeps by moving the virtual clock, on the calling thread.
class SteppedDTC : public CDTC {
public:
    std::vector<uint32_t> sleeps;

protected:
    void Sleep(uint32_t ms) override {
        sleeps.push_back(ms);
        QOZVirtualClockAdvance(ms);
    }
};

struct Terms {
    int bufs = -1, avgTerm = -1, lost = -1;
    long interval = -1, diffDP = -1;
    int diffTS = -1, expected = -1, maxTerm = -1;
};

struct Pacing {
    bool slept = false;
    int sleep = 0, delta = 0;
    long diffDP = 0;
    int maxTerm = 0, maxBufferTime = 0, target = 0, offset = 0, maxTarget = 0;
};

struct Placement {
    unsigned long display = 0;
    long expected = 0, base = 0;
    unsigned int tsMs = 0;
    unsigned long now = 0, prev = 0;
};

// One DoDTC call and what it logged.
struct Call {
    uint64_t calledAt = 0;
    uint64_t display = 0;
    Terms terms;
    Pacing pacing;
    Placement placement;
};

const char* After(const std::string& line, const char* text) {
    size_t at = line.find(text);
    return at == std::string::npos ? nullptr : line.c_str() + at;
}

Call Play(CDTC& dtc, uint32_t ts, uint32_t buffered, uint32_t skipped = 0, uint8_t noSleep = 0) {
    TakeLines();
    Call call;
    call.calledAt = QOZGetTickCount();
    _DTCInfo info{0, ts, buffered, skipped, call.calledAt, noSleep};
    call.display = dtc.DoDTC(info);
    for (const std::string& line : TakeLines()) {
        if (const char* p = After(line, "Bufs=")) {
            Terms& t = call.terms;
            EXPECT_EQ(sscanf(p, "Bufs=%d avgTerm=%d lost=%d Interval=%ld diffDP=%ld diffTS=%d expectedDPTerm=%d maxTerm=%d",
                             &t.bufs, &t.avgTerm, &t.lost, &t.interval, &t.diffDP, &t.diffTS, &t.expected, &t.maxTerm),
                      8);
        } else if (const char* q = After(line, "sleep=")) {
            Pacing& s = call.pacing;
            s.slept = true;
            EXPECT_EQ(sscanf(q,
                             "sleep=%d delta=%d diffDisplayTime=%ld maxTerm=%d maxBufferTime=%d target=%d "
                             "offsetByAVSync=%d maxTarget=%d",
                             &s.sleep, &s.delta, &s.diffDP, &s.maxTerm, &s.maxBufferTime, &s.target, &s.offset,
                             &s.maxTarget),
                      8);
        } else if (const char* r = After(line, "expectedDisplayTime ")) {
            Placement& d = call.placement;
            EXPECT_EQ(sscanf(r, "expectedDisplayTime %lu/%ld = %ld + %u (cur:%lu pre:%lu)", &d.display, &d.expected,
                             &d.base, &d.tsMs, &d.now, &d.prev),
                      6);
        }
    }
    return call;
}

void AdvanceTo(uint64_t tick) {
    const uint64_t now = QOZGetTickCount();
    if (tick > now) QOZVirtualClockAdvance(tick - now);
}

const uint64_t kStart = 100000;
const uint32_t kFrameTicks = 6000;  // 66 ms at 90 kHz
const uint64_t kFrameMs = 66;

class DisplayTiming : public ::testing::Test {
protected:
    void SetUp() override {
        QOZVirtualClockEnable(kStart);
        QOZSetDebugLevel(3);
        TakeLines();
        QOZSetEngineCallBack(Sink);
        setOperatorMode(0);
    }
    void TearDown() override {
        QOZSetEngineCallBack(nullptr);
        QOZSetDebugLevel(2);
        QOZVirtualClockDisable();
        setOperatorMode(0);
    }

    // Frames 1..31 every 66 ms with time stamps 6000 apart, one buffered:
    // after them the terms are learned and pacing starts.
    void Learn(CDTC& dtc, uint32_t firstTs = 90000) {
        m_ts = firstTs;
        m_arrival = QOZGetTickCount();
        for (int i = 0; i < 31; ++i) {
            if (i > 0) Next(0);
            Call call = Play(dtc, m_ts, 1);
            ASSERT_FALSE(call.pacing.slept) << "frame " << i + 1;
        }
    }
    // The next frame of the 66 ms grid, arriving jitter ms off it.
    void Next(int64_t jitter) {
        m_ts += kFrameTicks;
        m_arrival += kFrameMs;
        AdvanceTo(static_cast<uint64_t>(static_cast<int64_t>(m_arrival) + jitter));
    }

    uint32_t m_ts = 0;
    uint64_t m_arrival = 0;
};

TEST_F(DisplayTiming, FirstFrameAfterAStartIsShownNow) {
    struct Row {
        uint32_t ts;
        uint32_t buffered;
    };
    // From 13 buffered frames on, the corrections would go below a previous
    // display time of 0; the frame is still shown now, not in the far future.
    const Row rows[] = {{0, 1}, {123456, 2}, {0xFFFFFFF0u, 12}, {5000, 13}, {99, 40}, {7, 1000}};
    SteppedDTC dtc;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "buffered " << row.buffered);
        QOZVirtualClockAdvance(1000);
        dtc.ResetDTC();
        Call call = Play(dtc, row.ts, row.buffered);
        EXPECT_EQ(call.display, call.calledAt);
        EXPECT_FALSE(call.pacing.slept);
        EXPECT_EQ(call.terms.avgTerm, 33);
        EXPECT_EQ(call.terms.expected, 33);
        EXPECT_EQ(call.terms.interval, 42);
        EXPECT_EQ(call.terms.diffTS, 42);
    }
    EXPECT_TRUE(dtc.sleeps.empty());
}

TEST_F(DisplayTiming, TickRunningBackwardsStartsOver) {
    SteppedDTC dtc;
    Learn(dtc);
    QOZVirtualClockEnable(kStart - 5000);  // the platform tick jumps back
    m_ts += kFrameTicks;
    Call call = Play(dtc, m_ts, 4);
    EXPECT_EQ(call.terms.interval, 42);
    EXPECT_EQ(call.terms.diffTS, 42);
    EXPECT_EQ(call.terms.avgTerm, 33);
    EXPECT_FALSE(call.pacing.slept);
    EXPECT_EQ(call.display, call.calledAt);
}

TEST_F(DisplayTiming, PacingStartsWithThe32ndFrame) {
    // Frames every 50 ms that should be shown 66 ms apart.
    SteppedDTC dtc;
    uint32_t ts = 1000;
    int firstSleep = 0;
    for (int frame = 1; frame <= 40 && firstSleep == 0; ++frame) {
        if (frame > 1) AdvanceTo(kStart + 50u * (frame - 1));
        Call call = Play(dtc, ts, 1);
        if (call.pacing.slept) firstSleep = frame;
        ts += kFrameTicks;
    }
    EXPECT_EQ(firstSleep, 32);
    ASSERT_EQ(dtc.sleeps.size(), 1u);
    EXPECT_EQ(dtc.sleeps[0], 12u);  // 66 - 4 - 50
}

TEST_F(DisplayTiming, EarlyFrameSleepsUntilItsTerm) {
    // A steady 66 ms stream with one frame buffered: target 1, delta 0, and a
    // frame that comes d ms after the previous play sleeps 66 - 4 - d.
    struct Row {
        int arrivesAfter;
        uint8_t noSleep;
        bool slept;
        int sleep;
    };
    const Row rows[] = {{40, 0, true, 22}, {50, 0, true, 12}, {60, 0, true, 2},
                        {62, 0, false, 0}, {66, 0, false, 0}, {40, 1, false, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "after " << row.arrivesAfter << " noSleep " << int(row.noSleep));
        SteppedDTC dtc;
        Learn(dtc);
        Next(row.arrivesAfter - static_cast<int>(kFrameMs));
        Call call = Play(dtc, m_ts, 1, 0, row.noSleep);
        EXPECT_EQ(call.terms.expected, 66);
        EXPECT_EQ(call.terms.maxTerm, 66);
        EXPECT_EQ(call.terms.avgTerm, (29 * 66 + row.arrivesAfter) / 30);
        EXPECT_EQ(call.terms.diffDP, row.arrivesAfter);
        ASSERT_EQ(call.pacing.slept, row.slept);
        if (row.slept) {
            EXPECT_EQ(call.pacing.sleep, row.sleep);
            EXPECT_EQ(call.pacing.delta, 0);
            EXPECT_EQ(call.pacing.target, 1);
            EXPECT_EQ(call.pacing.maxBufferTime, 66);
            EXPECT_EQ(call.pacing.maxTarget, 5);
            EXPECT_EQ(dtc.sleeps, std::vector<uint32_t>{static_cast<uint32_t>(row.sleep)});
        } else {
            EXPECT_TRUE(dtc.sleeps.empty());
        }
    }
}

TEST_F(DisplayTiming, BacklogPlaysAtTheMinimumIntervalAndEarlier) {
    // Five frames waiting after a steady stream: each play sleeps to the
    // minimum interval (20 ms) and is shown flush x 4 = 12 ms earlier than
    // the 66 ms step.
    SteppedDTC dtc;
    Learn(dtc);
    Next(0);
    Call first = Play(dtc, m_ts, 5);
    EXPECT_FALSE(first.pacing.slept);
    EXPECT_EQ(first.display, first.calledAt);
    uint64_t previous = first.display;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        m_ts += kFrameTicks;
        Call call = Play(dtc, m_ts, 5);  // the decode loop comes straight back
        ASSERT_TRUE(call.pacing.slept);
        EXPECT_EQ(call.pacing.delta, 48);
        EXPECT_EQ(call.pacing.sleep, 20);
        if (i < 2) {
            // While the expected time lies within two terms of now.
            EXPECT_EQ(call.display - previous, 54u);
        } else {
            // Further ahead the steps shrink, but never below 20 ms.
            EXPECT_GE(call.display - previous, 20u);
            EXPECT_LT(call.display - previous, 54u);
        }
        EXPECT_GE(call.display, QOZGetTickCount());
        previous = call.display;
    }
}

TEST_F(DisplayTiming, TimeStampJumpRaisesTheBufferTimeNotTheTerm) {
    struct Row {
        int operatorMode;
        int target;
        int maxTarget;
        int delta;
        int sleep;
    };
    // The buffer time goes to its cap, 300 ms; with 1 frame buffered the
    // target (300 / 66, at most maxTarget) asks for a little slower plays.
    const Row rows[] = {{0, 4, 5, -9, 9}, {2, 2, 2, -3, 3}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "operator mode " << row.operatorMode);
        setOperatorMode(row.operatorMode);
        SteppedDTC dtc;
        Learn(dtc);
        m_ts += 9 * kFrameTicks;  // the far end's clock jumps 600 ms
        Next(0);
        Call jump = Play(dtc, m_ts, 1);
        EXPECT_EQ(jump.terms.maxTerm, 666);
        EXPECT_EQ(jump.terms.expected, 66);
        ASSERT_TRUE(jump.pacing.slept);
        EXPECT_EQ(jump.pacing.maxBufferTime, 300);
        EXPECT_EQ(jump.pacing.target, row.target);
        EXPECT_EQ(jump.pacing.maxTarget, row.maxTarget);
        EXPECT_EQ(jump.pacing.delta, row.delta);
        EXPECT_EQ(jump.pacing.sleep, row.sleep);

        // While the jump is among the last 30 intervals the buffer time stays
        // at its cap; then it decays by 4 a frame.
        std::vector<int> bufferTimes;
        for (int i = 0; i < 34; ++i) {
            Next(0);
            Call call = Play(dtc, m_ts, 1);
            EXPECT_EQ(call.terms.expected, 66);
            if (call.pacing.slept) bufferTimes.push_back(call.pacing.maxBufferTime);
        }
        ASSERT_GE(bufferTimes.size(), 33u);
        for (size_t i = 0; i < 29; ++i) EXPECT_EQ(bufferTimes[i], 300) << i;
        for (size_t i = 29; i + 1 < bufferTimes.size(); ++i) EXPECT_EQ(bufferTimes[i] - bufferTimes[i + 1], 4) << i;
    }
}

TEST_F(DisplayTiming, MinimumIntervalFollowsFrameRateAndSessionType) {
    struct Row {
        bool set;
        int fps;
        bool fast;  // push-to-talk
        int minInterval;
    };
    const Row rows[] = {{false, 0, false, 20}, {true, 30, false, 20}, {true, 15, false, 33}, {true, 10, false, 50},
                        {true, 0, false, 33},  {true, 30, true, 20},  {true, 15, true, 22},  {true, 10, true, 33},
                        {true, -3, true, 22}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "fps " << row.fps << " fast " << row.fast);
        SteppedDTC dtc;
        if (row.set) dtc.SetFPSforDTC(row.fps, row.fast);
        std::vector<std::string> lines = TakeLines();
        int warned = 0;
        for (const std::string& line : lines) {
            warned += line.find("[F#]fps(" + std::to_string(row.fps) + ") is below than 0. set to 15fps") !=
                      std::string::npos;
        }
        EXPECT_EQ(warned, row.set && row.fps <= 0 ? 1 : 0);
        Learn(dtc);
        // A backlog frame right after the previous play: the computed sleep
        // (66 - 48 - 1 - 4 = 13) is below the minimum interval.
        Next(1 - static_cast<int>(kFrameMs));
        Call call = Play(dtc, m_ts, 5);
        ASSERT_TRUE(call.pacing.slept);
        EXPECT_EQ(call.pacing.sleep, row.minInterval - 1);
    }
}

TEST_F(DisplayTiming, FlushSpeedWeighsTheBacklog) {
    struct Row {
        bool set;
        int speed;
        int delta;  // speed x (5 - 1)^2
    };
    const Row rows[] = {{false, 0, 48}, {true, -2, 16}, {true, 1, 16}, {true, 5, 80}, {true, 10, 160}, {true, 99, 160}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.speed);
        SteppedDTC dtc;
        if (row.set) {
            EXPECT_EQ(dtc.SetBufferFlushSpeed(row.speed), 1);
        }
        Learn(dtc);
        Next(1 - static_cast<int>(kFrameMs));
        Call call = Play(dtc, m_ts, 5);
        ASSERT_TRUE(call.pacing.slept);
        EXPECT_EQ(call.pacing.delta, row.delta);
    }
}

TEST_F(DisplayTiming, SkippedFramesShareTheirInterval) {
    SteppedDTC dtc;
    Learn(dtc);
    // One frame lost: the next one comes 132 ms and 12000 ticks later.
    m_ts += kFrameTicks;
    m_arrival += kFrameMs;
    Next(0);
    Call call = Play(dtc, m_ts, 1, 1);
    EXPECT_EQ(call.terms.lost, 1);
    EXPECT_EQ(call.terms.interval, 132);
    EXPECT_EQ(call.terms.diffTS, 133);
    EXPECT_EQ(call.terms.avgTerm, 66);
    EXPECT_EQ(call.terms.expected, 66);
    EXPECT_EQ(call.terms.maxTerm, 66);
}

TEST_F(DisplayTiming, DisplayTimesRunOnAcrossTheTimeStampWrap) {
    // A jittery stream whose RTP time wraps after 20 frames: the expected
    // display time stays near the arrival and the plays stay one term apart.
    SteppedDTC dtc;
    const int jitter[] = {0, 7, -5, 3, -8, 2};
    uint32_t ts = 0u - 20u * kFrameTicks;
    uint64_t arrival = QOZGetTickCount();
    uint64_t previous = 0;
    for (int frame = 0; frame < 80; ++frame) {
        SCOPED_TRACE(frame);
        AdvanceTo(arrival + jitter[frame % 6]);
        Call call = Play(dtc, ts, 1);
        const long now = static_cast<long>(call.placement.now);
        EXPECT_LE(std::labs(call.placement.expected - now), 2 * 66);
        if (frame > 0) {
            EXPECT_GE(call.display - previous, 20u);
            EXPECT_LE(call.display - previous, 2 * 66u);
        }
        previous = call.display;
        ts += kFrameTicks;
        arrival += kFrameMs;
    }
}

TEST_F(DisplayTiming, ResetStartsOverAndClearsTheSyncOffset) {
    SteppedDTC dtc;
    dtc.SetDelayByAVSync(25);
    Learn(dtc);
    Next(40 - static_cast<int>(kFrameMs));
    Call paced = Play(dtc, m_ts, 1);
    ASSERT_TRUE(paced.pacing.slept);
    EXPECT_EQ(paced.pacing.offset, 25);
    EXPECT_EQ(paced.pacing.sleep, 22);  // the offset changes no timing

    EXPECT_EQ(dtc.ResetDTC(), 1);
    Next(0);
    Call restarted = Play(dtc, m_ts, 3);
    EXPECT_EQ(restarted.display, restarted.calledAt);
    EXPECT_EQ(restarted.terms.interval, 42);
    EXPECT_EQ(restarted.terms.expected, 33);
    // Learning again: no pacing for the next 30 frames.
    for (int i = 0; i < 30; ++i) {
        Next(0);
        EXPECT_FALSE(Play(dtc, m_ts, 1).pacing.slept) << i;
    }
    Next(40 - static_cast<int>(kFrameMs));
    Call again = Play(dtc, m_ts, 1);
    ASSERT_TRUE(again.pacing.slept);
    EXPECT_EQ(again.pacing.offset, 0);
}

// The real controller sleeps on the platform clock: a display-timing thread
// blocked in its pacing sleep goes on only as the virtual clock moves.
TEST_F(DisplayTiming, PacingSleepFollowsThePlatformClock) {
    CDTC dtc;
    Learn(dtc);
    Next(40 - static_cast<int>(kFrameMs));
    std::atomic<bool> ready{false};
    std::atomic<bool> done{false};
    uint64_t calledAt = 0;
    uint64_t returnedAt = 0;
    std::thread timing([&] {
        _DTCInfo info{0, m_ts, 1, 0, 0, 0};
        calledAt = QOZGetTickCount();
        ready.store(true);
        dtc.DoDTC(info);
        returnedAt = QOZGetTickCount();
        done.store(true);
    });
    ASSERT_TRUE(fectest::Eventually([&] { return ready.load(); }));
    // The frame came 40 ms after the previous play and sleeps 22 ms; the
    // clock may move before the controller reads it, which only shortens
    // the sleep by as much.
    QOZVirtualClockAdvance(21);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(fectest::Eventually([&] {
        if (!done.load()) QOZVirtualClockAdvance(1);
        return done.load();
    }));
    timing.join();
    EXPECT_GE(returnedAt - calledAt, 22u);
}

}  // namespace
