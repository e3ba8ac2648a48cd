/*
 * Passes small sets of values between processes as text files of key=value lines. A writer fills a
 * .tmp file and renames it into place; a reader loads the whole file and splits it into a map.
 * Waiting is a loop of read attempts 10 ms apart, ended by the first that opens the file.
 */
#include "CallFiles.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "CallClock.h"

CallValues CallParseValues(const std::string& text) {
    CallValues values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Splits at the first '=', so "a=b=c" gives a the value "b=c"; a line without one is
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

bool CallReadValues(const std::string& path, CallValues* values) {
    std::ifstream in(path);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *values = CallParseValues(text.str());
    return true;
}

bool CallWaitForValues(const std::string& path, int timeoutMs, CallValues* values) {
    const uint64_t end = CallNowMs() + static_cast<uint64_t>(timeoutMs);
    while (CallNowMs() < end) {
        if (CallReadValues(path, values)) return true;
        CallSleepMs(10);
    }
    return false;
}

long CallNumberOf(const CallValues& values, const char* key, long fallback) {
    auto it = values.find(key);
    // The fallback covers a missing key only: text that is not a number reads as 0.
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

bool CallWriteFile(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = (std::fclose(f) == 0) && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}
