// The AI scaling library as loaded at run time: its handle, the functions
// resolved by name, and the lock that keeps it mapped while a call into it
// runs.
#ifndef VIREO_AISCALERWRAPPER_H
#define VIREO_AISCALERWRAPPER_H

#include <stdint.h>

#include <atomic>
#include <map>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "AIScaler.h"

// Model number -> pairs of resolution codes (source, target). The library
// owns the table it hands out; the engine copies it.
typedef std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> VO_MODEL_TABLE;

typedef void (*VoEnvironmentFn)(void);
typedef const VO_MODEL_TABLE* (*VoGetModelFn)(void);
typedef void* (*VoCreateFn)(const int32_t* record, int32_t* error);
typedef int32_t (*VoInitFn)(const int32_t* record, void* instance);
typedef int32_t (*VoProcessFn)(void* instance, VOU_IMGB* in, VOU_IMGB* out);
typedef void (*VoDeinitFn)(void* instance);
typedef void (*VoVersionFn)(float* version);
typedef int32_t (*VoSetConfigFn)(void* instance, const void* config);

// File name of the library. When the environment variable below names a
// directory, the library is opened from there (an absolute path) instead of
// through the loader's search path.
#define AI_SCALER_LIB_NAME "zuvavivudoz.so"
#define AI_SCALER_LIB_DIR_ENV "VE_AISCALER_DIR"

enum { AI_SCALER_FUNC_COUNT = 14 };
extern const char* const funcDemangledNames[AI_SCALER_FUNC_COUNT];

// Reader-writer lock that lets a waiting writer in before new readers: the
// pictures of several decoders and senders would otherwise keep the library
// from ever being released.
class CLibUseLock {
public:
    void lock_shared() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return !m_bWriter && m_nWritersWaiting == 0; });
        ++m_nReaders;
    }
    void unlock_shared() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (--m_nReaders == 0) m_changed.notify_all();
    }
    void lock() {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_nWritersWaiting;
        m_changed.wait(lock, [this] { return !m_bWriter && m_nReaders == 0; });
        --m_nWritersWaiting;
        m_bWriter = true;
    }
    void unlock() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_bWriter = false;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_nReaders = 0;
    int m_nWritersWaiting = 0;
    bool m_bWriter = false;
};

class CAIScalerWrapper {
public:
    CAIScalerWrapper();
    // Does nothing: a loaded library stays loaded at process exit.
    ~CAIScalerWrapper() {}

    // The caller holds UseLock() exclusively across both, and across the
    // environment set-up and release around them, so that no call runs on a
    // half-made or half-released library.
    void loadLib();
    void unloadLib();
    bool getLibStatus() const { return m_bLoaded.load(); }
    void resetScalerObject();

    // Held shared by every call into the library; while it is held the
    // library stays mapped and the function pointers stay valid.
    CLibUseLock& UseLock() { return m_useLock; }
    // Counts successful loads; an instance made under one load is never
    // handed to a later one.
    uint32_t Generation() const { return m_nGeneration.load(); }

    void* m_pLibHandle;
    std::atomic<bool> m_bLoaded;
    VoEnvironmentFn m_fpInitializeEnvironment;
    VoEnvironmentFn m_fpReleaseEnvironment;
    VoGetModelFn m_fpGetSupportedModel;
    VoCreateFn m_fpVodCreate;
    VoInitFn m_fpVodInit;
    VoProcessFn m_fpVodProcess;
    VoDeinitFn m_fpVodDeinit;
    VoVersionFn m_fpVodGetVersion;
    VoCreateFn m_fpVouCreate;
    VoInitFn m_fpVouInit;
    VoProcessFn m_fpVouProcess;
    VoDeinitFn m_fpVouDeinit;
    VoSetConfigFn m_fpVouSetConfig;
    VoVersionFn m_fpVouGetVersion;

private:
    void AssignFunctions(void* const symbols[AI_SCALER_FUNC_COUNT]);

    CLibUseLock m_useLock;
    std::atomic<uint32_t> m_nGeneration;
};

extern CAIScalerWrapper scalerLib;

#endif  // VIREO_AISCALERWRAPPER_H
