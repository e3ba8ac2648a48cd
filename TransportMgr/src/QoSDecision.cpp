// CQoS: the decisions of a run (bit rate, long-term loss level, frame
// skipping, resolution level, frame rate), the forced drop for long RTCP
// silence and the resolution levels per operator mode.
#include <algorithm>
#include <cstring>

#include "QoS.h"
#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

constexpr unsigned kTargetPerKbps = 950;
constexpr unsigned kForcedTargetPerKbps = 970;
constexpr int64_t kMaxIncreaseBps = 100000;
constexpr int64_t kMinIncreaseBps = 2000;
constexpr unsigned kSingleLevelUp = 9999999;

// Operator modes without the loss-free boost, and those with fixed
// resolution thresholds.
bool InNoBoostSet(int mode) {
    return mode == 9 || mode == 16 || mode == 54 || mode == 262;
}
bool InFixedThresholdSet(int mode) {
    return InNoBoostSet(mode) || mode == 17;
}

int64_t Clamp64(int64_t value, int64_t low, int64_t high) {
    return std::min(std::max(value, low), high);
}

struct FpsEntry {
    unsigned coefficient;
    unsigned lowest;
    unsigned highest;
    unsigned fps;
};

constexpr FpsEntry kFpsTable[2][3] = {
    {{70, 0, 9, 10}, {110, 10, 19, 15}, {120, 20, 999999, 30}},
    {{160, 0, 9, 10}, {180, 10, 19, 15}, {220, 20, 999999, 30}},
};

constexpr unsigned kScreenSharingFps[2][6] = {
    {1, 4, 8, 10, 12, 15},
    {1, 2, 4, 6, 8, 10},
};

}  // namespace

bool CQoS::CheckVGA(unsigned w, unsigned h) {
    return (w == 640 && h == 480) || (w == 480 && h == 640);
}

bool CQoS::CheckHD(unsigned w, unsigned h) {
    return (w == 1280 && h == 720) || (w == 720 && h == 1280);
}

// ---------------------------------------------------------------------------
// Bit rate
// ---------------------------------------------------------------------------

bool CQoS::IsBadNW(int status) const {
    const uint32_t elapsed = Tick32() - m_uLastChangeTick;
    return status >= 1 && ((status == QOS_NW_BAD && elapsed > 1000) || (m_nBadCount >= 4 && elapsed >= 2001));
}

unsigned CQoS::UpdateControlPeroid() const {
    const unsigned cur = m_uCurrentRate.load();
    if (cur < m_auRateLevel[0].load()) return 1;
    int level = 0;
    if (m_uStableBW != 0 && m_uStableBW < cur && cur > m_auRateLevel[2].load()) {
        level = 2;
    } else if (m_uStableBW != 0 && 0.9 * m_uStableBW < cur && cur > m_auRateLevel[1].load()) {
        level = 1;
    }
    const unsigned base = (m_uIncreaseCount <= 3 && m_nStartPeriod == 0) ? 2 : 1;
    return base << level;
}

bool CQoS::IsGoodNW(int status) const {
    const uint32_t elapsed = Tick32() - m_uLastChangeTick;
    const uint8_t rrFrac = m_pQoS != nullptr ? m_pQoS->ui8RrFractionLost : 0;
    return m_nGoodCount >= 3 && status == QOS_NW_GOOD && elapsed > UpdateControlPeroid() * 1000ull && rrFrac == 0;
}

bool CQoS::DecideBitrateOfRateAdaptation(unsigned status, _CrossLayerInfo cl) {
    bool changed = false;
    if (IsBadNW(static_cast<int>(status))) {
        DecideBitrateInBadNW(cl, status, changed);
    } else if (IsGoodNW(static_cast<int>(status))) {
        DecideBitrateInGoodNW(changed);
    }
    CalNetworkBandwidth();
    AdjustNetworkBandwidthByLossInfo();
    return changed;
}

void CQoS::CalNetworkBandwidth() {
    const unsigned cur = m_uCurrentRate.load();
    const double target = m_dRatio * cur * kTargetPerKbps;
    m_uTarget = target >= 4294967295.0 ? UINT32_MAX : static_cast<unsigned>(target);
    const uint64_t limitBps = uint64_t(m_uTmmbrLimit) * kTargetPerKbps;
    if (limitBps < m_uTarget.load()) {
        m_uTarget = static_cast<unsigned>(limitBps);
        m_uCurrentRate = m_uTmmbrLimit;
    }
}

