// GPU clock boost through the frequency-management client, created once and
// kept for the life of the process.
#include <mutex>

#include "Utility.h"
#include "android/RefBase.h"
#include "android/String16.h"
#include "dvfs/NativeNvxDvfsManager.h"
#include "qoz/QozLog.h"

namespace {

constexpr int kGpuBoostHint = 23000;
constexpr int kGpuBoostOn = 10000;
constexpr int kGpuBoostOff = 10;

std::mutex m_dvfs_lock;  // guards g_dvfs_manager and every call on it
android::sp<android::NativeNvxDvfsManager> g_dvfs_manager;

}  // namespace

void GPUClock_Init() {
    std::lock_guard<std::mutex> guard(m_dvfs_lock);
    if (g_dvfs_manager != nullptr) {
        VE_LOG(1, "g_dvfs_manager is not NULL");
        return;
    }
    g_dvfs_manager = new android::NativeNvxDvfsManager(android::String16("ims_videoengine"));
}

void GPUClock_SetHintAndAcquire(int value) {
    std::lock_guard<std::mutex> guard(m_dvfs_lock);
    if (g_dvfs_manager == nullptr) {
        VE_LOG(1, "g_dvfs_manager is NULL");
        return;
    }
    g_dvfs_manager->setHint(kGpuBoostHint);
    g_dvfs_manager->acquire(value);
}

void GPUClock_SetAndAcquire() { GPUClock_SetHintAndAcquire(kGpuBoostOn); }

void GPUClock_Release() { GPUClock_SetHintAndAcquire(kGpuBoostOff); }
