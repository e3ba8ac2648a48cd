// CQoS: lifecycle, the measurement steps of a run and the network status.
// The decisions that follow them are in QoSDecision.cpp.
#include "QoS.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

// The windows are in milliseconds, matching the intervals and ticks they are compared with.
constexpr unsigned kSendingWindowMs = 1000;
constexpr int kSendingEntries = 9;
constexpr unsigned kShortTermWindowMs = 3000;
constexpr uint64_t kLoss60WindowMs = 60000;
constexpr uint64_t kRecentNackMs = 20000;
// Larger than the biggest RTT that CalRttData accepts as a minimum (655359), so the first valid
// value replaces it.
constexpr int kInitialMinRtt = 1000000;
constexpr int kDefaultPacketSize = 1200;

// These modes react to loss earlier: a short-term loss of 8 instead of 24 raises a loss event, and
// good status in the second check needs less than 3 instead of 6.
bool IsOperatorMode4To6(int mode) {
    return mode >= 4 && mode <= 6;
}

}  // namespace

CQoS::CQoS()
    : m_uNow(0),
      m_pQoS(nullptr),
      m_uLoss60Sum(0),
      m_uLongTermLossSum(0),
      m_nLossEvent(0),
      is_too_low_bitrate(0),
      m_dRatio(0),
      m_nBadCount(0),
      m_nGoodCount(0),
      m_bRecentLoss(false),
      m_uOWD(0),
      m_uPrevRunTick(0),
      m_uLastChangeTick(0),
      m_uCurrentRate(512),
      m_uRefOWD(0),
      m_nLastStep(0),
      m_nMinRtt(kInitialMinRtt),
      m_nSmoothedRtt(0),
      m_nOWDOffset(0),
      m_nStartPeriod(1),
      m_uStartPeriodIncCount(0),
      m_uIncreaseCount(0),
      m_uPrevBytesSent(0),
      m_uSendingMA(0),
      m_uSendingOneSecond(0),
      m_uQosCount(0),
      m_uStableBW(0),
      m_uUpResChangeCount(0),
      m_uDownResChangeCount(0),
      m_uLastFpsChangeTick(0),
      m_uRateAtStableUpdate(0),
      m_uMaxFps(15),
      m_uMinFps(15),
      m_uInitialRate(128),
      m_uMaxRate(512),
      m_uMinRate(128),
      m_uSendWidth(320),
      m_uSendHeight(240),
      m_uCodecWidth(320),
      m_uCodecHeight(240),
      m_uFps(15),
      m_uTarget(128),
      minResLevel(0),
      maxResLevel(0),
      currResLevel(0),
      m_bResolutionUpdate(true),
      m_uFrameSkip(0),
      m_eLossLevel(LOSS_LEVEL_MODERATE),
      m_uLongTermAvgLoss(0),
      m_uShortTermAvgLoss(0),
      m_uFracSum(0),
      m_uRrFracSum(0),
      m_uFracCount(0),
      m_uPrevChangeCount(0),
      m_nScreenSharingMode(2),
      m_uFrameInterval(66),
      m_nOperatorMode(0),
      m_eCodec(KMR_CODEC_H264),
      m_bCongested(false),
      m_uLastNackTick(0),
      m_bAllowVireoDn(false),
      m_nTemperature(KMR_TEMPERATURE_NORMAL),
      m_uTmmbrLimit(0) {
    // The same quarter, half and three-quarter points that StartQoS computes, here for the default
    // range of 128 to 512.
    m_auRateLevel[0] = 224;
    m_auRateLevel[1] = 320;
    m_auRateLevel[2] = 416;
    std::memset(m_auThreshold, 0, sizeof(m_auThreshold));
    std::memset(m_auResolution, 0, sizeof(m_auResolution));
    ClearHistories();
}

CQoS::~CQoS() {}

// Zero marks an empty slot: the averaging loops stop at a zero tick or interval, so leftovers here
// would mix an earlier call into the new one.
void CQoS::ClearHistories() {
    std::memset(m_auBytes, 0, sizeof(m_auBytes));
    std::memset(m_auInterval, 0, sizeof(m_auInterval));
    std::memset(m_auStable, 0, sizeof(m_auStable));
    std::memset(m_auStatus, 0, sizeof(m_auStatus));
    std::memset(m_au8Loss, 0, sizeof(m_au8Loss));
    std::memset(m_auTick, 0, sizeof(m_auTick));
}

