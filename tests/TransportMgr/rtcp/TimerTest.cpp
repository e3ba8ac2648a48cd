// The transport's supervision timers on the virtual clock (no RTCP thread:
// the timers fire inside each step of the clock).
#include <gtest/gtest.h>

#include <memory>

#include "RtcpTestKit.h"
#include "TransportManagerRtcpLinks.h"

using namespace rtcptest;

namespace {

// A transport with RTCP switched off, driven by a virtual clock. A test sets media, QoS or
// operator mode on `link.transport`, calls Start(), stores arrival ticks, arms timers and then
// moves time with Step(). Time stands still between steps, so a deadline can be checked to the
// millisecond.
struct CTimerLink {
    CLink link;
    std::unique_ptr<CVirtualClock> clock;

    // The clock is enabled before StartReceive() so that timers armed during the start already
    // count virtual time. A failed ASSERT here leaves only Start(), not the test that called it.
    void Start() {
        link.Configure(2000, false);
        clock = std::make_unique<CVirtualClock>();
        ASSERT_EQ(0, link.transport.StartReceive());
    }
    // The clock goes first, while the transport still exists; the CLink destructor then stops the
    // transport's threads without the virtual clock holding them.
    ~CTimerLink() { clock.reset(); }
    static uint64_t Now() { return QOZGetTickCount(); }
    static void Step(uint64_t ms) { QOZVirtualClockAdvance(ms); }
};

// The keep-alives the peer got, once `expected` of them have come.
size_t KeepAlives(CLink& link, size_t expected) {
    // RtpAtLeast() waits for `expected` packets, then settles behind a barrier datagram, so both a
    // missing and a surplus keep-alive change the result. Only bare 12-byte RTP headers count; the
    // mask drops the marker bit before the payload type is compared with 20.
    size_t n = 0;
    for (const Bytes& p : link.RtpAtLeast(expected)) n += p.size() == 12 && (p[1] & 0x7f) == 20 ? 1 : 0;
    return n;
}

}  // namespace

TEST(TransportTimers, RtpTimeoutRearmsForTheIdleRestAndExpiresOnce) {
    CTimerLink s;
    s.link.transport.SetMediaConfig(false, 5, 0, 0, 0, 0);
    s.Start();
    CTestTransport& t = s.link.transport;
    t.SetLastRtpTick(s.Now());
    ASSERT_EQ(0, t.RTPTimeoutStartRTPTimer());
    // With a 5 s time-out the timer due at 5 s finds the packet of 4 s and re-arms for the
    // remaining 4 s. At 9 s it finds the one of 8 s, at 13 s the one of 10 s, and it expires at 15
    // s. Steps 16 to 20 show that the event isn't repeated.
    for (int second = 1; second <= 20; ++second) {
        s.Step(1000);
        if (second <= 10 && second % 2 == 0) t.SetLastRtpTick(s.Now());  // packets at 2, 4, ... 10 s
        EXPECT_EQ(second < 15 ? 0 : 1, s.link.events.Count(20)) << "at " << second << " s";
    }
    EXPECT_EQ(2, t.RtpTimeoutState());
    // A packet seen again: the receive road restarts the timer for a full time-out.
    t.SetLastRtpTick(s.Now());
    ASSERT_EQ(0, t.RTPTimeoutStartRTPTimer());
    EXPECT_EQ(1, t.RtpTimeoutState());
    s.Step(4999);
    EXPECT_EQ(1, s.link.events.Count(20));
    s.Step(1);
    EXPECT_EQ(2, s.link.events.Count(20));
}

TEST(TransportTimers, TimeoutOnBothRaisesOneEvent20WhenTheSecondExpires) {
    CTimerLink s;
    // The first argument makes the two time-outs count together. RTP is armed at 0 s and expires
    // at 5 s without an event; RTCP is armed at 3 s and expires at 8 s, which raises the single
    // event 20 and no 21.
    s.link.transport.SetMediaConfig(true, 5, 0, 0, 5, 0);
    s.Start();
    CTestTransport& t = s.link.transport;
    t.SetLastRtpTick(s.Now());
    ASSERT_EQ(0, t.RTPTimeoutStartRTPTimer());
    s.Step(3000);
    t.SetLastRtcpTick(s.Now());
    ASSERT_EQ(0, t.RTPTimeoutStartRTCPTimer());
    s.Step(2000);
    EXPECT_EQ(2, t.RtpTimeoutState());
    EXPECT_TRUE(s.link.events.All().empty()) << "RTCP has not expired yet";
    s.Step(3000);
    EXPECT_EQ(1, s.link.events.Count(20));
    EXPECT_EQ(0, s.link.events.Count(21));
    s.Step(10000);
    EXPECT_EQ(1, s.link.events.Count(20));
}

