/*
 * Turns the windows' running queue totals into call figures. CCallWatch::Poll takes the total as
 * the number drawn, then asks the budget whether the newest picture may be measured; CheckNewest
 * measures it and charges the cost back, which decides when the next check is due.
 * CCallCameraWatch is held back by a time gap instead of that budget.
 */
#include "CallWatch.h"

#include <time.h>

#include <algorithm>

#include "window/WindowTesting.h"

namespace {

double ClockMs(clockid_t clock) {
    timespec t{};
    if (clock_gettime(clock, &t) != 0) return 0.0;
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

double CallThreadCpuMs() { return ClockMs(CLOCK_THREAD_CPUTIME_ID); }
double CallProcessCpuMs() { return ClockMs(CLOCK_PROCESS_CPUTIME_ID); }

bool CCallCheckBudget::Due(uint64_t nowMs, double processCpuMs) const {
    if (!m_bChecked || nowMs - m_nLastCheckMs >= m_nFloorMs) return true;
    // The last cost stands in for the next one: with a share of 0.04 and 10000 ms of process CPU
    // the limit is 400 ms, so 390 spent plus 15 expected must wait.
    return m_dSpentMs + m_dLastCostMs <= m_dShare * processCpuMs;
}

void CCallCheckBudget::Spent(uint64_t nowMs, double cpuMs) {
    m_bChecked = true;
    m_nLastCheckMs = nowMs;
    m_dLastCostMs = cpuMs;
    m_dSpentMs += cpuMs;
}

CCallWatch::CCallWatch(android::Surface* window, int farCameraIndex, int sourceWidth, int sourceHeight, double share,
                       uint64_t floorMs)
    : m_pWindow(window),
      m_nFarCameraIndex(farCameraIndex),
      m_Checker(sourceWidth, sourceHeight),
      m_Budget(share, floorMs) {}

void CCallWatch::Poll(uint64_t nowMs) {
    const uint64_t queued = WindowTestGetState(m_pWindow).queuedTotal;
    if (queued == m_Figures.drawn) return;
    if (m_Figures.firstDrawMs == 0) m_Figures.firstDrawMs = nowMs;
    m_Figures.lastDrawMs = nowMs;
    m_Figures.drawn = queued;
    // Pictures that came between two polls are all counted, but only the newest can be checked.
    if (m_Budget.Due(nowMs, CallProcessCpuMs())) CheckNewest(nowMs);
}

void CCallWatch::CheckNewest(uint64_t nowMs) {
    const double start = CallThreadCpuMs();
    std::vector<QueuedPicture> kept = WindowTestQueued(m_pWindow);
    if (!kept.empty()) {
        const QueuedPicture& picture = kept.back();
        CallPictureCheck check = m_Checker.Check(picture);
        CallDrawFigures& f = m_Figures;
        f.checked++;
        if (!check.readable) {
            f.unreadable++;
        } else {
            // A picture with another camera's index still counts as readable and adds to the PSNR
            // series.
            if (m_nFarCameraIndex >= 0 && check.cameraIndex != m_nFarCameraIndex) f.wrongCamera++;
            f.readable++;
            f.rotation = check.rotation;
            f.width = picture.width;
            f.height = picture.height;
            f.contentWidth = check.contentWidth;
            f.contentHeight = check.contentHeight;
            f.psnr.Add(check.psnrY);
            f.samples.emplace_back(check.frame, nowMs);
        }
    }
    // Charged even when no picture was kept or readable.
    m_Budget.Spent(nowMs, CallThreadCpuMs() - start);
}

bool CCallCameraWatch::Poll(uint64_t nowMs, bool always) {
    if (!m_pPreview) return false;
    const uint64_t queued = WindowTestGetState(m_pPreview).queuedTotal;
    if (queued == m_nSeen || (!always && m_nSeen != 0 && nowMs - m_nLastReadMs < m_nGapMs)) return false;
    // Noted before the read, so a picture that gives no number is not tried again.
    m_nSeen = queued;
    m_nLastReadMs = nowMs;
    std::vector<QueuedPicture> kept = WindowTestQueued(m_pPreview);
    uint32_t frame = 0;
    if (kept.empty() || !CallReadFrameNumber(kept.back(), m_nCameraIndex, &m_nOrientation, &frame)) return false;
    // Frame 41 means 42 frames; the maximum keeps the count from falling.
    m_nFrames = std::max(m_nFrames, static_cast<int>(frame) + 1);
    return true;
}
