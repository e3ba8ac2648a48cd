// Platform layer: tasks, locks, events, timers, memory, clocks, sockets,
// files and log output for the engine. Every handle is a 64-bit value; -1
// (QOZ_INVALID_HANDLE) means none, and no valid handle is ever 0 or -1.
#ifndef QOZ_QOZ_H
#define QOZ_QOZ_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct sockaddr_storage;

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t QOZHANDLE;
#define QOZ_INVALID_HANDLE ((QOZHANDLE)-1)
#define QOZ_WAIT_FOREVER 0xFFFFFFFFu

// ---- Life -----------------------------------------------------------------
// Counted: every QOZInitialize needs its QOZFinalize. The argument is ignored.
int QOZInitialize(int reserved);
void QOZFinalize(void);

// ---- Logging --------------------------------------------------------------
typedef void (*QOZLogSink)(char* line);
// Current debug priority, 0..4. Lines above it are not written by the
// engine's log macros (qoz/QozLog.h).
int GetDebugPriority(void);
void QOZSetDebugLevel(int level);
// Writes one finished line. The text is never used as a format.
void QOZOemDebugPrintf2(int level, const char* text);
// Every line written after this also goes to the sink (null: none).
void QOZSetEngineCallBack(QOZLogSink sink);

// ---- Mutexes (not recursive) ----------------------------------------------
QOZHANDLE QOZCreateMutexEx(const char* file, int line);
// 0 when taken, 1 when not taken within ms (QOZ_WAIT_FOREVER: no limit),
// -1 for a bad handle.
int QOZLockMutexTimeoutEx(QOZHANDLE mutex, uint32_t ms, const char* file, int line);
int QOZUnlockMutexEx(QOZHANDLE mutex, const char* file, int line);
int QOZDeleteMutex(QOZHANDLE mutex);

// ---- Events ---------------------------------------------------------------
// Created clear. A set while nobody waits makes the next wait return at once;
// a wait that returns because of a set consumes it.
QOZHANDLE QOZCreateEventEx(const char* file, int line);
int QOZSetEvent(QOZHANDLE event);
int QOZResetEvent(QOZHANDLE event);
// 0 when signalled, 1 on time-out, -1 for a bad handle.
int QOZWaitEventTimeoutEx(QOZHANDLE event, uint32_t ms, const char* file, int line);
int QOZDeleteEvent(QOZHANDLE event);

// ---- Tasks ----------------------------------------------------------------
typedef int (*QOZTaskEntry)(void* argument);
// Starts a named thread running entry(argument) at once, at the given
// priority (QOZSetThreadPriority). Stack, options and flags are accepted and
// ignored. Returns the task, or -1.
QOZHANDLE QOZCreateTaskEx(const char* name, QOZTaskEntry entry, void* argument,
                          int reserved1, int reserved2, int priority, int flags,
                          const char* file, int line);
int QOZResumeTask(QOZHANDLE task);
// Scheduling priority of the calling thread, on the platform's scale: 0 and
// 128 or more leave the default; 1..127 raise the thread, the lower the more,
// as the nice value (priority - 128) * 10 / 64 (64, the priority the engine
// asks for its media threads, is nice -10, the level Android gives video
// threads; 1 is nice -19). 0 when done or nothing was asked; -1 when the
// system refused (no CAP_SYS_NICE and RLIMIT_NICE too low): the thread keeps
// the default, and the first refusal in the process is logged.
int QOZSetThreadPriority(int priority);
// Releases the handle. A task still running is never killed: it is left to
// end by itself and a line is logged.
int QOZDeleteTask(QOZHANDLE task);
// Full name of a task (the thread name the kernel keeps is cut at 15
// characters); null for a bad handle. Valid until the task is deleted.
const char* QOZGetTaskName(QOZHANDLE task);
// 1 while the task's entry has not returned, 0 after, -1 for a bad handle.
int QOZIsTaskRunning(QOZHANDLE task);

// ---- Timers ---------------------------------------------------------------
typedef void (*QOZTimerCallback)(void* user);
QOZHANDLE QOZCreateTimerEx(const char* name);
// One shot after delay ms / every period ms; callbacks run on the timer
// thread, one at a time. Starting a started timer re-arms it.
int QOZStartTimer(QOZHANDLE timer, uint32_t delay, QOZTimerCallback callback, void* user);
int QOZStartPeriodicTimer(QOZHANDLE timer, uint32_t period, QOZTimerCallback callback, void* user);
// No callback starts after cancel returns; a running one is not waited for.
int QOZCancelTimer(QOZHANDLE timer);
// As cancel, and then waits for a callback running on another thread, so the
// caller may free the callback's data after it returns.
int QOZDeleteTimer(QOZHANDLE timer);

// ---- Memory ---------------------------------------------------------------
void* QOZMallocEx(size_t size, const char* file, const char* function, int line);
void QOZMemFreeEx(void* block, const char* file, int line);
void* QOZMemcpy(void* destination, const void* source, size_t bytes);
void* QOZMemset(void* destination, int value, size_t bytes);
// Blocks handed out by QOZMallocEx and not yet freed.
long QOZMemLiveBlocks(void);

// ---- Time -----------------------------------------------------------------
typedef struct {
  uint64_t tv_sec;
  uint64_t tv_usec;
} QOZTimeVal;
// Monotonic milliseconds (the virtual clock while it is on).
uint64_t QOZGetTickCount(void);
void QOZGetTimeOfDay(QOZTimeVal* time);
void QOZSleep(uint32_t ms);

// ---- Sockets --------------------------------------------------------------
int QOZSocketInit(void);
int QOZSocketDeInit(void);
// Number of QOZSocketInit calls not yet matched by QOZSocketDeInit.
int QOZSocketInitCount(void);
// Bit 0 set when the text is an IPv6 address.
int QOZSocketCheckV6Address(const char* text);
// IPv4 text to an address in network byte order (as inet_addr); 0xFFFFFFFF
// for text that is not one.
uint32_t QOZSocketInetAddr(const char* text);
// Fills 16 bytes: the IPv6 address, or an IPv4 address mapped into IPv6.
// 0 on success, -1 for text that is neither.
int QOZSocketInetPton(const char* text, uint8_t out[16]);
// One datagram to an IPv4 or IPv6 address; bytes sent, or -1.
int QOZSocketSendTo(int socket, const void* buffer, int length, int flags,
                    const struct sockaddr_storage* address);

// ---- Files ----------------------------------------------------------------
// Paths that start with "/sdcard/" live under the storage root (environment
// variable VE_STORAGE_ROOT, default the current directory).
// Writes the real path for path into out; 0 on success, -1 when it does not fit.
int QOZMapPath(const char* path, char* out, size_t outSize);
// 1 when created, 0 on failure with errno set (EEXIST when it is there).
int QOZDirectoryCreate(const char* path);
// fopen of the mapped path.
FILE* QOZFileOpen(const char* path, const char* mode);

#ifdef __cplusplus
}

#include <atomic>
// Process-wide hook for the lines that the engine marks as hooked; null when
// none is installed. Set by the client's side, read by every engine thread.
extern std::atomic<QOZLogSink> g_CallbackFunction;
#endif

#endif  // QOZ_QOZ_H