// The target is given in bit/s, the limits in kbit/s, hence the division by 1000 for the current
// and initial rates. The call sets up limits and state for a fresh start, so nothing measured
// before it carries into the averages.
void CQoS::StartQoS(unsigned fps, unsigned minFps, unsigned bps, unsigned maxKbps, unsigned minKbps,
                    unsigned width, unsigned height) {
    m_uMaxFps = fps;
    m_uMinFps = minFps;
    m_uTarget = bps;
    m_uMaxRate = maxKbps;
    m_uMinRate = minKbps;
    m_uSendWidth = width;
    m_uSendHeight = height;
    m_uCodecWidth = width;
    m_uCodecHeight = height;
    m_uFps = fps;
    m_uInitialRate = bps / 1000;
    m_uCurrentRate = bps / 1000;
    m_uTmmbrLimit = maxKbps;
    m_nOperatorMode = getOperatorMode();
    m_bCongested = false;
    m_nTemperature = KMR_TEMPERATURE_NORMAL;
    SetDecideResolutionInfo();
    m_uNow = QOZGetTickCount();

    ClearHistories();
    m_uLoss60Sum = 0;
    m_uLongTermLossSum = 0;
    m_uLongTermAvgLoss = 0;
    m_uShortTermAvgLoss = 0;
    m_uFracSum = 0;
    m_uRrFracSum = 0;
    m_uFracCount = 0;
    m_nLossEvent = 0;
    is_too_low_bitrate = 0;
    m_bRecentLoss = false;
    m_nBadCount = 0;
    m_nGoodCount = 0;
    m_uQosCount = 0;
    m_uStableBW = 0;
    m_uRateAtStableUpdate = 0;
    m_uUpResChangeCount = 0;
    m_uDownResChangeCount = 0;
    m_uPrevChangeCount = 0;
    m_uStartPeriodIncCount = 0;
    m_uIncreaseCount = 0;
    m_uSendingMA = 0;
    m_uSendingOneSecond = 0;
    m_uFrameSkip = 0;
    // Zero tells UpdateParams that the next run is the first, which then sets the base for bytes,
    // RTT and ticks.
    m_uPrevRunTick = 0;
    m_uLastChangeTick = 0;
    m_uLastFpsChangeTick = 0;
    m_uLastNackTick = 0;
    m_nLastStep = 0;
    m_uOWD = 0;
    m_uRefOWD = 0;
    m_nOWDOffset = 0;
    m_nSmoothedRtt = 0;
    m_nMinRtt = kInitialMinRtt;
    m_nStartPeriod = 1;
    // With fps 0 the former frame interval stays, which avoids a division by zero.
    if (fps != 0) m_uFrameInterval = 1000 / fps;
    // For 128 to 512 kbit/s these come to 224, 320 and 416. CheckReTxAvailability uses the lowest
    // one as its rate limit.
    m_auRateLevel[0] = (3 * minKbps + maxKbps) / 4;
    m_auRateLevel[1] = (minKbps + maxKbps) / 2;
    m_auRateLevel[2] = (3 * maxKbps + minKbps) / 4;
    m_TMMBR.StartQoS(maxKbps, minKbps);
}

void CQoS::StopQoS() {
    m_bAllowVireoDn = false;
    m_nTemperature = KMR_TEMPERATURE_NORMAL;
    // No run has completed while the count is zero, so there is no average to print.
    if (m_uFracCount != 0) {
        VE_LOG_HOOK("[S#] Average frac/rr_frac %d/%d", static_cast<int>(m_uFracSum / m_uFracCount),
                    static_cast<int>(m_uRrFracSum / m_uFracCount));
    }
}

