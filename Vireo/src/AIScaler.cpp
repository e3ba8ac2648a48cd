// The process-wide AI scaler: library users, the load task, and the model
// and factor negotiation written into the RTCP CNAME as letters.
//
// Lock order: the instance lock, then m_hMutex, then m_hVersionMutex, then
// the library's use lock. A wrapper (CAIScalerUp/Dn) takes its own mutex and
// then the use lock, and reaches the instance lock only after releasing both.
#include "AIScaler.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "AIScalerWrapper.h"
#include "qoz/QozMutexGuard.h"
#include "qoz/QozLog.h"

namespace {

// Creation and deletion of the object are serialised by this lock; readers
// take the pointer without it once it exists (the load task's listener
// reaches GetInstance while DeleteInstance may be waiting for that task).
std::mutex g_instanceLock;
// Published only once the constructor has finished, so a reader without the lock never sees a
// half-built object.
std::atomic<CAIScaler*> instance{nullptr};

// Resolution codes by pixel count, and the width of each code.
const int kCodeWidth[] = {0, 320, 640, 640, 1280};
// Bounds the codes used as an index into kCodeWidth. A new code needs an entry there and a case in
// ResolutionCode.
const int kCodeCount = sizeof(kCodeWidth) / sizeof(kCodeWidth[0]);

// Maps a picture size to its index in kCodeWidth, or 0 when the size is not supported. Only the
// pixel count matters: 640x360 is 230400 and gives 3, and so does 360x640.
int ResolutionCode(int width, int height) {
    switch ((long)width * height) {
        case 76800: return 1;
        case 307200: return 2;
        case 230400: return 3;
        case 921600: return 4;
        default: return 0;
    }
}

// Passing a null pointer to %s is undefined, so log arguments that may be null go through here.
const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// Decodes letters to hex digits and reads them as one number.
bool LettersToMask(const char* letters, size_t n, unsigned long long* mask) {
    // Works on a copy because the conversion overwrites its text. "BA" becomes "10" and reads as
    // 16.
    std::string digits(letters, n);
    if (!CAIScaler::ConvertAlphabetToHex(&digits[0], (int)n)) return false;
    *mask = n == 0 ? 0 : strtoull(digits.c_str(), nullptr, 16);
    return true;
}

}  // namespace

CAIScaler* CAIScaler::GetInstance() {
    CAIScaler* scaler = instance.load();
    if (scaler != nullptr) return scaler;
    std::lock_guard<std::mutex> lock(g_instanceLock);
    // Looked at again under the lock: another thread may have created the object after the first
    // look.
    scaler = instance.load();
    if (scaler == nullptr) {
        scaler = new CAIScaler();
        instance.store(scaler);
    }
    return scaler;
}

// Holds the instance lock to the end, so no new object can be created while the old one is taken
// down. Callers must no longer use a pointer they got earlier.
void CAIScaler::DeleteInstance() {
    std::lock_guard<std::mutex> lock(g_instanceLock);
    CAIScaler* scaler = instance.load();
    if (scaler == nullptr) return;
    // A pending load is cancelled and waited for, so the task never touches
    // a freed object.
    scaler->WaitLoadTaskEnd();
    {
        CQozMutexGuard guard(scaler->m_hMutex);
        // Users that never unloaded do not keep the library: ReleaseLibLocked clears all counts
        // and unloads it.
        if (scaler->m_nUserCount != 0) {
            scaler->m_nUserCount = 1;
            scaler->ReleaseLibLocked();
        }
    }
    // Cleared before the delete, so that GetInstance cannot return the freed object from its look
    // without the lock.
    instance.store(nullptr);
    delete scaler;
}

void CAIScaler::SetScalingFactorIfPresent(AI_SCALE_FACTOR factor) {
    // The lock keeps DeleteInstance from freeing the object during the call. Nothing is created
    // here: without an object the factor is dropped.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    CAIScaler* scaler = instance.load();
    if (scaler != nullptr) scaler->SetCurrentScalingFactor(factor);
}

CAIScaler::CAIScaler()
    : m_hMutex(QOZCreateMutexEx(__FILE__, __LINE__)),
      m_hLoadTask(QOZ_INVALID_HANDLE),
      m_hLoadEnded(QOZCreateEventEx(__FILE__, __LINE__)),
      m_bLoadPending(false),
      m_bLoadCancelled(false),
      m_nUserCount(0),
      m_pListener(nullptr),
      m_nChannel(-1),
      m_channelUses(),
      m_pSupportedVersion(nullptr),
      m_hVersionMutex(QOZCreateMutexEx(__FILE__, __LINE__)),
      m_currentVersion(0),
      m_currentScalingFactor(AI_SCALE_FACTOR_NOT_SET) {
    if (m_hMutex == QOZ_INVALID_HANDLE || m_hVersionMutex == QOZ_INVALID_HANDLE ||
        m_hLoadEnded == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#] CAIScaler: platform mutex or event creation failed");
    }
}

