/*
 * Runs one detached thread that waits in epoll on the registered sockets and calls one endpoint's
 * OnReadable at a time. Epoll carries only a numeric id, which Run looks up under m_mutex, so an
 * event left over from a removed endpoint finds nothing. Run makes the call with the mutex
 * released and names the endpoint in m_dispatching, which Remove waits on.
 */
#include "Receiver.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "qoz/QozLog.h"

namespace rtpstack {

namespace {
thread_local bool t_onReceiveThread = false;
}

CReceiver& CReceiver::Instance() {
  // Lives for the process, like its thread.
  static CReceiver* receiver = new CReceiver();
  return *receiver;
}

bool CReceiver::OnReceiveThread() const { return t_onReceiveThread; }

int CReceiver::StartLocked() {
  // An open epoll descriptor doubles as the "started" mark; after a failed create it stays
  // negative, so the next Add tries again.
  if (m_epoll >= 0) return 0;
  m_epoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_epoll < 0) return errno;
  std::thread t(&CReceiver::Run, this);
  pthread_setname_np(t.native_handle(), "RtpReceive");
  t.detach();  // serves until the process ends
  return 0;
}

int CReceiver::Add(const std::shared_ptr<CReceiveEndpoint>& endpoint) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (const int err = StartLocked()) return err;
  // Ids are not reused, so a stale event cannot reach a newer endpoint that got the same address
  // or descriptor.
  const uint64_t id = m_nextId++;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = id;
  // Events may fire at once, but Run's lookup blocks on the mutex until both maps are filled.
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, endpoint->Socket(), &ev) != 0) return errno;
  m_endpoints[id] = endpoint;
  m_ids[endpoint.get()] = id;
  return 0;
}

void CReceiver::Remove(CReceiveEndpoint* endpoint) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_ids.find(endpoint);
  if (it == m_ids.end()) return;
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, endpoint->Socket(), nullptr);
  m_endpoints.erase(it->second);
  m_ids.erase(it);
  // Waiting inside a callback would wait for that same callback to end.
  if (OnReceiveThread()) return;
  m_dispatchDone.wait(lock, [&] { return m_dispatching != endpoint; });
}

void CReceiver::Run() {
  constexpr int kEvents = 32;
  epoll_event events[kEvents];
  t_onReceiveThread = true;
  for (;;) {
    const int n = epoll_wait(m_epoll, events, kEvents, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      VE_LOG(1, "[F#]epoll_wait failed (%d)", errno);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      std::shared_ptr<CReceiveEndpoint> endpoint;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_endpoints.find(events[i].data.u64);
        if (it == m_endpoints.end()) continue;  // removed since the wait
        // This reference keeps the endpoint alive through the callback even if Remove drops the
        // map's own.
        endpoint = it->second;
        m_dispatching = endpoint.get();
      }
      // Called without the lock, so the callback can itself call Add or Remove.
      endpoint->OnReadable();
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_dispatching = nullptr;
      }
      m_dispatchDone.notify_all();
    }
  }
}

}  // namespace rtpstack
