/*
 * Gathers what the engine's callbacks report into one process-wide record and copies it out as a
 * snapshot on request. Frame, byte and event counts are atomics, so callbacks on different threads
 * can add to them without a lock, while the log file and the statistics lines share a mutex.
 * CallRecordStart has to come before the first local frame, because the codec it stores decides
 * how a picture is told from bare parameter sets. Neither start nor stop clears the counts.
 */
#include "CallRecord.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "CallEngine.h"

namespace {

constexpr int kMaxEventId = 256;

struct CallRecord {
    std::atomic<int> codecType{0};
    std::atomic<uint64_t> encodedFrames{0};
    std::atomic<uint64_t> encodedBytes{0};
    std::atomic<uint64_t> parameterSets{0};
    // Stays at -1 until recording of the remote stream is enabled, so that 0 can mean enabled but
    // nothing received yet.
    std::atomic<int64_t> receivedFrames{-1};
    std::atomic<int> events[kMaxEventId] = {};
    std::mutex logLock;  // guards the two below
    FILE* log = nullptr;
    std::vector<std::string> statistics;
};
CallRecord g_record;

// True when an Annex-B delivery holds a coded picture, false when it holds
// parameter sets only.
bool HoldsPicture(int codecType, const unsigned char* data, unsigned int size) {
    if (codecType != kCallCodecH264 && codecType != kCallCodecH265) return true;
    for (unsigned int i = 0; i + 3 < size; ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const unsigned char header = data[i + 3];
        const int type = codecType == kCallCodecH264 ? (header & 0x1f) : ((header >> 1) & 0x3f);
        // Coded slices are types 1 to 5 in H.264 and 0 to 31 in H.265: an H.264 header of 0x65
        // gives 5, a picture, while 0x67 gives 7, a parameter set.
        if (codecType == kCallCodecH264 ? (type >= 1 && type <= 5) : (type <= 31)) return true;
        // Together with the loop's own step this lands on the header byte behind the start code.
        i += 2;
    }
    return false;
}

}  // namespace

void CallRecordStart(int codecType, const std::string& logPath) {
    g_record.codecType = codecType;
    std::lock_guard<std::mutex> guard(g_record.logLock);
    if (!g_record.log && !logPath.empty()) g_record.log = std::fopen(logPath.c_str(), "w");
}

void CallRecordStop() {
    std::lock_guard<std::mutex> guard(g_record.logLock);
    if (g_record.log) {
        std::fclose(g_record.log);
        g_record.log = nullptr;
    }
}

void CallRecordEvent(int event) {
    if (event >= 0 && event < kMaxEventId) g_record.events[event]++;
}

void CallRecordLocalFrame(unsigned int size, const unsigned char* data) {
    if (data && !HoldsPicture(g_record.codecType.load(), data, size)) {
        g_record.parameterSets++;
        return;
    }
    g_record.encodedFrames++;
    g_record.encodedBytes += size;
}

void CallRecordRemoteEnabled() {
    int64_t none = -1;
    // Swaps in 0 only while the value is still -1, so a repeated call keeps the frames already
    // counted.
    g_record.receivedFrames.compare_exchange_strong(none, 0);
}

void CallRecordRemoteFrame() { g_record.receivedFrames++; }

void CallRecordLogLine(const char* line) {
    if (!line) return;
    std::lock_guard<std::mutex> guard(g_record.logLock);
    if (std::strstr(line, "[S#]")) g_record.statistics.emplace_back(line);
    if (g_record.log) {
        std::fputs(line, g_record.log);
        const size_t n = std::strlen(line);
        if (n == 0 || line[n - 1] != '\n') std::fputc('\n', g_record.log);
    }
}

CallEngineCounts CallReadCounts() {
    CallEngineCounts counts;
    counts.encodedFrames = g_record.encodedFrames.load();
    counts.encodedBytes = g_record.encodedBytes.load();
    counts.parameterSets = g_record.parameterSets.load();
    counts.receivedFrames = g_record.receivedFrames.load();
    for (int id = 0; id < kMaxEventId; ++id) {
        const int n = g_record.events[id].load();
        if (n) counts.events[id] = n;
    }
    std::lock_guard<std::mutex> guard(g_record.logLock);
    counts.statisticsLines = g_record.statistics;
    return counts;
}
