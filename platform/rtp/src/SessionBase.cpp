#include "SessionBase.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "qoz/QozLog.h"

namespace rtpstack {

namespace {
// Datagrams read for one session before the receive thread looks at the
// others again: kRounds batches of kBatch.
constexpr int kBatch = 16;
constexpr int kRounds = 2;

struct CBatch {
  uint8_t data[kBatch][RTP_RECV_BUFFER_SIZE];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
};
}  // namespace

int CSessionBase::OpenSocket(const char (&localAddr)[65], uint32_t localPort,
                             const char (&remoteAddr)[65], uint32_t remotePort, int tos,
                             int receiveBuffer) {
  // The record's texts need not be terminated: read at most 64 characters.
  char local[65], remote[65];
  std::memcpy(local, localAddr, 64);
  std::memcpy(remote, remoteAddr, 64);
  local[64] = remote[64] = 0;
  const int err = m_socket.Open(local, localPort, remote, remotePort, tos, receiveBuffer);
  if (err) return err;
  // Never 0 for an open socket, even for descriptor 0.
  m_info.ui64SendSocket = (1ull << 32) | static_cast<uint32_t>(m_socket.Fd());
  m_info.i32Socket = m_socket.Fd();
  m_info.ui16LocalPort = m_socket.LocalPort();
  m_info.ui16Family = static_cast<uint16_t>(m_socket.Family());
  return 0;
}

int CSessionBase::StartReceiving(const std::shared_ptr<CSessionBase>& self) {
  return CReceiver::Instance().Add(self);
}

void CSessionBase::Close() {
  m_closing.store(true);
  CReceiver::Instance().Remove(this);
  m_socket.Close();
}

void CSessionBase::Deliver(const uint8_t* datagram, size_t length, bool truncated) {
  // Too short for a header, too long for the callback's buffer, or not
  // version 2: never handed on as data.
  if (truncated || length < m_minLength || length > m_maxLength || (datagram[0] >> 6) != 2) {
    m_recv.malformed.fetch_add(1);
    VE_LOG(4, "dropped a datagram of %zu bytes on port %u", length, m_info.ui16LocalPort);
    Notify(kReasonMalformed, nullptr, nullptr);
    return;
  }
  void* buffer = nullptr;
  Notify(kReasonGetBuffer, nullptr, &buffer);
  if (!buffer || m_closing.load()) {
    m_recv.dropped.fetch_add(1);
    return;
  }
  std::memcpy(buffer, datagram, length);
  RTP_RECV_NOTICE_S notice{static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length)};
  m_recv.datagrams.fetch_add(1);
  m_recv.bytes.fetch_add(length);
  Notify(kReasonReceived, &notice, nullptr);
}

void CSessionBase::OnReadable() {
  // One receive thread: its batch of datagrams is read with one call.
  thread_local std::unique_ptr<CBatch> t_batch;
  if (!t_batch) t_batch.reset(new CBatch());
  CBatch& b = *t_batch;
  for (int round = 0; round < kRounds && !m_closing.load(); ++round) {
    for (int i = 0; i < kBatch; ++i) {
      b.iov[i] = iovec{b.data[i], sizeof(b.data[i])};
      b.msgs[i] = mmsghdr{};
      b.msgs[i].msg_hdr.msg_iov = &b.iov[i];
      b.msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(m_socket.Fd(), b.msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Notify(kReasonSocketError, nullptr, nullptr);
      return;
    }
    for (int i = 0; i < n && !m_closing.load(); ++i) {
      Deliver(b.data[i], b.msgs[i].msg_len, (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0);
    }
    if (n < kBatch) return;  // drained: no need to ask again
  }
}

}  // namespace rtpstack
