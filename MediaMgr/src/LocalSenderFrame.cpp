// Frame preparation of the local sender, on the capture thread: each
// running channel takes the captured frame through its frame-rate limiter,
// brings it to its encoding size (AI down-scaling when the frame is exactly
// twice that size, plain resizing otherwise), converts NV21 to NV12 and,
// when the far end does not rotate (CVO off), turns it upright.
#include <cstring>

#include "ImageUtils.h"
#include "LocalSender.h"
#include "qoz/QozMutexGuard.h"
#include "qoz/QozLog.h"

namespace {

const char kTag[] = "MediaMgr/src/LocalSender";

// Black in studio-range YUV, around a picture letterboxed after a quarter turn.
constexpr uint8_t kBlackY = 0x10;
constexpr uint8_t kBlackChroma = 0x80;

// value in every byte of a plane of rows rows of w bytes outside columns
// x0..x1 of rows y0..y1.
void PaintPlaneBars(uint8_t* plane, int w, int rows, int x0, int x1, int y0, int y1, uint8_t value) {
    for (int y = 0; y < rows; ++y) {
        uint8_t* row = plane + static_cast<size_t>(y) * w;
        if (y < y0 || y >= y1) {
            memset(row, value, static_cast<size_t>(w));
            continue;
        }
        memset(row, value, static_cast<size_t>(x0));
        memset(row + x1, value, static_cast<size_t>(w - x1));
    }
}

// Black around the window of width x height at (left, top) of a packed NV12
// picture of w x h; left and top are even.
void PaintBars(uint8_t* frame, int w, int h, int left, int top, int width, int height) {
    PaintPlaneBars(frame, w, h, left, left + width, top, top + height, kBlackY);
    PaintPlaneBars(frame + static_cast<size_t>(w) * h, w, h / 2, left, left + width, top / 2, (top + height) / 2,
                   kBlackChroma);
}

}  // namespace

void CNetSender::ProcessVireoDn(const uint8_t*& data, int& width, int& height, int targetWidth,
                                int targetHeight) {
    if (m_VireoDn == nullptr) {
        VE_LOG(1, "[F#] m_VireoDn is NULL");
        return;
    }
    TellVireoDnState(ScaleWithVireoDn(data, width, height, targetWidth, targetHeight));
}

bool CNetSender::ScaleWithVireoDn(const uint8_t*& data, int& width, int& height, int targetWidth,
                                  int targetHeight) {
    if (!m_VireoDn->Init(width, height)) {
        VE_LOG(1, "VireoDN Init Error");
        return false;
    }
    VOU_IMGB input;
    VOU_IMGB output;
    // The library only reads the input planes.
    SetVouImgbNV12(&input, const_cast<uint8_t*>(data), width, height);
    SetVouImgbNV12(&output, m_pWorkBuf, targetWidth, targetHeight);
    const uint64_t start = QOZGetTickCount();
    const int result = m_VireoDn->Process(&input, &output);
    if (result != 0) {
        VE_LOG(1, "[F#] VireoDN Error while processing (%d)", result);
        // Released, so that the factor no longer claims AI down-scaling;
        // the next frame tries a new instance.
        m_VireoDn->Deinit();
        return false;
    }
    width = targetWidth;
    height = targetHeight;
    data = m_pWorkBuf;
    VE_LOG(4, "proc w=%d, h=%d, t=%llu", targetWidth, targetHeight,
           static_cast<unsigned long long>(QOZGetTickCount() - start));
    return true;
}

// The far end reads from our CNAME's factor letter whether it receives AI
// down-scaled pictures. The down-scaler's set-up claims factor 2.0 and its
// release withdraws the claim; the CNAME is rebuilt whenever this channel
// passes from scaling to plain resizing or back, so that it says what is
// done.
void CNetSender::TellVireoDnState(bool scaled) {
    const VireoDnState now = scaled ? VIREO_DN_SCALING : VIREO_DN_RESIZING;
    if (m_eVireoDnState == now) return;
    m_eVireoDnState = now;
    KMRSendTransport* transport = m_pTransport.load();
    if (transport != nullptr) transport->UpdateCName();
}

void CLocalSender::PushBuffer(const uint8_t* data, int width, int height, int64_t captureTime,
                              _eRawDataType type, uint8_t orientation, int /*extra*/, _RegBounds* /*bounds*/) {
    if (type != KMR_RAW_NV12 && type != KMR_RAW_NV21) {
        VE_LOG(1, "[F#]not support color(%d)", static_cast<int>(type));
        return;
    }
    if (data == nullptr || width <= 0 || height <= 0 || width > 4096 || height > 4096) {
        VE_LOG(1, "[F#]bad frame %p %dx%d", static_cast<const void*>(data), width, height);
        return;
    }
    CQozMutexGuard guard(m_hMutex);
    int visited = 0;
    bool stored = false;
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        CNetSender* sender = m_NetSender[channel];
        if (m_bChannelRunning[channel].load() && sender != nullptr && sender->m_pFrameBuf != nullptr) {
            ++visited;
            if (PrepareFrame(sender, data, width, height, captureTime, type, orientation)) stored = true;
        }
        if (visited >= m_nSendThreadRefCount.load()) break;
    }
    if (stored) QOZSetEvent(m_hSendEvent);
}

