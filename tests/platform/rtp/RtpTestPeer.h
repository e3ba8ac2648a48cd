// Test helpers: a peer with an RTP and an RTCP session on 127.0.0.1 whose
// callbacks keep what arrives, and a writer for hand-made packets.
#ifndef TESTS_PLATFORM_RTP_RTPTESTPEER_H
#define TESTS_PLATFORM_RTP_RTPTESTPEER_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "rtp/RtpStack.h"

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// Big-endian byte builder for crafted packets.
class CBytes {
 public:
  // Takes 32 bits and keeps the lowest 8, which U16 and U32 rely on: U16(0xBEDE) appends 0xBE,
  // then 0xDE.
  CBytes& U8(uint32_t v) { m_b.push_back(static_cast<uint8_t>(v)); return *this; }
  CBytes& U16(uint32_t v) { return U8(v >> 8).U8(v); }
  CBytes& U32(uint32_t v) { return U16(v >> 16).U16(v); }
  CBytes& Text(const std::string& s) { m_b.insert(m_b.end(), s.begin(), s.end()); return *this; }
  CBytes& Zeros(size_t n) { m_b.insert(m_b.end(), n, 0); return *this; }
  // Returns a copy, so the builder keeps its bytes and can go on being filled.
  Bytes Take() const { return m_b; }
  size_t Size() const { return m_b.size(); }

 private:
  Bytes m_b;
};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  // The bytes are widened before the shift, since a promoted int shifted by 24 would overflow for
  // values from 0x80 up.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct CRtcpArrival {
  Bytes bytes;
  unsigned mask = 0;
  int parseResult = 0;
};

// Owns both sessions, the send buffer and the receive buffers. The callbacks fill the deques under
// the mutex, and a test waits for them with WaitRtp or WaitRtcp. Creation can fail, so check Ok()
// before using a peer.
class CPeer {
 public:
  // Creates both sessions; local ports chosen by the kernel unless given.
  explicit CPeer(const char* address = "127.0.0.1", uint32_t ssrc = 0, int tos = 136,
                 uint32_t rtpPort = 0, uint32_t rtcpPort = 0) {
    RTP_CREATE_PARAM_S rp{};
    rp.pfnNotify = &CPeer::RtpCallback;
    rp.pUser = this;
    rp.ui64ClockRate = 90000;
    std::strncpy(rp.szLocalAddr, address, 64);
    rp.ui32LocalPort = rtpPort;
    rp.ui32Ssrc = ssrc;
    rp.i32PayloadType = 120;
    rp.i32Tos = tos;
    rp.i32Option = 1;
    RTP_SOCKET_INFO_S* info = nullptr;
    rtp = RTP_RtpCreate(&rp, &info, &rtpError);
    // The RTCP session is built on the RTP handle, so without one there is nothing more to create.
    // rtcp stays null and Ok() returns false.
    if (!rtp) return;
    // Copied at once, because info is reused for the RTCP session below.
    rtpInfo = *info;
    RTCP_CREATE_PARAM_S cp{};
    cp.pfnNotify = &CPeer::RtcpCallback;
    cp.pUser = this;
    cp.hRtpSession = rtp;
    cp.ui32LocalPort = rtcpPort;
    std::strncpy(cp.szLocalAddr, address, 64);
    cp.i32ReportInterval = 2000;
    cp.i32Tos = tos;
    rtcp = RTP_RtcpCreate(&cp, &info, &rtcpError);
    if (rtcp) rtcpInfo = *info;
    // RTP_MakeRtpPacket builds in this buffer and fails with RTP_ERR_STATE while no buffer is set.
    RTP_SetPacketBuf(rtp, RTP_BUF_SEND_RTP, sendBuffer);
    RTP_SEND_CONTEXT_S ctx{};
    // Read back from the session, because with ssrc 0 the caller does not know which value is in
    // use.
    RTP_GetRtpSendContext(rtp, &ctx);
    ssrcValue = ctx.ui32Ssrc;
  }
  ~CPeer() {
    // Reverse order of creation: the RTCP session refers to the RTP session. Both go in the
    // destructor body, while the mutex and buffers that the callbacks use still exist.
    if (rtcp) RTP_RtcpDelete(rtcp);
    if (rtp) RTP_RtpDelete(rtp);
  }
  // The sessions hold this object's address for their callbacks and buffers, so it must not be
  // copied.
  CPeer(const CPeer&) = delete;
  CPeer& operator=(const CPeer&) = delete;

  bool Ok() const { return rtp && rtcp; }
  uint32_t Ssrc() const { return ssrcValue; }
  uint16_t RtpPort() const { return rtpInfo.ui16LocalPort; }
  uint16_t RtcpPort() const { return rtcpInfo.ui16LocalPort; }

  void SendTo(const CPeer& far, const char* address = "127.0.0.1") {
    RTP_ChangeRtpSendInfo(rtp, address, far.RtpPort());
    RTP_ChangeRtcpSendInfo(rtcp, address, far.RtcpPort());
  }

  void SetCname(const std::string& cname) {
    // Only the first entry is marked present. The length is stored in one byte, so cname can have
    // at most 255 bytes.
    uint8_t present[8] = {1};
    char* items[8] = {const_cast<char*>(cname.c_str())};
    uint8_t lengths[8] = {static_cast<uint8_t>(cname.size())};
    RTP_SetRtcpSdes(rtcp, 1, present, items, lengths);
  }

