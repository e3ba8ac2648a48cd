// What RTP and RTCP sessions share: the socket, its registration with the
// receive thread, and the read loop that hands datagrams to the callback.
#ifndef RTP_SRC_SESSIONBASE_H
#define RTP_SRC_SESSIONBASE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Receiver.h"
#include "UdpSocket.h"
#include "rtp/RtpTypes.h"

namespace rtpstack {

struct CReceiveCounters {
  std::atomic<uint64_t> datagrams{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> malformed{0};
  std::atomic<uint64_t> dropped{0};
};

class CSessionBase : public CReceiveEndpoint {
 public:
  CSessionBase(size_t minLength, size_t maxLength) : m_minLength(minLength), m_maxLength(maxLength) {}

  // Opens the socket from a creation record's address fields (texts of at
  // most 64 characters in 65-byte fields); 0 or an errno.
  int OpenSocket(const char (&localAddr)[65], uint32_t localPort, const char (&remoteAddr)[65],
                 uint32_t remotePort, int tos, int receiveBuffer);
  // Starts receiving; 0 or an errno.
  int StartReceiving(const std::shared_ptr<CSessionBase>& self);
  // No callback runs after this returns (except the one calling it).
  void Close();

  void OnReadable() override;
  int Socket() const override { return m_socket.Fd(); }

  CUdpSocket& Udp() { return m_socket; }
  const CUdpSocket& Udp() const { return m_socket; }
  RTP_SOCKET_INFO_S* SocketInfo() { return &m_info; }
  const CReceiveCounters& ReceiveCounters() const { return m_recv; }
  void CountMalformed() { m_recv.malformed.fetch_add(1); }

 protected:
  enum { kReasonReceived = 0, kReasonGetBuffer = 1, kReasonSocketError = 2, kReasonMalformed = 3 };
  // Calls the session's callback with one of the reasons above.
  virtual void Notify(int reason, void* notice, void** buffer) = 0;

 private:
  void Deliver(const uint8_t* datagram, size_t length, bool truncated);

  CUdpSocket m_socket;
  RTP_SOCKET_INFO_S m_info{};
  std::atomic<bool> m_closing{false};
  CReceiveCounters m_recv;
  const size_t m_minLength;
  const size_t m_maxLength;
};

}  // namespace rtpstack

#endif  // RTP_SRC_SESSIONBASE_H