void CQoS::DecideBitrateInBadNW(_CrossLayerInfo cl, unsigned status, bool& changed) {
    const int64_t cur = m_uCurrentRate.load();
    const int64_t minRate = m_uMinRate;
    if (cur <= minRate) return;
    m_uIncreaseCount = 0;
    const int64_t d = static_cast<int64_t>(m_uOWD) - static_cast<int64_t>(m_uRefOWD);

    int64_t delayStep = d > 200 ? -200000 : (d >= 51 ? -1000 * d : -50000);
    if (d >= 1) delayStep -= 1000 * Clamp64(int64_t(m_uSendingMA) * d / 3000, 0, 50);
    const int64_t grantStep = (cl.grant > 0 && cl.grant < cur) ? (cl.grant - cur) * 500 : 0;
    int64_t step = std::min(delayStep, grantStep);

    step = std::max(step, -200 * cur);  // at most 20 % down per step
    if (cur + step / 1000 < minRate) step = (minRate - cur) * 1000;
    if (step >= 0) return;

    if (m_nLastStep > 0) {
        m_uStableBW = update_stable_BW(static_cast<unsigned>(cur));
        m_uRateAtStableUpdate = static_cast<unsigned>(cur);
    }
    if (status == QOS_NW_BAD || step < -200000) {
        const int64_t skip = m_uFrameInterval != 0 ? d / int64_t(m_uFrameInterval) : 0;
        m_uFrameSkip = static_cast<unsigned>(Clamp64(skip, 0, 3));
    }
    changed = true;
    m_uLastChangeTick = Tick32();
    m_uCurrentRate = static_cast<unsigned>(cur - (-step) / 1000);
    m_uRefOWD = m_uOWD;
    m_nLastStep = static_cast<int>(step);
}

unsigned CQoS::update_stable_BW(unsigned rate) {
    std::memmove(&m_auStable[1], &m_auStable[0], sizeof(m_auStable[0]) * (kHistory - 1));
    m_auStable[0] = std::min(rate, m_uTmmbrLimit);
    unsigned sorted[kHistory];
    std::memcpy(sorted, m_auStable, sizeof(sorted));
    std::sort(sorted, sorted + kHistory, [](unsigned x, unsigned y) { return x > y; });
    if (sorted[2] != 0) return sorted[2];
    if (sorted[1] != 0) return sorted[1];
    return sorted[0];
}

void CQoS::DecideBitrateInGoodNW(bool& changed) {
    changed = true;
    m_uLastChangeTick = Tick32();
    if (m_uCurrentRate.load() < m_uMaxRate) {
        const int step = decideStepSize_new();
        m_uCurrentRate = static_cast<unsigned>(int64_t(m_uCurrentRate.load()) + step / 1000);
        m_uIncreaseCount++;
        m_uRefOWD = m_uOWD;
        m_nLastStep = step;
        if (m_nStartPeriod) m_uStartPeriodIncCount++;
    } else {
        m_uCurrentRate = m_uMaxRate;
    }
    const unsigned ceiling = (2 * m_uMinRate + 8 * m_uMaxRate) / 10;
    if (is_too_low_bitrate && m_uCurrentRate.load() > ceiling) {
        VE_LOG(4, "is_too_low_bitrate == 1, 'ui32_current_rate %u' will be decreased to = %u\n",
               m_uCurrentRate.load(), ceiling);
        m_uCurrentRate = ceiling;
    }
}

int CQoS::decideStepSize_new() {
    const int64_t cur = m_uCurrentRate.load();
    const int64_t base = m_nStartPeriod ? m_uMinRate : cur;
    const int64_t limit = m_uTmmbrLimit;
    const int64_t stable = m_uStableBW;
    const int64_t A = (stable != 0 && stable > cur) ? (stable - cur) * 1000 / 4 : 0;
    const int64_t S = (int64_t(m_uMaxRate) - base) * 1000 / 8;
    const int64_t M = limit > cur ? (limit - cur) * 1000 / 4 : 0;
    int64_t X;
    if (cur > int64_t(m_auRateLevel[1].load())) {
        X = stable > cur ? A : cur * 20;
    } else {
        X = std::max(A, M);
    }
    int64_t step = std::min(m_nStartPeriod ? S : X, kMaxIncreaseBps);
    const int64_t floor = (limit > cur && (limit - cur) * 50 > kMinIncreaseBps) ? (limit - cur) * 50 : kMinIncreaseBps;
    step = std::max(step, floor);
    VE_LOG(3, "stepsize %d %d %d stable_BW = %d cur_rate=%d final=%d ", static_cast<int>(S), static_cast<int>(A),
           static_cast<int>(M), static_cast<int>(stable), static_cast<int>(cur), static_cast<int>(step));
    return static_cast<int>(std::min<int64_t>(step, INT32_MAX));
}