  // Makes and sends one media packet carrying `payload`.
  int SendMedia(const Bytes& payload, bool marker = false, uint64_t captureMs = 0,
                const uint8_t* ext = nullptr, int extWords = 0) {
    // These settings stay in the session from packet to packet, so all of them are set on each
    // call. Otherwise a marker or extension of an earlier packet would carry over.
    RTP_SetRtpMarkerBit(rtp, marker ? 1 : 0);
    RTP_SetRtpHeaderExt(rtp, 0xBEDE, ext, extWords);
    RTP_SetTimestamp(rtp, captureMs);
    // The payload goes behind the header still to be written: at 12 without an extension, at 12 +
    // 4 + 4 = 20 with one word.
    const size_t room = 12 + (extWords ? 4 + 4 * static_cast<size_t>(extWords) : 0);
    if (!payload.empty()) std::memcpy(sendBuffer + room, payload.data(), payload.size());
    unsigned char* packet = nullptr;
    int length = 0;
    int r = RTP_MakeRtpPacket(rtp, static_cast<int>(payload.size()), &packet, &length);
    if (r != RTP_OK) return r;
    // Kept before sending, so a test can inspect the packet even when the send fails.
    lastMade.assign(packet, packet + length);
    return RTP_SendRtpPacket(rtp, length, 0);
  }

  // Makes one compound; returns its bytes (empty when nothing was due).
  Bytes MakeRtcp(unsigned kinds, int* result = nullptr) {
    unsigned char* packet = nullptr;
    int length = -1;
    const int r = RTP_MakeRtcpPacket(rtcp, kinds, &packet, &length);
    if (result) *result = r;
    // Failure and "nothing due" both come back as empty bytes; pass result to tell them apart.
    if (r != RTP_OK || length <= 0) return Bytes();
    return Bytes(packet, packet + length);
  }

  // Makes one compound and sends it.
  int SendRtcp(unsigned kinds) {
    unsigned char* packet = nullptr;
    int length = 0;
    int r = RTP_MakeRtcpPacket(rtcp, kinds, &packet, &length);
    if (r != RTP_OK) return r;
    return RTP_SendRtcpPacket(rtcp, length);
  }

  bool WaitRtp(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping, so packets that came earlier count too. count is
    // the total since creation, not the number of new ones, and false means the time ran out.
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return rtpPackets.size() >= count; });
  }
  bool WaitRtcp(size_t count, int timeoutMs = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return rtcpPackets.size() >= count; });
  }

  RTP_HANDLE rtp = nullptr;
  RTCP_HANDLE rtcp = nullptr;
  int rtpError = 0;
  int rtcpError = 0;
  RTP_SOCKET_INFO_S rtpInfo{};
  RTP_SOCKET_INFO_S rtcpInfo{};
  uint32_t ssrcValue = 0;
  unsigned char sendBuffer[RTP_PACKET_BUFFER_SIZE] = {};
  Bytes lastMade;

  // Guards the two deques and malformedNotices, which the callbacks change. Hold it when reading
  // them while traffic may still arrive.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Bytes> rtpPackets;
  std::deque<CRtcpArrival> rtcpPackets;
  int malformedNotices = 0;
  bool countStats = true;  // count received RTP in the stack's statistics

 private:
  static void RtpCallback(void*, RTP_NOTIFY_REASON_E reason, void* user, void* notice,
                          void** buffer) {
    auto* self = static_cast<CPeer*>(user);
    // A request for a buffer is answered before the lock is taken, as it touches no shared record.
    if (reason == RTP_NOTIFY_GET_BUFFER) {
      *buffer = self->rtpRecv;
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    // Counted without waking anyone, since the waits look only at received packets.
    if (reason == RTP_NOTIFY_MALFORMED) ++self->malformedNotices;
    if (reason != RTP_NOTIFY_RECEIVED) return;
    auto* n = static_cast<RTP_RECV_NOTICE_S*>(notice);
    // The bytes are copied because the same receive buffer is handed out for each packet.
    self->rtpPackets.emplace_back(n->pData, n->pData + n->ui32Length);
    // The fields read below end at byte 11, so anything shorter than the fixed header is left out
    // of the statistics.
    if (self->countStats && n->ui32Length >= 12) {
      const uint8_t* d = n->pData;
      RTP_UpdateRtpRecvStats(self->rtp, Be32(d + 8), Be16(d + 2), Be32(d + 4), RTP_GetCurrTime());
    }
    self->cv.notify_all();
  }

  static void RtcpCallback(void*, RTCP_NOTIFY_REASON_E reason, void* user, void* notice,
                           void** buffer) {
    auto* self = static_cast<CPeer*>(user);
    if (reason == RTCP_NOTIFY_GET_BUFFER) {
      *buffer = self->rtcpRecv;
      return;
    }
    std::lock_guard<std::mutex> lock(self->mutex);
    if (reason == RTCP_NOTIFY_MALFORMED) ++self->malformedNotices;
    if (reason != RTCP_NOTIFY_RECEIVED) return;
    auto* n = static_cast<RTCP_RECV_NOTICE_S*>(notice);
    CRtcpArrival a;
    a.bytes.assign(n->pData, n->pData + n->ui32Length);
    // Parsed before it is queued, so once WaitRtcp returns, the values from this report can
    // already be read from the session.
    a.parseResult = RTP_ParseRtcpPacket(self->rtcp, n->pData, static_cast<int>(n->ui32Length),
                                        &a.mask);
    self->rtcpPackets.push_back(std::move(a));
    self->cv.notify_all();
  }

  unsigned char rtpRecv[RTP_RECV_BUFFER_SIZE] = {};
  unsigned char rtcpRecv[RTCP_RECV_BUFFER_SIZE] = {};
};

}  // namespace rtptest

#endif  // TESTS_PLATFORM_RTP_RTPTESTPEER_H