// One run per report. Slot 0 of the histories holds the current run, so UpdateParams must fill it
// first and UpdateParametersForNext must shift it last; the steps between build on each other's
// results.
int CQoS::DoRateAdaptation(int channel, PXR_RTCPQoSParam* qos, unsigned long msSinceReport,
                           _CrossLayerInfo cl) {
    if (qos == nullptr) return 0;
    // One time value for the whole run, so the steps agree on the age of older entries.
    m_uNow = QOZGetTickCount();
    // Borrowed for this call only: the print and the shift at the end read it, and it is cleared
    // before the return.
    m_pQoS = qos;

    UpdateParams(qos);
    CalActualSendingRate();
    CalAverageLossRate(qos->ui8RrFractionLost);
    CheckLossEvent(cl);
    CalRttData(qos);
    // Must run before UpdateNetStatus, because it can withdraw the loss event that CheckLossEvent
    // has just raised.
    CalBitrateRatioSettingToActual();

    const unsigned status = UpdateNetStatus(qos, msSinceReport, cl);
    CheckStartPeriodFlag();

    // Only a bad-network step of this run sets a frame-skip count.
    m_uFrameSkip = 0;
    DecideBitrateOfRateAdaptation(status, cl);
    CalNumerOfFrameSkip(msSinceReport, cl);
    // The first two runs leave the resolution alone, as their measurements rest on hardly any
    // history.
    if (m_uQosCount > 2) decideResolution();
    decideFPS_VT_IMS_mode();

    PrintQoSResultParams(channel, status, msSinceReport, cl);
    UpdateParametersForNext();
    m_pQoS = nullptr;
    return 0;
}

void CQoS::UpdateParams(PXR_RTCPQoSParam* qos) {
    const uint32_t now32 = Tick32();
    // The first run seeds the smoothed RTT and the reference delay. Its interval comes out as 0,
    // which CalActualSendingRate has to cope with.
    if (m_uPrevRunTick == 0) {
        m_nSmoothedRtt = static_cast<int>(std::min<uint32_t>(qos->ui32Rtt, INT32_MAX));
        m_uRefOWD = qos->ui32Rtt;
        m_uPrevRunTick = now32;
        m_uLastChangeTick = now32;
        // The first run has no interval: what was sent before it is only the base.
        m_uPrevBytesSent = qos->ui64BytesSent;
    }
    m_auTick[0] = m_uNow;
    m_uQosCount++;
    // Unsigned 32-bit subtraction, so the interval is still right when the tick count wraps.
    m_auInterval[0] = now32 - m_uPrevRunTick;
    m_uPrevRunTick = now32;
    // A total that went back (the count restarted) counts as nothing sent.
    const uint64_t bytes = qos->ui64BytesSent >= m_uPrevBytesSent ? qos->ui64BytesSent - m_uPrevBytesSent : 0;
    m_auBytes[0] = static_cast<uint32_t>(bytes);
    m_uPrevBytesSent = qos->ui64BytesSent;
    // A reported limit of 0, or one not below the maximum, means no extra limit: with a maximum of
    // 512, 300 is kept as 300 while 0 and 600 become 512.
    if (qos->ui32TmmbrKbps != m_uTmmbrLimit) {
        m_uTmmbrLimit = (qos->ui32TmmbrKbps > 0 && qos->ui32TmmbrKbps < m_uMaxRate) ? qos->ui32TmmbrKbps : m_uMaxRate;
    }
}

void CQoS::CalActualSendingRate() {
    uint64_t interval = 0;
    uint64_t bytes = 0;
    // The window is tested before adding, so the last entry may carry the sum past 1000 ms.
    // Intervals of 300 ms add up to 300, 600, 900 and 1200, and then the loop ends.
    for (int i = 0; i < kSendingEntries && interval <= kSendingWindowMs; i++) {
        interval += m_auInterval[i];
        bytes += m_auBytes[i];
    }
    unsigned rate = 0;
    if (interval != 0) {
        // Bits per millisecond equal kbit/s: 150000 bytes in 1200 ms give 1000.
        rate = static_cast<unsigned>(bytes * 8 / interval);
    } else {
        VE_LOG(4, "sending_interval == 0\n");
    }
    m_uSendingOneSecond = rate;
    // The old average weighs seven eighths and zero means not started: 400 followed by 480 gives
    // (2800 + 480 + 3) / 8 = 410.
    m_uSendingMA = m_uSendingMA == 0 ? rate : static_cast<unsigned>((7ull * m_uSendingMA + rate + 3) / 8);
}

