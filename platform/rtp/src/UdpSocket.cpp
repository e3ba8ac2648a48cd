/*
 * Turns address text into socket addresses and runs one UDP socket from creation to close. Open
 * records the family of the local address, binds the socket and then stores the destination
 * through SetDestination, which checks against that family and so depends on Open having run. The
 * socket is never connected: each Send passes the stored destination to sendto, so it can change
 * between two sends. Send, Close and the destination calls share one mutex.
 */
#include "UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rtpstack {

namespace {

socklen_t AddressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool Empty(const char* text) { return !text || !*text; }

}  // namespace

bool ParseAddress(const char* text, uint16_t port, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (!text) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  // Only numeric addresses pass, since inet_pton resolves no host names.
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return true;
  }
  std::memset(&out, 0, sizeof(out));
  return false;
}

CUdpSocket::~CUdpSocket() { Close(); }

int CUdpSocket::Open(const char* localAddr, uint32_t localPort, const char* remoteAddr,
                     uint32_t remotePort, int tos, int receiveBuffer) {
  if (localPort > 0xFFFF || remotePort > 0xFFFF) return EINVAL;
  sockaddr_storage local{};
  if (!Empty(localAddr)) {
    if (!ParseAddress(localAddr, static_cast<uint16_t>(localPort), local)) return EINVAL;
  } else {
    // The wildcard address of the destination's family (IPv4 without one).
    sockaddr_storage remote{};
    // A remote of "::1" gives "::" here. Remote text that does not parse falls to IPv4, and
    // SetDestination refuses it with EINVAL further down.
    const bool v6 = !Empty(remoteAddr) && ParseAddress(remoteAddr, 0, remote) &&
                    remote.ss_family == AF_INET6;
    ParseAddress(v6 ? "::" : "0.0.0.0", static_cast<uint16_t>(localPort), local);
  }
  m_family = local.ss_family;
  const int fd = socket(m_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return errno;
  m_fd.store(fd);
  int err = 0;
  const int tosValue = tos & 0xFF;
  if (m_family == AF_INET6) {
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tosValue, sizeof(tosValue)) != 0) err = errno;
  } else if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tosValue, sizeof(tosValue)) != 0) {
    err = errno;
  }
  if (receiveBuffer > 0) {
    // The result is not checked: a refused size leaves the socket working with the system's
    // buffer.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  if (!err && bind(fd, reinterpret_cast<const sockaddr*>(&local), AddressLength(local)) != 0) {
    err = errno;
  }
  if (!err) {
    // With local port 0 the system picks the port at bind, so the real one is read back.
    sockaddr_storage bound{};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    m_localPort = ntohs(m_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    err = SetDestination(remoteAddr, remotePort);
  }
  // Close puts m_fd back to -1; err already holds the first failure, so closing cannot overwrite
  // it.
  if (err) Close();
  return err;
}

void CUdpSocket::Close() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The exchange lets one call alone get the descriptor; a repeated Close, or the destructor after
  // it, finds -1.
  const int fd = m_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

int CUdpSocket::SetDestination(const char* address, uint32_t port) {
  // For an empty address the family stays 0, which Send and Destination take as no destination.
  sockaddr_storage dest{};
  if (!Empty(address)) {
    if (port > 0xFFFF || !ParseAddress(address, static_cast<uint16_t>(port), dest)) return EINVAL;
    if (dest.ss_family != m_family) return EAFNOSUPPORT;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dest = dest;
  return 0;
}

bool CUdpSocket::Destination(sockaddr_storage& out) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  out = m_dest;
  return m_dest.ss_family != 0;
}

long CUdpSocket::Send(const uint8_t* data, size_t length) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const int fd = m_fd.load();
  if (fd < 0 || m_dest.ss_family == 0) return -1;
  return sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&m_dest),
                AddressLength(m_dest));
}

}  // namespace rtpstack
