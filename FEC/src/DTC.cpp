/*
 * Paces video playback: for each frame it may sleep to smooth uneven arrival, and it returns the
 * tick at which the frame should be shown. DoDTC is the entry point; it measures the gaps since
 * the previous call, updates averages of arrival and timestamp spacing, calls Pace once enough
 * frames have been timed, and ends with DisplayTime. The state carries over from frame to frame,
 * so calls must follow playback order. A frame count of 0 or a clock that runs backwards makes it
 * start afresh through Restart.
 */
#include "DTC.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

// Start value of the average terms and stand-in for an interval that cannot
// be measured yet.
const int kStartTerm = 42;
// This and kMaxTerm bound both average terms. Since avgTerm is thus above zero, Pace can divide by
// it.
const int kMinTerm = 33;
const int kMaxTerm = 142;
// maxBufferTime starts here. Pace raises it to the largest recent timestamp gap, up to
// kMaxBufferTime, and DoDTC lowers it a little on each call.
const int kStartBufferTime = 70;
const int kMaxBufferTime = 300;
// Frames timed after a restart before the pacing starts.
const int kLearnFrames = 31;
const int kLeastDisplayStep = 20;
const int kDefaultFps = 15;

// Milliseconds of a 90 kHz time, rounded down (also below zero).
int64_t TicksToMs(int64_t ts) {
    // Dividing by 2 and then by 45 equals dividing by 90. Below zero, C++ division would round
    // towards zero, so the second formula rounds away from it: -1 gives -1 and -91 gives -2.
    if (ts >= 0) return (ts / 2) / 45;
    return -((-ts + 89) / 90);
}

}  // namespace

CDTC::CDTC()
    : m_nFlushSpeed(3),
      m_nFrameCount(0),
      m_nLastCallTick(0),
      m_nLastTimeStamp(0),
      m_nLastPlayTick(0),
      avgTerm(kStartTerm),
      maxBufferTime(kStartBufferTime),
      offsetByAVSync(0),
      m_nMinInterval(kLeastDisplayStep),
      m_nPrevDisplayTime(0),
      m_nDisplayBase(0),
      m_nExpectedDPTerm(kMinTerm),
      m_nExtTimeStamp(0) {
    memset(m_arrivalTerms, 0, sizeof(m_arrivalTerms));
    memset(m_timeStampTerms, 0, sizeof(m_timeStampTerms));
    VE_LOG(3, "Entry\n");
}

CDTC::~CDTC() { VE_LOG(3, "Exit\n"); }

// Clearing the frame count is enough to make the next DoDTC call run Restart, which resets the
// timing state.
int CDTC::ResetDTC() {
    m_nFrameCount = 0;
    offsetByAVSync.store(0);
    return 1;
}

// Sets the least spacing between plays to half a frame interval, or a third in fast mode, but not
// under 20 ms. At 15 fps that is 33 or 22 ms; at 30 fps both results fall below 20 and are raised
// to it.
void CDTC::SetFPSforDTC(int fps, bool fast) {
    if (fps <= 0) {
        VE_LOG(1, "[F#]fps(%d) is below than 0. set to 15fps", fps);
        fps = kDefaultFps;
    }
    const unsigned int span = fast ? 333u : 500u;
    const unsigned int interval = span / static_cast<unsigned int>(fps);
    m_nMinInterval.store(std::max(static_cast<int>(interval), kLeastDisplayStep));
}

int CDTC::SetBufferFlushSpeed(int speed) {
    // Pace and DisplayTime multiply by this speed. Zero would switch off the correction for a
    // backlog and a negative value would reverse it.
    m_nFlushSpeed = std::min(std::max(speed, 1), 10);
    return 1;
}

void CDTC::SetDelayByAVSync(int offset) { offsetByAVSync.store(offset); }

void CDTC::Sleep(uint32_t ms) { QOZSleep(ms); }

void CDTC::Restart(int64_t now, uint32_t ts) {
    m_nLastPlayTick = static_cast<uint64_t>(now);
    m_nLastCallTick = static_cast<uint64_t>(now);
    m_nFrameCount = 0;
    memset(m_arrivalTerms, 0, sizeof(m_arrivalTerms));
    memset(m_timeStampTerms, 0, sizeof(m_timeStampTerms));
    maxBufferTime = kStartBufferTime;
    m_nPrevDisplayTime = 0;
    m_nExtTimeStamp = ts;
    // The base ties media time to the tick clock so that this frame is due now. With now 5000 and
    // ts 90000, media time is 1000 ms and the base 4000.
    m_nDisplayBase = now - TicksToMs(m_nExtTimeStamp);
}