// Derives three views of the reported loss, which is in 1/256 steps: a long-term average, one over
// about 3 s, and a plain sum over 60 s. The older slots come from earlier runs, so this relies on
// the shift at the end of each run.
void CQoS::CalAverageLossRate(uint8_t rrFrac) {
    m_au8Loss[0] = rrFrac;

    // Long-term: every filled slot, and the first empty one after the newest.
    unsigned sum = 0;
    int k = 0;
    for (; k < kLossHistory; k++) {
        sum += m_au8Loss[k];
        if (k >= 1 && m_auTick[k] == 0) break;
    }
    m_uLongTermLossSum = sum;
    // When the loop stopped early, k is the index of the empty slot, so k + 1 values are averaged.
    // In the first run a loss of 10 thus gives 10 / 2 = 5.
    m_uLongTermAvgLoss = sum / (k == kLossHistory ? kLossHistory : k + 1);

    // Short-term: the runs of about the last 3 s.
    if (m_auInterval[0] >= 1 && m_auInterval[0] <= kShortTermWindowMs) {
        // Interval j lies between run j and run j + 1, so the first interval already brings in two
        // loss values. With intervals of 1000 ms the window reaches 3000 at j = 2 and four values
        // are averaged.
        unsigned shortSum = rrFrac + m_au8Loss[1];
        unsigned count = 2;
        unsigned window = m_auInterval[0];
        for (int j = 1; j <= 8; j++) {
            if (m_auInterval[j] == 0) break;
            window += m_auInterval[j];
            if (window > kShortTermWindowMs) break;
            shortSum += m_au8Loss[j + 1];
            count++;
        }
        m_uShortTermAvgLoss = shortSum / count;
    } else {
        m_uShortTermAvgLoss = rrFrac;
    }

    // The last 60 s.
    unsigned s60 = rrFrac;
    // Slots are ordered from new to old, so the first one that is empty or too old ends the sum.
    for (int i = 1; i <= 98; i++) {
        if (m_auTick[i] == 0 || m_uNow - m_auTick[i] > kLoss60WindowMs) break;
        s60 += m_au8Loss[i];
    }
    m_uLoss60Sum = s60;
}

void CQoS::CheckLossEvent(_CrossLayerInfo cl) {
    const unsigned shortTerm = m_uShortTermAvgLoss;
    // A grant of 0 does not count as a shortage. From the sixth run on, a grant below 80% of the
    // sending rate does: 700 against 1000 raises the event.
    const bool grantShort = cl.grant >= 1 && cl.grant < 0.8 * m_uSendingOneSecond && m_uQosCount > 5;
    m_nLossEvent = (shortTerm > 23 || cl.ulBler > 40 || cl.dlBler > 40 || grantShort ||
                    (IsOperatorMode4To6(OperatorMode()) && shortTerm >= 8))
                       ? 1
                       : 0;

    uint64_t lastNack = m_uLastNackTick.load();
    // A tick later than m_uNow would make the unsigned difference below wrap to a huge value, so
    // it is dropped.
    if (lastNack > m_uNow) {
        m_uLastNackTick = 0;
        lastNack = 0;
    }
    // Either a NACK within the last 20 s or a 60 s loss sum above 5 is enough.
    m_bRecentLoss = (lastNack != 0 && m_uNow - lastNack < kRecentNackMs) || m_uLoss60Sum > 5;
}

