/*
 * Turns loss, latency, jitter and the current rate into the next rate, moving in steps of a
 * sixteenth of the input range. StartQoS resets the averages and reads the operator mode,
 * SetTMMBRInput stores a set of measurements, and CalculateTMMBR then validates, smooths, decides,
 * limits and applies the mode exceptions, in that order, each stage using what the earlier ones
 * left in the members. The averages, the smoothed upper rate, the rise flag and the hold count
 * carry over to the next calculation, so equal inputs can give different results.
 */
#include "TMMBR.h"

#include <algorithm>

#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

constexpr int kMaxFraction = 255;          // fractions lost are 1/256 values
constexpr uint64_t kMaxElapsedMs = 999999;
constexpr int kLowLossTimes100 = 1152;     // 4.5 % of 256, times 100

int64_t Clamp64(int64_t value, int64_t low, int64_t high) {
    return std::min(std::max(value, low), high);
}

int ToInt(int64_t value) {
    return static_cast<int>(Clamp64(value, INT32_MIN, INT32_MAX));
}

// 105 % of a rate, truncated.
int64_t FivePercentAbove(int64_t rate) {
    return static_cast<int64_t>(rate * 1.05);
}

}  // namespace

CTMMBR::CTMMBR()
    : m_nNewTMMBR(0),
      m_uMaxRate(512),
      m_uMinRate(128),
      m_nAvgFracLost(0),
      m_nFracLost(0),
      m_nAvgLatency(0),
      m_nLatency(0),
      m_uSmoothedUpper(0),
      m_bIncrease(false),
      m_nHoldCount(0),
      m_nFirstRun(0),
      m_uElapsed(0),
      m_nLatencyDiff(0),
      m_nJitterMs(0),
      m_nStep(0),
      m_nOperatorMode(0),
      m_nChannel(0),
      m_nMaxInput(0),
      m_nMinInput(0),
      m_nFracRetx(0),
      m_nFracReal(0),
      m_nJitter(0),
      m_nRtt(0),
      m_nPercBps(0),
      m_nCurrent(0),
      m_uLastRtpTick(0),
      m_nValue(0) {}

CTMMBR::~CTMMBR() {}

void CTMMBR::StartQoS(unsigned maximum, unsigned minimum) {
    m_uMaxRate = maximum;
    m_uMinRate = minimum;
    m_uSmoothedUpper = maximum;
    m_nAvgFracLost = 0;
    m_nAvgLatency = 0;
    m_bIncrease = false;
    m_nHoldCount = 0;
    m_nOperatorMode = getOperatorMode();
}

void CTMMBR::SetTMMBRInput(int channel, int maximum, int minimum, int fracRetx, int fracReal, int jitter,
                           int rtt, int percBps, int current, uint64_t lastRtpTick) {
    m_nChannel = channel;
    m_nMaxInput = maximum;
    m_nMinInput = minimum;
    m_nFracRetx = fracRetx;
    m_nFracReal = fracReal;
    m_nJitter = jitter;
    m_nRtt = rtt;
    m_nPercBps = percBps;
    m_nCurrent = current;
    m_uLastRtpTick = lastRtpTick;
}

int CTMMBR::CalculateTMMBR() {
    m_nFirstRun = 0;
    m_uElapsed = 0;
    // A rejected fraction ends the calculation before the averages move, and m_nNewTMMBR keeps its
    // previous value.
    if (!CheckValidation()) return -1;
    PrepareParameters();
    DecideTMMBR();
    AdjustTMMBR();
    // A first run, marked by a current rate of 0, replaces the decided value with one step below
    // the maximum: inputs 512 and 128 give a step of 24 and a value of 488.
    if (m_nFirstRun) m_nValue = m_nMaxInput - m_nStep;
    ProcessExceptional();
    m_bIncrease = m_nValue > m_nCurrent;
    m_nNewTMMBR = ToInt(m_nValue);
    VE_LOG(1, "[%d] frac_100/avg:%d/%d %d/%d, lat_ms/avg:%d/%d, jit_ms:%d, percBps:%d, new:%d %ld %d\n",
           m_nChannel, m_nFracLost, m_nAvgFracLost.load(), m_nFracRetx, m_nFracReal, m_nLatency,
           m_nAvgLatency, m_nJitterMs, m_nPercBps, m_nNewTMMBR, static_cast<long>(m_uElapsed), m_nHoldCount);
    return 0;
}

