/*
 * Starts a thread that sets its own name and priority before it runs the caller's body.
 * StartEngineThread packs its arguments into a heap record, which RunEngineThread copies and frees
 * before the body is called. The record belongs to the new thread once pthread_create succeeds; on
 * a failure up to that point the starter deletes it.
 */
#include "EngineThread.h"

#include <cstring>
#include <new>

#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

struct ThreadStart {
  char name[16];
  void* (*body)(void*);
  void* arg;
  int priority;
};

void* RunEngineThread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  if (s.name[0] != '\0') pthread_setname_np(pthread_self(), s.name);
  QOZSetThreadPriority(s.priority);
  return s.body(s.arg);
}

}  // namespace

bool StartEngineThread(const char* name, void* (*body)(void*), void* arg, int priority, bool detached,
                       pthread_t* thread) {
  if (body == nullptr || (!detached && thread == nullptr)) return false;
  ThreadStart* start = new (std::nothrow) ThreadStart{};
  if (start == nullptr) return false;
  // The record is zero-filled and at most 15 characters are copied, so the name stays terminated.
  if (name != nullptr) std::strncpy(start->name, name, sizeof start->name - 1);
  start->body = body;
  start->arg = arg;
  start->priority = priority;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return false;
  }
  pthread_t id;
  int rc = pthread_attr_setdetachstate(&attr, detached ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
  if (rc == 0) rc = pthread_create(&id, &attr, RunEngineThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    VE_LOG(1, "[F#]thread %s not created (%s)", name ? name : "", std::strerror(rc));
    return false;
  }
  if (thread != nullptr) *thread = id;
  return true;
}
