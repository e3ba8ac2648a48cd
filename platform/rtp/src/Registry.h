// Live sessions by handle: a call with a null, unknown or deleted handle is
// refused instead of touching freed memory, and a session stays alive while
// a call that found it is still running.
#ifndef RTP_SRC_REGISTRY_H
#define RTP_SRC_REGISTRY_H

#include <memory>
#include <mutex>
#include <unordered_map>

namespace rtpstack {

template <typename T>
class CRegistry {
 public:
  void Add(const void* handle, std::shared_ptr<T> session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[handle] = std::move(session);
  }
  std::shared_ptr<T> Find(const void* handle) {
    if (!handle) return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(handle);
    return it == m_sessions.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(const void* handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(handle);
    if (it == m_sessions.end()) return nullptr;
    std::shared_ptr<T> session = std::move(it->second);
    m_sessions.erase(it);
    return session;
  }

 private:
  std::mutex m_mutex;
  std::unordered_map<const void*, std::shared_ptr<T>> m_sessions;
};

}  // namespace rtpstack

#endif  // RTP_SRC_REGISTRY_H
