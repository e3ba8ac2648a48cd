// Opening and closing the AI scaling library and resolving its functions.
#include "AIScalerWrapper.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>

#include "qoz/QozLog.h"

// Maps the scaling library, looks up its entry points by name and publishes them as typed pointers
// in the global scalerLib. loadLib gathers the addresses in a local array, and AssignFunctions
// stores them only when every name was found, so a partial set never becomes visible. unloadLib
// closes the handle and sets the pointers back to null. Nothing here takes the use lock.
const char* const funcDemangledNames[AI_SCALER_FUNC_COUNT] = {
    "vo_initialize_environment", "vo_release_environment", "vo_getsupported_model",
    "vod_api_create",            "vod_api_init",           "vod_api_process",
    "vod_api_deinit",            "vod_get_version",        "vou_api_create",
    "vou_api_init",              "vou_api_process",        "vou_api_deinit",
    "vou_api_set_config",        "vou_get_version",
};

CAIScalerWrapper scalerLib;

namespace {

template <typename F>
F AsFunction(void* symbol) {
    return reinterpret_cast<F>(symbol);
}

// Where the library is opened from: the configured directory when there is
// one, else the bare file name for the loader's own search.
std::string LibraryPath() {
    const char* dir = getenv(AI_SCALER_LIB_DIR_ENV);
    if (dir == nullptr || dir[0] == '\0') return AI_SCALER_LIB_NAME;
    std::string path(dir);
    // The directory works with or without its final slash: "/opt/x" and "/opt/x/" give the same
    // path. back() needs a non-empty string, which the check above guarantees.
    if (path.back() != '/') path += '/';
    return path + AI_SCALER_LIB_NAME;
}

}  // namespace

CAIScalerWrapper::CAIScalerWrapper() : m_nGeneration(0) {
    m_bLoaded = false;
    resetScalerObject();
}

void CAIScalerWrapper::resetScalerObject() {
    m_pLibHandle = nullptr;
    m_bLoaded = false;
    void* none[AI_SCALER_FUNC_COUNT] = {};
    AssignFunctions(none);
}

// The position in s is the position in funcDemangledNames, so both lists must change together:
// s[3] is "vod_api_create", s[8] is "vou_api_create". The casts would hide a swapped pair with the
// same signature.
void CAIScalerWrapper::AssignFunctions(void* const s[AI_SCALER_FUNC_COUNT]) {
    m_fpInitializeEnvironment = AsFunction<VoEnvironmentFn>(s[0]);
    m_fpReleaseEnvironment = AsFunction<VoEnvironmentFn>(s[1]);
    m_fpGetSupportedModel = AsFunction<VoGetModelFn>(s[2]);
    m_fpVodCreate = AsFunction<VoCreateFn>(s[3]);
    m_fpVodInit = AsFunction<VoInitFn>(s[4]);
    m_fpVodProcess = AsFunction<VoProcessFn>(s[5]);
    m_fpVodDeinit = AsFunction<VoDeinitFn>(s[6]);
    m_fpVodGetVersion = AsFunction<VoVersionFn>(s[7]);
    m_fpVouCreate = AsFunction<VoCreateFn>(s[8]);
    m_fpVouInit = AsFunction<VoInitFn>(s[9]);
    m_fpVouProcess = AsFunction<VoProcessFn>(s[10]);
    m_fpVouDeinit = AsFunction<VoDeinitFn>(s[11]);
    m_fpVouSetConfig = AsFunction<VoSetConfigFn>(s[12]);
    m_fpVouGetVersion = AsFunction<VoVersionFn>(s[13]);
}

void CAIScalerWrapper::loadLib() {
    // A second load would overwrite the handle and lose the reference that dlclose needs, so it is
    // refused and the current library stays in place.
    if (m_bLoaded || m_pLibHandle != nullptr) {
        VE_LOG(1, "[F#] loadLib Fails. HandlerState : %d, lib Handle is : %p", (int)m_bLoaded.load(),
               m_pLibHandle);
        return;
    }
    const std::string path = LibraryPath();
    // RTLD_LOCAL: the library's symbols stay out of the engine's namespace.
    m_pLibHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_pLibHandle == nullptr) {
        VE_LOG(1, "[F#] loadLib cannot open %s", path.c_str());
        return;
    }
    void* symbols[AI_SCALER_FUNC_COUNT] = {};
    bool failed = false;
    for (int i = 0; i < AI_SCALER_FUNC_COUNT; ++i) {
        VE_LOG(3, "Finding function name %s ", funcDemangledNames[i]);
        // Clears any earlier error, so that the dlerror call after dlsym reports on this lookup
        // alone.
        dlerror();
        symbols[i] = dlsym(m_pLibHandle, funcDemangledNames[i]);
        const char* error = dlerror();
        if (error != nullptr || symbols[i] == nullptr) {
            VE_LOG(1, "[F#] Function load %s failed, dlsym error: %s", funcDemangledNames[i],
                   error != nullptr ? error : "(null)");
            // The loop goes on after a miss, so the log names every missing function before the
            // library is closed.
            failed = true;
        }
        VE_LOG(3, "Finding function name %s, %p ", funcDemangledNames[i], symbols[i]);
    }
    if (failed) {
        dlclose(m_pLibHandle);
        resetScalerObject();
        return;
    }
    AssignFunctions(symbols);
    // The generation moves on before the loaded flag is set: a thread that sees the flag also sees
    // the new number and can tell an instance of an earlier load from a current one.
    m_nGeneration.fetch_add(1);
    m_bLoaded = true;
    VE_LOG(3, "loadLib opened %s in state : %d", path.c_str(), (int)m_bLoaded.load());
}

void CAIScalerWrapper::unloadLib() {
    if (m_bLoaded && m_pLibHandle != nullptr) {
        m_bLoaded = false;
        dlclose(m_pLibHandle);
        resetScalerObject();
        return;
    }
    VE_LOG(1, "[F#] unloadLib Fails. HandlerState : %d, lib Handle is : %p", (int)m_bLoaded.load(),
           m_pLibHandle);
}
