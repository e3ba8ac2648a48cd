// Shared inside the platform layer only.
#ifndef QOZ_INTERNAL_H
#define QOZ_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "qoz/qoz.h"

namespace qoz {

// A fresh handle value: never 0 or -1, never reused.
QOZHANDLE NextHandle();

// Handles of one kind of object. Objects are shared so that a thread still
// using one when its handle is deleted keeps it alive.
template <typename T>
class HandleTable {
 public:
  QOZHANDLE Add(std::shared_ptr<T> object) {
    QOZHANDLE h = NextHandle();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_objects[h] = std::move(object);
    return h;
  }
  std::shared_ptr<T> Find(QOZHANDLE h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_objects.find(h);
    return it == m_objects.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(QOZHANDLE h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_objects.find(h);
    if (it == m_objects.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    m_objects.erase(it);
    return object;
  }

 private:
  std::mutex m_mutex;
  std::map<QOZHANDLE, std::shared_ptr<T>> m_objects;
};

// The clock that ticks, sleeps, timed waits and timers follow.
uint64_t NowMs();
bool VirtualClockOn();

// Waits on cv (lock held) until ready() or the platform clock reaches
// deadlineMs. With the virtual clock the wait wakes every real millisecond to
// look at the virtual time. Returns ready().
// Threads blocked on the virtual clock (QOZVirtualClockWaiters).
std::atomic<int>& VirtualWaiters();
std::atomic<uint64_t>& VirtualWaitsBegun();

// Counts the calling thread as blocked on the virtual clock while it lives.
class VirtualWaitScope {
 public:
  explicit VirtualWaitScope(bool bounded) : m_counted(bounded && VirtualClockOn()) {
    // The wait is counted as begun before the thread counts as a waiter: a
    // test that sees the waiter and then reads the waits begun must find
    // this wait among them, or it would take this wait for the next one.
    if (m_counted) {
      VirtualWaitsBegun().fetch_add(1);
      VirtualWaiters().fetch_add(1);
    }
  }
  ~VirtualWaitScope() {
    if (m_counted) VirtualWaiters().fetch_sub(1);
  }
  VirtualWaitScope(const VirtualWaitScope&) = delete;
  VirtualWaitScope& operator=(const VirtualWaitScope&) = delete;

 private:
  bool m_counted;
};

template <typename Ready>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               uint64_t deadlineMs, Ready ready) {
  // What is ready at once is no wait: a free mutex taken with a time-out
  // would otherwise pass for the thread's next wait on the clock.
  if (ready()) return true;
  VirtualWaitScope counted(deadlineMs != UINT64_MAX);
  while (!ready()) {
    uint64_t now = NowMs();
    if (now >= deadlineMs) return false;
    uint64_t slice = VirtualClockOn() ? 1 : deadlineMs - now;
    cv.wait_for(lock, std::chrono::milliseconds(slice));
  }
  return true;
}

// Timer dispatch, driven by the virtual clock's advance.
uint64_t TimersNextDeadline();  // UINT64_MAX when none is armed
void TimersKick();
void TimersWaitIdle();

}  // namespace qoz

#endif  // QOZ_INTERNAL_H
