// Tick count, time of day and sleep, on the real monotonic clock or on the
// virtual clock that tests step.
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <mutex>

#include "Internal.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace qoz {
namespace {

struct VirtualClock {
  std::mutex mutex;  // guards the time and serialises advances
  std::condition_variable changed;
  std::atomic<bool> on{false};
  std::atomic<uint64_t> nowMs{0};
  uint64_t todBaseUs = 0;  // real time of day when the clock was switched on
  uint64_t startMs = 0;
};

VirtualClock& Virtual() {
  static VirtualClock* clock = new VirtualClock();  // lives for the process
  return *clock;
}

uint64_t RealMonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint64_t RealTimeOfDayUs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

void SetVirtualNow(uint64_t ms) {
  VirtualClock& vc = Virtual();
  {
    std::lock_guard<std::mutex> lock(vc.mutex);
    vc.nowMs.store(ms);
  }
  vc.changed.notify_all();
  TimersKick();
}

}  // namespace

bool VirtualClockOn() { return Virtual().on.load(); }

std::atomic<int>& VirtualWaiters() {
  static std::atomic<int> waiters{0};
  return waiters;
}

std::atomic<uint64_t>& VirtualWaitsBegun() {
  static std::atomic<uint64_t> begun{0};
  return begun;
}

uint64_t NowMs() {
  VirtualClock& vc = Virtual();
  if (vc.on.load()) return vc.nowMs.load();
  return RealMonotonicMs();
}

}  // namespace qoz

using qoz::Virtual;

extern "C" {

uint64_t QOZGetTickCount(void) { return qoz::NowMs(); }

void QOZGetTimeOfDay(QOZTimeVal* time) {
  if (!time) return;
  uint64_t us;
  auto& vc = Virtual();
  if (vc.on.load()) {
    us = vc.todBaseUs + (vc.nowMs.load() - vc.startMs) * 1000u;
  } else {
    us = qoz::RealTimeOfDayUs();
  }
  time->tv_sec = us / 1000000u;
  time->tv_usec = us % 1000000u;
}

void QOZSleep(uint32_t ms) {
  auto& vc = Virtual();
  if (!vc.on.load()) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0) {
    }
    return;
  }
  std::unique_lock<std::mutex> lock(vc.mutex);
  const uint64_t until = vc.nowMs.load() + ms;
  qoz::VirtualWaitScope counted(true);  // counted once the deadline is fixed
  // The clock may be switched off while we sleep: then return at once.
  vc.changed.wait(lock, [&] { return !vc.on.load() || vc.nowMs.load() >= until; });
}

void QOZVirtualClockEnable(uint64_t startMs) {
  auto& vc = Virtual();
  {
    std::lock_guard<std::mutex> lock(vc.mutex);
    vc.todBaseUs = qoz::RealTimeOfDayUs();
    vc.startMs = startMs;
    vc.nowMs.store(startMs);
    vc.on.store(true);
  }
  vc.changed.notify_all();
  qoz::TimersKick();
}

void QOZVirtualClockDisable(void) {
  auto& vc = Virtual();
  {
    std::lock_guard<std::mutex> lock(vc.mutex);
    vc.on.store(false);
  }
  vc.changed.notify_all();
  qoz::TimersKick();
}

int QOZVirtualClockIsEnabled(void) { return Virtual().on.load() ? 1 : 0; }

int QOZVirtualClockWaiters(void) { return qoz::VirtualWaiters().load(); }

uint64_t QOZVirtualClockWaitsBegun(void) { return qoz::VirtualWaitsBegun().load(); }

void QOZVirtualClockAdvance(uint64_t ms) {
  auto& vc = Virtual();
  if (!vc.on.load()) return;
  const uint64_t target = vc.nowMs.load() + ms;
  // Step from one timer deadline to the next so that every callback sees the
  // time it was due at, and finishes before the clock moves on.
  for (;;) {
    qoz::TimersWaitIdle();
    uint64_t next = qoz::TimersNextDeadline();
    if (next == UINT64_MAX || next > target) break;
    qoz::SetVirtualNow(std::max(next, vc.nowMs.load()));
  }
  qoz::SetVirtualNow(target);
  qoz::TimersWaitIdle();
}

}  // extern "C"
