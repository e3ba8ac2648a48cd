// What a side prints while the call runs, and the figures it reads from the
// engine's own statistics lines.
#ifndef TOOLS_CALL_CALLPROGRESS_H
#define TOOLS_CALL_CALLPROGRESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "CallTap.h"

// One progress line a second per side: frames sent and drawn, bit rates,
// loss and round trip over the second that just ended (the halves of the
// line a one-way side does not use are left out).
class CCallProgress {
public:
    CCallProgress(const std::string& name, uint64_t startMs, bool sends = true, bool receives = true)
        : m_Name(name), m_nStartMs(startMs), m_nLastMs(startMs), m_bSends(sends), m_bReceives(receives) {}
    // True once a second has passed since the last line.
    bool Due(uint64_t nowMs) const { return nowMs - m_nLastMs >= 1000; }
    std::string Line(uint64_t nowMs, const CallTapCounts& wire, uint64_t drawn);

private:
    std::string m_Name;
    uint64_t m_nStartMs;
    uint64_t m_nLastMs;
    bool m_bSends;
    bool m_bReceives;
    CallTapCounts m_Last;
    uint64_t m_nLastDrawn = 0;
};

// The sum of the numbers behind `key` in the engine's statistics lines (a
// decoder made again during the call writes a line of its own); -1 when no
// line has the key.
long CallStatisticSum(const std::vector<std::string>& lines, const char* key);

#endif  // TOOLS_CALL_CALLPROGRESS_H