// Splits the round trip into its two directions without synchronised clocks. At a low RTT both
// directions are assumed equal, which fixes the clock offset; later the return share d is measured
// with that offset and the rest of the RTT is the forward delay.
void CQoS::CalRttData(const PXR_RTCPQoSParam* qos) {
    const uint32_t r = qos->ui32Rtt;
    const uint32_t t90 = qos->ui32SrRtpTimestamp;
    const uint32_t t16 = qos->ui32SrArrival;
    const double rMs = r / 65.536;
    const double t16Ms = t16 / 65.536;
    const int64_t t90Ms = t90 / 90;

    // A new minimum re-bases the offset. Every 200th run does so too if the RTT is below 250 ms,
    // which lets the offset follow clocks that drift apart.
    if ((r >= 1 && r <= 655359 && static_cast<int64_t>(r) <= m_nMinRtt) ||
        (r < 16384 && m_uQosCount % 200 == 0)) {
        m_nMinRtt = static_cast<int>(r);
        // Chosen so that d below becomes half the RTT: with r = 6554, about 100 ms, d is about 50.
        m_nOWDOffset = static_cast<int>(((r / 2) / 65.536) + t90Ms - t16Ms);
    }
    int d = static_cast<int>(t16Ms - t90Ms + m_nOWDOffset);
    // The cast turns a negative d into a large number, so one comparison catches both ends of the
    // range.
    if (static_cast<unsigned>(d) >= 10001 || d > rMs + 2) {
        // The return path looks longer than the whole round trip: re-base.
        m_nMinRtt = static_cast<int>(std::min<uint32_t>(r, INT32_MAX));
        m_nOWDOffset = static_cast<int>((0.5 * r) / 65.536 + t90Ms - t16Ms);
        d = static_cast<int>((r / 2) / 65.536);
    }
    const int64_t v = static_cast<int64_t>(rMs - d);
    if (v >= 1 && v <= 999999) {
        // The new value weighs one quarter. If the RTT rises from 100 to 200 ms while d stays 50,
        // v is 150 and a former 50 becomes (150 + 150 + 2) / 4 = 75.
        m_uOWD = m_uOWD == 0 ? static_cast<unsigned>(v) : static_cast<unsigned>((v + 3 * int64_t(m_uOWD) + 2) / 4);
    } else {
        m_uOWD = 0;
    }
    const int64_t smoothed = (int64_t(r) + 3 * int64_t(m_nSmoothedRtt.load()) + 2) / 4;
    m_nSmoothedRtt = static_cast<int>(std::min<int64_t>(smoothed, INT32_MAX));
}

void CQoS::CalBitrateRatioSettingToActual() {
    double x = 1.0;
    is_too_low_bitrate = 0;
    if (m_uSendingMA >= 2) {
        // The target is in bit/s and the moving average in kbit/s, hence the extra division by
        // 1000; an average below 2 leaves the ratio at 1.
        x = static_cast<double>(m_uTarget.load()) / m_uSendingMA / 1000;
        if (x > 3.0) {
            // The encoder undershoots its target: losses say nothing about the rate.
            m_nLossEvent = 0;
            is_too_low_bitrate = 1;
        }
    }
    // Rounds to steps of 0.05, and the upper bound keeps the cast to int within range. A target of
    // 475000 against 500 kbit/s gives 0.95, while 0.5 is raised to 0.9.
    const double steps = std::min(20.0 * x + 0.5, 1000.0);
    m_dRatio = std::min(std::max(static_cast<int>(steps) / 20.0, 0.9), 1.0);
}

// Classifies the run in stages: a strict test for good, then the loss event, then a looser test,
// and last the overrides for congestion, gaps and old reports. The order matters, since later
// stages may replace the earlier verdict.
unsigned CQoS::UpdateNetStatus(const PXR_RTCPQoSParam* qos, unsigned long msSinceReport, _CrossLayerInfo cl) {
    const unsigned shortTerm = m_uShortTermAvgLoss;
    const unsigned longTerm = m_uLongTermAvgLoss;
    const double owd = m_uOWD;
    const double ref = m_uRefOWD;
    const double a = m_uSendingOneSecond;
    // At the minimum rate a small grant is not held against the network, as the rate cannot go
    // lower.
    const bool atMin = m_uCurrentRate.load() == m_uMinRate;
    const bool radioClean = cl.ulBler <= 19 && cl.dlBler <= 19;
    unsigned status;

    // Stands before the loss event, so a grant shortage alone does not make the status bad at the
    // minimum rate. During the start period the delay may exceed the reference by up to 200 ms,
    // afterwards by 100, unless one of the other two delay tests passes.
    if (shortTerm <= 2 && m_uOWD <= 399 && radioClean && (cl.grant == 0 || cl.grant > a / 0.9 || atMin) &&
        (owd < 1.2 * ref || m_uOWD < 100 || owd < ref + 100.0 * m_nStartPeriod + 100)) {
        status = QOS_NW_GOOD;
    } else if (m_nLossEvent) {
        status = QOS_NW_BAD;
    } else {
        const unsigned lossLimit = IsOperatorMode4To6(OperatorMode()) ? 3 : 6;
        const bool good = shortTerm < lossLimit && radioClean && (cl.grant == 0 || cl.grant > a || atMin) &&
                          (m_uOWD < 100 || (m_uOWD <= 399 && m_uOWD < m_uRefOWD));
        status = good ? QOS_NW_GOOD : QOS_NW_UNCERTAIN;
    }

    const bool congested = (shortTerm > 24 || longTerm > 24) && m_uOWD >= 151;
    m_bCongested = congested;
    // The congestion flag is set in all modes, but it forces a bad status only in mode 1 with a
    // longer delay and high jitter.
    if (congested && m_uOWD > 190 && OperatorMode() == 1 && qos->i32RrJitter > 3600) status = QOS_NW_BAD;

    // A bad status is never softened here. A gap of 2500 turns good into uncertain, one of 4500
    // turns it into bad, and a report older than 10 s costs a good status.
    if (status == QOS_NW_GOOD || status == QOS_NW_UNCERTAIN) {
        if (cl.gap > 4000) {
            status = QOS_NW_BAD;
        } else if (cl.gap > 2000) {
            status = QOS_NW_UNCERTAIN;
        } else if (status == QOS_NW_GOOD && msSinceReport > 10000) {
            status = QOS_NW_UNCERTAIN;
        }
    }

    // The status history is shifted before the write, unlike the others, so slot 0 still holds
    // this run's status during the decisions.
    std::memmove(&m_auStatus[1], &m_auStatus[0], sizeof(m_auStatus[0]) * (kStatusHistory - 1));
    m_auStatus[0] = status;
    m_nBadCount = 0;
    // Uncertain counts as bad here; the four newest runs are looked at, but only three for the
    // good count.
    for (int i = 0; i < 4; i++) m_nBadCount += m_auStatus[i] != QOS_NW_GOOD ? 1 : 0;
    m_nGoodCount = 0;
    for (int i = 0; i < 3; i++) m_nGoodCount += m_auStatus[i] == QOS_NW_GOOD ? 1 : 0;
    return status;
}

