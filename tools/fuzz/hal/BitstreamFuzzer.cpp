// The bitstream parsing functions over far-end bytes: the input is walked
// as an Annex-B buffer NAL unit by NAL unit (with and without a start code
// to follow), every unit is read as an H.264 SPS, and the whole buffer as
// H.265 data for its SPS. Each runs on a heap copy of the exact size, so
// that AddressSanitizer sees any read past the end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "BitstreamParse.h"
#include "FuzzInput.h"
#include "qoz/qoz.h"

namespace {

using fuzzinput::Check;

// The sizes reported are 0 or within the bounds the parsers promise.
void CheckSize(int width, int height) {
    Check((width == 0 && height == 0) || (width >= 16 && width <= 4096 && height >= 16 && height <= 4096));
}

void Walk(const unsigned char* data, unsigned long size, bool startCodeFollows) {
    const unsigned char* at = data;
    unsigned long left = size;
    for (int units = 0; at != nullptr && units < 4096; ++units) {
        const unsigned char* nal = nullptr;
        unsigned long nalSize = 0;
        if (getNextNALUnit(&at, &left, &nal, &nalSize, startCodeFollows) != 0) break;
        Check(nal >= data && nalSize >= 1 && nal + nalSize <= data + size);
        int width = -1, height = -1, cropWidth = -1, cropHeight = -1;
        bool flag = true;
        FindAVCDimensions(nal, static_cast<int>(nalSize), &width, &height, &cropWidth, &cropHeight, flag);
        CheckSize(width, height);
        Check(cropWidth >= 0 && cropHeight >= 0 && cropWidth <= width && cropHeight <= height);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzinput::QuietPlatform();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<unsigned char[]> exact(new unsigned char[size ? size : 1]);
    if (size) std::memcpy(exact.get(), data, size);
    Walk(exact.get(), size, false);
    Walk(exact.get(), size, true);
    int width = -1, height = -1, left = -1, right = -1, top = -1, bottom = -1;
    MakeHEVCCodecSpecificData(exact.get(), size, &width, &height, &left, &right, &top, &bottom);
    if (width != -1) CheckSize(width, height);
    // A whole unit as an SPS on its own, as the decoder reads a stored one.
    int w = -1, h = -1, cw = -1, ch = -1;
    bool flag = true;
    FindAVCDimensions(exact.get(), static_cast<int>(size), &w, &h, &cw, &ch, flag);
    CheckSize(w, h);
    return 0;
}