TEST(TransportTimers, ZeroTimeoutAndElapsedWindowLeaveTheTimerAlone) {
    CTimerLink s;
    s.link.transport.SetMediaConfig(false, 0, 0, 0, 0, 0);
    s.Start();
    CTestTransport& t = s.link.transport;
    // A start call answers 1 when it arms nothing, and the state stays 0.
    EXPECT_EQ(1, t.RTPTimeoutStartRTPTimer());
    EXPECT_EQ(1, t.RTPTimeoutStartRTCPTimer());
    EXPECT_EQ(0, t.RtpTimeoutState());
    // Sets the time-out directly so that the next refusal comes from the idle time alone: 5000 ms
    // idle of 5000 leaves nothing to wait for.
    t.SetRtpTimeoutMs(5000);
    t.SetLastRtpTick(s.Now() - 5000);
    EXPECT_EQ(1, t.RTPTimeoutStartRTPTimer()) << "idle time already equals the time-out";
    EXPECT_EQ(0, t.RtpTimeoutState());
    s.Step(60000);
    EXPECT_TRUE(s.link.events.All().empty());
}

// The receive thread stores the tick of each packet as it reads the clock,
// so a time-out callback may find a tick newer than its own reading of the
// clock: that is a packet that has just come, not an idle time of ages.
TEST(TransportTimers, AnArrivalNewerThanTheCallbacksClockIsNoExpiry) {
    // Member pointers let one body run all three supervisions; each row pairs the call that arms a
    // timer with the setter for the tick it watches.
    struct Row {
        const char* name;
        int operatorMode;
        int event;
        uint64_t timeoutMs;
        int (CTestTransport::*arm)();
        void (CTestTransport::*arrive)(uint64_t);
    } rows[] = {
        {"RTP", 0, 20, 5000, &CTestTransport::RTPTimeoutStartRTPTimer, &CTestTransport::SetLastRtpTick},
        {"RTCP", 0, 21, 5000, &CTestTransport::RTPTimeoutStartRTCPTimer, &CTestTransport::SetLastRtcpTick},
        {"no video", 33, 14, 2000, &CTestTransport::NoVideoTimeoutStartTimer, &CTestTransport::SetLastVideoTick},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh link per row, so event counts start at zero.
        CTimerLink s;
        s.link.transport.SetMediaConfig(false, 5, 0, 0, 5, 0);
        s.link.transport.SetOperatorModeCopy(r.operatorMode);
        s.Start();
        CTestTransport& t = s.link.transport;
        (t.*r.arrive)(s.Now());
        ASSERT_EQ(0, (t.*r.arm)());
        s.Step(r.timeoutMs - 1);
        // A packet whose tick is 1 ms past the deadline the callback reads.
        (t.*r.arrive)(s.Now() + 2);
        // Counted from the start with a 5000 ms time-out, the callback reads 5000 while the
        // arrival says 5001. An unsigned difference would wrap to a huge idle time.
        s.Step(1);
        EXPECT_EQ(0, s.link.events.Count(r.event)) << "at the deadline";
        // Without further packets it expires one time-out after that packet.
        s.Step(r.timeoutMs);
        EXPECT_EQ(0, s.link.events.Count(r.event));
        // The clock now reaches 10001, which is the arrival at 5001 plus the full 5000 ms.
        s.Step(1);
        EXPECT_EQ(1, s.link.events.Count(r.event));
    }
}

TEST(TransportTimers, KeepAliveOnePacketPerIntervalAndNoneAfterStop) {
    CTimerLink s;
    s.link.transport.SetMediaConfig(false, 0, 1, 1000, 0, 0);
    s.Start();
    CTestTransport& t = s.link.transport;
    EXPECT_EQ(1u, KeepAlives(s.link, 1)) << "one at once";
    // Starting a running timer succeeds but must not send another immediate packet, which the
    // unchanged count below confirms.
    EXPECT_EQ(0, t.KeepAliveStartTimer()) << "already running";
    EXPECT_EQ(1u, KeepAlives(s.link, 1));
    s.Step(1000);
    EXPECT_EQ(2u, KeepAlives(s.link, 2));
    // One step across two intervals must yield two packets, not one.
    s.Step(2000);
    EXPECT_EQ(4u, KeepAlives(s.link, 4));
    t.KeepAliveStopTimer();
    s.Step(5000);
    EXPECT_EQ(4u, KeepAlives(s.link, 4));
    // An interval of 0 is refused before the immediate packet would go out, so the count stays at
    // 4.
    t.SetMediaConfig(false, 0, 1, 0, 0, 0);
    EXPECT_EQ(1, t.KeepAliveStartTimer()) << "interval 0";
    EXPECT_EQ(4u, KeepAlives(s.link, 4));
}

