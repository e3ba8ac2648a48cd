#include "BaseThread.h"

#include <cstring>
#include <thread>

#include "qoz/QozLog.h"

namespace {

const char kTag[] = "MediaMgr/src/BaseThread";

const char* Printable(const char* name) { return name ? name : "(null)"; }

// The handle as the log lines print it.
unsigned int HandleBits(QOZHANDLE handle) { return static_cast<unsigned int>(handle); }

// A body whose end event is set has only to return from its task, but on a
// loaded machine the task may not run again for a while: its handle goes
// once it has left (within the 500 ms the long-lived threads are given), so
// that a normal end never leaves a task to end by itself.
void WaitForTaskToLeave(QOZHANDLE task) {
    const uint64_t since = QOZGetTickCount();
    while (QOZIsTaskRunning(task) == 1 && QOZGetTickCount() - since < 500) std::this_thread::yield();
}

}  // namespace

CBaseThread::CBaseThread() : m_hThread(-1), m_hEndEvent(-1), m_bRunning(false), m_nLiveTasks(0) {
    memset(m_szName, 0, sizeof(m_szName));
}

CBaseThread::~CBaseThread() {
    VE_LOG(1, "%s Handler = 0x%x\n", m_szName, HandleBits(m_hThread.load()));
    if (IsThreadAlive()) {
        VE_LOG(1, "[F#]%s destroyed while its thread still runs\n", m_szName);
    }
    m_hThread.store(-1);
}

void CBaseThread::StartThread(const char* name) {
    if (m_bRunning.load()) return;
    if (IsThreadAlive()) {
        // The body of an earlier start still runs on this object: a second
        // one beside it would share all of the derived state.
        VE_LOG(1, "[F#]Thread %s still ends, not started again\n", Printable(name));
        return;
    }

    // An event left by a failed start is no one's any more.
    QOZHANDLE leftover = m_hEndEvent.exchange(-1);
    if (leftover != -1) QOZDeleteEvent(leftover);
    QOZHANDLE endEvent = QOZCreateEventEx(kTag, __LINE__);
    if (endEvent == 0 || endEvent == -1) {
        // Without its end event the thread could not be waited for.
        VE_LOG(1, "[F#]Fail to Create Thread : %s end event\n", Printable(name));
        return;
    }
    m_hEndEvent.store(endEvent);
    QOZResetEvent(endEvent);

    // The new task reads the name and clears the running flag, so both are
    // in place before it exists; a failed start puts them back.
    char previousName[sizeof(m_szName)];
    memcpy(previousName, m_szName, sizeof(m_szName));
    if (name != nullptr) {
        strncpy(m_szName, name, sizeof(m_szName) - 1);
        m_szName[sizeof(m_szName) - 1] = '\0';
    }
    m_bRunning.store(true);
    m_nLiveTasks.fetch_add(1);

    QOZHANDLE task = QOZCreateTaskEx(name, &CBaseThread::ThreadHandler, this, 0, 0, 128, 1, kTag, __LINE__);
    if (task == 0 || task == -1) {
        m_nLiveTasks.fetch_sub(1);
        m_bRunning.store(false);
        memcpy(m_szName, previousName, sizeof(m_szName));
        m_hThread.store(-1);
        VE_LOG(1, "[F#]Fail to Create Thread : %s Handler = %x\n", Printable(name), HandleBits(task));
        return;
    }
    m_hThread.store(task);
    VE_LOG(1, "%s Handler = %x\n", Printable(name), HandleBits(task));
    QOZResumeTask(task);
}

int CBaseThread::ThreadHandler(void* self) {
    CBaseThread* thread = static_cast<CBaseThread*>(self);
    // The event of this start: a stopper that gave up may already have
    // dropped it from the object.
    QOZHANDLE endEvent = thread->m_hEndEvent.load();
    VE_LOG(1, "CBaseThread::ThreadHandler(%s) Entry\n", thread->m_szName);
    thread->Run();
    thread->m_bRunning.store(false);
    VE_LOG(1, "CBaseThread::ThreadHandler(%s) Exit\n", thread->m_szName);
    // Last touch of the object: once the count drops, its owner may free it.
    thread->m_nLiveTasks.fetch_sub(1);
    if (endEvent != -1) QOZSetEvent(endEvent);
    return 0;
}

void CBaseThread::WaitThreadUntilEnd(unsigned long ms) {
    QOZHANDLE endEvent = m_hEndEvent.load();
    if (m_bRunning.load() && endEvent != -1) {
        VE_LOG(1, "[%s] Thread.", m_szName);
        uint32_t limit = (ms == 0 || ms >= QOZ_WAIT_FOREVER) ? QOZ_WAIT_FOREVER : static_cast<uint32_t>(ms);
        if (QOZWaitEventTimeoutEx(endEvent, limit, kTag, __LINE__) != 0 && m_hThread.load() != -1) {
            VE_LOG(1, "[F#][%s] Thread did not end in %lu ms; left to end by itself", m_szName, ms);
        }
    }
    VE_LOG(1, "finish [%s] Thread.", m_szName);
    // The pause lets an ended task leave its entry before its handle goes.
    QOZSleep(5);
    // Releases the handle; a task that still runs is not killed but left to
    // end by itself. An ended task's handle is released too, so that every
    // start gives back what it took.
    QOZHANDLE task = m_hThread.load();
    if (task != -1) {
        if (!IsThreadAlive()) WaitForTaskToLeave(task);
        QOZDeleteTask(task);
    }
    if (endEvent != -1) QOZDeleteEvent(endEvent);
    m_bRunning.store(false);
    m_hThread.store(-1);
    m_hEndEvent.store(-1);
    VE_LOG(1, "delete [%s] Thread.", m_szName);
}
