// The SRTP and SRTCP state of one channel's transport: the four library
// contexts (send/receive x SRTP/SRTCP), the key material they were made
// from, and the four packet steps that the transport's RTP send path, RTP
// receive callback, RTCP sender and RTCP reader call.
//
// Direct keying (a crypto-suite key) gives one context per direction that
// serves SRTP and SRTCP. Key-material keying (AES-128-GCM) derives the keys,
// carries an MKI in every packet and a 4-byte roll-over trailer after every
// SRTP packet, has SRTCP contexts of its own and learns the senders of a
// group whose MKI names the configured group key.
//
// Once SRTP (SRTCP) is switched on, no packet of that kind goes out or is
// taken in the clear: while a context is missing (before the set-up, after a
// failed one, in the gap of a re-key), packets are dropped and counted. Only
// switching off lets them pass untouched.
//
// Threads: the set-up operations run on the client's thread; the send steps
// on the encoder output and RTCP threads, the receive steps on the stack's
// receive threads. Each direction's contexts are guarded by a mutex of their
// own (never both held at once), so a re-key cannot free a context that a
// packet step is using.
#ifndef TRANSPORTMGR_SRTPCHANNEL_H
#define TRANSPORTMGR_SRTPCHANNEL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "SrtpGlue.h"
#include "SrtpSecret.h"

// Counters of the packets the SRTP steps dropped.
struct _stSrtpStats {
  uint64_t rtpSendDropped;
  uint64_t rtpRecvDropped;
  uint64_t rtcpSendDropped;
  uint64_t rtcpRecvDropped;
  uint32_t learnedSenders;  // group senders currently known to the receive context
};

class CSrtpChannel {
 public:
  // Senders of a group that one channel learns at most.
  static constexpr size_t kMaxGroupSenders = 32;

  CSrtpChannel() = default;
  ~CSrtpChannel();
  CSrtpChannel(const CSrtpChannel&) = delete;
  CSrtpChannel& operator=(const CSrtpChannel&) = delete;

  void SetChannel(int channel) { m_nChannel = channel; }
  // The local SSRC that send contexts are opened with.
  void SetLocalSSRC(uint32_t ssrc) { m_nLocalSsrc = ssrc; }

  // The two switches the engine sets before a set-up and clears with
  // KMR_DisableSRTP and the transport's stop.
  void SetSRTPOn(bool on) { m_bSrtpOn = on; }
  void SetSRTCPOn(bool on) { m_bSrtcpOn = on; }
  bool IsSRTPOn() const { return m_bSrtpOn; }
  bool IsSRTCPOn() const { return m_bSrtcpOn; }

