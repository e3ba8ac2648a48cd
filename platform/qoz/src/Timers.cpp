// One-shot and periodic timers, dispatched one at a time on a timer thread.
//
// The dispatcher never holds its table lock while a callback runs, so a
// callback may cancel or restart its own timer. A timer is checked under the
// lock right before its callback starts, so no callback starts after a cancel
// or delete has returned. Delete also waits for a callback that is running on
// another thread, so the caller may free the callback's data afterwards.
#include <pthread.h>

#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Internal.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace qoz {
namespace {

struct Timer {
  std::string name;
  QOZTimerCallback callback = nullptr;
  void* user = nullptr;
  uint64_t deadline = 0;
  uint32_t period = 0;  // 0: one shot
  bool armed = false;
};

class TimerService {
 public:
  TimerService() : m_thread([this] { Dispatch(); }) {
    pthread_setname_np(m_thread.native_handle(), "QOZ Timer");
    m_thread.detach();  // lives for the process
  }

  QOZHANDLE Create(const char* name) {
    QOZHANDLE h = NextHandle();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timers[h].name = name ? name : "";
    return h;
  }

  int Start(QOZHANDLE h, uint32_t ms, uint32_t period, QOZTimerCallback cb, void* user) {
    if (!cb) return -1;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_timers.find(h);
      if (it == m_timers.end()) return -1;
      Timer& t = it->second;
      t.callback = cb;
      t.user = user;
      t.period = period;
      t.deadline = NowMs() + ms;
      t.armed = true;
    }
    m_wake.notify_all();
    return 0;
  }

  int Cancel(QOZHANDLE h) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(h);
    if (it == m_timers.end()) return -1;
    it->second.armed = false;
    return 0;
  }

  int Delete(QOZHANDLE h) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_timers.find(h);
    if (it == m_timers.end()) return -1;
    m_timers.erase(it);
    if (m_running == h && m_runningThread != std::this_thread::get_id()) {
      m_idle.wait(lock, [&] { return m_running != h; });
    }
    return 0;
  }

  uint64_t NextDeadline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return EarliestLocked(nullptr);
  }

  void Kick() {
    { std::lock_guard<std::mutex> lock(m_mutex); }
    m_wake.notify_all();
  }

  // Returns when no timer is due and no callback runs.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.notify_all();
    m_idle.wait(lock, [&] { return m_running == 0 && EarliestLocked(nullptr) > NowMs(); });
  }

 private:
  uint64_t EarliestLocked(QOZHANDLE* which) {
    uint64_t best = UINT64_MAX;
    for (auto& [h, t] : m_timers) {
      if (t.armed && t.deadline < best) {
        best = t.deadline;
        if (which) *which = h;
      }
    }
    return best;
  }

  void Dispatch() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      QOZHANDLE h = 0;
      uint64_t due = EarliestLocked(&h);
      uint64_t now = NowMs();
      if (due > now) {
        m_idle.notify_all();
        if (due == UINT64_MAX || VirtualClockOn()) {
          m_wake.wait(lock);  // the virtual clock kicks us when it moves
        } else {
          m_wake.wait_for(lock, std::chrono::milliseconds(due - now));
        }
        continue;
      }
      Timer& t = m_timers[h];
      QOZTimerCallback cb = t.callback;
      void* user = t.user;
      if (t.period) {
        t.deadline += t.period;
        if (!VirtualClockOn() && t.deadline <= now) t.deadline = now + t.period;  // late: no burst
      } else {
        t.armed = false;
      }
      m_running = h;
      m_runningThread = std::this_thread::get_id();
      lock.unlock();
      cb(user);
      lock.lock();
      m_running = 0;
      m_idle.notify_all();
    }
  }

  std::mutex m_mutex;  // guards everything below
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::map<QOZHANDLE, Timer> m_timers;
  QOZHANDLE m_running = 0;  // timer whose callback runs now, 0: none
  std::thread::id m_runningThread;
  std::thread m_thread;
};

TimerService& Service() {
  static TimerService* service = new TimerService();  // lives for the process
  return *service;
}

}  // namespace

uint64_t TimersNextDeadline() { return Service().NextDeadline(); }
void TimersKick() { Service().Kick(); }
void TimersWaitIdle() { Service().WaitIdle(); }

}  // namespace qoz

extern "C" {

QOZHANDLE QOZCreateTimerEx(const char* name) { return qoz::Service().Create(name); }

int QOZStartTimer(QOZHANDLE timer, uint32_t delay, QOZTimerCallback callback, void* user) {
  return qoz::Service().Start(timer, delay, 0, callback, user);
}

int QOZStartPeriodicTimer(QOZHANDLE timer, uint32_t period, QOZTimerCallback callback, void* user) {
  return qoz::Service().Start(timer, period ? period : 1, period ? period : 1, callback, user);
}

int QOZCancelTimer(QOZHANDLE timer) { return qoz::Service().Cancel(timer); }

int QOZDeleteTimer(QOZHANDLE timer) { return qoz::Service().Delete(timer); }

}  // extern "C"