TEST(TransportTimers, DowngradeCountsFromTheFirstLowValueAndStopCancels) {
    CTimerLink s;
    s.link.transport.EnableQOS(true, nullptr);
    s.Start();
    CTestTransport& t = s.link.transport;
    ASSERT_EQ(0, t.RADowngradeStartTimer());
    s.Step(3000);
    // Repeated starts succeed without moving the deadline. The calls at 3 s and 6 s leave it 10 s
    // after the first: 3000 + 3000 + 3999 + 1.
    ASSERT_EQ(0, t.RADowngradeStartTimer());
    s.Step(3000);
    ASSERT_EQ(0, t.RADowngradeStartTimer());
    s.Step(3999);
    EXPECT_EQ(0, s.link.events.Count(20));
    s.Step(1);
    EXPECT_EQ(1, s.link.events.Count(20));
    // After an expiry the timer can be armed again; this run is stopped halfway, and the 20 s that
    // follow would have covered its deadline.
    ASSERT_EQ(0, t.RADowngradeStartTimer());
    s.Step(5000);
    ASSERT_EQ(0, t.RADowngradeStopTimer());
    s.Step(20000);
    EXPECT_EQ(1, s.link.events.Count(20));
}

TEST(TransportTimers, NoVideoOnlyInOperatorMode33) {
    for (int mode : {0, 33}) {
        CTimerLink s;
        s.link.transport.SetOperatorModeCopy(mode);
        s.Start();
        CTestTransport& t = s.link.transport;
        t.SetLastVideoTick(s.Now());
        // Outside mode 33 the start is refused with 1, so the same steps must stay silent.
        EXPECT_EQ(mode == 33 ? 0 : 1, t.NoVideoTimeoutStartTimer());
        s.Step(1999);
        EXPECT_EQ(0, s.link.events.Count(14));
        s.Step(1);
        EXPECT_EQ(mode == 33 ? 1 : 0, s.link.events.Count(14));
        s.Step(10000);
        EXPECT_EQ(mode == 33 ? 1 : 0, s.link.events.Count(14));
    }
}

TEST(TransportTimers, DeletedTimersNeverCallBack) {
    CTimerLink s;
    s.link.transport.SetMediaConfig(false, 5, 1, 1000, 5, 0);
    s.link.transport.EnableQOS(true, nullptr);
    s.Start();
    CTestTransport& t = s.link.transport;
    t.SetLastRtpTick(s.Now());
    ASSERT_EQ(0, t.RTPTimeoutStartRTPTimer());
    ASSERT_EQ(0, t.RTPTimeoutStartRTCPTimer());
    ASSERT_EQ(0, t.RADowngradeStartTimer());
    ASSERT_EQ(0, t.QIndicatorStartTimer());
    // Taken before the stop as the baseline: the keep-alive sent at start is legitimate, anything
    // beyond it isn't.
    const size_t keepAlives = KeepAlives(s.link, 1);
    // Stops with the timers still pending; the 60 s step then passes the 5 s time-outs, the 10 s
    // downgrade and many keep-alive intervals.
    EXPECT_EQ(0, t.StopReceive());
    s.Step(60000);
    EXPECT_TRUE(s.link.events.All().empty());
    EXPECT_EQ(keepAlives, KeepAlives(s.link, keepAlives));
}

TEST(TransportTimers, QualityIndicationTable) {
    struct Case {
        int tmmbr, received, fracRetx;
        unsigned w, h;
        bool mode2;
        int quality;
    };
    // Rows without `mode2` are judged by `tmmbr` against the picture size, and 0 gives quality 0.
    // Rows with it use `received` and `fracRetx`, where neighbouring values pin the limits: at 150
    // received, 13 gives 31 but 12 gives 32. Swapped width and height cover portrait pictures.
    const Case cases[] = {
        {600, 0, 0, 640, 480, false, 32},  {500, 0, 0, 640, 480, false, 31},
        {400, 0, 0, 640, 480, false, 30},  {320, 0, 0, 640, 480, false, 33},
        {0, 0, 0, 640, 480, false, 0},     {0, 0, 0, 480, 640, false, 0},
        {301, 0, 0, 800, 600, false, 32},  {192, 0, 0, 800, 600, false, 33},  // unknown size: first row
        {700, 0, 0, 720, 1280, false, 33}, {1001, 0, 0, 1280, 720, false, 31},
        {0, 90, 39, 320, 240, true, 33},   {0, 90, 38, 320, 240, true, 30},
        {0, 150, 39, 320, 240, true, 30},  {0, 150, 13, 240, 320, true, 31},
        {0, 150, 12, 320, 240, true, 32},  {100, 150, 0, 320, 240, false, 33},
    };
    for (const Case& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the streamed inputs tell which
        // row failed.
        EXPECT_EQ(c.quality, ve_transport::QualityIndication(c.tmmbr, c.received, c.fracRetx, c.w, c.h, c.mode2))
            << c.tmmbr << " " << c.received << " " << c.fracRetx << " " << c.w << "x" << c.h << " " << c.mode2;
    }
}
