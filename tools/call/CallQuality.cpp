#include "CallQuality.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

namespace {

// A luma plane as it lies in memory: rows of `stride` bytes.
struct Plane {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    const uint8_t* Row(int y) const { return data + static_cast<size_t>(y) * stride; }
};

// Turns a plane by a quarter turn clockwise `turns` times into packed rows.
std::vector<uint8_t> Turn(const Plane& p, int turns, int* outW, int* outH) {
    const int w = p.width, h = p.height;
    const bool swap = (turns & 1) != 0;
    const int ow = swap ? h : w;
    const int oh = swap ? w : h;
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = p.Row(y);
        for (int x = 0; x < w; ++x) {
            int nx = x, ny = y;
            switch (turns & 3) {
                case 1: nx = h - 1 - y; ny = x; break;
                case 2: nx = w - 1 - x; ny = h - 1 - y; break;
                case 3: nx = y; ny = w - 1 - x; break;
                default: break;
            }
            out[static_cast<size_t>(ny) * ow + nx] = row[x];
        }
    }
    *outW = ow;
    *outH = oh;
    return out;
}

// A picture fitted into a window of another shape is drawn with black bars;
// the band and the reference belong to the picture inside them. Bars are
// whole rows or columns of black, as many on one side as on the other (the
// picture is centred). An all-dark band (frame 0 of camera 0) fills rows at
// the top only, so it is no bar.
Plane ContentBox(const Plane& p) {
    constexpr uint8_t kBlack = 24;
    std::vector<uint8_t> colMax(static_cast<size_t>(p.width), 0), rowMax(static_cast<size_t>(p.height), 0);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = p.Row(y);
        uint8_t top = 0;
        for (int x = 0; x < p.width; ++x) {
            colMax[x] = std::max(colMax[x], row[x]);
            top = std::max(top, row[x]);
        }
        rowMax[y] = top;
    }
    int left = 0, right = p.width - 1, top = 0, bottom = p.height - 1;
    while (left < right && colMax[left] <= kBlack) ++left;
    while (right > left && colMax[right] <= kBlack) --right;
    while (top < bottom && rowMax[top] <= kBlack) ++top;
    while (bottom > top && rowMax[bottom] <= kBlack) --bottom;
    // Centred bars differ by the rounding of an even split at most.
    constexpr int kSlack = 2;
    if (std::abs(top - (p.height - 1 - bottom)) > kSlack) top = 0, bottom = p.height - 1;
    if (std::abs(left - (p.width - 1 - right)) > kSlack) left = 0, right = p.width - 1;
    Plane box = p;
    box.data = p.Row(top) + left;
    box.width = (right - left + 1) & ~1;  // the reference is 4:2:0: even sizes
    box.height = (bottom - top + 1) & ~1;
    return box;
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

double PsnrOf(double sse, double count) {
    if (count <= 0) return 0.0;
    if (sse == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * count / sse);
}

// PSNR of a plane against a packed reference of its size.
double PlanePsnr(const Plane& p, const uint8_t* reference) {
    double sse = 0.0;
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = p.Row(y);
        const uint8_t* ref = reference + static_cast<size_t>(y) * p.width;
        uint64_t rowSse = 0;
        for (int x = 0; x < p.width; ++x) {
            const int d = static_cast<int>(row[x]) - static_cast<int>(ref[x]);
            rowSse += static_cast<uint64_t>(d * d);
        }
        sse += static_cast<double>(rowSse);
    }
    return PsnrOf(sse, static_cast<double>(p.width) * p.height);
}

// The content turned back by `turns` with its band read; false when the band
// does not read that way.
struct Upright {
    Plane plane;
    std::vector<uint8_t> storage;  // the turned copy; empty for no turn
    uint32_t frame = 0;
    int index = -1;
};

bool ReadTurned(const Plane& content, int turns, Upright* u) {
    u->plane = content;
    u->storage.clear();
    if (turns != 0) {
        u->storage = Turn(content, turns, &u->plane.width, &u->plane.height);
        u->plane.data = u->storage.data();
        u->plane.stride = u->plane.width;
    }
    return camera_testing::ReadFrameCounter(u->plane.data, u->plane.width, u->plane.height, u->plane.stride,
                                            &u->frame, &u->index);
}

// The far camera drew at the drawn size, or at the source size (either way
// round) and the engine scaled it: the PSNR against the reference of size
// `which` (0 drawn, 1 source, 2 source turned); -1 when that size is none
// or repeats an earlier one.
double ScoreReference(const Upright& u, int which, int sourceWidth, int sourceHeight) {
    const int sizes[3][2] = {{u.plane.width, u.plane.height}, {sourceWidth, sourceHeight}, {sourceHeight, sourceWidth}};
    const int rw = sizes[which][0], rh = sizes[which][1];
    if (rw < 2 || rh < 2) return -1.0;
    for (int earlier = 0; earlier < which; ++earlier) {
        if (sizes[earlier][0] == rw && sizes[earlier][1] == rh) return -1.0;
    }
    std::vector<uint8_t> reference = camera_testing::ReferencePicture(rw, rh, u.frame, u.index);
    if (reference.size() < static_cast<size_t>(rw) * rh) return -1.0;
    if (rw != u.plane.width || rh != u.plane.height) {
        reference = Resize(reference.data(), rw, rh, u.plane.width, u.plane.height);
    }
    return PlanePsnr(u.plane, reference.data());
}

