// Helpers shared by the tests: the engine's log lines captured through the
// platform's log sink, bounded waits for hand-shakes between real threads,
// and stepping the virtual clock in step with the thread it drives.
#ifndef VE_TESTS_SUPPORT_VETESTSUPPORT_H
#define VE_TESTS_SUPPORT_VETESTSUPPORT_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace vetest {

inline std::mutex& LinesLock() {
    static std::mutex lock;
    return lock;
}

inline std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
}

// Give to QOZSetEngineCallBack.
inline void Sink(char* line) {
    std::lock_guard<std::mutex> guard(LinesLock());
    Lines().emplace_back(line);
}

// The lines captured so far; the capture starts empty again.
inline std::vector<std::string> TakeLines() {
    std::lock_guard<std::mutex> guard(LinesLock());
    std::vector<std::string> lines;
    lines.swap(Lines());
    return lines;
}

inline size_t LineCount() {
    std::lock_guard<std::mutex> guard(LinesLock());
    return Lines().size();
}

// Captured lines that carry text.
inline int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> guard(LinesLock());
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
}

// Captures every line at debug level 4 while it lives.
class LogCapture {
public:
    LogCapture() {
        TakeLines();
        QOZSetDebugLevel(4);
        QOZSetEngineCallBack(Sink);
    }
    ~LogCapture() {
        QOZSetEngineCallBack(nullptr);
        QOZSetDebugLevel(2);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
};

// Spins (yielding) until ready() holds; false after 10 s of real time, which
// only a hang reaches.
template <typename Ready>
bool Eventually(Ready ready) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// Waits until n threads are blocked on the virtual clock, so that moving it
// acts on deadlines they have already fixed.
inline bool WaitForClockWaiters(int n = 1) {
    return Eventually([n] { return QOZVirtualClockWaiters() >= n; });
}

// Moves the virtual clock by ms and waits until the thread it woke has begun
// its next wait, having done what it had to before that.
inline bool StepVirtualClock(uint64_t ms) {
    const uint64_t begun = QOZVirtualClockWaitsBegun();
    QOZVirtualClockAdvance(ms);
    return Eventually([begun] { return QOZVirtualClockWaitsBegun() > begun && QOZVirtualClockWaiters() >= 1; });
}

// Switches the virtual clock off when it goes out of scope. Declared after the
// object under test, it lets a thread sleeping on the clock go before that
// object's destructor waits for it, also when an assertion ends a test early.
struct VirtualClockOff {
    ~VirtualClockOff() { QOZVirtualClockDisable(); }
};

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_VETESTSUPPORT_H