void CQoS::AdjustNetworkBandwidthByLossInfo() {
    const unsigned s60 = m_uLoss60Sum;
    const unsigned sL = m_uLongTermLossSum;
    const unsigned n = m_uQosCount;
    const bool modest = m_uMaxRate <= 999;
    const bool noBoost = InNoBoostSet(OperatorMode());
    LongTermLossLevel level;
    double factor = 1.0;
    if (!m_bRecentLoss && s60 <= 1 && sL <= 9 && n >= 51 && modest) {
        level = LOSS_LEVEL_FREE;
        if (!noBoost) factor = 1.1;
    } else if (!m_bRecentLoss && s60 <= 3 && sL <= 19 && n >= 21 && modest) {
        level = LOSS_LEVEL_LOW;
        if (!noBoost) factor = 1.05;
    } else if (s60 <= 4 && sL <= 19 && n >= 11 && modest) {
        level = LOSS_LEVEL_LOW;
        factor = 1.03;
    } else if (sL >= 257) {
        level = LOSS_LEVEL_HEAVY;
        factor = 0.9;
    } else if (sL >= 65) {
        level = LOSS_LEVEL_HIGH;
        factor = 0.95;
    } else {
        level = LOSS_LEVEL_MODERATE;
    }
    m_eLossLevel = level;
    const int64_t target = static_cast<int64_t>(m_uTarget.load() * factor);
    m_uTarget = static_cast<unsigned>(Clamp64(target, int64_t(m_uMinRate) * 1000, int64_t(m_uMaxRate) * 1000));
}

void CQoS::ForcedBPSDrop(int* bps) {
    const unsigned cur = m_uCurrentRate.load();
    unsigned rate = cur > 100 ? cur - 100 : m_uMinRate;
    rate = std::min(std::max(rate, m_uMinRate), m_uMaxRate);
    m_uCurrentRate = rate;
    m_uTarget = rate * kForcedTargetPerKbps;
    if (bps) *bps = static_cast<int>(m_uTarget.load());
    m_bCongested = true;
    VE_LOG(1, "in ForcedBPSDrop, bitrate = %d", static_cast<int>(m_uTarget.load()));
}

// ---------------------------------------------------------------------------
// Frame skipping
// ---------------------------------------------------------------------------

void CQoS::CalNumerOfFrameSkip(unsigned long msSinceReport, _CrossLayerInfo cl) {
    const int64_t F = m_uFps.load();
    // With no frame rate there is nothing to skip; F - 1 must not wrap.
    const int64_t most = F >= 1 ? F - 1 : 0;
    const int64_t I = m_uFrameInterval;
    const int64_t a = m_uSendingOneSecond;
    const int64_t owd = m_uOWD;
    const bool grantShort = cl.grant >= 1 && 0.8 * a > cl.grant;
    int64_t count = m_uFrameSkip.load();

    bool radioRules = true;
    if (cl.dlBler > 20 || cl.ulBler > 20 || cl.gap > 2000 || owd > 1000 || grantShort) {
        const int64_t delayTerm = (owd >= 201 && I != 0) ? std::min((owd - 100) / I, most) : 0;
        const int64_t grantTerm = (grantShort && a > 0) ? std::min(F * (a - cl.grant) / a, most) : 0;
        count = std::max(delayTerm, grantTerm);
        if (cl.dlBler >= 101) {
            count = cl.ulBler >= 101 ? most : std::max<int64_t>(count, 5);
            radioRules = false;
        }
    }
    if (radioRules) {
        if (cl.ulBler > 100 || cl.gap > 4000) {
            count = std::max<int64_t>(count, 5);
        } else if (cl.dlBler > 40 || cl.ulBler > 40) {
            count = std::max<int64_t>(count, 3);
        } else if (cl.dlBler > 20 || cl.ulBler > 20 || cl.gap > 2000) {
            count = std::max<int64_t>(count, 1);
        }
    }
    if (msSinceReport > 10000 && count != 0 && !(cl.dlBler >= 100 && cl.ulBler >= 100)) count = 1;
    m_uFrameSkip = static_cast<unsigned>(Clamp64(count, 0, INT32_MAX));  // travels as an int
}

