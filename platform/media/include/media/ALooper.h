// A named worker thread that runs posted work in order. A codec made with a
// looper does its encoding or decoding on it.
#ifndef MEDIA_ALOOPER_H
#define MEDIA_ALOOPER_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "android/RefBase.h"
#include "media/AString.h"

namespace android {

typedef int32_t status_t;

class ALooper : public RefBase {
 public:
  ALooper() = default;
  ~ALooper() override;

  void setName(const char* name);
  const char* getName() const { return m_name.c_str(); }
  // Starts the worker thread. Running on the calling thread is not offered
  // (INVALID_OPERATION); the priority is accepted and ignored. Starting a
  // started looper is INVALID_OPERATION.
  status_t start(bool runOnCallingThread = false, bool canCallJava = false, int32_t priority = 0);
  // Runs what is already posted, then ends the thread. Work posted later is
  // dropped. Safe to call more than once.
  status_t stop();
  // Queues work for the thread; false when the looper is not running.
  bool post(std::function<void()> work);
  bool isRunning() const;
  // True on the looper's own thread.
  bool isCurrentThread() const;

 private:
  struct Queue;  // shared with the thread, which may outlive the looper

  mutable std::mutex m_lock;  // guards the members below
  std::string m_name;
  std::shared_ptr<Queue> m_queue;
  std::thread m_thread;
  std::thread::id m_threadId;  // kept after stop, for work still running
};

}  // namespace android

#endif  // MEDIA_ALOOPER_H
