// The up- and down-scaler wrappers: one library scaler instance each, made
// for one input size and made anew when that size changes, run on one
// picture at a time.
#include <mutex>
#include <shared_mutex>

#include "AIScaler.h"
#include "AIScalerWrapper.h"
#include "qoz/QozMutexGuard.h"
#include "qoz/QozLog.h"

namespace {

enum { CREATE_RECORD_SIZE = 12 };

const int32_t kColorFormatNV12 = 3;
const int32_t kBitDepth = 8;

}  // namespace

void SetVouImgbNV12(VOU_IMGB* img, uint8_t* data, int width, int height) {
    *img = VOU_IMGB();
    img->width[0] = width;
    img->width[1] = width;
    img->height[0] = height;
    img->height[1] = height / 2;
    img->stride[0] = width;
    img->stride[1] = width;
    img->plane[0] = data;
    img->plane[1] = data != nullptr ? data + (size_t)width * height : nullptr;
    img->colorFormat = kColorFormatNV12;
    img->bitDepth = kBitDepth;
}

CAIScalerBase::CAIScalerBase(Direction direction)
    : m_direction(direction),
      m_hMutex(QOZCreateMutexEx(__FILE__, __LINE__)),
      m_pHandle(nullptr),
      m_nGeneration(0),
      m_nWidth(0),
      m_nHeight(0) {}

CAIScalerBase::~CAIScalerBase() {
    if (HasInstance()) Deinit();
    QOZDeleteMutex(m_hMutex);
}

bool CAIScalerBase::HasInstance() {
    CQozMutexGuard guard(m_hMutex);
    return m_pHandle != nullptr;
}

// An instance made under an earlier load of the library belongs to a library
// that is gone: it is forgotten, never handed to the one loaded now.
void CAIScalerBase::DropStaleInstanceLocked() {
    if (m_pHandle != nullptr && scalerLib.getLibStatus() && m_nGeneration != scalerLib.Generation()) {
        VE_LOG(1, "[F#] %s: dropping an instance of an unloaded library", Name());
        m_pHandle = nullptr;
    }
}

const char* CAIScalerBase::Name() const { return m_direction == DIRECTION_UP ? "CAIScalerUp" : "CAIScalerDn"; }

// True when the instance held is made for this input size. An instance made
// for another size is released: the far end or our own encoder changed the
// picture size, and the library takes pictures of one size per instance.
bool CAIScalerBase::KeepOrReleaseInstance(int width, int height) {
    CQozMutexGuard guard(m_hMutex);
    DropStaleInstanceLocked();
    if (m_pHandle == nullptr) return false;
    if (m_nWidth == width && m_nHeight == height) return true;
    std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
    if (!scalerLib.getLibStatus()) return false;
    VE_LOG(3, "%s: input %dx%d -> %dx%d, new instance", Name(), m_nWidth, m_nHeight, width, height);
    DeinitInstanceLocked();
    return false;
}

bool CAIScalerBase::Init(int width, int height) {
    const bool up = m_direction == DIRECTION_UP;
    if (KeepOrReleaseInstance(width, height)) return true;
    CAIScaler* scaler = CAIScaler::GetInstance();
    if (!scalerLib.getLibStatus()) {
        VE_LOG(1, up ? "[F#] CAIScalerUp::AIScaler Instance: %p, scalerLib status :%d. Failing."
                     : "[F#] CAIScalerDn::AIScaler Instance: %p, scalerLib status :%d. Failing.",
               (void*)scaler, 0);
        return false;
    }
    if (width <= 0 || height <= 0 || (!up && (width < 2 || height < 2))) {
        VE_LOG(1, "[F#] %s::Init refuses %dx%d", Name(), width, height);
        return false;
    }
    int32_t record[CREATE_RECORD_SIZE] = {};
    record[0] = up ? 15 : 0;
    record[1] = width;
    record[2] = height;
    record[3] = up ? 2 * width : width / 2;
    record[4] = up ? 2 * height : height / 2;
    record[5] = 9999;
    record[10] = 3;
    record[11] = scaler->GetCurrentVersion();
    if (!CreateInstance(record)) {
        Deinit();
        return false;
    }
    if (!up) CAIScaler::SetScalingFactorIfPresent(AI_SCALE_FACTOR_2_0);
    return true;
}

