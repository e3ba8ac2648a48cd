// Named tasks on detached threads. A task is never killed: deleting the
// handle of a task that still runs leaves it to end by itself.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "Internal.h"
#include "qoz/QozLog.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace qoz {
namespace {

// Runs each task on a detached thread of its own and tracks it by handle. Creation puts the record
// in the table before starting the thread, which sets its name and priority, calls the entry and
// clears the running flag last. The thread holds its own reference to the record, so the record
// outlives a deleted handle until the task ends.
constexpr int kNormalPriority = 128;

std::atomic<bool> g_refusePriority{false};  // test control
std::atomic<bool> g_refusalLogged{false};

struct Task {
  std::string name;
  QOZTaskEntry entry = nullptr;
  void* argument = nullptr;
  int priority = kNormalPriority;
  // Starts true, so a query made before the new thread gets going already reports the task as
  // running.
  std::atomic<bool> running{true};
};

std::atomic<uint32_t> g_taskEndDelayMs{0};

HandleTable<Task>& Tasks() {
  static auto* table = new HandleTable<Task>();
  return *table;
}

void RunTask(std::shared_ptr<Task> task) {
  // The kernel keeps 15 characters of a thread name; the table keeps all.
  char shortName[16];
  std::strncpy(shortName, task->name.c_str(), sizeof shortName - 1);
  // strncpy writes no terminator when the name has 15 characters or more.
  shortName[sizeof shortName - 1] = '\0';
  pthread_setname_np(pthread_self(), shortName);
  QOZSetThreadPriority(task->priority);
  task->entry(task->argument);
  // The delay comes before running is cleared, so a test can meet a task whose entry has returned
  // but which still counts as running.
  if (const uint32_t delay = g_taskEndDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  task->running.store(false);
}

}  // namespace
}  // namespace qoz

using qoz::Tasks;

extern "C" {

QOZHANDLE QOZCreateTaskEx(const char* name, QOZTaskEntry entry, void* argument, int /*reserved1*/,
                          int /*reserved2*/, int priority, int /*flags*/, const char* /*file*/,
                          int /*line*/) {
  if (!entry) return QOZ_INVALID_HANDLE;
  auto task = std::make_shared<qoz::Task>();
  task->name = name ? name : "";
  task->priority = priority;
  task->entry = entry;
  task->argument = argument;
  QOZHANDLE h = Tasks().Add(task);
  try {
    std::thread(qoz::RunTask, task).detach();
  } catch (const std::system_error& e) {
    // No thread will ever run this task, so its entry must not stay in the table.
    Tasks().Remove(h);
    VE_LOG(1, "[F#]thread creation failed for %s: %s", task->name.c_str(), e.what());
    return QOZ_INVALID_HANDLE;
  }
  return h;
}

int QOZSetThreadPriority(int priority) {
  // Only 1 to 127 raise the priority; other values change nothing and count as success.
  if (priority <= 0 || priority >= qoz::kNormalPriority) return 0;
  // Priority 64 gives -64 * 10 / 64 = -10, and 1 gives -19 after truncation. 127 to 122 give 0.
  const int nice = (priority - qoz::kNormalPriority) * 10 / 64;
  // Linux keeps a nice value per thread, so passing the thread id affects the calling thread
  // alone.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  int error = 0;
  if (qoz::g_refusePriority.load()) {
    error = EPERM;
  } else if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) {
    error = errno;
  }
  if (error == 0) return 0;
  // exchange returns the old value, so only the first refusal is logged even when several threads
  // meet one together.
  if (!qoz::g_refusalLogged.exchange(true)) {
    VE_LOG(1, "scheduling priority %d (nice %d) refused (%s): threads run at the default priority", priority,
           nice, std::strerror(error));
  }
  return -1;
}

void QOZTestRefuseThreadPriority(int refuse) {
  qoz::g_refusePriority.store(refuse != 0);
  if (!refuse) qoz::g_refusalLogged.store(false);
}

void QOZTestDelayTaskEnds(uint32_t ms) { qoz::g_taskEndDelayMs.store(ms); }

// Tasks start on creation, so there is nothing to resume and only the handle is checked.
int QOZResumeTask(QOZHANDLE task) { return Tasks().Find(task) ? 0 : -1; }

int QOZDeleteTask(QOZHANDLE task) {
  auto t = Tasks().Remove(task);
  if (!t) return -1;
  if (t->running.load()) {
    VE_LOG(1, "task %s still runs; its handle is released and it is left to end", t->name.c_str());
  }
  return 0;
}

const char* QOZGetTaskName(QOZHANDLE task) {
  auto t = Tasks().Find(task);
  return t ? t->name.c_str() : nullptr;
}

int QOZIsTaskRunning(QOZHANDLE task) {
  auto t = Tasks().Find(task);
  if (!t) return -1;
  return t->running.load() ? 1 : 0;
}

}  // extern "C"
