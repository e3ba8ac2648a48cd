// One RTCP session: what the next compounds carry (SDES items, due I-frame
// request, noted losses, TMMBR value), what the far end's compounds said
// (its SR, its report on our stream, TMMBR/TMMBN, feedback), and the parse
// slot of the compound last read.
#ifndef RTP_SRC_RTCPSESSION_H
#define RTP_SRC_RTCPSESSION_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "RtcpReader.h"
#include "RtpSession.h"
#include "SessionBase.h"
#include "rtp/RtpTypes.h"

namespace rtpstack {

struct CRtcpSendCounters {
  std::atomic<uint64_t> made{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
  std::atomic<uint64_t> parsed{0};
  std::atomic<uint64_t> foreign{0};
  std::atomic<uint64_t> nacksDiscarded{0};
};

class CRtcpSession : public CSessionBase {
 public:
  CRtcpSession();
  ~CRtcpSession() override;

  // 0 or an errno.
  int Open(const RTCP_CREATE_PARAM_S& param, std::shared_ptr<CRtpSession> rtp, void* handle);
  CRtpSession& Rtp() { return *m_rtp; }
  void* RtpHandle() const { return m_rtpHandle; }

  // ---- out ----
  int Make(unsigned kinds, uint8_t** packet, int* length);
  int Send(int length);
  int SetSdes(int chunks, const uint8_t* present, char* const* items, const uint8_t* lengths);
  RTCP_SDES_TABLE_S* SdesTable() { return &m_table; }
  int NoteLost(uint32_t ssrc, uint16_t seq);
  int RecoveryInfo(int lost, int iFrame);
  int SetTmmbr(uint32_t kbps);

  // ---- in ----
  int Parse(const uint8_t* data, int length, unsigned* mask);
  int SrData(RTCP_SR_DATA_S& sr);
  int ReportCount(int& count);
  int AppData(int* subtype, char* name, int* length, uint8_t** data);
  int RetransmissionData(PXR_RetransmissionData& data);
  int IframeIndication(int& indication);
  int SdesItem(int type, RTCP_SDES_ITEM_S** item);

  // ---- rate data ----
  void QoS(PXR_RTCPQoSParam& qos);
  void Stats(RTCP_STATS_S& stats);
  void Counters(RTCP_COUNTERS_S& counters);
  void SetBytesSent(uint64_t bytes);
  void StartQoS();
  void ResetSourceStats();

 protected:
  void Notify(int reason, void* notice, void** buffer) override;

 private:
  struct CFarSr {
    bool valid = false;
    uint32_t ssrc = 0;
    uint32_t ntpShort = 0;   // LSR of our next report
    uint32_t arrival = 0;    // NTP short of its arrival
    uint32_t rtpTimestamp = 0;
  };
  struct CTmmbrIn {
    bool valid = false;
    uint32_t requester = 0;
    CTmmbIn tuple;
  };

  uint8_t* ChooseBuffer(unsigned kinds, size_t& capacity);
  void FillMakeInput(unsigned kinds, uint64_t nowMicros, struct CRtcpMakeInput& in);
  void Consumed(unsigned kinds, const struct CRtcpMakeInput& in, const struct CRtcpMakeOutput& out);
  bool IframeHoldOver() const;
  void Apply(const CRtcpParseResult& r);
  void ClearQoS();

  RTCP_NOTIFY_CB m_notify = nullptr;
  void* m_user = nullptr;
  void* m_handle = nullptr;
  void* m_rtpHandle = nullptr;
  std::shared_ptr<CRtpSession> m_rtp;
  uint32_t m_reportInterval = 0;
  uint16_t m_overhead = 40;  // IP, UDP and RTP header bytes of the measured stream
  CRtcpSendCounters m_counters;

  // Everything below is guarded by m_mutex (taken before the RTP session's
  // statistics mutex).
  std::mutex m_mutex;
  std::string m_sdes[8];
  RTCP_SDES_TABLE_S m_table{};
  bool m_iframeDue = false;
  uint64_t m_lastIframeTick = 0;
  uint8_t m_firSeq = 0;
  std::map<uint32_t, std::vector<uint16_t>> m_noted;
  size_t m_notedCount = 0;
  uint32_t m_tmmbrInForce = 0;
  uint8_t m_ownBuffer[RTCP_PACKET_BUFFER_SIZE] = {};
  uint8_t* m_lastMade = nullptr;
  size_t m_lastMadeCapacity = 0;
  bool m_lastMadeNack = false;

  CFarSr m_farSr;
  bool m_haveReport = false;
  CReportBlockIn m_report;  // the far end's last report on our stream
  uint32_t m_reporter = 0;
  uint32_t m_reportBlocks = 0;
  uint32_t m_reportTime = 0;
  uint32_t m_rtt = 0;
  CTmmbrIn m_tmmbrIn;
  uint32_t m_tmmbnKbps = 0;
  uint8_t m_fracRetx = 0;
  uint8_t m_fracReal = 0;
  uint64_t m_bytesSent = 0;
  bool m_firSeen = false;
  uint8_t m_lastFirSeq = 0;

  CRtcpParseResult m_parsed;
  bool m_parsedOk = false;
  int m_indication = 0;
};

}  // namespace rtpstack

#endif  // RTP_SRC_RTCPSESSION_H
