// What every fuzz target of the engine shares: a check that stops the run,
// a bounded reader over the input, and the platform layer set up once with
// its log silenced.
#ifndef TOOLS_FUZZ_FUZZINPUT_H
#define TOOLS_FUZZ_FUZZINPUT_H

#include <cstddef>
#include <cstdint>

#include "qoz/qoz.h"

namespace fuzzinput {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The input, read front to back; reads past its end give zeros and set
// Exhausted(), so every target reads a fixed shape from any bytes.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Exhausted() const { return m_pos >= m_size; }
    size_t Left() const { return m_pos < m_size ? m_size - m_pos : 0; }
    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : (m_pos++, 0); }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    // Up to n bytes, as many as are left.
    const uint8_t* Bytes(size_t n, size_t* got) {
        *got = n < Left() ? n : Left();
        const uint8_t* p = m_data + (m_pos < m_size ? m_pos : m_size);
        m_pos += *got;
        return p;
    }

    // One step of the form most targets read: op (u8), length (u16,
    // little-endian), that many bytes (fewer at the end of the input).
    struct CStep {
        uint8_t op = 0;
        const uint8_t* bytes = nullptr;
        size_t length = 0;
    };
    bool NextStep(CStep& step) {
        if (Exhausted()) return false;
        step.op = U8();
        step.bytes = Bytes(U16(), &step.length);
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

inline void QuietPlatform() {
    static const bool done = [] {
        QOZInitialize(1024);
        QOZSetDebugLevel(0);
        return true;
    }();
    (void)done;
}

}  // namespace fuzzinput

#endif  // TOOLS_FUZZ_FUZZINPUT_H
