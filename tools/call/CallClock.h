// The host's monotonic clock in milliseconds, as the demo reads it: the clock
// the engine's platform layer runs on, so that times taken here, by the
// engine and by the far side's process compare.
#ifndef TOOLS_CALL_CALLCLOCK_H
#define TOOLS_CALL_CALLCLOCK_H

#include <time.h>

#include <cerrno>
#include <cstdint>

inline uint64_t CallNowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

inline void CallSleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

#endif  // TOOLS_CALL_CALLCLOCK_H