CAIScaler::~CAIScaler() {
    // The letters belong to the object, so a pointer from GetSupportedVersion is valid only as
    // long as the object lives.
    char* letters = m_pSupportedVersion.exchange(nullptr);
    if (letters != nullptr) QOZMemFreeEx(letters, __FILE__, __LINE__);
    if (m_hLoadTask != QOZ_INVALID_HANDLE) QOZDeleteTask(m_hLoadTask);
    QOZDeleteEvent(m_hLoadEnded);
    QOZDeleteMutex(m_hVersionMutex);
    QOZDeleteMutex(m_hMutex);
}

// Cancels a pending load and returns once the task has finished with the object. The mutex is
// locked by hand because it must be free during the wait: the task needs it to finish.
void CAIScaler::WaitLoadTaskEnd() {
    QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    if (m_bLoadPending) {
        m_bLoadCancelled = true;
        m_waitingChannels.clear();
    }
    // The event is only a wake-up call and may still be set from an earlier load, so the flag
    // decides. Taking the mutex again also makes sure the task has left its guarded section.
    while (m_bLoadPending) {
        QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
        QOZWaitEventTimeoutEx(m_hLoadEnded, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    }
    QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
}

void CAIScaler::SetEventHandler(KMRScalerListener* listener) {
    // The load task holds this mutex while it calls the listener. Once this method returns, the
    // previous listener is therefore no longer being called, but the call may have to wait for a
    // load to finish.
    CQozMutexGuard guard(m_hMutex);
    m_pListener = listener;
}

void CAIScaler::LoadAIScalerLib(int channel) {
    CQozMutexGuard guard(m_hMutex);
    // Already loaded: the use is counted and no LOAD_DONE event follows for this channel.
    if (m_nUserCount != 0) {
        ++m_nUserCount;
        CountUseLocked(channel);
        return;
    }
    if (m_bLoadPending) {
        if (m_bLoadCancelled) {
            // The cancelled task has not run yet: it loads for this channel.
            m_bLoadCancelled = false;
            m_nChannel = channel;
        } else {
            // Counted and told by the task that is already on its way.
            m_waitingChannels.push_back(channel);
        }
        return;
    }
    if (m_hLoadTask != QOZ_INVALID_HANDLE) QOZDeleteTask(m_hLoadTask);  // an ended task
    m_nChannel = channel;
    m_bLoadPending = true;
    m_bLoadCancelled = false;
    // The new task may run at once but stops at m_hMutex until this method has returned, so it
    // sees the complete request.
    m_hLoadTask = QOZCreateTaskEx("Load AI Scaler lib", TaskLoadLib, this, 0, 0, 128, 1, __FILE__,
                                  __LINE__);
    if (m_hLoadTask == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#] LoadAIScalerLib: task creation failed for channel %d", channel);
        // With the flag left set, later calls would queue behind a task that does not exist and
        // WaitLoadTaskEnd would never return.
        m_bLoadPending = false;
        m_nChannel = -1;
    }
}

// Optional hook that the load task calls before it takes the mutex, so load and cancel requests
// can still come in while it runs.
std::atomic<void (*)()> CAIScaler::s_pfnLoadTaskStart{nullptr};

int CAIScaler::TaskLoadLib(void* argument) {
    CAIScaler* self = static_cast<CAIScaler*>(argument);
    void (*onStart)() = s_pfnLoadTaskStart.load();
    if (onStart != nullptr) onStart();
    // Held for the whole load. Requests that arrive meanwhile wait and then find the final state.
    CQozMutexGuard guard(self->m_hMutex);
    if (!self->m_bLoadCancelled) {
        {
            // The exclusive use lock keeps out the shared users while the library's function
            // pointers are being set.
            std::unique_lock<CLibUseLock> use(scalerLib.UseLock());
            scalerLib.loadLib();
            if (scalerLib.getLibStatus()) {
                // Every channel that asked while the task was on its way is a user.
                self->CountUseLocked(self->m_nChannel);
                for (int channel : self->m_waitingChannels) self->CountUseLocked(channel);
                // Assigned, not added, because a load is started only when there are no users.
                // With channel 3 loading and 5 and 5 waiting, the count is 3, with one use for
                // channel 3 and two for channel 5.
                self->m_nUserCount = (uint16_t)(1 + self->m_waitingChannels.size());
                scalerLib.m_fpInitializeEnvironment();
                VE_LOG(3, "vo_initialize_environment done");
            }
        }
        // Told also when loading failed: the listener rebuilds the CNAME,
        // which then carries no scaler letters.
        if (self->m_pListener != nullptr) {
            // The use lock is released by now, so the listener can call methods that take it, but
            // m_hMutex is still held. A request without a channel, stored as -1, gets no event.
            if (self->m_nChannel >= 0) {
                self->m_pListener->ScalerEventHandler(self->m_nChannel, KMR_SCALER_EVENT_LOAD_DONE);
            }
            for (int channel : self->m_waitingChannels) {
                if (channel >= 0) self->m_pListener->ScalerEventHandler(channel, KMR_SCALER_EVENT_LOAD_DONE);
            }
        }
    }
    // Done for a cancelled load as well, so the next request starts from a clean state.
    self->m_waitingChannels.clear();
    self->m_nChannel = -1;
    self->m_bLoadCancelled = false;
    self->m_bLoadPending = false;
    // Set after the pending flag is cleared, so a woken WaitLoadTaskEnd finds the load ended.
    QOZSetEvent(self->m_hLoadEnded);
    return 0;
}

void CAIScaler::UnloadAIScalerLib() {
    CQozMutexGuard guard(m_hMutex);
    // Without a channel the latest request is withdrawn: the last one waiting, or the one that
    // started the task if none waits.
    if (m_bLoadPending && !m_bLoadCancelled) {
        // The task is not killed: it finds the load cancelled and ends.
        CancelPendingLocked(m_waitingChannels.empty() ? m_nChannel : m_waitingChannels.back());
        return;
    }
    if (m_nUserCount == 0) return;
    // The per-channel counts are not touched here, so their sum may exceed m_nUserCount until the
    // last release clears them.
    if (--m_nUserCount == 0) ReleaseLibLocked();
}

void CAIScaler::UnloadAIScalerLib(int channel) {
    CQozMutexGuard guard(m_hMutex);
    // Checked before the channel is used as an index into m_channelUses.
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[F#] UnloadAIScalerLib: channel %d out of range", channel);
        return;
    }
    if (m_bLoadPending && !m_bLoadCancelled) {
        CancelPendingLocked(channel);
        return;
    }
    // A channel can give back only uses of its own, so a surplus unload does not take the library
    // from another channel. The total is tested too, because the overload without a channel lowers
    // it alone.
    if (m_channelUses[channel] == 0 || m_nUserCount == 0) {
        VE_LOG(3, "UnloadAIScalerLib: channel %d holds no use of the library", channel);
        return;
    }
    --m_channelUses[channel];
    if (--m_nUserCount == 0) ReleaseLibLocked();
}

// Takes channel's request out of the pending load; the load is cancelled
// when no request is left.
void CAIScaler::CancelPendingLocked(int channel) {
    // If channel 3 started the load while 5 and 7 wait, withdrawing 3 makes 5 the loading channel
    // and leaves 7 waiting. A channel without a request changes nothing.
    if (channel == m_nChannel) {
        if (m_waitingChannels.empty()) {
            // The task still comes. Until it runs, LoadAIScalerLib can take the cancelled load
            // over for another channel.
            m_bLoadCancelled = true;
            m_nChannel = -1;
        } else {
            m_nChannel = m_waitingChannels.front();
            m_waitingChannels.erase(m_waitingChannels.begin());
        }
        return;
    }
    for (auto it = m_waitingChannels.begin(); it != m_waitingChannels.end(); ++it) {
        if (*it == channel) {
            // Removes one entry only, since a channel that asked twice holds two requests.
            m_waitingChannels.erase(it);
            return;
        }
    }
}

void CAIScaler::CountUseLocked(int channel) {
    // A use without a valid channel counts in m_nUserCount alone, so only the unload without a
    // channel can give it back.
    if (KMR_IsValidChannel(channel)) ++m_channelUses[channel];
}

void CAIScaler::ReleaseLibLocked() {
    m_nUserCount = 0;
    for (uint16_t& uses : m_channelUses) uses = 0;
    // The caller holds m_hMutex. The exclusive lock waits until the shared users have left,
    // because their function pointers die with the library. The environment is released first,
    // while its function can still be called.
    std::unique_lock<CLibUseLock> use(scalerLib.UseLock());
    if (scalerLib.getLibStatus()) {
        scalerLib.m_fpReleaseEnvironment();
        VE_LOG(3, "vo_release_environment done | UnloadLib done");
    }
    scalerLib.unloadLib();
}

// Forgets the negotiated values only; the library stays loaded. With version 0,
// GetSupportedScalingFactors returns an empty list.
void CAIScaler::ResetAIScaler() {
    m_currentVersion = 0;
    m_currentScalingFactor = AI_SCALE_FACTOR_NOT_SET;
}

char* CAIScaler::GetSupportedVersion() {
    // Built letters stay in the object after an unload, so this test is what hides them while no
    // library is loaded.
    if (!scalerLib.getLibStatus()) return nullptr;
    char* letters = m_pSupportedVersion.load();
    if (letters == nullptr) {
        CQozMutexGuard guard(m_hVersionMutex);
        // Second look under the version mutex, so the letters are built once. A failed build
        // leaves null and the next call tries again.
        letters = m_pSupportedVersion.load();
        if (letters == nullptr) {
            letters = BuildSupportedVersion();
            m_pSupportedVersion.store(letters);
        }
    }
    if (letters != nullptr) VE_LOG(3, "CAIScaler::GetSupportedVersion Done. %s", letters);
    return letters;
}

char* CAIScaler::BuildSupportedVersion() {
    VO_MODEL_TABLE table;
    {
        std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
        // The library may have been unloaded since the caller's check; under the use lock the
        // answer holds. The table is copied so that the lock can be released before the letters
        // are built.
        if (!scalerLib.getLibStatus()) return nullptr;
        const VO_MODEL_TABLE* models = scalerLib.m_fpGetSupportedModel();
        if (models != nullptr) table = *models;
    }
    // At least two bytes, so that an empty table still gives one letter.
    size_t size = (table.size() + 7) / 4;
    // The size is one hex digit per four models plus the terminator: 4 models give 2 bytes, 5 give
    // 3. An empty table gives 1, too small for the digit "0".
    if (size < 2) size = 2;
    char* letters = static_cast<char*>(QOZMallocEx(size, __FILE__, __FUNCTION__, __LINE__));
    if (letters == nullptr) return nullptr;
    unsigned long mask = 0;
    for (const auto& model : table) {
        // Bit 0 stands for model 1, matching the version computed in SetCurrentVersion. The scan
        // ends at the first other model, so the result is "1" or "0", sent as the letter B or A.
        if (model.first != 1) break;
        mask |= 1;
    }
    snprintf(letters, size, "%lX", mask);
    if (!ConvertHexToAlphabet(letters)) {
        QOZMemFreeEx(letters, __FILE__, __LINE__);
        return nullptr;
    }
    return letters;
}

bool CAIScaler::SetCurrentVersion(const char* farVersion) {
    // Uses the letters already built, so GetSupportedVersion must have succeeded before. When a
    // string is missing or unreadable, the previous version stays in force.
    const char* nearVersion = m_pSupportedVersion.load();
    if (farVersion == nullptr || nearVersion == nullptr) {
        VE_LOG(1, "Version strings are NULL. Far end  %s, near End %s", OrNull(farVersion), OrNull(nearVersion));
        return false;
    }
    const size_t farLength = strlen(farVersion);
    const size_t nearLength = strlen(nearVersion);
    // The low bits are at the end of the text, so the last n letters of both are compared. Far
    // "AB" and near "B" compare "B" with "B" and agree on version 1. An empty string gives mask 0,
    // hence no common version.
    const size_t n = farLength < nearLength ? farLength : nearLength;
    unsigned long long farMask = 0;
    unsigned long long nearMask = 0;
    if (!LettersToMask(farVersion + farLength - n, n, &farMask)) {
        VE_LOG(1, "Far end conversion to Hex failed %s", farVersion);
        return false;
    }
    if (!LettersToMask(nearVersion + nearLength - n, n, &nearMask)) {
        VE_LOG(1, "Near end conversion to Hex failed %s", nearVersion);
        return false;
    }
    const unsigned long long common = farMask & nearMask;
    VE_LOG(3, "FarVersion %ld, nearVersion %ld, CommonVersion %ld", (long)farMask, (long)nearMask, (long)common);
    if (common == 0) {
        m_currentVersion = 0;
        return false;
    }
    // Picks the highest common bit, counted from 1: mask 1 gives 64 - 63 = 1, mask 6 gives 64 - 61
    // = 3. The builtin is undefined for 0, which the test above has ruled out.
    m_currentVersion = 64 - __builtin_clzll(common);
    return true;
}

int CAIScaler::GetCurrentVersion() { return m_currentVersion.load(); }

void CAIScaler::SetCurrentScalingFactor(float factor) {
    m_currentScalingFactor = ConvertScaleFactorFloatToEnum(factor);
}

void CAIScaler::SetCurrentScalingFactor(AI_SCALE_FACTOR factor) { m_currentScalingFactor = factor; }

bool CAIScaler::GetCurrentScalingFactor(char* out) {
    // The buffer must hold two bytes, the letter and the terminator.
    if (out == nullptr) return false;
    int code = m_currentScalingFactor.load();
    // One letter only: a code outside the coding reads as "not set".
    if (code < 0 || code > 15) code = AI_SCALE_FACTOR_NOT_SET;
    char digit[2];
    snprintf(digit, sizeof(digit), "%X", code);
    VE_LOG(3, "m_currentScalingFactor : %d %s", code, digit);
    // The same coding as ConvertHexToAlphabet: code 10 is hex A and becomes K.
    out[0] = (char)('A' + code);
    out[1] = '\0';
    return true;
}

float CAIScaler::ConvertScaleFactorEnumToFloat(AI_SCALE_FACTOR factor) {
    return factor == AI_SCALE_FACTOR_2_0 ? 2.0f : 0.0f;
}

AI_SCALE_FACTOR CAIScaler::ConvertScaleFactorFloatToEnum(float factor) {
    // Compared in hundredths, so 1.996 rounds to 200 and counts as 2.0 while 1.99 does not. Every
    // other factor becomes AI_SCALE_FACTOR_NONE.
    return lroundf(factor * 100.0f) == 200 ? AI_SCALE_FACTOR_2_0 : AI_SCALE_FACTOR_NONE;
}

// Converts in place: "1F" becomes "BP". Only upper-case digits are accepted. At a bad character
// the text is cut there and the part before it stays converted.
bool CAIScaler::ConvertHexToAlphabet(char* text) {
    for (char* p = text; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            *p = (char)('A' + (*p - '0'));
        } else if (*p >= 'A' && *p <= 'F') {
            *p = (char)('A' + 10 + (*p - 'A'));
        } else {
            *p = '\0';
            return false;
        }
    }
    return true;
}

