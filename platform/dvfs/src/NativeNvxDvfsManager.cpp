/*
 * Appends each client request to one process-wide list under a lock, which tests read back as a
 * copy or clear. Constructing a client is itself recorded, ahead of its hints and boosts. The
 * number of living clients is a separate atomic raised and lowered by constructor and destructor,
 * so clearing the list leaves it unchanged.
 */
#include "dvfs/NativeNvxDvfsManager.h"

#include <atomic>
#include <mutex>

#include "dvfs/DvfsTesting.h"

namespace {

std::mutex& RecordLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}

std::vector<dvfs_testing::Request>& Records() {
    static auto* records = new std::vector<dvfs_testing::Request>();
    return *records;
}

std::atomic<int> g_liveClients{0};

void Record(dvfs_testing::RequestKind kind, int value, const android::NativeNvxDvfsManager* client) {
    std::lock_guard<std::mutex> guard(RecordLock());
    // The raw pointer holds no reference and may outlive the client, so use it to tell clients
    // apart, not to reach one.
    Records().push_back({kind, value, client->clientId().toUtf8(), client});
}

}  // namespace

namespace android {

NativeNvxDvfsManager::NativeNvxDvfsManager(const String16& clientId) : m_clientId(clientId) {
    g_liveClients.fetch_add(1);
    Record(dvfs_testing::kCreate, 0, this);
}

NativeNvxDvfsManager::~NativeNvxDvfsManager() { g_liveClients.fetch_sub(1); }

int NativeNvxDvfsManager::setHint(int hint) {
    Record(dvfs_testing::kSetHint, hint, this);
    return 0;
}

int NativeNvxDvfsManager::acquire(int value) {
    Record(dvfs_testing::kAcquire, value, this);
    return 0;
}

}  // namespace android

namespace dvfs_testing {

std::vector<Request> Requests() {
    std::lock_guard<std::mutex> guard(RecordLock());
    return Records();
}

void Reset() {
    std::lock_guard<std::mutex> guard(RecordLock());
    Records().clear();
}

int LiveClients() { return g_liveClients.load(); }

}  // namespace dvfs_testing