  // Direct keying: key is the suite's master key followed by its salt.
  int EnableRecvSRTP(int profile, char* pKey, unsigned int keyLength);
  int EnableSendSRTP(int profile, char* pKey, unsigned int keyLength);
  // Key-material keying (profile 7). The send sides use what the receive
  // sides stored, with their own csId.
  int EnableRecvSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId, unsigned int csbId,
                     unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey, int randLen);
  int EnableSendSRTP(int profile, unsigned int keyId, int keyType, unsigned char csId, unsigned int csbId,
                     unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey, int randLen);
  int EnableRecvSRTCP(int profile, unsigned int keyId, int keyType, unsigned char csId, unsigned int csbId,
                      unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey, int randLen);
  int EnableSendSRTCP(int profile, unsigned int keyId, int keyType, unsigned char csId, unsigned int csbId,
                      unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey, int randLen);
  int DisableSendSRTP();
  int DisableRecvSRTP();
  int DisableSendSRTCP();
  int DisableRecvSRTCP();
  // The transport's stop: the four disabling operations, then both switches
  // cleared.
  void CloseAll();
  // The channel's reset: as CloseAll, and the counters start again, so that
  // the next channel in the slot starts as a new one.
  void Reset();

  // Packet steps. 0: go on with the packet (protected, unprotected, or
  // clear when the kind is not switched on) and its new length; 1: drop it.
  // capacity is the size of the buffer that packet starts.
  int ProtectRTP(unsigned char* packet, int* length, int capacity);
  int UnprotectRTP(unsigned char* packet, unsigned int* length);
  int ProtectRTCP(unsigned char* packet, int* length, int capacity);
  int UnprotectRTCP(unsigned char* packet, unsigned int* length);

  _stSrtpStats GetStats() const;
  bool HasSendSRTPContext() const;
  bool HasRecvSRTPContext() const;
  bool HasSendSRTCPContext() const;
  bool HasRecvSRTCPContext() const;
  unsigned long GetSendRolloverCount() const;

 private:
  // Stored key material of one receive side: the record handed to the key
  // derivation, and the copies its pointers name.
  struct CKeyStore {
    SrtpKeyMaterial record = {};
    CSrtpSecret inKey;
    CSrtpSecret randKey;
    unsigned int keyId = 0;
    unsigned int csbId = 0;
    int keyType = 1;
    bool Store(unsigned char csId, const unsigned char* key, unsigned int keyLen, const unsigned char* rnd,
               unsigned int rndLen);
    // Stores copies and ids, then opens a receive context from them.
    int OpenRecv(int profile, unsigned int id, int type, unsigned char csId, unsigned int csb,
                 const unsigned char* key, unsigned int keyLen, const unsigned char* rnd, int rndLen,
                 srtp_t* context);
    // Opens a send context from what is stored, with the given csId.
    int OpenSend(int profile, uint32_t ssrc, unsigned char csId, srtp_t* context) const;
    void Clear();
    bool Empty() const { return inKey.Empty() || randKey.Empty(); }
  };
  struct _stGroupSender {
    uint32_t ssrc;
    uint32_t csbId;
  };

  static bool DirectKeyFits(int profile, const char* key, unsigned int keyLength);
  static int CheckKeyMaterial(unsigned char* inKey, unsigned int inKeyLen, unsigned char* randKey, int randLen);
  int LearnGroupSender(unsigned char* packet, int* length, uint32_t roc);
  int AddGroupSender(unsigned char* packet, int* length, uint32_t ssrc, uint32_t csbId, uint32_t roc);
  void CloseRecvLocked();
  void RefreshSendTrailersLocked();
  void AppendRolloverTrailerLocked(unsigned char* packet, int* length, uint32_t ssrc);

  std::atomic<int> m_nChannel{0};
  std::atomic<uint32_t> m_nLocalSsrc{0};
  std::atomic<bool> m_bSrtpOn{false};
  std::atomic<bool> m_bSrtcpOn{false};

  // Send side, guarded by m_SendLock.
  mutable std::mutex m_SendLock;
  srtp_t m_hSendSrtp = nullptr;
  srtp_t m_hSendSrtcp = nullptr;  // the same object as m_hSendSrtp with direct keying
  int m_nSendSrtpProfile = 0;
  int m_nSendSrtcpProfile = 0;
  int m_nSendSrtpMki = 0;
  int m_nSendSrtcpMki = 0;
  unsigned long m_nSendRoc = 0;  // roll-over count of the send stream, 64 bits
  int m_nSendRtpTrailer = 0;    // bytes the library adds to an RTP packet
  int m_nSendRtcpTrailer = 0;

  // Receive side, guarded by m_RecvLock.
  mutable std::mutex m_RecvLock;
  srtp_t m_hRecvSrtp = nullptr;
  srtp_t m_hRecvSrtcp = nullptr;  // the same object as m_hRecvSrtp with direct keying
  int m_nRecvSrtpProfile = 0;
  int m_nRecvSrtcpProfile = 0;
  int m_nRecvSrtpMki = 0;
  int m_nRecvSrtcpMki = 0;
  CKeyStore m_SrtpKeys;
  CKeyStore m_SrtcpKeys;
  std::vector<_stGroupSender> m_GroupSenders;

  std::atomic<uint64_t> m_nRtpSendDropped{0};
  std::atomic<uint64_t> m_nRtpRecvDropped{0};
  std::atomic<uint64_t> m_nRtcpSendDropped{0};
  std::atomic<uint64_t> m_nRtcpRecvDropped{0};
  std::atomic<uint32_t> m_nLearnedSenders{0};
};

#endif  // TRANSPORTMGR_SRTPCHANNEL_H
