// A deterministic stand-in for the network: libyuv box filtering to halve,
// bilinear filtering to double.
#include "aiscaler/AIScalerLib.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <set>

#include "libyuv/scale.h"

namespace {

const uint32_t kInstanceMagic = 0x564f4931;  // "VOI1"
const int kMaxSide = 4096;

// One scaler made by Create. It lives on the heap, is listed in g_instances until freed, and
// reaches callers only as an opaque handle.
struct Instance {
    uint32_t magic;
    bool up;
    bool initialised;
    uint32_t epoch;  // environment the instance was made in
    // Private copy of the create record; Process takes the expected picture sizes from here, not
    // from the record passed to Init.
    int32_t record[VO_REC_SIZE];
};

std::mutex g_lock;  // guards the table, the injections and the records
vo_model_table g_models = {{1, {{1, 2}, {2, 4}}}};
int32_t g_createError = 0;
// Matters only while g_createError is nonzero: nonzero here makes the failed create return null,
// zero makes it return an instance together with the error.
int g_createNull = 0;
int32_t g_initError = 0;
int32_t g_lastUp[VO_REC_SIZE];
int32_t g_lastDn[VO_REC_SIZE];

std::atomic<int> g_initCalls{0};
std::atomic<int> g_releaseCalls{0};
std::atomic<int> g_live{0};
std::atomic<int> g_createCalls{0};
std::atomic<int> g_processCalls{0};
// Process calls now running, refused ones included; read when the environment is released.
std::atomic<int> g_inProcess{0};
std::atomic<int> g_releaseDuringProcess{0};
std::atomic<bool> g_environment{false};
// Every instance handed out and not yet released; the environment's release
// frees the ones left, as the instances belong to it.
std::mutex g_instancesLock;
std::set<Instance*> g_instances;
// Goes up with each environment initialisation, so an instance whose stored value differs belongs
// to an earlier one.
std::atomic<uint32_t> g_epoch{0};

// Turns a caller's handle into an Instance, or null if it is unknown or was made for the other
// direction.
Instance* AsInstance(void* handle, bool up) {
    Instance* inst = static_cast<Instance*>(handle);
    std::lock_guard<std::mutex> lock(g_instancesLock);
    // The table lookup must come before the reads of magic and up: a handle already freed is no
    // longer in the set, so its memory is not touched.
    if (inst == nullptr || g_instances.count(inst) == 0 || inst->magic != kInstanceMagic || inst->up != up) {
        return nullptr;
    }
    return inst;
}

bool ValidSize(int32_t width, int32_t height) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide;
}

// Shared by both create calls. The record must hold VO_REC_SIZE values. A null error pointer is
// accepted, and the new instance still needs Init before it can process.
void* Create(const int32_t* record, int32_t* error, bool up) {
    g_createCalls++;
    int32_t dummy = 0;
    if (error == nullptr) error = &dummy;
    *error = VO_OK;
    if (record == nullptr || !ValidSize(record[VO_REC_IN_WIDTH], record[VO_REC_IN_HEIGHT]) ||
        !ValidSize(record[VO_REC_OUT_WIDTH], record[VO_REC_OUT_HEIGHT])) {
        *error = VO_ERR_ARGUMENT;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Recorded before the injected failure is applied, so tests can see the record of a create
        // that was made to fail. A record refused for its sizes is not kept.
        memcpy(up ? g_lastUp : g_lastDn, record, sizeof(int32_t) * VO_REC_SIZE);
        if (g_createError != 0) {
            *error = g_createError;
            if (g_createNull) return nullptr;
        }
    }
    // Also reached with an injected error when g_createNull is zero; that instance counts as live
    // and has to be released like any other.
    Instance* inst = new Instance();
    inst->magic = kInstanceMagic;
    inst->up = up;
    inst->initialised = false;
    inst->epoch = g_epoch.load();
    memcpy(inst->record, record, sizeof(inst->record));
    {
        std::lock_guard<std::mutex> lock(g_instancesLock);
        g_instances.insert(inst);
    }
    g_live++;
    return inst;
}