void CDTC::UpdateArrivalTerm(int64_t interval, uint32_t skipped) {
    // The gap spans the skipped frames as well: 120 ms with 2 skipped counts as 40 ms per frame.
    // The interval must not be negative, which DoDTC ensures by restarting.
    const uint64_t term = static_cast<uint64_t>(interval) / (static_cast<uint64_t>(skipped) + 1);
    m_arrivalTerms[m_nFrameCount % RING_SIZE] = static_cast<uint32_t>(std::min<uint64_t>(term, UINT32_MAX));
    int64_t sum = 0;
    for (uint32_t entry : m_arrivalTerms) sum += entry;
    // Restart fills the ring with zeros, so early sums are small and the term stays at kMinTerm
    // until enough entries have come in.
    if (sum > 4289) {
        avgTerm = kMaxTerm;
    } else if (sum <= 989) {
        avgTerm = kMinTerm;
    } else {
        avgTerm = static_cast<int>(sum / RING_SIZE);
    }
}

// Returns the largest entry, which the trimmed average leaves out, so that Pace can size the
// buffer for the worst recent gap.
int CDTC::UpdateTimeStampTerm(int64_t diffTS, uint32_t skipped) {
    const uint64_t term = static_cast<uint64_t>(diffTS) / (static_cast<uint64_t>(skipped) + 1);
    m_timeStampTerms[m_nFrameCount % RING_SIZE] = static_cast<uint32_t>(term);
    int64_t sum = 0;
    int32_t largest = static_cast<int32_t>(m_timeStampTerms[0]);
    int32_t smallest = largest;
    for (uint32_t entry : m_timeStampTerms) {
        const int32_t value = static_cast<int32_t>(entry);
        sum += value;
        largest = std::max(largest, value);
        smallest = std::min(smallest, value);
    }
    // The largest and smallest entries are left out, so that a single jump
    // of the far end's clock does not move the expected term.
    const int64_t trimmed = sum - largest - smallest;
    if (trimmed > 4003) {
        m_nExpectedDPTerm = kMaxTerm;
    } else if (trimmed < 924) {
        m_nExpectedDPTerm = kMinTerm;
    } else {
        m_nExpectedDPTerm = static_cast<int>(trimmed / (RING_SIZE - 2));
    }
    return largest;
}

// Sleeps if the frame is early and returns the current tick, read again after a sleep. diffDP is
// the time already gone since the last play.
int64_t CDTC::Pace(const _DTCInfo& info, int64_t now, int64_t diffDP, int maxTerm) {
    const int maxTarget = getOperatorMode() == 2 ? 2 : 5;
    maxBufferTime = std::min(std::max(maxBufferTime, maxTerm), kMaxBufferTime);
    // The target is the number of frames to hold: 70 ms at a term of 33 gives 2, with at least 1
    // and at most maxTarget.
    const int target = std::max(1, std::min(maxBufferTime / avgTerm, maxTarget));

    const int64_t buffered = info.bufferedFrames;
    const int64_t excess = buffered - target;
    // A backlog is drained faster the longer it is; a shortfall slows the
    // plays down only a little.
    int64_t delta = buffered > target ? m_nFlushSpeed * excess * excess : m_nFlushSpeed * excess;
    // With speed 3 and target 2, five buffered frames give 3 x 3 x 3 = 27 ms and an empty buffer
    // gives -6. The floor keeps a high speed from adding more than 20 ms of delay.
    delta = std::max<int64_t>(delta, -20);

    int64_t sleep = 0;
    // If frames arrive at a rate far from the one their timestamps tell, the expected term is no
    // guide, and just the least interval below applies.
    if (std::abs(avgTerm - m_nExpectedDPTerm) <= 20) {
        sleep = m_nExpectedDPTerm - delta - diffDP;
        if (delta >= 0) sleep -= 4;
    }
    const int minInterval = m_nMinInterval.load();
    if (diffDP + sleep < minInterval) sleep = minInterval - diffDP;

    if (info.noSleep == 0 && sleep >= 1) {
        // A single call waits no longer than one average arrival term, so a wrong estimate cannot
        // stall playback for long.
        sleep = std::min<int64_t>(sleep, avgTerm);
        VE_LOG(3,
               "sleep=%d delta=%d diffDisplayTime=%ld maxTerm=%d maxBufferTime=%d target=%d offsetByAVSync=%d "
               "maxTarget=%d",
               static_cast<int>(sleep), static_cast<int>(delta), static_cast<long>(diffDP), maxTerm, maxBufferTime,
               target, offsetByAVSync.load(), maxTarget);
        Sleep(static_cast<uint32_t>(sleep));
        now = static_cast<int64_t>(QOZGetTickCount());
    }
    return now;
}

