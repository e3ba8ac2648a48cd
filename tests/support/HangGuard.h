// Helpers of the tests that a client calling back into the engine never
// hangs it: a call run on a thread of its own whose hang ends the test
// instead of the suite, and a log sink that holds the thread writing a
// given line, so that two threads meet at the point a test needs.
#ifndef VE_TESTS_SUPPORT_HANGGUARD_H
#define VE_TESTS_SUPPORT_HANGGUARD_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VeTestSupport.h"

namespace vetest {

// Generous: only a hang reaches it, also under the sanitizers on a loaded
// machine.
constexpr std::chrono::seconds kHangBound{30};

// Runs work on a thread of its own and waits for it to return. A call that
// has not returned within the bound is a hang: its threads can be neither
// joined nor freed, so the process ends at once with the failure named.
inline void MustReturn(const char* what, std::function<void()> work) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto state = std::make_shared<State>();
    std::thread runner([state, work] {
        work();
        std::lock_guard<std::mutex> lock(state->m);
        state->done = true;
        state->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(state->m);
    if (!state->cv.wait_for(lock, kHangBound, [&] { return state->done; })) {
        std::fprintf(stderr, "HANG: %s did not return within %lld s\n", what,
                     static_cast<long long>(kHangBound.count()));
        std::fflush(stderr);
        std::_Exit(2);
    }
    lock.unlock();
    runner.join();
}

// Waits (bounded) until ready() holds; a hang ends the process as above.
template <typename Ready>
void MustHappen(const char* what, Ready ready) {
    const auto giveUp = std::chrono::steady_clock::now() + kHangBound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            std::fprintf(stderr, "HANG: %s did not happen within %lld s\n", what,
                         static_cast<long long>(kHangBound.count()));
            std::fflush(stderr);
            std::_Exit(2);
        }
        std::this_thread::yield();
    }
}

// Index of the first captured line holding both texts, -1 for none.
inline int LineIndex(const std::string& a, const std::string& b = "") {
    std::lock_guard<std::mutex> guard(LinesLock());
    const std::vector<std::string>& lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(a) != std::string::npos && lines[i].find(b) != std::string::npos) return static_cast<int>(i);
    return -1;
}

// Captured lines holding both texts.
inline int CountLinesWith(const std::string& a, const std::string& b) {
    std::lock_guard<std::mutex> guard(LinesLock());
    int n = 0;
    for (const std::string& line : Lines())
        n += line.find(a) != std::string::npos && line.find(b) != std::string::npos;
    return n;
}

// A log sink (give GateSink to QOZSetEngineCallBack or KMR_SetDebugLevel)
// that keeps every line like Sink and holds the first thread that writes a
// line containing the armed text until the gate is opened.
class LogGate {
public:
    static LogGate& Instance() {
        static LogGate gate;
        return gate;
    }
    static void GateSink(char* line) {
        Sink(line);
        Instance().Pass(line);
    }
    void Arm(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_m);
        m_text = text;
        m_armed = true;
        m_held = false;
        m_open = false;
    }
    // True once a thread is held at the armed line.
    bool Held() {
        std::lock_guard<std::mutex> lock(m_m);
        return m_held;
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_m);
        m_armed = false;
        m_open = true;
        m_cv.notify_all();
    }

private:
    void Pass(const char* line) {
        std::unique_lock<std::mutex> lock(m_m);
        if (!m_armed || std::string(line).find(m_text) == std::string::npos) return;
        m_armed = false;
        m_held = true;
        // Bounded, so that a test that fails before it opens the gate
        // does not keep the thread for good.
        m_cv.wait_for(lock, kHangBound, [this] { return m_open; });
    }
    std::mutex m_m;
    std::condition_variable m_cv;
    std::string m_text;
    bool m_armed = false;
    bool m_held = false;
    bool m_open = false;
};

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_HANGGUARD_H
