/*
 * Builds the progress text from the growth of running totals since the previous line, and adds up
 * figures found in statistics lines. Each call of Line moves the baseline, so an extra call
 * shortens the span the next one covers.
 */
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
    // A total below the last one counts as no loss; the unsigned difference would wrap to a huge
    // number.
    const uint64_t lost = wire.recvLost >= m_Last.recvLost ? wire.recvLost - m_Last.recvLost : 0;
    const double loss = expected ? 100.0 * static_cast<double>(lost) / static_cast<double>(expected) : 0.0;
    char roundTrip[32] = "-";
    if (wire.roundTripMs >= 0) std::snprintf(roundTrip, sizeof(roundTrip), "%.0f ms", wire.roundTripMs);
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    char part[160];
    // Adding 500 rounds to the nearest second: 4600 ms after the start prints as 5.
    std::snprintf(part, sizeof(part), "[%s] %3llu s:", m_Name.c_str(), u((nowMs - m_nStartMs + 500) / 1000));
    std::string line = part;
    if (m_bSends) {
        std::snprintf(part, sizeof(part), " sent %llu frames (%.0f kbit/s)%s", u(wire.sentFrames - m_Last.sentFrames),
                      rate(wire.sentBytes, m_Last.sentBytes), m_bReceives ? "," : "");
        line += part;
    }
    if (m_bReceives) {
        std::snprintf(part, sizeof(part), " received %llu (%.0f kbit/s), drew %llu, loss %.1f %%",
                      u(wire.recvFrames - m_Last.recvFrames), rate(wire.recvBytes, m_Last.recvBytes),
                      u(drawn - m_nLastDrawn), loss);
        line += part;
    }
    line += std::string(", round trip ") + roundTrip;
    m_Last = wire;
    m_nLastDrawn = drawn;
    m_nLastMs = nowMs;
    return line;
}

// Takes the first match in a line. Starting at -1 keeps "not found" apart from a true sum of 0;
// the first match replaces it with 0 before adding.
long CallStatisticSum(const std::vector<std::string>& lines, const char* key) {
    long sum = -1;
    for (const std::string& line : lines) {
        const size_t at = line.find(key);
        if (at == std::string::npos) continue;
        sum = (sum < 0 ? 0 : sum) + std::strtol(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
    return sum;
}
