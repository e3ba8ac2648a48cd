// Test helpers shared by the FEC tests: the engine's log lines captured
// through the platform's log sink, and a bounded spin for hand-shakes
// between real threads.
#ifndef VE_TESTS_FEC_LOGCAPTURE_H
#define VE_TESTS_FEC_LOGCAPTURE_H

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fectest {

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

inline int CountLines(const std::string& text) {
    std::lock_guard<std::mutex> guard(LinesLock());
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos;
    return n;
}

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

}  // namespace fectest

#endif  // VE_TESTS_FEC_LOGCAPTURE_H