// Ends the start period once both a stable rate and an increase have been recorded. It runs after
// UpdateNetStatus, so the tighter delay limit applies from the next run.
void CQoS::CheckStartPeriodFlag() {
    if (m_uRateAtStableUpdate != 0 && m_uStartPeriodIncCount != 0) m_nStartPeriod = 0;
}

void CQoS::PrintQoSResultParams(int channel, unsigned status, unsigned long msSinceReport, _CrossLayerInfo cl) {
    const PXR_RTCPQoSParam* q = m_pQoS;
    VE_LOG(1,
           "[%d] frac/rr_frac:%d/%d OWD:%d RTT:%d BPS:%d/%d Send/Recv:%d/%d NW Status:%u Gap:%lu/%lu "
           "CL:%d/%d/%d Skip:%d TMMBR:%u %u %u %d \n",
           channel, q->ui8FractionLost, q->ui8RrFractionLost, static_cast<int>(m_uOWD), static_cast<int>(q->ui32Rtt),
           static_cast<int>(m_uCurrentRate.load()), static_cast<int>(m_uTarget.load()),
           static_cast<int>(m_uSendingOneSecond), static_cast<int>(q->ui32RecvKbps), status, msSinceReport,
           static_cast<unsigned long>(cl.gap), cl.ulBler, cl.dlBler, cl.grant, static_cast<int>(m_uFrameSkip.load()),
           m_uTmmbrLimit, m_uLoss60Sum, m_uLongTermLossSum, m_bRecentLoss ? 1 : 0);
}

// Needs m_pQoS, so it must run before the pointer is cleared. memmove is required because source
// and target overlap; slot 0 keeps its old value until the next run overwrites it.
void CQoS::UpdateParametersForNext() {
    m_uFracSum += m_pQoS->ui8FractionLost;
    m_uRrFracSum += m_pQoS->ui8RrFractionLost;
    m_uFracCount++;
    std::memmove(&m_auBytes[1], &m_auBytes[0], sizeof(m_auBytes[0]) * (kHistory - 1));
    std::memmove(&m_auInterval[1], &m_auInterval[0], sizeof(m_auInterval[0]) * (kHistory - 1));
    std::memmove(&m_au8Loss[1], &m_au8Loss[0], sizeof(m_au8Loss[0]) * (kLossHistory - 1));
    std::memmove(&m_auTick[1], &m_auTick[0], sizeof(m_auTick[0]) * (kLossHistory - 1));
}