bool CLocalSender::FrameRateLimiterPasses(CNetSender* sender, int64_t captureTime) {
    const int target = sender->m_nTargetFps.load();
    if (target >= sender->GetCodecInfo().fps) return true;
    const int32_t interval = target != 0 ? 1000 / target : 0;
    const int64_t carry = interval != 0 ? sender->m_nFrcAccum % interval : sender->m_nFrcAccum;
    const int64_t sum = (captureTime - sender->m_nFrcLastTime) + carry;
    sender->m_nFrcAccum = sum;
    sender->m_nFrcLastTime = captureTime;
    // A frame may come up to 5 % of the interval early; the difference is
    // carried as a negative accumulator. The remainder above drops whole
    // intervals of backlog, so no burst follows a gap.
    if (static_cast<float>(interval) * 0.95f > static_cast<float>(sum)) return false;
    sender->m_nFrcAccum = sum - interval;
    return true;
}

bool CLocalSender::PrepareFrame(CNetSender* sender, const uint8_t* data, int width, int height,
                                int64_t captureTime, _eRawDataType type, uint8_t orientation) {
    const _stKMR_CodecInfo info = sender->GetCodecInfo();
    const int w = info.imgWidth;
    const int h = info.imgHeight;
    const uint32_t size = static_cast<uint32_t>((w * h * 3) / 2);
    if (size != sender->m_nBufSize) return false;  // buffers of another size
    if (sender->m_pWorkBuf == nullptr) {
        sender->m_pWorkBuf = static_cast<uint8_t*>(QOZMallocEx(size, kTag, __FUNCTION__, __LINE__));
        if (sender->m_pWorkBuf == nullptr) return false;
    }
    if (!FrameRateLimiterPasses(sender, captureTime)) return false;

    const uint8_t* input = data;
    int inWidth = width;
    int inHeight = height;
    const bool allowVireoDn = sender->m_bAllowVireoDn.load();
    if (allowVireoDn && inWidth == 2 * w && inHeight == 2 * h) {
        sender->ProcessVireoDn(input, inWidth, inHeight, w, h);
    }
    if (inWidth == w && inHeight == h) {
        if (type == KMR_RAW_NV21) {
            ConvertNV21toNV12(input, sender->m_pFrameBuf, w, h);
        } else {
            memcpy(sender->m_pFrameBuf, input, size);
        }
    } else {
        if (allowVireoDn) VE_LOG(1, "Hitting size mismatch despite AI Scaler allowed.");
        Resize(const_cast<uint8_t*>(data), width, height, sender->m_pFrameBuf, w, h, type);
        if (type == KMR_RAW_NV21) NV21toNV12InPlace(sender->m_pFrameBuf, w, h);
    }
    if (!sender->m_bCVO.load()) TurnUpright(sender, w, h, orientation);

    sender->m_nFrameSize = size;
    sender->m_cvo = orientation;
    sender->m_nCaptureTime = captureTime;
    sender->m_bFrameFresh = true;
    return true;
}

void CLocalSender::TurnUpright(CNetSender* sender, int w, int h, uint8_t orientation) {
    const int r = orientation & 7;
    uint8_t* frame = sender->m_pFrameBuf;
    uint8_t* work = sender->m_pWorkBuf;
    const size_t size = static_cast<size_t>((w * h * 3) / 2);
    if (r == 2) {
        Rotate(frame, work, w, h, 3, KMR_RAW_NV12, KMR_RAW_NV12);
        memcpy(frame, work, size);
        return;
    }
    if (r != 1 && r != 3) return;

    // A quarter turn: fit the picture into the other orientation, turn it,
    // and place it centred on black.
    const int code = r == 1 ? 2 : 1;
    const bool portrait = w < h;
    int sw = portrait ? w * w / h : h;
    int sh = portrait ? w : h * h / w;
    sw &= ~1;
    sh &= ~1;
    VE_LOG(3, "rot %d %d resize %d %d", w, h, sw, sh);
    if (sw <= 0 || sh <= 0) return;
    // The turned picture goes straight to its place in the frame buffer and
    // only the bars around it are painted black: the same picture as turning
    // it apart and copying it onto a black one.
    Resize(frame, w, h, work, sw, sh, KMR_RAW_NV12);
    int left = 0, top = 0;
    if (portrait) {
        top = (h - sw) / 2;
        if (top & 1) ++top;
    } else {
        left = (w - sh) / 2;
        if (left & 1) ++left;
    }
    if (RotateIntoWindow(work, sw, sh, code, frame, w, h, left, top) != 0) return;
    PaintBars(frame, w, h, left, top, sh, sw);
}
