// The stack's one receive thread: waits on every session's socket and lets
// the session read and dispatch what arrived, one session at a time.
#ifndef RTP_SRC_RECEIVER_H
#define RTP_SRC_RECEIVER_H

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace rtpstack {

class CReceiveEndpoint {
 public:
  virtual ~CReceiveEndpoint() = default;
  // Called on the receive thread when the socket is readable.
  virtual void OnReadable() = 0;
  virtual int Socket() const = 0;
};

class CReceiver {
 public:
  // The process-wide receiver; its thread starts with the first endpoint and
  // then serves for the life of the process.
  static CReceiver& Instance();

  // 0, or the errno of a failed start or registration.
  int Add(const std::shared_ptr<CReceiveEndpoint>& endpoint);
  // After this returns the endpoint is never called again; a call running on
  // another thread has finished. Called on the receive thread (from inside
  // a callback) it does not wait.
  void Remove(CReceiveEndpoint* endpoint);
  bool OnReceiveThread() const;

 private:
  CReceiver() = default;
  int StartLocked();
  void Run();

  std::mutex m_mutex;  // guards the endpoints and the dispatch state
  std::condition_variable m_dispatchDone;
  std::map<uint64_t, std::shared_ptr<CReceiveEndpoint>> m_endpoints;
  std::map<CReceiveEndpoint*, uint64_t> m_ids;
  uint64_t m_nextId = 1;
  CReceiveEndpoint* m_dispatching = nullptr;
  int m_epoll = -1;  // created with the thread, which then runs until the process ends
};

}  // namespace rtpstack

#endif  // RTP_SRC_RECEIVER_H
