// One UDP socket of a session: bound to the local address and port, with the
// type-of-service byte, and a destination that may change while sends run.
#ifndef RTP_SRC_UDPSOCKET_H
#define RTP_SRC_UDPSOCKET_H

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace rtpstack {

// Text to a socket address of the given port; false for text that is no
// IPv4 or IPv6 address.
bool ParseAddress(const char* text, uint16_t port, sockaddr_storage& out);

class CUdpSocket {
 public:
  CUdpSocket() = default;
  ~CUdpSocket();
  CUdpSocket(const CUdpSocket&) = delete;
  CUdpSocket& operator=(const CUdpSocket&) = delete;

  // 0, or the errno of the failing step (EADDRINUSE for a port in use,
  // EINVAL for an address text that is none, EAFNOSUPPORT for a destination
  // of the other family).
  int Open(const char* localAddr, uint32_t localPort, const char* remoteAddr,
           uint32_t remotePort, int tos, int receiveBuffer);
  void Close();

  // 0 or EINVAL / EAFNOSUPPORT; an empty address clears the destination.
  int SetDestination(const char* address, uint32_t port);
  bool Destination(sockaddr_storage& out) const;
  // Bytes sent, or -1 (also once the socket is closed).
  long Send(const uint8_t* data, size_t length) const;

  int Fd() const { return m_fd.load(); }
  int Family() const { return m_family; }
  uint16_t LocalPort() const { return m_localPort; }

 private:
  std::atomic<int> m_fd{-1};
  int m_family = 0;
  uint16_t m_localPort = 0;
  // Guards m_dest and the descriptor's life: a send runs under it, so the
  // socket is never closed (and its number reused) in the middle of one.
  mutable std::mutex m_mutex;
  sockaddr_storage m_dest{};
};

}  // namespace rtpstack

#endif  // RTP_SRC_UDPSOCKET_H
