// Mutexes with time-out and events.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace qoz {
namespace {

// Provides mutexes and events as handles, each backed by a record with a flag, a std::mutex and a
// condition variable. The std::mutex is held only while the flags are read or changed; the
// caller's lock is the locked flag, which is what makes time-outs possible. Deleting takes the
// record out of its table, marks it deleted and wakes all waiters, which then return -1. Waits
// return 0 on success and 1 on time-out.
struct Mutex {
  std::mutex m;
  std::condition_variable cv;
  bool locked = false;
  bool deleted = false;
};

struct Event {
  std::mutex m;
  std::condition_variable cv;
  bool signalled = false;
  bool deleted = false;
};

HandleTable<Mutex>& Mutexes() {
  // The table is never destroyed, so threads that still run during process exit can go on using
  // it.
  static auto* table = new HandleTable<Mutex>();
  return *table;
}

HandleTable<Event>& Events() {
  static auto* table = new HandleTable<Event>();
  return *table;
}

// Waits on cv until ready(), for ms on the platform clock (QOZ_WAIT_FOREVER:
// no limit). Returns ready().
template <typename Ready>
bool TimedWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
               Ready ready) {
  if (ms == QOZ_WAIT_FOREVER) {
    cv.wait(lock, ready);
    return true;
  }
  return WaitUntil(cv, lock, NowMs() + ms, ready);
}

// Event creations a test asked to fail: how many more, and the text their
// file argument contains.
struct FailingCreations {
  std::mutex m;
  std::string fileText;
  int count = 0;
};

FailingCreations& FailedEventCreations() {
  static auto* failing = new FailingCreations();
  return *failing;
}

// True (and one fewer to come) when this creation is one to fail.
bool TakeFailedEventCreation(const char* file) {
  FailingCreations& f = FailedEventCreations();
  std::lock_guard<std::mutex> lock(f.m);
  // A creation without a file name never matches, and one that does not match leaves the count as
  // it is.
  if (f.count <= 0 || !file || std::strstr(file, f.fileText.c_str()) == nullptr) return false;
  --f.count;
  return true;
}

}  // namespace

// Concurrent callers get distinct values, 0x1000 first, then 0x1001. The timer service takes its
// handles here and uses 0 for no running timer.
QOZHANDLE NextHandle() {
  static std::atomic<QOZHANDLE> next{0x1000};
  return next.fetch_add(1);
}

}  // namespace qoz

using qoz::Events;
using qoz::Mutexes;

extern "C" {

QOZHANDLE QOZCreateMutexEx(const char* /*file*/, int /*line*/) {
  return Mutexes().Add(std::make_shared<qoz::Mutex>());
}

int QOZLockMutexTimeoutEx(QOZHANDLE mutex, uint32_t ms, const char* /*file*/, int /*line*/) {
  auto mx = Mutexes().Find(mutex);
  if (!mx) return -1;
  std::unique_lock<std::mutex> lock(mx->m);
  bool taken = qoz::TimedWait(mx->cv, lock, ms, [&] { return !mx->locked || mx->deleted; });
  // Deletion also ends the wait, so it is tested before taken; otherwise a waiter would lock a
  // deleted mutex.
  if (mx->deleted) return -1;
  if (!taken) return 1;
  mx->locked = true;
  return 0;
}

int QOZUnlockMutexEx(QOZHANDLE mutex, const char* /*file*/, int /*line*/) {
  auto mx = Mutexes().Find(mutex);
  if (!mx) return -1;
  {
    std::lock_guard<std::mutex> lock(mx->m);
    // No owner is recorded: any thread may unlock, and a holder that locks again waits like
    // everyone else.
    if (!mx->locked) return -1;
    mx->locked = false;
  }
  // One waiter is enough, because only one can take the mutex.
  mx->cv.notify_one();
  return 0;
}

int QOZDeleteMutex(QOZHANDLE mutex) {
  auto mx = Mutexes().Remove(mutex);
  if (!mx) return -1;
  {
    std::lock_guard<std::mutex> lock(mx->m);
    mx->deleted = true;
  }
  mx->cv.notify_all();
  return 0;
}

QOZHANDLE QOZCreateEventEx(const char* file, int /*line*/) {
  if (qoz::TakeFailedEventCreation(file)) return QOZ_INVALID_HANDLE;
  return Events().Add(std::make_shared<qoz::Event>());
}

void QOZTestFailEventCreations(const char* fileText, int count) {
  qoz::FailingCreations& f = qoz::FailedEventCreations();
  std::lock_guard<std::mutex> lock(f.m);
  f.fileText = fileText ? fileText : "";
  // A null text switches the failures off, whatever count says.
  f.count = fileText ? count : 0;
}

int QOZSetEvent(QOZHANDLE event) {
  auto ev = Events().Find(event);
  if (!ev) return -1;
  {
    std::lock_guard<std::mutex> lock(ev->m);
    ev->signalled = true;
  }
  // All waiters wake, but the first to get the lock clears the flag and the others wait on. Two
  // sets before a wait still release only one waiter.
  ev->cv.notify_all();
  return 0;
}

int QOZResetEvent(QOZHANDLE event) {
  auto ev = Events().Find(event);
  if (!ev) return -1;
  std::lock_guard<std::mutex> lock(ev->m);
  ev->signalled = false;
  return 0;
}

int QOZWaitEventTimeoutEx(QOZHANDLE event, uint32_t ms, const char* /*file*/, int /*line*/) {
  auto ev = Events().Find(event);
  if (!ev) return -1;
  std::unique_lock<std::mutex> lock(ev->m);
  bool ready = qoz::TimedWait(ev->cv, lock, ms, [&] { return ev->signalled || ev->deleted; });
  if (ev->deleted) return -1;
  if (!ready) return 1;
  ev->signalled = false;  // a wait consumes the signal it returns for
  return 0;
}

int QOZDeleteEvent(QOZHANDLE event) {
  auto ev = Events().Remove(event);
  if (!ev) return -1;
  {
    std::lock_guard<std::mutex> lock(ev->m);
    ev->deleted = true;
  }
  ev->cv.notify_all();
  return 0;
}

}  // extern "C"