// ---------------------------------------------------------------------------
// Resolution
// ---------------------------------------------------------------------------

void CQoS::SetDecideResolutionInfo() {
    int mode = OperatorMode();
    if (mode == 0) mode = getOperatorMode();
    const unsigned w = m_uCodecWidth;
    const unsigned h = m_uCodecHeight;
    const bool vga = CheckVGA(w, h);
    const bool hd = CheckHD(w, h);
    const bool allow = m_bAllowVireoDn.load();
    unsigned up = 0;
    unsigned down = 0;
    bool twoLevels = true;
    if (InFixedThresholdSet(mode) && vga) {
        up = 512000, down = 384000;
    } else if (InFixedThresholdSet(mode) && hd) {
        up = 800000, down = 700000;
    } else if (mode >= 4 && mode <= 6) {
        twoLevels = allow && (vga || hd);
        if (vga) up = 550000, down = 500000;
        if (hd) up = 800000, down = 700000;
    } else if (!InFixedThresholdSet(mode) && allow && (vga || hd)) {
        up = m_uMaxRate * 700, down = m_uMaxRate * 600;
    } else {
        twoLevels = false;
    }
    if (!twoLevels) up = down = 0;

    std::lock_guard<std::mutex> guard(m_ResolutionLock);
    std::memset(m_auThreshold, 0, sizeof(m_auThreshold));
    std::memset(m_auResolution, 0, sizeof(m_auResolution));
    minResLevel = 0;
    if (twoLevels) {
        maxResLevel = 1;
        m_auThreshold[0][0] = 0, m_auThreshold[0][1] = up;
        m_auThreshold[1][0] = down, m_auThreshold[1][1] = m_uMaxRate + 1;
        m_auResolution[0][0] = w / 2, m_auResolution[0][1] = h / 2;
        m_auResolution[1][0] = w, m_auResolution[1][1] = h;
    } else {
        maxResLevel = 0;
        m_auThreshold[0][0] = 0, m_auThreshold[0][1] = kSingleLevelUp;
        m_auResolution[0][0] = w, m_auResolution[0][1] = h;
    }
    currResLevel = maxResLevel;
    m_bResolutionUpdate = true;
    VE_LOG(1, "w/h=%d/%d min/maxResLevel %d/%d thU/D %d/%d opMode=%d", static_cast<int>(w), static_cast<int>(h),
           minResLevel, maxResLevel, static_cast<int>(up), static_cast<int>(down), mode);
}

void CQoS::SetAllowVireoDn(bool allow) {
    m_bAllowVireoDn = allow;
    SetDecideResolutionInfo();
}

