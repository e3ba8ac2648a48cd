// The four SRTP packet steps of a channel and the learning of group senders.
#include <arpa/inet.h>

#include <algorithm>
#include <climits>

#include "SrtpChannel.h"
#include "bytes/ByteIO.h"
#include "qoz/QozLog.h"

namespace {

constexpr int kRtpHeaderLen = 12;
constexpr int kGroupMkiLen = 8;
constexpr int kAeadTagLen = 16;

bool ReadRtpIds(const unsigned char* packet, int length, uint16_t& seq, uint32_t& ssrc) {
  ve::CByteReader r(packet, length > 0 ? static_cast<size_t>(length) : 0);
  uint32_t timestamp = 0;
  return r.Skip(2) && r.U16(seq) && r.U32(timestamp) && r.U32(ssrc);
}

// The last n bytes of a packet as two or one big-endian words.
bool ReadTail32(const unsigned char* packet, int length, int n, uint32_t& first, uint32_t& second) {
  ve::CByteReader r(packet, length > 0 ? static_cast<size_t>(length) : 0);
  if (length < n || !r.Skip(static_cast<size_t>(length - n))) return false;
  return n == 4 ? r.U32(first) : (r.U32(first) && r.U32(second));
}

}  // namespace

// ---- RTP -----------------------------------------------------------------------

int CSrtpChannel::ProtectRTP(unsigned char* packet, int* length, int capacity) {
  if (!m_bSrtpOn) return 0;
  std::lock_guard<std::mutex> guard(m_SendLock);
  if (!m_hSendSrtp) {
    ++m_nRtpSendDropped;
    VE_LOG(4, "[F#][%d] SRTP on without a send context: packet dropped", m_nChannel.load());
    return 1;
  }
  uint16_t seq = 0;
  uint32_t ssrc = 0;
  const int growth = m_nSendRtpTrailer + (m_nSendSrtpMki ? PXR_SRTP_ROC_LEN : 0);
  if (!packet || !length || !ReadRtpIds(packet, *length, seq, ssrc) || capacity < growth ||
      *length > capacity - growth) {
    ++m_nRtpSendDropped;
    VE_LOG(1, "[F#][%d] SRTP: no room to protect, pkt_length=%d", m_nChannel.load(), length ? *length : -1);
    return 1;
  }
  const int status = srtp_protect_mki(m_hSendSrtp, packet, length, m_nSendSrtpMki, 0);
  if (status != srtp_err_status_ok) {
    ++m_nRtpSendDropped;
    VE_LOG(1, "[F#][%d] Fail [%d]: hSrtpSession=%p, pkt_length=%d\n", status, m_nChannel.load(),
           static_cast<void*>(m_hSendSrtp), *length);
    return 1;
  }
  if (m_nSendSrtpMki) AppendRolloverTrailerLocked(packet, length, ssrc);
  return 0;
}

// The trailer carries the roll-over count the library has just used for the
// packet, so that it stays right when a stream starts at sequence number 0
// or a packet with sequence number 0 was never sent. The 64-bit count
// follows it and keeps counting past 32 bits.
void CSrtpChannel::AppendRolloverTrailerLocked(unsigned char* packet, int* length, uint32_t ssrc) {
  uint32_t roc = 0;
  if (srtp_get_stream_roc(m_hSendSrtp, ssrc, &roc) != srtp_err_status_ok) {
    PXR_SRTP_AddROC(packet, length, 1, &m_nSendRoc);
    return;
  }
  unsigned long count = m_nSendRoc;
  if (roc < static_cast<uint32_t>(count)) count += 1ul << 32;
  m_nSendRoc = (count & ~0xFFFFFFFFul) | roc;
  ve::CByteWriter w(packet + *length, PXR_SRTP_ROC_LEN);
  w.U32(roc);
  *length += PXR_SRTP_ROC_LEN;
}

