// What the far-end window was given, watched from the demo's main thread:
// every queued picture is counted, and a sample of them is read back and
// measured, as many as a small share of the process's CPU allows, so that
// the demo's checking stays a small part of what it measures.
#ifndef TOOLS_CALL_CALLWATCH_H
#define TOOLS_CALL_CALLWATCH_H

#include <cstdint>
#include <utility>
#include <vector>

#include "CallQuality.h"

namespace android {
class Surface;
}

// CPU time in milliseconds, from the kernel's accounting.
double CallThreadCpuMs();
double CallProcessCpuMs();

// Decides when the next picture may be checked: while the checking has used
// at most `share` of the process's CPU, and at least every `floorMs`
// whatever it cost, so that a busy call still gets its figures.
class CCallCheckBudget {
public:
    CCallCheckBudget(double share, uint64_t floorMs) : m_dShare(share), m_nFloorMs(floorMs) {}
    // processCpuMs: the process's CPU so far.
    bool Due(uint64_t nowMs, double processCpuMs) const;
    void Spent(uint64_t nowMs, double cpuMs);
    double SpentMs() const { return m_dSpentMs; }

private:
    double m_dShare;
    uint64_t m_nFloorMs;
    double m_dSpentMs = 0.0;
    double m_dLastCostMs = 0.0;
    uint64_t m_nLastCheckMs = 0;
    bool m_bChecked = false;
};

struct CallDrawFigures {
    uint64_t drawn = 0;  // pictures queued to the window
    uint64_t firstDrawMs = 0;
    uint64_t lastDrawMs = 0;
    uint64_t checked = 0;  // pictures read back
    uint64_t readable = 0;
    uint64_t unreadable = 0;
    uint64_t wrongCamera = 0;   // band read, but not the far camera's index
    int rotation = -1;          // quarter turns (degrees) that made the band readable
    int width = 0, height = 0;  // as drawn
    int contentWidth = 0, contentHeight = 0;  // the picture inside black bars, if any
    CallSeries psnr;
    std::vector<std::pair<uint32_t, uint64_t>> samples;  // far frame number, tick seen
};

class CCallWatch {
public:
    // farCameraIndex -1: any camera index is the far end's.
    CCallWatch(android::Surface* window, int farCameraIndex, int sourceWidth, int sourceHeight, double share = 0.04,
               uint64_t floorMs = 500);
    // Looks at the window once; checks its newest picture when one came and
    // the budget allows.
    void Poll(uint64_t nowMs);
    const CallDrawFigures& Figures() const { return m_Figures; }
    // The CPU the checks cost (ms); the counting is left out, as it costs
    // next to nothing.
    double CheckCpuMs() const { return m_Budget.SpentMs(); }

private:
    void CheckNewest(uint64_t nowMs);

    android::Surface* m_pWindow;
    int m_nFarCameraIndex;
    CCallPictureChecker m_Checker;
    CCallCheckBudget m_Budget;
    CallDrawFigures m_Figures;
};

// The side's own camera as its client sees it: every preview picture carries
// the camera's frame number (counted from 0 when the camera started) and
// index, so the newest one tells how many frames the camera has made. The
// preview window keeps its newest picture; it is read at most once every
// gapMs.
class CCallCameraWatch {
public:
    CCallCameraWatch(android::Surface* preview, int cameraIndex, uint64_t gapMs = 100)
        : m_pPreview(preview), m_nCameraIndex(cameraIndex), m_nGapMs(gapMs) {}
    // Reads the newest preview picture when one came since the last read and
    // the gap has passed (always: whatever the gap); true when it gave a
    // frame number.
    bool Poll(uint64_t nowMs, bool always = false);
    // Frames the camera had made by the newest picture read (its number + 1);
    // 0 before any.
    int Frames() const { return m_nFrames; }

private:
    android::Surface* m_pPreview;
    int m_nCameraIndex;
    uint64_t m_nGapMs;
    uint64_t m_nSeen = 0;  // pictures queued at the last read
    uint64_t m_nLastReadMs = 0;
    int m_nOrientation = -1;
    int m_nFrames = 0;
};

#endif  // TOOLS_CALL_CALLWATCH_H