// The reverse, in place: "BP" becomes "1F". On failure the letters before the bad one are already
// changed, so pass a copy if the text is still needed.
bool CAIScaler::ConvertAlphabetToHex(char* text, int length) {
    for (int i = 0; i < length; ++i) {
        const char c = text[i];
        if (c < 'A' || c > 'P') return false;
        const int digit = c - 'A';
        text[i] = (char)(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    return true;
}

// Lists the factors the negotiated model offers for this picture size. An unsupported size, no
// agreed version, no loaded library or a version missing from the table all give an empty list.
std::vector<float> CAIScaler::GetSupportedScalingFactors(int width, int height, bool up) {
    std::vector<float> factors;
    const int code = ResolutionCode(width, height);
    if (code == 0) return factors;
    const int version = m_currentVersion.load();
    if (version == 0 || !scalerLib.getLibStatus()) return factors;
    VO_MODEL_TABLE table;
    {
        std::shared_lock<CLibUseLock> use(scalerLib.UseLock());
        // Asked again under the use lock, because the library may have gone since the first test.
        if (!scalerLib.getLibStatus()) return factors;
        const VO_MODEL_TABLE* models = scalerLib.m_fpGetSupportedModel();
        if (models != nullptr) table = *models;
    }
    auto model = table.find(version);
    if (model == table.end()) return factors;
    for (const auto& pair : model->second) {
        if (factors.size() >= 13) break;
        if (pair.first != (uint32_t)code) continue;
        // Target codes come from the library: only known ones have a width.
        if (pair.second == 0 || pair.second >= (uint32_t)kCodeCount) continue;
        const float source = (float)kCodeWidth[code];
        const float target = (float)kCodeWidth[pair.second];
        // Both directions give the ratio of the larger to the smaller width: 640 up to 1280 is
        // 1280 / 640 = 2.0, and 1280 down to 640 is 2.0 as well.
        const float factor = up ? target / source : source / target;
        VE_LOG(3, "GetSupportedScalingFactors factor[%d] : %f", (int)factors.size(), factor);
        factors.push_back(factor);
    }
    return factors;
}
