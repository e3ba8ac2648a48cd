// Helpers of the media pipeline tests: the shared log capture with a text
// search, and raw pictures of one colour.
#ifndef TESTS_MEDIAMGR_MEDIAMGRTESTSUPPORT_H
#define TESTS_MEDIAMGR_MEDIAMGRTESTSUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "VeTestSupport.h"

namespace mediamgrtest {

class LogCapture : public vetest::LogCapture {
public:
    bool Has(const std::string& text) const { return vetest::CountLines(text) > 0; }
};

// A w x h semi-planar picture: luma y, chroma pairs (first, second) as laid
// out in memory (NV12: U, V; NV21: V, U).
inline std::vector<uint8_t> Uniform(int w, int h, uint8_t y, uint8_t first, uint8_t second) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3 / 2, y);
    for (size_t i = static_cast<size_t>(w) * h; i + 1 < p.size(); i += 2) {
        p[i] = first;
        p[i + 1] = second;
    }
    return p;
}

}  // namespace mediamgrtest

#endif  // TESTS_MEDIAMGR_MEDIAMGRTESTSUPPORT_H