// The drawn content of a picture (inside black bars, if any); false when the
// picture is malformed or holds too little.
bool DrawnContent(const QueuedPicture& picture, Plane* content) {
    const int w = picture.width;
    const int h = picture.height;
    if (w <= 0 || h <= 0 || picture.stride < w ||
        picture.bytes.size() < static_cast<size_t>(picture.stride) * static_cast<size_t>(h)) {
        return false;
    }
    *content = ContentBox(Plane{picture.bytes.data(), w, h, picture.stride});
    return content->width >= 2 && content->height >= 2;
}

// What to try at each attempt: the hint's first, then 0, 1, 2 ... without the
// hint's again; -1 to skip an attempt.
int HintFirst(int attempt, int hint) {
    const int value = attempt == 0 ? hint : attempt - 1;
    return value < 0 || (attempt > 0 && value == hint) ? -1 : value;
}

// A plane mirrored left to right, in packed rows.
std::vector<uint8_t> Mirror(const Plane& p) {
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height);
    for (int y = 0; y < p.height; ++y) {
        const uint8_t* row = p.Row(y);
        uint8_t* to = out.data() + static_cast<size_t>(y) * p.width;
        for (int x = 0; x < p.width; ++x) to[x] = row[p.width - 1 - x];
    }
    return out;
}

// The check, trying the turn and reference size of the hints first (and
// only that reference size while it serves); the hints learn from a
// readable picture.
CallPictureCheck CheckWithHints(const QueuedPicture& picture, int sourceWidth, int sourceHeight, int* turnsHint,
                                int* referenceHint) {
    CallPictureCheck check;
    Plane content;
    if (!DrawnContent(picture, &content)) return check;
    check.contentWidth = content.width;
    check.contentHeight = content.height;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int turns = HintFirst(attempt, *turnsHint);
        Upright u;
        if (turns < 0 || !ReadTurned(content, turns, &u)) continue;
        double best = -1.0;
        int bestWhich = -1;
        for (int which = 0; which < 3; ++which) {
            if (*referenceHint >= 0 && which != *referenceHint) continue;
            const double psnr = ScoreReference(u, which, sourceWidth, sourceHeight);
            if (psnr > best) best = psnr, bestWhich = which;
        }
        if (best < 0) continue;
        *turnsHint = turns;
        *referenceHint = bestWhich;
        check.readable = true;
        check.frame = u.frame;
        check.cameraIndex = u.index;
        check.rotation = turns * 90;
        check.width = u.plane.width;
        check.height = u.plane.height;
        check.psnrY = best;
        return check;
    }
    *turnsHint = -1;
    *referenceHint = -1;
    return check;
}

}  // namespace

double CallPsnr(const uint8_t* a, const uint8_t* b, size_t count) {
    if (count == 0) return 0.0;
    double sse = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sse += d * d;
    }
    return PsnrOf(sse, static_cast<double>(count));
}

bool CallReadFrameNumber(const QueuedPicture& picture, int cameraIndex, int* orientationHint, uint32_t* frame) {
    Plane content;
    if (!DrawnContent(picture, &content)) return false;
    std::vector<uint8_t> mirrored;
    for (int attempt = 0; attempt < 9; ++attempt) {
        const int orientation = HintFirst(attempt, *orientationHint);
        if (orientation < 0) continue;
        Plane base = content;
        if (orientation >= 4) {
            if (mirrored.empty()) mirrored = Mirror(content);
            base = Plane{mirrored.data(), content.width, content.height, content.width};
        }
        Upright u;
        if (!ReadTurned(base, orientation % 4, &u) || u.index != cameraIndex) continue;
        *orientationHint = orientation;
        *frame = u.frame;
        return true;
    }
    *orientationHint = -1;
    return false;
}

CallPictureCheck CallCheckPicture(const QueuedPicture& picture, int sourceWidth, int sourceHeight) {
    int turns = -1, reference = -1;
    return CheckWithHints(picture, sourceWidth, sourceHeight, &turns, &reference);
}

CallPictureCheck CCallPictureChecker::Check(const QueuedPicture& picture) {
    CallPictureCheck check = CheckWithHints(picture, m_nSourceWidth, m_nSourceHeight, &m_nTurns, &m_nReference);
    // A picture of another shape (the far end changed its size) is searched afresh.
    if (!check.readable || check.contentWidth != m_nContentWidth || check.contentHeight != m_nContentHeight) {
        if (check.readable && m_nContentWidth != 0) {
            m_nTurns = m_nReference = -1;
            check = CheckWithHints(picture, m_nSourceWidth, m_nSourceHeight, &m_nTurns, &m_nReference);
        }
        m_nContentWidth = check.contentWidth;
        m_nContentHeight = check.contentHeight;
    }
    return check;
}

bool CallWriteReferencePictures(const char* path, int width, int height, int frames, std::string* why) {
    FILE* f = std::fopen(path, "wb");
    if (!f) {
        *why = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    for (int n = 0; ok && n < frames; ++n) {
        const std::vector<uint8_t> picture =
            camera_testing::ReferencePicture(width, height, static_cast<uint32_t>(n), kCallOutsideCameraIndex);
        ok = std::fwrite(picture.data(), 1, picture.size(), f) == picture.size();
    }
    if (std::fclose(f) != 0 || !ok) {
        *why = std::string(path) + ": could not be written";
        return false;
    }
    return true;
}

void CallSeries::Add(double value) {
    if (count == 0 || value < min) min = value;
    if (count == 0 || value > max) max = value;
    sum += value;
    ++count;
}
