// The JPEG reader over any file contents: the input is the file (held in
// memory and read through its /proc path), and a picture read is walked to
// its last byte and freed.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "JpegUtils.h"
#include "FuzzInput.h"
#include "qoz/qoz.h"

namespace {

using fuzzinput::Check;

int g_file = -1;
char g_path[64];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzinput::QuietPlatform();
    g_file = memfd_create("fuzz-jpeg", 0);
    Check(g_file >= 0);
    std::snprintf(g_path, sizeof(g_path), "/proc/self/fd/%d", g_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Check(ftruncate(g_file, 0) == 0);
    Check(pwrite(g_file, data, size, 0) == static_cast<ssize_t>(size));
    int width = -1;
    int height = -1;
    unsigned char* picture = nullptr;
    if (decompressFromJPEG(g_path, &width, &height, &picture) == 1) {
        Check(picture != nullptr && width > 0 && height > 0);
        Check(width <= JPEG_MAX_PICTURE_SIDE && height <= JPEG_MAX_PICTURE_SIDE);
        volatile uint8_t sink = picture[0] ^ picture[static_cast<size_t>(width) * height * 3 - 1];
        (void)sink;
        QOZMemFreeEx(picture, __FILE__, __LINE__);
    } else {
        Check(picture == nullptr);
    }
    return 0;
}