void CQoS::GetQoSData(int* bps, int* fecShare, int* skip, unsigned* width, unsigned* height, unsigned* fps,
                      LongTermLossLevel* level) {
    if (bps) *bps = static_cast<int>(m_uTarget.load());
    if (fecShare) *fecShare = 0;
    // Reading takes the count away, so one skip order is carried out once. This happens even if
    // the caller passes null for skip.
    const unsigned count = m_uFrameSkip.exchange(0);
    if (skip) *skip = static_cast<int>(count);
    if (width) *width = m_uSendWidth.load();
    if (height) *height = m_uSendHeight.load();
    if (fps) *fps = m_uFps.load();
    if (level) *level = m_eLossLevel.load();
}

void CQoS::GetNetworkBandwidth(int* bps) const {
    if (bps) *bps = static_cast<int>(m_uTarget.load());
}

// Stricter than the test in CheckLossEvent: any grant below the last second's sending rate counts,
// but 0 does not, and the first five runs are left out.
bool CQoS::CheckGrantDrop(int grant) {
    if (grant > 0 && m_uQosCount >= 6 && static_cast<unsigned>(grant) < m_uSendingOneSecond) {
        VE_LOG(3, "qos_count %d , ui32_actual_sending_bps_MA %d , actual_sending_bps_one_second %d > grant %d\n",
               static_cast<int>(m_uQosCount), static_cast<int>(m_uSendingMA), static_cast<int>(m_uSendingOneSecond),
               grant);
        return true;
    }
    return false;
}

bool CQoS::CheckReTxAvailability() const {
    // In units of 1/65536 s, so the limits are 250 ms in mode 2 and 1 s otherwise; beyond that
    // retransmission is reported as unavailable.
    const int rttLimit = OperatorMode() == 2 ? 16384 : 65536;
    if (m_nSmoothedRtt.load() >= rttLimit) return false;
    // A high loss rules out retransmission only while the current rate is below the lowest rate
    // level.
    return m_TMMBR.GetFractionLost() < 20 || m_uCurrentRate.load() >= m_auRateLevel[0].load();
}

int CQoS::Cal_TMMBR_Bitrate(int channel, int maximum, int minimum, int frac_retx, int frac_real, int jitter,
                            int rtt, int percBps, int current, int* tmmbr, unsigned long lastRtpTick) {
    m_TMMBR.SetTMMBRInput(channel, maximum, minimum, frac_retx, frac_real, jitter, rtt, percBps, current,
                          lastRtpTick);
    // The input must be set before the calculation, and the TMMBR value is read after it.
    const int result = m_TMMBR.CalculateTMMBR();
    if (tmmbr) *tmmbr = m_TMMBR.GetTMMBR();
    return result;
}

// Weighs header overhead against the risk of losing a longer packet. The packet loss p is turned
// into a loss per byte q, and the best payload size k follows from the header size. For frac 26,
// payload 1000 and header 40 the result is about 590.
int CQoS::Cal_Packet_Size(int channel, int frac, int payloadSize, int headerSize) {
    if (frac > 255 || frac < 0 || payloadSize < 1 || headerSize < 0) {
        VE_LOG(1, "[%d] payloadSize %d, frac %d, headerSize %d, set default value", channel, payloadSize, frac,
               headerSize);
        return kDefaultPacketSize;
    }
    // Without loss q and a would be zero and the formula would have no finite solution, so the
    // default applies.
    if (frac == 0) return kDefaultPacketSize;
    const double p = frac / 256.0;
    const double q = 1.0 - std::pow(1.0 - p, 1.0 / payloadSize);
    const double a = std::log(1.0 - q);
    const double b = std::log(1.0 - q * q);
    const double h = headerSize;
    const double radicand = h * h * b - 4.0 * h * a;
    const double k = (a == 0.0 || radicand < 0.0) ? NAN : -(a * h + std::sqrt(radicand)) / (2.0 * a);
    // Checked before the cast, because converting NaN or a value outside the int range is
    // undefined.
    if (!std::isfinite(k) || k > INT32_MAX || k < INT32_MIN) {
        VE_LOG(1, "[%d] payloadSize %d, frac %d, headerSize %d, set default value", channel, payloadSize, frac,
               headerSize);
        return kDefaultPacketSize;
    }
    VE_LOG(1, "[%d] dFrac %f pSize %d hSize %d k_opt %f", channel, 100.0 * p, payloadSize, headerSize, k);
    return static_cast<int>(k);
}
