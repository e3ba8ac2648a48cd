/*
 * Makes random keys, carries them between processes as hex text tagged with an epoch number, and
 * works out from the clock which epoch is due. A reader accepts a key only under the epoch it asks
 * for, so a file still holding an earlier one counts as not there yet. Text copies of a key are
 * overwritten once used.
 */
#include "CallKeys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CallFiles.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int Nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool FromHex(const std::string& hex, std::string* bytes) {
    if (hex.size() != 2 * kCallKeyBytes) return false;
    bytes->assign(kCallKeyBytes, '\0');
    for (size_t i = 0; i < kCallKeyBytes; ++i) {
        const int hi = Nibble(hex[2 * i]), lo = Nibble(hex[2 * i + 1]);
        // Upper-case digits are refused too, as Hex writes lower case only. Bytes may be partly
        // filled by then, so callers go by the result.
        if (hi < 0 || lo < 0) return false;
        (*bytes)[i] = static_cast<char>((hi << 4) | lo);
    }
    return true;
}

}  // namespace

bool CallMakeKey(std::string* key) {
    key->assign(kCallKeyBytes, '\0');
    size_t got = 0;
    while (got < kCallKeyBytes) {
        // getrandom may deliver fewer bytes than asked, so the loop continues where the last call
        // ended.
        const ssize_t n = getrandom(&(*key)[got], kCallKeyBytes - got, 0);
        if (n <= 0) {
            CallWipe(key);
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void CallWipe(std::string* key) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // not read again.
    volatile char* p = key->empty() ? nullptr : &(*key)[0];
    for (size_t i = 0; p && i < key->size(); ++i) p[i] = 0;
    key->clear();
}

bool CallWriteKeyFile(const std::string& path, int epoch, const std::string& key) {
    const std::string tmp = path + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    std::string text = "epoch=" + std::to_string(epoch) + "\nkey=" + Hex(key) + "\n";
    // The mode given to open applies only to a file it creates, so fchmod sets it on a leftover
    // .tmp as well, before the key is written. A short write counts as failure.
    const bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    CallWipe(&text);
    if (close(fd) != 0 || !ok || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool CallReadKeyFile(const std::string& path, int epoch, std::string* key) {
    CallValues values;
    if (!CallReadValues(path, &values)) return false;
    const bool ok = values["epoch"] == std::to_string(epoch) && FromHex(values["key"], key);
    CallWipe(&values["key"]);
    return ok;
}

int CCallRekeyPlan::EpochToWrite(uint64_t nowMs) const {
    if (!Enabled() || nowMs < m_nStartMs) return 0;
    // Adding half an epoch moves the switch forward: with epochs of 10 s, this turns from 0 to 1
    // at 5 s, while EpochInForce does so at 10 s.
    return std::min(m_nLastEpoch, static_cast<int>((nowMs - m_nStartMs + m_nEveryMs / 2) / m_nEveryMs));
}

int CCallRekeyPlan::EpochInForce(uint64_t nowMs) const {
    if (!Enabled() || nowMs < m_nStartMs) return 0;
    return std::min(m_nLastEpoch, static_cast<int>((nowMs - m_nStartMs) / m_nEveryMs));
}