// Creates and initialises the library's instance for the record's input
// size; false when the library refused (the instance, if any, stays for
// Deinit to release).
bool CAIScalerBase::CreateInstance(int32_t* record) {
    const bool up = m_direction == DIRECTION_UP;
    const int width = record[1], height = record[2];
    CQozMutexGuard guard(m_hMutex);
    std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
    if (!scalerLib.getLibStatus()) return false;
    int32_t error = 0;
    void* handle = (up ? scalerLib.m_fpVouCreate : scalerLib.m_fpVodCreate)(record, &error);
    m_pHandle = handle;
    m_nGeneration = scalerLib.Generation();
    if (handle == nullptr || error != 0) {
        VE_LOG(1, up ? "CAIScalerUp::Create errVal=%d, %p, w=%d, h=%d" : "CAIScalerDn::Create errVal=%d, %p, w=%d, h=%d",
               (int)error, handle, width, height);
        return false;
    }
    if (up) {
        float version = 0.0f;
        scalerLib.m_fpVouGetVersion(&version);
        VE_LOG(3, "CAIScalerUp::Create Done, %p, w=%d, h=%d, ScalerVersion : %f", handle, width, height,
               (double)version);
    } else {
        VE_LOG(3, "CAIScalerDn::Create Done, %p, w=%d, h=%d", handle, width, height);
    }
    error = (up ? scalerLib.m_fpVouInit : scalerLib.m_fpVodInit)(record, handle);
    if (error != 0) {
        VE_LOG(1, up ? "CAIScalerUp::Init errVal=%d" : "CAIScalerDn::Init errVal=%d", (int)error);
        return false;
    }
    m_nWidth = width;
    m_nHeight = height;
    VE_LOG(3, up ? "CAIScalerUp::Init Done" : "CAIScalerDn::Init done");
    return true;
}

// The descriptors must be the pictures the instance was made for, so the
// library never reads or writes past a caller's buffer.
bool CAIScalerBase::FitsInstance(const VOU_IMGB* in, const VOU_IMGB* out) const {
    const bool up = m_direction == DIRECTION_UP;
    const int outWidth = up ? 2 * m_nWidth : m_nWidth / 2;
    const int outHeight = up ? 2 * m_nHeight : m_nHeight / 2;
    auto fits = [](const VOU_IMGB* img, int width, int height) {
        return img->plane[0] != nullptr && img->plane[1] != nullptr && img->width[0] == width &&
               img->height[0] == height && img->width[1] == width && img->height[1] == height / 2 &&
               img->stride[0] >= width && img->stride[1] >= width;
    };
    return fits(in, m_nWidth, m_nHeight) && fits(out, outWidth, outHeight);
}

int CAIScalerBase::Process(VOU_IMGB* in, VOU_IMGB* out) {
    const bool up = m_direction == DIRECTION_UP;
    if (!scalerLib.getLibStatus()) {
        VE_LOG(1, "Failing to process, Scaler Lib Status is FALSE");
        return 1;
    }
    CQozMutexGuard guard(m_hMutex);
    std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
    if (!scalerLib.getLibStatus()) {
        VE_LOG(1, "Failing to process, Scaler Lib Status is FALSE");
        return 1;
    }
    DropStaleInstanceLocked();
    if (m_pHandle == nullptr || in == nullptr || out == nullptr || !FitsInstance(in, out)) {
        VE_LOG(1, "[F#] %s::Process refused: instance %p does not take these pictures", Name(), m_pHandle);
        return 1;
    }
    return (up ? scalerLib.m_fpVouProcess : scalerLib.m_fpVodProcess)(m_pHandle, in, out);
}

bool CAIScalerBase::Deinit() {
    const bool up = m_direction == DIRECTION_UP;
    if (!scalerLib.getLibStatus()) {
        VE_LOG(1, "Returning, Scaler Lib Status is already FALSE");
        return false;
    }
    {
        CQozMutexGuard guard(m_hMutex);
        std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
        if (!scalerLib.getLibStatus()) {
            VE_LOG(1, "Returning, Scaler Lib Status is already FALSE");
            return false;
        }
        VE_LOG(3, up ? "CAIScalerUp::Deinit m_pAIScalerUpHndl=%p" : "CAIScalerDn::Deinit m_pAIScalerDnHndl=%p",
               m_pHandle);
        DropStaleInstanceLocked();
        DeinitInstanceLocked();
    }
    if (!up) CAIScaler::SetScalingFactorIfPresent(AI_SCALE_FACTOR_NOT_SET);
    return true;
}

// The caller holds m_hMutex and the library's use lock, with the library
// loaded. A null instance (a failed create) is handed over too.
void CAIScalerBase::DeinitInstanceLocked() {
    (m_direction == DIRECTION_UP ? scalerLib.m_fpVouDeinit : scalerLib.m_fpVodDeinit)(m_pHandle);
    m_pHandle = nullptr;
    m_nWidth = 0;
    m_nHeight = 0;
}

CAIScalerUp::CAIScalerUp() : CAIScalerBase(DIRECTION_UP) {}
CAIScalerUp::~CAIScalerUp() {}

CAIScalerDn::CAIScalerDn() : CAIScalerBase(DIRECTION_DN) {}
CAIScalerDn::~CAIScalerDn() {}

CAIScalerDn* CAIScalerDn::CreateAIScalerDnInstance() { return new CAIScalerDn(); }
