#include "CallQuality.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

namespace {

// Turns a w x h plane by a quarter turn clockwise `turns` times.
std::vector<uint8_t> Turn(const std::vector<uint8_t>& plane, int w, int h, int turns, int* outW, int* outH) {
    std::vector<uint8_t> out(plane.size());
    const bool swap = (turns & 1) != 0;
    const int ow = swap ? h : w;
    const int oh = swap ? w : h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            int nx = x, ny = y;
            switch (turns & 3) {
                case 1: nx = h - 1 - y; ny = x; break;
                case 2: nx = w - 1 - x; ny = h - 1 - y; break;
                case 3: nx = y; ny = w - 1 - x; break;
                default: break;
            }
            out[static_cast<size_t>(ny) * ow + nx] = plane[static_cast<size_t>(y) * w + x];
        }
    }
    *outW = ow;
    *outH = oh;
    return out;
}

// A picture fitted into a window of another shape is drawn with black bars;
// the band and the reference belong to the picture inside them. Bars are
// whole rows or columns of black (the band's dark cells never fill one,
// since every row and column of the picture crosses the gradient).
void ContentBox(const std::vector<uint8_t>& plane, int w, int h, int* x0, int* y0, int* cw, int* ch) {
    constexpr uint8_t kBlack = 24;
    std::vector<uint8_t> colMax(static_cast<size_t>(w), 0), rowMax(static_cast<size_t>(h), 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint8_t v = plane[static_cast<size_t>(y) * w + x];
            if (v > colMax[x]) colMax[x] = v;
            if (v > rowMax[y]) rowMax[y] = v;
        }
    }
    int left = 0, right = w - 1, top = 0, bottom = h - 1;
    while (left < right && colMax[left] <= kBlack) ++left;
    while (right > left && colMax[right] <= kBlack) --right;
    while (top < bottom && rowMax[top] <= kBlack) ++top;
    while (bottom > top && rowMax[bottom] <= kBlack) --bottom;
    *x0 = left;
    *y0 = top;
    *cw = (right - left + 1) & ~1;  // the reference is 4:2:0: even sizes
    *ch = (bottom - top + 1) & ~1;
}

std::vector<uint8_t> Crop(const std::vector<uint8_t>& plane, int w, int x0, int y0, int cw, int ch) {
    std::vector<uint8_t> out(static_cast<size_t>(cw) * ch);
    for (int y = 0; y < ch; ++y) {
        const uint8_t* row = plane.data() + static_cast<size_t>(y0 + y) * w + x0;
        std::copy(row, row + cw, out.begin() + static_cast<ptrdiff_t>(y) * cw);
    }
    return out;
}

// Area-average resize of a luma plane (the engine's scalers filter much the
// same way, so a scaled copy stays close to the drawn one).
std::vector<uint8_t> Resize(const uint8_t* src, int sw, int sh, int dw, int dh) {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
    for (int y = 0; y < dh; ++y) {
        const int y0 = y * sh / dh, y1 = std::max(y0 + 1, (y + 1) * sh / dh);
        for (int x = 0; x < dw; ++x) {
            const int x0 = x * sw / dw, x1 = std::max(x0 + 1, (x + 1) * sw / dw);
            unsigned sum = 0, n = 0;
            for (int yy = y0; yy < y1; ++yy) {
                for (int xx = x0; xx < x1; ++xx, ++n) sum += src[static_cast<size_t>(yy) * sw + xx];
            }
            out[static_cast<size_t>(y) * dw + x] = static_cast<uint8_t>((sum + n / 2) / n);
        }
    }
    return out;
}

}  // namespace

double CallPsnr(const uint8_t* a, const uint8_t* b, size_t count) {
    if (count == 0) return 0.0;
    double sse = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sse += d * d;
    }
    if (sse == 0.0) return 99.0;
    const double mse = sse / static_cast<double>(count);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

CallPictureCheck CallCheckPicture(const QueuedPicture& picture, int sourceWidth, int sourceHeight) {
    CallPictureCheck check;
    const int w = picture.width;
    const int h = picture.height;
    if (w <= 0 || h <= 0 || picture.stride < w ||
        picture.bytes.size() < static_cast<size_t>(picture.stride) * static_cast<size_t>(h)) {
        return check;
    }
    std::vector<uint8_t> luma(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = picture.bytes.data() + static_cast<size_t>(y) * picture.stride;
        std::copy(row, row + w, luma.begin() + static_cast<ptrdiff_t>(y) * w);
    }
    int x0 = 0, y0 = 0, cw = w, chh = h;
    ContentBox(luma, w, h, &x0, &y0, &cw, &chh);
    if (cw < 2 || chh < 2) return check;
    if (x0 != 0 || y0 != 0 || cw != w || chh != h) luma = Crop(luma, w, x0, y0, cw, chh);
    check.contentWidth = cw;
    check.contentHeight = chh;
    for (int turns = 0; turns < 4; ++turns) {
        int tw = cw, th = chh;
        std::vector<uint8_t> plane = turns == 0 ? luma : Turn(luma, cw, chh, turns, &tw, &th);
        uint32_t frame = 0;
        int index = -1;
        if (!camera_testing::ReadFrameCounter(plane.data(), tw, th, tw, &frame, &index)) continue;
        // The far camera drew at the drawn size, or at the source size (either
        // way round) and the engine scaled it.
        double best = -1.0;
        const int sizes[3][2] = {{tw, th}, {sourceWidth, sourceHeight}, {sourceHeight, sourceWidth}};
        for (const auto& size : sizes) {
            if (size[0] < 2 || size[1] < 2) continue;
            std::vector<uint8_t> reference = camera_testing::ReferencePicture(size[0], size[1], frame, index);
            if (reference.size() < static_cast<size_t>(size[0]) * size[1]) continue;
            if (size[0] != tw || size[1] != th) reference = Resize(reference.data(), size[0], size[1], tw, th);
            best = std::max(best, CallPsnr(plane.data(), reference.data(), plane.size()));
        }
        if (best < 0) continue;
        check.readable = true;
        check.frame = frame;
        check.cameraIndex = index;
        check.rotation = turns * 90;
        check.width = tw;
        check.height = th;
        check.psnrY = best;
        return check;
    }
    return check;
}

void CallSeries::Add(double value) {
    if (count == 0 || value < min) min = value;
    if (count == 0 || value > max) max = value;
    sum += value;
    ++count;
}
