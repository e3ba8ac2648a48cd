// Engine log lines captured while a test runs (debug level 4).
#ifndef TESTS_ADAPTER_SESSION_LOGLINES_H
#define TESTS_ADAPTER_SESSION_LOGLINES_H

#include <mutex>
#include <string>
#include <vector>

#include "qoz/qoz.h"

class LogLines {
public:
    LogLines() {
        Take();
        QOZSetDebugLevel(4);
        QOZSetEngineCallBack(Sink);
    }
    ~LogLines() {
        QOZSetEngineCallBack(nullptr);
        QOZSetDebugLevel(2);
    }
    static std::vector<std::string> Take() {
        std::lock_guard<std::mutex> guard(Lock());
        std::vector<std::string> lines;
        lines.swap(Lines());
        return lines;
    }
    static int Count(const std::string& text) {
        std::lock_guard<std::mutex> guard(Lock());
        int n = 0;
        for (const std::string& l : Lines()) n += l.find(text) != std::string::npos;
        return n;
    }

private:
    static void Sink(char* line) {
        std::lock_guard<std::mutex> guard(Lock());
        Lines().emplace_back(line);
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
};

#endif  // TESTS_ADAPTER_SESSION_LOGLINES_H