int64_t CDTC::DisplayTime(const _DTCInfo& info, int64_t now, int64_t interval, int64_t diffTS, int64_t tsMs) {
    const int64_t buffered = info.bufferedFrames;
    // The base follows the clock only while the backlog is small and the frame did not come late.
    // It moves a quarter of the way: a base of 4000 and a measured 4020 give 4005.
    if (buffered <= 4 && interval < 2 * diffTS) {
        const double smoothed = 0.75 * static_cast<double>(m_nDisplayBase) + 0.25 * static_cast<double>(now - tsMs);
        m_nDisplayBase = static_cast<int64_t>(smoothed);
    }

    // Signed arithmetic throughout: right after a restart the previous
    // display time is 0 and the corrections below may go under it.
    const int64_t term = m_nExpectedDPTerm;
    const int64_t prev = static_cast<int64_t>(m_nPrevDisplayTime);
    const int64_t expected = m_nDisplayBase + tsMs;
    int64_t x;
    // A due time between now and two terms ahead is used directly. Outside that window the time
    // advances from the previous one by a step that shrinks with the distance: at a term of 40, a
    // distance of 20 steps 40 ms, 80 steps 20 and 200 steps 10.
    if (expected >= now && expected <= now + 2 * term) {
        x = expected;
    } else {
        const int64_t dist = expected > now ? expected - now : now - expected;
        int64_t step;
        if (dist < term) {
            step = term;
        } else if (dist > 4 * term) {
            step = term / 4;
        } else {
            step = term * term / dist;
        }
        x = prev + step;
    }
    if (buffered >= 2) {
        // With a backlog the time is first held to within one term of the previous one and then
        // moved earlier: at speed 3, four buffered frames take off 9 ms.
        if (x < prev || x > prev + term) x = prev + term;
        x -= m_nFlushSpeed * (buffered - 1);
    }
    // The two limits apply last, so no correction can put a frame less than 20 ms after the
    // previous one or in the past.
    x = std::max(x, prev + kLeastDisplayStep);
    const int64_t display = std::max(x, now);
    VE_LOG(3, "expectedDisplayTime %lu/%ld = %ld + %u (cur:%lu pre:%lu)\n", static_cast<unsigned long>(display),
           static_cast<long>(expected), static_cast<long>(m_nDisplayBase), static_cast<unsigned int>(tsMs),
           static_cast<unsigned long>(now), static_cast<unsigned long>(prev));
    return display;
}

uint64_t CDTC::DoDTC(_DTCInfo& info) {
    const uint32_t ts = info.timeStamp;
    int64_t now = static_cast<int64_t>(QOZGetTickCount());
    int64_t interval = m_nLastCallTick != 0 ? now - static_cast<int64_t>(m_nLastCallTick) : kStartTerm;
    m_nLastCallTick = static_cast<uint64_t>(now);
    const int64_t diffDP = m_nLastPlayTick != 0 ? now - static_cast<int64_t>(m_nLastPlayTick) : kStartTerm;
    // Unsigned subtraction survives the wrap of the 32-bit timestamp: from 4294967200 to 2900 is
    // 2996 ticks, or 33 ms. A stored 0 means no earlier frame.
    int64_t diffTS = m_nLastTimeStamp != 0 ? static_cast<uint32_t>(ts - m_nLastTimeStamp) / 90 : kStartTerm;

    if (interval < 0 || diffDP < 0 || m_nFrameCount == 0) {
        Restart(now, ts);
        interval = kStartTerm;
        diffTS = kStartTerm;
    } else {
        // The signed difference lets the extended time step back for an older timestamp and run on
        // past the wrap.
        m_nExtTimeStamp += static_cast<int32_t>(ts - m_nLastTimeStamp);
    }
    const int64_t tsMs = TicksToMs(m_nExtTimeStamp);

    UpdateArrivalTerm(interval, info.skippedFrames);
    const int maxTerm = UpdateTimeStampTerm(diffTS, info.skippedFrames);
    VE_LOG(3, "Bufs=%d avgTerm=%d lost=%d Interval=%ld diffDP=%ld diffTS=%d expectedDPTerm=%d maxTerm=%d",
           static_cast<int>(info.bufferedFrames), avgTerm, static_cast<int>(info.skippedFrames),
           static_cast<long>(interval), static_cast<long>(diffDP), static_cast<int>(diffTS), m_nExpectedDPTerm,
           maxTerm);

    if (m_nFrameCount >= kLearnFrames) now = Pace(info, now, diffDP, maxTerm);

    // The tick is taken after any sleep in Pace, so the next diffDP measures from the actual play.
    m_nLastPlayTick = static_cast<uint64_t>(now);
    // The allowance shrinks faster the larger it is, so a jitter peak fades over many frames
    // instead of being dropped at once.
    if (maxBufferTime > 200) {
        maxBufferTime -= 4;
    } else if (maxBufferTime > 100) {
        maxBufferTime -= 3;
    } else {
        maxBufferTime -= 1;
    }
    ++m_nFrameCount;

    const int64_t display = DisplayTime(info, now, interval, diffTS, tsMs);
    // Stored after DisplayTime has run, because that method reads the previous frame's value. The
    // last timestamp is likewise replaced once its differences have been taken.
    m_nPrevDisplayTime = static_cast<uint64_t>(display);
    m_nLastTimeStamp = ts;
    return static_cast<uint64_t>(display);
}