int CSrtpChannel::UnprotectRTP(unsigned char* packet, unsigned int* length) {
  if (!m_bSrtpOn) return 0;
  std::lock_guard<std::mutex> guard(m_RecvLock);
  if (!m_hRecvSrtp) {
    ++m_nRtpRecvDropped;
    VE_LOG(4, "[F#][%d] SRTP on without a receive context: packet dropped", m_nChannel.load());
    return 1;
  }
  if (!packet || !length || *length > INT_MAX) {
    ++m_nRtpRecvDropped;
    return 1;
  }
  int len = static_cast<int>(*length);
  uint32_t roc = 0, unused = 0;
  int status = srtp_err_status_bad_param;
  // A key-material packet holds, behind its header, the MKI, the AEAD tag
  // and the trailer. The library misreads a shorter one whose last bytes
  // look like the MKI (far past its end): it never gets one.
  const int shortest =
      kRtpHeaderLen + PXR_SRTP_MkiLength(m_SrtpKeys.keyId, m_SrtpKeys.keyType) + kAeadTagLen + PXR_SRTP_ROC_LEN;
  if (!m_nRecvSrtpMki || (len >= shortest && ReadTail32(packet, len, 4, roc, unused))) {
    if (m_nRecvSrtpMki) len -= PXR_SRTP_ROC_LEN;  // the sender's roll-over trailer
    status = srtp_unprotect_mki(m_hRecvSrtp, packet, &len, m_nRecvSrtpMki);
    if (status == srtp_err_status_bad_mki && m_nRecvSrtpProfile == PXR_SRTP_AEAD_AES_128_GCM &&
        m_SrtpKeys.keyType == 0)
      status = LearnGroupSender(packet, &len, roc);
  }
  if (status != srtp_err_status_ok) {
    ++m_nRtpRecvDropped;
    VE_LOG(1, "[F#][%d] Fail [%d]: hSrtpSession=%p, pkt_length=%d\n", status, m_nChannel.load(),
           static_cast<void*>(m_hRecvSrtp), len);
    return 1;
  }
  *length = static_cast<unsigned int>(len);
  return 0;
}

// ---- group senders ------------------------------------------------------------------

int CSrtpChannel::LearnGroupSender(unsigned char* packet, int* length, uint32_t roc) {
  // Only the 8-byte MKI names the group key; with the 4-byte form nothing
  // in the packet says which key it was made with.
  if (m_SrtpKeys.keyId == 0 || m_SrtpKeys.Empty()) return srtp_err_status_bad_mki;
  uint16_t seq = 0;
  uint32_t ssrc = 0, keyId = 0, csbId = 0;
  if (*length < kRtpHeaderLen + kGroupMkiLen || !ReadRtpIds(packet, *length, seq, ssrc) ||
      !ReadTail32(packet, *length, kGroupMkiLen, keyId, csbId))
    return srtp_err_status_bad_mki;
  if (keyId != m_SrtpKeys.keyId) {
    VE_LOG(1, "[F#] SRTP : Wrong MKI: configuredGroupId(%d), calculatedId(%d)\n", static_cast<int>(m_SrtpKeys.keyId),
           static_cast<int>(keyId));
    return srtp_err_status_bad_mki;
  }
  const bool known = std::any_of(m_GroupSenders.begin(), m_GroupSenders.end(),
                                 [ssrc](const _stGroupSender& s) { return s.ssrc == ssrc; });
  if (!known && m_GroupSenders.size() >= kMaxGroupSenders) {
    VE_LOG(1, "[F#] SRTP : group sender limit %zu reached, ssrc %u not learned", kMaxGroupSenders, ssrc);
    return srtp_err_status_bad_mki;
  }
  return AddGroupSender(packet, length, ssrc, csbId, roc);
}