bool CTMMBR::CheckValidation() {
    // A negative fraction is no more a 1/256 value than 256 is.
    if (m_nFracRetx > kMaxFraction || m_nFracRetx < 0) {
        VE_LOG(1, "[%d] Input value 'frac_retx: %d' is not valid...", m_nChannel, m_nFracRetx);
        m_bIncrease = false;
        return false;
    }
    if (m_nFracReal > kMaxFraction || m_nFracReal < 0) {
        VE_LOG(1, "[%d] Input value 'frac_real: %d' is not valid...", m_nChannel, m_nFracReal);
        m_bIncrease = false;
        return false;
    }
    if (m_nJitter <= 0) VE_LOG(3, "[%d] jitter = %d, need to check \n", m_nChannel, m_nJitter);
    if (m_nRtt <= 0) VE_LOG(3, "[%d] rtt = %d, need to check \n", m_nChannel, m_nRtt);
    if (m_nCurrent == 0) {
        m_nFirstRun = 1;
        m_nCurrent = m_nMaxInput;
    }
    return true;
}

void CTMMBR::PrepareParameters() {
    const uint64_t now = QOZGetTickCount();
    // An unset tick, or one not before now, leaves the elapsed time at 0, which AdjustTMMBR takes
    // as recent RTP.
    if (m_uLastRtpTick != 0 && m_uLastRtpTick < now) {
        m_uElapsed = std::min<uint64_t>(now - m_uLastRtpTick, kMaxElapsedMs);
    }
    m_nJitterMs = m_nJitter / 90;
    // Half the round trip in milliseconds, rounded, from units of 1/65536 second: 65536 gives 500.
    m_nLatency = ToInt((static_cast<int64_t>(m_nRtt) * 500 + 32768) >> 16);

    const int64_t current = m_nCurrent;
    const bool highRate = current > (3 * static_cast<int64_t>(m_nMinInput) + 5 * static_cast<int64_t>(m_nMaxInput)) / 8;
    const bool jitteryQRA = m_nOperatorMode == 1 && m_nJitter >= 4500;
    const int fraction = (highRate || jitteryQRA) ? m_nFracReal : m_nFracRetx;
    m_nFracLost = (fraction * 100 + 128) >> 8;

    // An average of 0 is seeded with this latency, so the difference starts at 0. Later the new
    // sample is already part of the average: 100 followed by 300 gives 150 and a difference of
    // 150.
    const int64_t base = m_nAvgLatency != 0 ? m_nAvgLatency : m_nLatency;
    m_nAvgLatency = ToInt((3 * base + m_nLatency) >> 2);
    m_nLatencyDiff = ToInt(int64_t(m_nLatency) - m_nAvgLatency);

    bool follow;
    // Fraction 11 still counts as low loss, 12 does not. Higher loss enters the average with a
    // quarter weight instead of half, so a 5 % loss after an average of 0 gives only 1, and
    // DecideTMMBR stays in its lowest band.
    if (fraction * 100 < kLowLossTimes100) {
        m_nAvgFracLost = (m_nAvgFracLost.load() + m_nFracLost) >> 1;
        follow = current > static_cast<int64_t>(m_uSmoothedUpper);
    } else {
        m_nAvgFracLost = (3 * m_nAvgFracLost.load() + m_nFracLost) >> 2;
        follow = m_bIncrease;
    }
    // At low loss the smoothed upper rate can only move up; at higher loss it follows the current
    // rate, down too, but only when the previous calculation ended in a rise.
    if (follow) {
        const int64_t upper = m_uSmoothedUpper != 0 ? m_uSmoothedUpper : current;
        m_uSmoothedUpper = static_cast<unsigned>((3 * upper + current) >> 2);
    }
}

