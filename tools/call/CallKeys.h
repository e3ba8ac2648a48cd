// SRTP keys of a twin call. Each side makes the master key and salt of what
// it sends from the operating system's random source, for the start and for
// every re-key, and hands it to its twin in a file that only the user can
// read (NAME.keys in the call's folder, mode 0600, never on a command line,
// removed at the end). Keys are never printed or logged.
#ifndef TOOLS_CALL_CALLKEYS_H
#define TOOLS_CALL_CALLKEYS_H

#include <climits>
#include <cstdint>
#include <string>

constexpr size_t kCallKeyBytes = 30;  // AES-CM-128 master key and salt

// kCallKeyBytes random bytes; false when the random source fails.
bool CallMakeKey(std::string* key);
// Overwrites a key before it is dropped.
void CallWipe(std::string* key);

// The key a side sends with in epoch `epoch` (0: the call's start), in a
// file readable by the user only; false on failure.
bool CallWriteKeyFile(const std::string& path, int epoch, const std::string& key);
// The key of the file if it holds that epoch; false otherwise (not there yet).
bool CallReadKeyFile(const std::string& path, int epoch, std::string* key);

// When each side changes its keys: epoch k begins k x every seconds after
// the twins met (on the host's monotonic clock, which both processes share).
// A side writes the key of the next epoch half an epoch before it begins, so
// that its twin has it in time. In a call of callSeconds no epoch begins in
// the last second after the twins met: both sides stop at the same epoch, and
// each has a second left to show that the call held across the last re-key.
class CCallRekeyPlan {
public:
    CCallRekeyPlan(uint64_t startMs, int everySeconds, int callSeconds = 0)
        : m_nStartMs(startMs),
          m_nEveryMs(everySeconds * 1000ull),
          m_nLastEpoch(callSeconds > 0 && everySeconds > 0 ? (callSeconds - 1) / everySeconds : INT_MAX) {}
    bool Enabled() const { return m_nEveryMs > 0; }
    // The epoch whose key should be written by now (the next one once its
    // writing time came), and the epoch in force at nowMs.
    int EpochToWrite(uint64_t nowMs) const;
    int EpochInForce(uint64_t nowMs) const;

private:
    uint64_t m_nStartMs;
    uint64_t m_nEveryMs;
    int m_nLastEpoch;
};

#endif  // TOOLS_CALL_CALLKEYS_H
