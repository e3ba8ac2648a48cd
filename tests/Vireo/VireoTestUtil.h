// Shared parts of the AI scaler tests: the stand-in library's test controls
// (reached through the loader, as the engine reaches the library), a log
// recorder, a recording listener, and a peer that reads the scaler's state.
#ifndef TESTS_VIREO_VIREOTESTUTIL_H
#define TESTS_VIREO_VIREOTESTUTIL_H

#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AIScaler.h"
#include "AIScalerWrapper.h"
#include "qoz/QozMutexGuard.h"
#include "aiscaler/AIScalerLib.h"
#include "qoz/qoz.h"

class CAIScalerTestPeer {
public:
    static uint16_t UserCount(CAIScaler* s) {
        CQozMutexGuard guard(s->m_hMutex);
        return s->m_nUserCount;
    }
    static bool LoadPending(CAIScaler* s) {
        CQozMutexGuard guard(s->m_hMutex);
        return s->m_bLoadPending;
    }
    static bool LoadCancelled(CAIScaler* s) {
        CQozMutexGuard guard(s->m_hMutex);
        return s->m_bLoadCancelled;
    }
    // Replaces the cached near-end letters (the library's mask is 0 or 1).
    static void SetNearLetters(CAIScaler* s, const char* letters) {
        const size_t size = strlen(letters) + 1;
        char* copy = static_cast<char*>(QOZMallocEx(size, __FILE__, __FUNCTION__, __LINE__));
        memcpy(copy, letters, size);
        char* old = s->m_pSupportedVersion.exchange(copy);
        if (old != nullptr) QOZMemFreeEx(old, __FILE__, __LINE__);
    }
    static void SetLoadTaskStart(void (*hook)()) { CAIScaler::s_pfnLoadTaskStart.store(hook); }
};

namespace vireo_test {

// The stand-in's test controls, from the same file the engine opens.
class StandIn {
public:
    explicit StandIn(const std::string& dir) {
        const std::string path = dir + "/" AI_SCALER_LIB_NAME;
        m_handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (m_handle == nullptr) return;
        reset = reinterpret_cast<void (*)()>(dlsym(m_handle, "aiscaler_test_reset"));
        setModels = reinterpret_cast<void (*)(const vo_model_table*)>(dlsym(m_handle, "aiscaler_test_set_models"));
        failCreate = reinterpret_cast<void (*)(int32_t, int)>(dlsym(m_handle, "aiscaler_test_fail_create"));
        failInit = reinterpret_cast<void (*)(int32_t)>(dlsym(m_handle, "aiscaler_test_fail_init"));
        getStats = reinterpret_cast<void (*)(aiscaler_test_stats*)>(dlsym(m_handle, "aiscaler_test_get_stats"));
    }
    ~StandIn() {
        if (m_handle != nullptr) dlclose(m_handle);
    }
    bool ok() const { return m_handle != nullptr && reset && setModels && failCreate && failInit && getStats; }
    aiscaler_test_stats Stats() {
        aiscaler_test_stats s{};
        getStats(&s);
        return s;
    }

    void (*reset)() = nullptr;
    void (*setModels)(const vo_model_table*) = nullptr;
    void (*failCreate)(int32_t, int) = nullptr;
    void (*failInit)(int32_t) = nullptr;
    void (*getStats)(aiscaler_test_stats*) = nullptr;

private:
    void* m_handle = nullptr;
};

// Every engine log line, through the platform's log sink.
class LogRecorder {
public:
    static LogRecorder& Get() {
        static LogRecorder recorder;
        return recorder;
    }
    static void Sink(char* line) {
        LogRecorder& r = Get();
        std::lock_guard<std::mutex> lock(r.m_lock);
        r.m_lines.emplace_back(line);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_lines.clear();
    }
    bool Contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// Records the load events and, like the control manager, rebuilds the CNAME
// letters from inside the callback.
class RecordingListener : public KMRScalerListener {
public:
    void ScalerEventHandler(int channel, _SCALER_EVENT_TYPE type) override {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        CAIScaler* scaler = CAIScaler::GetInstance();
        const char* letters = scaler->GetSupportedVersion();
        char factor[2] = {};
        scaler->GetCurrentScalingFactor(factor);
        std::lock_guard<std::mutex> lock(m_lock);
        m_events.push_back({channel, (int)type});
        m_threadNames.emplace_back(name);
        m_letters.emplace_back(letters != nullptr ? letters : "(null)");
        m_factors.emplace_back(factor);
        m_changed.notify_all();
    }
    // Waits until count events arrived; the bound only keeps a broken build
    // from hanging the suite.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_events.size() >= count; });
    }
    std::vector<std::pair<int, int>> Events() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_events;
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<int, int>> m_events;
    std::vector<std::string> m_threadNames;
    std::vector<std::string> m_letters;
    std::vector<std::string> m_factors;
};

// Holds load tasks at their start until released.
class TaskGate {
public:
    static TaskGate& Get() {
        static TaskGate gate;
        return gate;
    }
    static void Hold() {
        TaskGate& g = Get();
        std::unique_lock<std::mutex> lock(g.m_lock);
        ++g.m_arrived;
        g.m_changed.notify_all();
        g.m_changed.wait(lock, [&] { return g.m_open; });
    }
    void Close() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = false;
        m_arrived = 0;
        CAIScalerTestPeer::SetLoadTaskStart(&TaskGate::Hold);
    }
    void WaitArrived(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [&] { return m_arrived >= count; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = true;
    int m_arrived = 0;
};

// A fresh scaler for every test, opened from the directory dir.
class ScalerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        QOZInitialize(1024);
        QOZSetDebugLevel(4);
        QOZSetEngineCallBack(&LogRecorder::Sink);
        LogRecorder::Get().Clear();
        UseDirectory(VE_AISCALER_TEST_DIR);
        ASSERT_TRUE(m_standIn.ok()) << "stand-in library not built in " VE_AISCALER_TEST_DIR;
        m_standIn.reset();
        m_scaler = CAIScaler::GetInstance();
        m_scaler->SetEventHandler(&m_listener);
    }
    void TearDown() override {
        TaskGate::Get().Open();
        CAIScaler::DeleteInstance();
        CAIScalerTestPeer::SetLoadTaskStart(nullptr);
        QOZSetEngineCallBack(nullptr);
        QOZFinalize();
    }
    static void UseDirectory(const char* dir) { setenv(AI_SCALER_LIB_DIR_ENV, dir, 1); }
    // Loads for channel and waits for its load event.
    void LoadAndWait(int channel) {
        const size_t before = m_listener.Events().size();
        m_scaler->LoadAIScalerLib(channel);
        ASSERT_TRUE(m_listener.WaitFor(before + 1));
        // The task clears its pending state in the same locked step.
        ASSERT_FALSE(CAIScalerTestPeer::LoadPending(m_scaler));
    }
    // Loads and negotiates model 1, as after a far end that sent "B".
    void LoadAndNegotiate() {
        LoadAndWait(0);
        ASSERT_TRUE(scalerLib.getLibStatus());
        ASSERT_NE(m_scaler->GetSupportedVersion(), nullptr);
        ASSERT_TRUE(m_scaler->SetCurrentVersion("B"));
    }

    StandIn m_standIn{VE_AISCALER_TEST_DIR};
    RecordingListener m_listener;
    CAIScaler* m_scaler = nullptr;
};

}  // namespace vireo_test

#endif  // TESTS_VIREO_VIREOTESTUTIL_H