// Marks the instance ready for Process. The record is only checked for null, and an injected error
// leaves the initialised flag as it was.
int32_t Init(const int32_t* record, void* handle, bool up) {
    Instance* inst = AsInstance(handle, up);
    if (inst == nullptr || record == nullptr) return VO_ERR_ARGUMENT;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_initError != 0) return g_initError;
    }
    inst->initialised = true;
    return VO_OK;
}

// Checks a two-plane picture against the expected size. The second plane holds interleaved chroma,
// so it is as wide in bytes as the first but half as high: 640x480 needs a second plane of 640 by
// 240. Odd sizes are refused, as chroma is halved.
bool Fits(const vo_image* img, int32_t width, int32_t height) {
    return img != nullptr && img->plane[0] != nullptr && img->plane[1] != nullptr && img->width[0] == width &&
           img->height[0] == height && img->width[1] == width && img->height[1] == height / 2 &&
           img->stride[0] >= width && img->stride[1] >= width && img->colorFormat == 3 && img->bitDepth == 8 &&
           width % 2 == 0 && height % 2 == 0;
}

// Scales one picture. The checks run from handle to instance state to environment to pictures, and
// the first that fails decides the error code.
int32_t Process(void* handle, vo_image* in, vo_image* out, bool up) {
    g_processCalls++;
    g_inProcess++;
    int32_t result = VO_OK;
    Instance* inst = AsInstance(handle, up);
    if (inst == nullptr) {
        result = VO_ERR_ARGUMENT;
    } else if (!inst->initialised) {
        result = VO_ERR_NOT_INITIALISED;
    } else if (!g_environment.load()) {
        // Reached by an instance created and initialised while no environment is up, since
        // releasing the environment frees the earlier ones.
        result = VO_ERR_NO_ENVIRONMENT;
    } else if (inst->epoch != g_epoch.load()) {
        // Happens when the environment is initialised again without a release. An instance made at
        // epoch 1 is refused once the epoch is 2, though it is still in the table and must still
        // be released.
        result = VO_ERR_STALE;
    } else if (!Fits(in, inst->record[VO_REC_IN_WIDTH], inst->record[VO_REC_IN_HEIGHT]) ||
               !Fits(out, inst->record[VO_REC_OUT_WIDTH], inst->record[VO_REC_OUT_HEIGHT])) {
        result = VO_ERR_PICTURE;
    } else {
        result = libyuv::NV12Scale(in->plane[0], in->stride[0], in->plane[1], in->stride[1], in->width[0],
                                   in->height[0], out->plane[0], out->stride[0], out->plane[1], out->stride[1],
                                   out->width[0], out->height[0],
                                   up ? libyuv::kFilterBilinear : libyuv::kFilterBox) == 0
                     ? VO_OK
                     : VO_ERR_PICTURE;
    }
    g_inProcess--;
    return result;
}

// A handle that is unknown, already released or of the other direction is ignored, so a second
// call changes nothing.
void Deinit(void* handle, bool up) {
    Instance* inst = AsInstance(handle, up);
    if (inst == nullptr) return;  // null (after a failed create) is accepted
    {
        std::lock_guard<std::mutex> lock(g_instancesLock);
        // Leaves the table before the delete, so later lookups of this handle fail.
        g_instances.erase(inst);
    }
    inst->magic = 0;
    delete inst;
    g_live--;
}

void FreeAllInstances() {
    std::lock_guard<std::mutex> lock(g_instancesLock);
    for (Instance* inst : g_instances) {
        inst->magic = 0;
        delete inst;
    }
    // Uses the set's size, so it has to come before the clear.
    g_live -= (int)g_instances.size();
    g_instances.clear();
}

}  // namespace