void CTMMBR::DecideTMMBR() {
    m_nStep = (int64_t(m_nMaxInput) - m_nMinInput + 8) >> 4;
    const int64_t c = m_nCurrent;
    const int64_t s = m_nStep;
    const int avg = m_nAvgFracLost.load();
    if (avg <= 2) {
        if (m_nLatency > 400) {
            m_nValue = c - s;
        } else if (m_nLatencyDiff > 99 || m_nLatency == 400) {
            m_nValue = c + s;
        } else {
            m_nValue = c + 2 * s;
        }
    } else if (avg <= 4) {
        if (m_nFracLost >= 5) {
            m_nValue = c - 2 * s;
        } else if (m_nFracLost >= 3) {
            m_nValue = c - s;
        } else {
            m_nValue = c + s;
        }
    } else {
        // With a step of 24, a current rate of 400 and m_nPercBps 300, 348 is lifted to 352, two
        // steps below current. A loss of 5 then takes off 48, and the last clamp lifts 304 to 328,
        // three steps below current.
        int64_t value = Clamp64(m_nPercBps + 2 * s, c - 2 * s, c + 3 * s);
        value = Clamp64(value, m_uMinRate, m_uMaxRate);
        if (m_nFracLost < 4) {
            if (!(m_nLatencyDiff > 100 && m_nLatency > 400)) value += s;
        } else {
            value -= (m_nFracLost > 7 ? 3 : 2) * s;
            value = Clamp64(value, c - 3 * s, c - 2 * s);
        }
        m_nValue = value;
    }
}

void CTMMBR::AdjustTMMBR() {
    const int64_t s = m_nStep;
    if (m_uSmoothedUpper != 0 && m_nValue > int64_t(m_uSmoothedUpper) + 2 * s) {
        m_nValue = int64_t(m_uSmoothedUpper) + 2 * s;
    }
    if (m_nValue < m_nMinInput) {
        if (!(m_uElapsed <= 499 && m_nFracRetx == 0)) {
            // No RTP lately, or losses: stay at the floor without holding.
            m_nValue = m_nMinInput;
            m_nHoldCount = 0;
            return;
        }
        // A minimum of 128 gives 134. If the current rate is already at the floor, the hold below
        // first turns this back into 128 and lets it through on the next calculation.
        m_nValue = FivePercentAbove(m_nMinInput);
    } else if (m_nValue > m_nMaxInput) {
        m_nValue = m_nMaxInput;
    }
    // A rise from the floor waits one calculation.
    if (m_nCurrent <= m_nMinInput && m_nValue > m_nMinInput && m_nHoldCount <= 0) {
        m_nValue = m_nMinInput;
        m_nHoldCount++;
    } else {
        m_nHoldCount = 0;
    }
}

void CTMMBR::ProcessExceptional() {
    if (m_nOperatorMode == 2) {
        ProcessQRCException();
    } else if (m_nOperatorMode == 1) {
        ProcessQRAException();
    }
}

void CTMMBR::ProcessQRCException() {
    // This runs after the hold in AdjustTMMBR, so the small rise off the floor takes effect at
    // once.
    if (m_nValue <= m_nMinInput && m_uElapsed >= 2001) m_nValue = FivePercentAbove(m_nMinInput);
}

void CTMMBR::ProcessQRAException() {
    const bool lossy = m_nAvgFracLost.load() > 8 || m_nFracLost > 8;
    if (lossy && m_nAvgLatency >= 18 && m_nJitterMs >= 40) {
        // Loss, average latency and jitter must all be high; the decided value, even that of a
        // first run, then gives way to two steps below current, but not below the minimum.
        m_nValue = std::max<int64_t>(m_nCurrent - 2 * m_nStep, m_nMinInput);
    }
}
