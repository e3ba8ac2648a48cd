// The transport's side of the rate adaptation: the three steps the RTCP
// thread runs on every pass (RateAdaptation, UpdateSendPacketSize and, every
// 10 s, UpdateTemperatureInfo). They decide when a CQoS run is due, feed it
// the stack's QoS record and the radio hints, and turn every changed result
// into a QoS request to the channel's KMRTransportListener.
//
// The transport embeds one CQoSTransportEntry next to its CQoS, keeps the
// state record below up to date from its other paths (radio hints, report
// and NACK ticks, bytes sent, retransmission rate, limits) and implements
// KMRQoSTransportLink for the few things only it can do.
#ifndef VE_TRANSPORT_QOSTRANSPORTENTRY_H
#define VE_TRANSPORT_QOSTRANSPORTENTRY_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KMRTypes.h"
#include "QoS.h"
#include "rtp/RtpTypes.h"

// What the entry steps need from the transport and its RTP/RTCP sessions.
class KMRQoSTransportLink {
public:
    virtual ~KMRQoSTransportLink() {}
    virtual bool HasRtcpSession() = 0;
    virtual bool HasRtpSession() = 0;
    // RTP_UpdateSendBytes, RTP_GetRtcpQoSData and RTP_GetQoSData on the
    // channel's RTCP session; the results are the stack's (0 success).
    virtual int UpdateSendBytes(uint64_t bytes) = 0;
    virtual int GetRtcpQoSData(PXR_RTCPQoSParam* qos) = 0;
    virtual int GetQoSData(int* indication) = 0;
    // Fraction lost of the sent stream in the far end's last report, 1/256.
    virtual int GetSentFractionLost() = 0;
    // The AI scaler the transport holds, if any: sets its current scaling
    // factor code and rebuilds the CNAME; false when there is no scaler.
    virtual bool SetScalerFactorAndUpdateCName(int factorCode) = 0;
};

// Transport members the entry steps read and write. Fields written by other
// threads (client setters, RTCP reader, send path, resend thread) are atomic.
struct _stQoSTransportState {
    int channel = 0;
    std::atomic<KMRTransportListener*> listener{nullptr};
    std::atomic<bool> running{false};      // m_bTransportManagerRun
    std::atomic<bool> qosEnabled{true};    // EnableQOS
    std::atomic<int> sessionType{KMR_SESSION_TYPE_DEFAULT};

    // Radio hints (KMR_SetNetworkQoS) and the tick they were set.
    std::atomic<int> ulBler{0};
    std::atomic<int> dlBler{0};
    std::atomic<int> grant{0};  // kbit/s
    std::atomic<uint64_t> hintTick{0};

    std::atomic<uint64_t> reportTick{0};  // last RTCP report with reception blocks
    std::atomic<uint64_t> lastNackTick{0};  // last NACK received
    std::atomic<uint64_t> lastFrameSkipTick{0};  // shared with the NACK reader and the resend thread
    std::atomic<uint64_t> bytesSent{0};  // total bytes sent on the channel
    std::atomic<int> retxRate{0};        // bit/s, from the resend thread
    std::atomic<unsigned> rtpfbUpperBps{1024};
    std::atomic<unsigned> maxKbps{1500};
    std::atomic<unsigned> sendWidth{320};
    std::atomic<unsigned> sendHeight{240};

    // Last requests; the packet size is read by the send and resend paths.
    std::atomic<int> lastBitrate{0};
    std::atomic<int> lastFps{0};
    std::atomic<int> lastLossLevel{LOSS_LEVEL_MODERATE};
    std::atomic<int> packetSize{1200};  // m_prev_packet_size
    std::atomic<int> fecShare{0};       // 1/256, kept 0

    std::atomic<int> hot{KMR_TEMPERATURE_NORMAL};  // KMR_TEMPERATURE_LEVEL of the last heat check

    // Ticks of the last run and of the last packet-size step, under the
    // entry's step mutex: the RTCP thread and the resend thread both run the
    // packet-size step, and a start resets both while the RTCP thread lives.
    uint64_t lastRunTick = 0;
    uint64_t lastPacketSizeTick = 0;
};

class CQoSTransportEntry {
public:
    CQoSTransportEntry(CQoS& qos, KMRQoSTransportLink& link) : m_QoS(qos), m_Link(link) {}

    _stQoSTransportState& State() { return m_stState; }

    // The transport's start: fresh last requests and ticks.
    void ResetForStart(int codecFps);

    void RateAdaptation(bool forced);
    void UpdateSendPacketSize(int inputSize);
    int UpdateTemperatureInfo();

private:
    bool IsRunDue(uint64_t now, int hintGrant);
    void SendRequests(uint64_t now);
    // The listener, when requests may go out (listener set, transport running).
    KMRTransportListener* Requester() const;

    CQoS& m_QoS;
    KMRQoSTransportLink& m_Link;
    _stQoSTransportState m_stState;
    // Guards lastRunTick and lastPacketSizeTick, and makes each packet-size
    // step whole: two steps at once would both request the same change.
    std::mutex m_stepMutex;
};

#endif  // VE_TRANSPORT_QOSTRANSPORTENTRY_H
