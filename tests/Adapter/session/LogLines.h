// Engine log lines captured while a test runs (debug level 4).
#ifndef TESTS_ADAPTER_SESSION_LOGLINES_H
#define TESTS_ADAPTER_SESSION_LOGLINES_H

#include "VeTestSupport.h"

class LogLines : public vetest::LogCapture {
public:
    static std::vector<std::string> Take() { return vetest::TakeLines(); }
    static int Count(const std::string& text) { return vetest::CountLines(text); }
};

#endif  // TESTS_ADAPTER_SESSION_LOGLINES_H
