#include "media/ALooper.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>

#include "media/MediaErrors.h"

namespace android {

struct ALooper::Queue {
  std::mutex lock;  // guards the members below
  std::condition_variable wake;
  std::deque<std::function<void()>> work;
  bool stopping = false;

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      wake.wait(guard, [this] { return stopping || !work.empty(); });
      if (work.empty()) return;  // stopping, and everything posted has run
      std::function<void()> next = std::move(work.front());
      work.pop_front();
      guard.unlock();
      next();
      next = nullptr;  // drop what the work held before taking the lock again
      guard.lock();
    }
  }
};

ALooper::~ALooper() { stop(); }

void ALooper::setName(const char* name) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_name = name ? name : "";
}

status_t ALooper::start(bool runOnCallingThread, bool /*canCallJava*/, int32_t /*priority*/) {
  if (runOnCallingThread) return INVALID_OPERATION;
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_queue) return INVALID_OPERATION;
  auto queue = std::make_shared<Queue>();
  m_thread = std::thread([queue] { queue->run(); });
  m_threadId = m_thread.get_id();
  m_queue = queue;
  // The kernel keeps 15 characters of a thread name.
  std::string shortName = m_name.substr(0, 15);
  if (!shortName.empty()) pthread_setname_np(m_thread.native_handle(), shortName.c_str());
  return OK;
}

status_t ALooper::stop() {
  std::thread thread;
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    queue = std::move(m_queue);
    thread = std::move(m_thread);
  }
  if (queue) {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->stopping = true;
    queue->wake.notify_all();
  }
  if (thread.joinable()) {
    // Work on the looper may drop the last reference to it: the thread then
    // ends by itself once that work is done.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  return OK;
}

bool ALooper::post(std::function<void()> work) {
  std::shared_ptr<Queue> queue;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    queue = m_queue;
  }
  if (!queue) return false;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (queue->stopping) return false;
    queue->work.push_back(std::move(work));
  }
  // Woken after the lock is down, the thread need not wait for it.
  queue->wake.notify_one();
  return true;
}

bool ALooper::isRunning() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_queue != nullptr;
}

bool ALooper::isCurrentThread() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_threadId == std::this_thread::get_id();
}

}  // namespace android