extern "C" {

// Calls are not nested: each one starts a new epoch, and a single release ends the environment
// however many came before.
void vo_initialize_environment(void) {
    g_initCalls++;
    g_epoch++;
    g_environment = true;
}

void vo_release_environment(void) {
    g_releaseCalls++;
    // Sampled before the instances are freed; adds one per release, however many Process calls are
    // running.
    if (g_inProcess.load() != 0) g_releaseDuringProcess++;
    g_environment = false;
    FreeAllInstances();
}

const vo_model_table* vo_getsupported_model(void) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The returned pointer refers to this one static table, which each call overwrites. A later
    // change of g_models shows only after the next call.
    static vo_model_table copy;
    copy = g_models;
    return &copy;
}

void* vod_api_create(const int32_t* record, int32_t* error) { return Create(record, error, false); }
int32_t vod_api_init(const int32_t* record, void* instance) { return Init(record, instance, false); }
int32_t vod_api_process(void* instance, vo_image* in, vo_image* out) { return Process(instance, in, out, false); }
void vod_api_deinit(void* instance) { Deinit(instance, false); }
void vod_get_version(float* version) {
    if (version != nullptr) *version = 1.0f;
}

void* vou_api_create(const int32_t* record, int32_t* error) { return Create(record, error, true); }
int32_t vou_api_init(const int32_t* record, void* instance) { return Init(record, instance, true); }
int32_t vou_api_process(void* instance, vo_image* in, vo_image* out) { return Process(instance, in, out, true); }
void vou_api_deinit(void* instance) { Deinit(instance, true); }
#ifndef AISCALER_WITHOUT_SET_CONFIG
// The configuration is ignored; only the handle is checked, and one from vod_api_create is
// refused.
int32_t vou_api_set_config(void* instance, const void* /*config*/) {
    return AsInstance(instance, true) != nullptr ? VO_OK : VO_ERR_ARGUMENT;
}
#endif
void vou_get_version(float* version) {
    if (version != nullptr) *version = 1.0f;
}

// Restores the default models, injections, counters and records. The environment flag, the epoch
// and the running-call count stay, so an environment that is up remains up.
void aiscaler_test_reset(void) {
    // Done before g_lock is taken, so the two locks are not held together; it also precedes the
    // zeroing of g_live, which it lowers.
    FreeAllInstances();
    std::lock_guard<std::mutex> lock(g_lock);
    g_models = {{1, {{1, 2}, {2, 4}}}};
    g_createError = 0;
    g_createNull = 0;
    g_initError = 0;
    memset(g_lastUp, 0, sizeof(g_lastUp));
    memset(g_lastDn, 0, sizeof(g_lastDn));
    g_initCalls = 0;
    g_releaseCalls = 0;
    g_live = 0;
    g_createCalls = 0;
    g_processCalls = 0;
    g_releaseDuringProcess = 0;
}

void aiscaler_test_set_models(const vo_model_table* table) {
    std::lock_guard<std::mutex> lock(g_lock);
    // Null installs a value-initialised table instead of restoring the default one.
    g_models = table != nullptr ? *table : vo_model_table();
}

// Stays in force for later creates of both directions until it is changed or reset; an error of 0
// turns it off.
void aiscaler_test_fail_create(int32_t error, int nullInstance) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_createError = error;
    g_createNull = nullInstance;
}

void aiscaler_test_fail_init(int32_t error) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_initError = error;
}

// The lock keeps the two records whole, but the counters are atomics read one by one, so they may
// come from slightly different moments under load.
void aiscaler_test_get_stats(aiscaler_test_stats* out) {
    if (out == nullptr) return;
    std::lock_guard<std::mutex> lock(g_lock);
    out->initEnvironmentCalls = g_initCalls.load();
    out->releaseEnvironmentCalls = g_releaseCalls.load();
    out->liveInstances = g_live.load();
    out->createCalls = g_createCalls.load();
    out->processCalls = g_processCalls.load();
    out->releaseDuringProcess = g_releaseDuringProcess.load();
    memcpy(out->lastUpRecord, g_lastUp, sizeof(g_lastUp));
    memcpy(out->lastDnRecord, g_lastDn, sizeof(g_lastDn));
}

}  // extern "C"