void CQoS::decideResolution() {
    std::lock_guard<std::mutex> guard(m_ResolutionLock);
    const int lo = minResLevel;
    const int hi = maxResLevel;
    const int cur = currResLevel;
    if (hi > 3 || lo < 0 || lo > hi || cur < lo || cur > hi) {
        VE_LOG(1, "[F#]minResLevel %d, maxResLevel %d currResLevel %d -> skip decideResolution", lo, hi, cur);
        return;
    }
    const unsigned target = m_uTarget.load();
    int next = cur;
    if (lo == hi) {
        next = lo;
    } else {
        m_uUpResChangeCount = (cur < hi && target > m_auThreshold[cur][1]) ? m_uUpResChangeCount + 1 : 0;
        m_uDownResChangeCount = (cur > lo && target < m_auThreshold[cur][0]) ? m_uDownResChangeCount + 1 : 0;
        if (m_uUpResChangeCount != 0 && m_uDownResChangeCount != 0) {
            VE_LOG(1, "[E#] up_res_change_count=%d, down_res_change_count=%d",
                   static_cast<int>(m_uUpResChangeCount), static_cast<int>(m_uDownResChangeCount));
        }
        const bool settled = m_uQosCount > m_uPrevChangeCount + 3;
        if (m_bAllowVireoDn.load() && m_nTemperature.load() > 0) {
            next = hi;
        } else if (m_uUpResChangeCount >= 4 && settled) {
            next = cur + 1;
        } else if (m_uDownResChangeCount >= 4 && settled) {
            next = cur - 1;
        }
    }
    if (next == cur && !m_bResolutionUpdate) return;
    const unsigned upCount = m_uUpResChangeCount;
    const unsigned downCount = m_uDownResChangeCount;
    m_uUpResChangeCount = 0;
    m_uDownResChangeCount = 0;
    m_uPrevChangeCount = m_uQosCount;
    currResLevel = next;
    m_uSendWidth = m_auResolution[next][0];
    m_uSendHeight = m_auResolution[next][1];
    VE_LOG(1, "NewW/H=%d/%d, ResLevel=%d->%d, up/down_count=%d/%d, prev_change_count=%d, update=%d",
           static_cast<int>(m_auResolution[next][0]), static_cast<int>(m_auResolution[next][1]), cur, next,
           static_cast<int>(upCount), static_cast<int>(downCount), static_cast<int>(m_uPrevChangeCount),
           m_bResolutionUpdate ? 1 : 0);
    m_bResolutionUpdate = false;
}

int CQoS::GetCurrResLevel() const {
    std::lock_guard<std::mutex> guard(m_ResolutionLock);
    return currResLevel;
}

int CQoS::GetMaxResLevel() const {
    std::lock_guard<std::mutex> guard(m_ResolutionLock);
    return maxResLevel;
}

void CQoS::GetResolutionThresholds(int level, unsigned* down, unsigned* up) const {
    std::lock_guard<std::mutex> guard(m_ResolutionLock);
    const bool valid = level >= 0 && level < kResLevels;
    if (down) *down = valid ? m_auThreshold[level][0] : 0;
    if (up) *up = valid ? m_auThreshold[level][1] : 0;
}

unsigned CQoS::GetRateLevel(int n) const {
    return (n >= 1 && n <= 3) ? m_auRateLevel[n - 1].load() : 0;
}

// ---------------------------------------------------------------------------
// Frame rate
// ---------------------------------------------------------------------------

void CQoS::decideFPS_VT_IMS_mode() {
    const uint64_t w = m_uSendWidth.load();
    const uint64_t h = m_uSendHeight.load();
    if (w * h == 0) return;
    // 64-bit: rate x coefficient passes 2^32 from about 11 Mbit/s on.
    const uint64_t rate = uint64_t(m_uCurrentRate.load()) * (m_eCodec.load() == KMR_CODEC_H265 ? 1900 : 950);
    const int row = (w * h / 65536 > 8) ? 1 : 0;
    uint64_t v[3];
    unsigned candidate = 0;
    for (int e = 0; e < 3; e++) {
        const FpsEntry& entry = kFpsTable[row][e];
        v[e] = rate * entry.coefficient / w / h / 12;
        if (v[e] >= entry.lowest && v[e] <= entry.highest) candidate = entry.fps * m_uMaxFps / 30;
    }
    candidate = std::max(candidate, m_uMinFps);
    candidate = std::min(candidate, m_uMaxFps);

    const uint64_t last = m_uLastFpsChangeTick;
    const bool mayChange = last == 0 || last > m_uNow || m_uNow - last >= 4001;
    if (mayChange && candidate != 0 && candidate != m_uFps.load()) {
        m_uFps = candidate;
        m_uLastFpsChangeTick = m_uNow;
    }
    VE_LOG(1, "fps_by_CR = %d %d %d m_fps = %d candidate = %d res_mode=%d", static_cast<int>(v[0]),
           static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(m_uFps.load()),
           static_cast<int>(candidate), row);
}

void CQoS::SetScreenSharingMode(unsigned mode) {
    m_nScreenSharingMode = static_cast<int>(mode);
    const unsigned cur = m_uCurrentRate.load();
    const int index = cur >= 512 ? 5 : cur >= 384 ? 4 : cur >= 256 ? 3 : cur >= 192 ? 2 : cur >= 128 ? 1 : 0;
    if (mode <= 1) {
        m_uFps = kScreenSharingFps[mode][index];
    } else if (mode == 2) {
        m_uFps = m_uMaxFps;
    }
}
