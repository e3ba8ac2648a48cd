// Base of the engine's long-lived worker threads ("LocalSender Thread",
// "LocalRender Thread"): starts one platform task under a name that runs the
// derived Run(), and stops it with a bounded wait.
//
// The derived class alone decides when Run() returns (its own run flag and
// wake-up event). Expected use: StartThread when the first user starts; make
// Run() return; WaitThreadUntilEnd; destroy only a stopped object.
//
// A thread is never killed. When WaitThreadUntilEnd times out, the task's
// handle is released and the task is left to finish Run() on its own: the
// object is idle again but its body still runs on it. Such an object must not
// be freed, nor started again, until IsThreadAlive() is false; StartThread
// refuses while it is. The destructor does not stop the task either.
#ifndef VE_MEDIAMGR_BASETHREAD_H
#define VE_MEDIAMGR_BASETHREAD_H

#include <atomic>

#include "qoz/qoz.h"

class CBaseThread {
public:
    CBaseThread();
    virtual ~CBaseThread();

    // Starts the task once; a second call while running does nothing. A
    // failure is only logged and leaves the object not running.
    void StartThread(const char* name);
    // Waits for Run() to return (ms 0: without limit), then releases the
    // task and its end event.
    void WaitThreadUntilEnd(unsigned long ms);

    // Task entry; the argument is the object.
    static int ThreadHandler(void* self);

    // True from a successful StartThread until Run() returns or
    // WaitThreadUntilEnd finishes.
    bool IsRunning() const { return m_bRunning.load(); }
    // True while a task of this object has not finished Run(), including one
    // left behind by a timed-out WaitThreadUntilEnd.
    bool IsThreadAlive() const { return m_nLiveTasks.load() > 0; }
    const char* GetName() const { return m_szName; }

protected:
    // The thread body.
    virtual void Run() = 0;

private:
    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    std::atomic<QOZHANDLE> m_hThread;    // -1 when there is none
    std::atomic<QOZHANDLE> m_hEndEvent;  // set by the task after Run(); -1 when none
    char m_szName[64];                   // at most 63 characters, always terminated
    std::atomic<bool> m_bRunning;
    std::atomic<int> m_nLiveTasks;       // tasks whose Run() has not returned
};

#endif  // VE_MEDIAMGR_BASETHREAD_H