int CSrtpChannel::AddGroupSender(unsigned char* packet, int* length, uint32_t ssrc, uint32_t csbId, uint32_t roc) {
  // A copy of the packet is first checked with a context of its own, so that
  // a forged packet leaves the receive context exactly as it was.
  std::vector<unsigned char> copy(packet, packet + *length);
  int copyLen = *length;
  srtp_t trial = nullptr;
  if (srtp_create(&trial, nullptr) != srtp_err_status_ok) return srtp_err_status_bad_mki;
  int status = PXR_SRTP_UpdateSession(trial, ssrc, m_SrtpKeys.keyId, csbId, &m_SrtpKeys.record);
  if (status == srtp_err_status_ok) {
    // A sender that joined after its first wraps says its roll-over count
    // in the trailer; the tag proves it.
    if (roc != 0) srtp_set_stream_roc(trial, ssrc, roc);
    status = srtp_unprotect_mki(trial, copy.data(), &copyLen, 1);
  } else {
    status = srtp_err_status_bad_mki;
  }
  srtp_dealloc(trial);
  if (status != srtp_err_status_ok) return status;

  // Authentic: the sender gets its stream (a re-keyed sender a new one), and
  // the packet is taken through it so that its replay window knows it.
  auto it = std::find_if(m_GroupSenders.begin(), m_GroupSenders.end(),
                         [ssrc](const _stGroupSender& s) { return s.ssrc == ssrc; });
  if (it != m_GroupSenders.end()) {
    srtp_remove_stream(m_hRecvSrtp, htonl(ssrc));
    m_GroupSenders.erase(it);
  }
  status = PXR_SRTP_UpdateSession(m_hRecvSrtp, ssrc, m_SrtpKeys.keyId, csbId, &m_SrtpKeys.record);
  if (status == srtp_err_status_ok) {
    if (roc != 0) srtp_set_stream_roc(m_hRecvSrtp, ssrc, roc);
    status = srtp_unprotect_mki(m_hRecvSrtp, packet, length, 1);
    if (status == srtp_err_status_ok) {
      m_GroupSenders.push_back(_stGroupSender{ssrc, csbId});
    } else {
      srtp_remove_stream(m_hRecvSrtp, htonl(ssrc));
    }
  } else {
    status = srtp_err_status_bad_mki;
  }
  m_nLearnedSenders = static_cast<uint32_t>(m_GroupSenders.size());
  return status;
}

// ---- RTCP ----------------------------------------------------------------------------

int CSrtpChannel::ProtectRTCP(unsigned char* packet, int* length, int capacity) {
  std::lock_guard<std::mutex> guard(m_SendLock);
  if (!m_hSendSrtcp) {
    if (!m_bSrtcpOn) return 0;
    ++m_nRtcpSendDropped;
    VE_LOG(4, "[F#][%d] SRTCP on without a send context: packet dropped", m_nChannel.load());
    return 1;
  }
  if (!packet || !length) return 1;
  if (*length == 0) return 0;
  if (*length < 0 || capacity < m_nSendRtcpTrailer || *length > capacity - m_nSendRtcpTrailer) {
    ++m_nRtcpSendDropped;
    VE_LOG(1, "[F#][%d] SRTCP: no room to protect, pkt_length=%d", m_nChannel.load(), *length);
    return 1;
  }
  const int status = srtp_protect_rtcp_mki(m_hSendSrtcp, packet, length, m_nSendSrtcpMki, 0);
  if (status != srtp_err_status_ok) {
    ++m_nRtcpSendDropped;
    VE_LOG(1, "[F#][%d] Fail [%d]: hSrtcpSession=%p, pkt_length=%d\n", status, m_nChannel.load(),
           static_cast<void*>(m_hSendSrtcp), *length);
    return 1;
  }
  return 0;
}

int CSrtpChannel::UnprotectRTCP(unsigned char* packet, unsigned int* length) {
  std::lock_guard<std::mutex> guard(m_RecvLock);
  if (!m_hRecvSrtcp) {
    if (!m_bSrtcpOn) return 0;
    ++m_nRtcpRecvDropped;
    VE_LOG(4, "[F#][%d] SRTCP on without a receive context: packet dropped", m_nChannel.load());
    return 1;
  }
  int len = packet && length && *length <= INT_MAX ? static_cast<int>(*length) : -1;
  const int status = len < 0 ? srtp_err_status_bad_param
                             : srtp_unprotect_rtcp_mki(m_hRecvSrtcp, packet, &len, m_nRecvSrtcpMki);
  if (status != srtp_err_status_ok) {
    ++m_nRtcpRecvDropped;
    VE_LOG(1, "[F#][%d] Fail [%d]: hSrtcpSession=%p, pkt_length=%d\n", status, m_nChannel.load(),
           static_cast<void*>(m_hRecvSrtcp), len);
    return 1;
  }
  *length = static_cast<unsigned int>(len);
  return 0;
}
