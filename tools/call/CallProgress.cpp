#include "CallProgress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string CCallProgress::Line(uint64_t nowMs, const CallTapCounts& wire, uint64_t drawn) {
    const double seconds = static_cast<double>(nowMs - m_nLastMs) / 1000.0;
    auto rate = [seconds](uint64_t now, uint64_t before) {
        return seconds > 0 ? static_cast<double>(now - before) * 8.0 / 1000.0 / seconds : 0.0;
    };
    const uint64_t expected = wire.recvExpected - m_Last.recvExpected;
    const uint64_t lost = wire.recvLost >= m_Last.recvLost ? wire.recvLost - m_Last.recvLost : 0;
    const double loss = expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0.0;
    char roundTrip[32] = "-";
    if (wire.roundTripMs >= 0) std::snprintf(roundTrip, sizeof(roundTrip), "%.0f ms", wire.roundTripMs);
    char line[256];
    std::snprintf(line, sizeof(line),
                  "[%s] %3llu s: sent %llu frames (%.0f kbit/s), received %llu (%.0f kbit/s), drew %llu, "
                  "loss %.1f %%, round trip %s",
                  m_Name.c_str(), static_cast<unsigned long long>((nowMs - m_nStartMs + 500) / 1000),
                  static_cast<unsigned long long>(wire.sentFrames - m_Last.sentFrames),
                  rate(wire.sentBytes, m_Last.sentBytes),
                  static_cast<unsigned long long>(wire.recvFrames - m_Last.recvFrames),
                  rate(wire.recvBytes, m_Last.recvBytes), static_cast<unsigned long long>(drawn - m_nLastDrawn), loss,
                  roundTrip);
    m_Last = wire;
    m_nLastDrawn = drawn;
    m_nLastMs = nowMs;
    return line;
}

long CallStatisticSum(const std::vector<std::string>& lines, const char* key) {
    long sum = -1;
    for (const std::string& line : lines) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        sum = (sum < 0 ? 0 : sum) + std::strtol(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
    return sum;
}
