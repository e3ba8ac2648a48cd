// The network transport of one channel: its RTP and RTCP sessions on the
// RTP/RTCP stack, the RTP receive callback and the ordered-packet handler,
// the RTP send path with the CVO extension and the keep-alive, the RTCP
// thread with reports and feedback, NACK retransmission in both directions,
// the CNAME capability exchange, the six supervision timers, SRTP/SRTCP and
// the embedded rate adaptation.
//
// The control manager embeds seven of these (index = channel). Settings are
// made on the client's threads, usually before StartReceive; the running
// paths are the stack's receive callbacks, the reorder thread of the
// channel's remote user (CallBackFECFrameworkDecoder), the encoder output
// thread (CallBackPacketizer), the RTCP thread, the two retransmission
// threads and the platform timer thread.
//
// Locks. Six platform mutexes and one event exist while the transport is
// open (StartReceive to StopReceive), each guarding only what its comment
// says. The one nested order: the NACK request mutex is taken before the
// report-and-statistics mutex, never the other way round. Plain settings
// written by the client and read by the running paths are atomics.
//
// Files: TransportManager.cpp (construction, reset, configuration),
// TransportManagerSession.cpp (start, stop, hold, resume),
// TransportManagerRecv.cpp (RTP receive callback, ordered-packet handler),
// TransportManagerSend.cpp (send path, keep-alive), TransportManagerRtcp*.cpp
// (RTCP thread, sending, feedback reading), TransportManagerCname*.cpp,
// TransportManagerRetx*.cpp, TransportManagerTimer*.cpp.
#ifndef VE_TRANSPORT_TRANSPORTMANAGER_H
#define VE_TRANSPORT_TRANSPORTMANAGER_H

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>

#include "KMRTypes.h"
#include "NorvelVTBuffer.h"
#include "QoS.h"
#include "QoSTransportEntry.h"
#include "SrtpChannel.h"
#include "qoz/QozMutexGuard.h"
#include "qoz/qoz.h"
#include "rtp/RtpStack.h"
#include "rtppayload/rtp_payload.h"

#include "KMRSendTransport.h"

#include "KMRRemoteTransport.h"

class CRemoteUser;
class CAIScaler;

// Kind of a packet handed to the (unused) encoder-side FEC entry.
enum _FEC_PACKET_TYPE : int32_t {
    FEC_PACKET_MEDIA = 0,
    FEC_PACKET_REPAIR = 1,
};

// One pending NACK request of the receiving side (NACK request list).
struct NACK_REQUEST {
    int32_t ssrc;      // SSRC of the far end's stream
    int32_t retries;   // NACKs still to send
    int32_t interval;  // ms between two NACKs for the packet
    int32_t elapsed;   // ms since filed or since the last NACK
    int32_t seq;       // the missing sequence number
    int32_t depth;     // newer packets seen while no NACK was sent yet
    uint8_t isNew;     // 1 until the first NACK is sent
};

// One entry of the resend table (20 bytes).
struct RETRANSMISSION_REQUEST {
    int32_t count;    // resends still allowed; 0 marks a free entry
    int32_t wait;     // ms between two resends
    int32_t elapsed;  // ms since filled or since the last resend
    int32_t seq;      // sequence number the far end asked for
    uint8_t isNew;    // 1 until the first resend
    uint8_t reserved[3];
};
static_assert(sizeof(RETRANSMISSION_REQUEST) == 20, "resend table entry");

// One packet sent again, as the resend log keeps it.
struct ResendMark {
    uint64_t tick;   // ms when it was sent
    uint32_t bytes;
    uint16_t seq;
};

class CTransportManager : public KMRQoSTransportLink, public KMRSendTransport, public KMRRemoteTransport {
public:
    static constexpr int kPacketBufferSize = 1512;
    static constexpr int kRtcpPacketBufferSize = 1000;
    static constexpr int kRtcpFbBufferSize = 1024;
    static constexpr int kRtpRecvBufferSize = 3200;
    static constexpr int kRtcpRecvBufferSize = 1600;
    static constexpr int kResendTableEntries = 100;
    static constexpr int kAddressLength = 64;  // characters kept of an address text
    static constexpr int kCNameSize = 256;
    static constexpr int kHistoryLength = 10;
    static constexpr int kMaxRecvPacket = 1599;  // largest received RTP packet filed
    static constexpr int kKeepAlivePayloadType = 20;

    CTransportManager();
    virtual ~CTransportManager();
    CTransportManager(const CTransportManager&) = delete;
    CTransportManager& operator=(const CTransportManager&) = delete;

    // Encoder-side FEC entry: accepted and ignored (nothing calls it).
    virtual void CallBackFECFrameworkEncoder(_FEC_FRAMEWORK_NOTIFY notify, _FEC_PACKET_TYPE type,
                                             unsigned char* packet, unsigned int length, void* user);
    // The reorder thread's entry (ordered-packet handler).
    void CallBackFECFrameworkDecoder(_FEC_FRAMEWORK_NOTIFY notify, unsigned char* packet, int length,
                                     void* out) override;

    // ---- construction, reset ----
    void InitializeSessionParameters();

    // ---- configuration ----
    int SetRemoteIP(const char* ip);
    int SetRemotePort(unsigned short port);
    int SetLocalIP(const char* ip);
    int SetLocalPort(unsigned short port);
    int SetRTCPRemoteRecvPort(unsigned short port);
    int SetRTCPLocalRecvPort(unsigned short port);
    int SetTransportListener(KMRTransportListener* listener);
    void SetRemoteUserInstance(void* remoteUser, int channel);
    CRemoteUser* GetRemoteUserInstance(int channel);
    void SetEventCallback(EngineEventCallback callback, void* user);
    int EnableRTCP(bool enable, int interval, int bandwidth);
    int StartQoS();
    int StopQoS();
    int SetCVOGranularity(int enableOrient, unsigned int CVOGranularity);
    int SetAVPFType(int enableAVPF, unsigned int supportAVPFType);
    int EnableRetransmission(bool on);
    int EnableForceAVPF(int enableAVPF, unsigned int supportAVPFType);
    int EnableQOS(bool on, QosReportCallback callback);
    int QOSConfigure(unsigned int maxKbps, unsigned int minKbps, unsigned int maxFps, unsigned int minFps,
                     _VFU_TYPE vfuType);
    bool IsScalerSupported() const { return m_bScalerSupported.load(); }
    void SetAllowVireo(bool allow) { m_bAllowVireo = allow; }
    bool IsAllowVireo() const { return m_bAllowVireo.load(); }
    int EnableFEC(bool on);
    int SetSendPayloadFormat(int payloadType);
    int SetRecvPayloadFormat(int payloadType);
    void SetChannelStatus(_KMR_CHANNEL_STATUS status);
    // Time-outs in seconds, kept in milliseconds: larger values are held at
    // the int range, negative ones read as off (the engine refuses both).
    static constexpr int kMaxTimeoutSeconds = INT_MAX / 1000;
    void SetMediaConfig(bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive, int keepAliveInterval,
                        int rtcpTimeout, int mtuSize);
    void SetCodecType(_KMR_CODEC_TYPE type);

    // ---- accessors for other subsystems ----
    void SetChannel(int channel);
    int GetChannel() const { return m_nChannel.load(); }
    void SetSendCodecInfo(int fps, int width, int height, int bitrate);
    void SetSessionType(KMR_SESSION_TYPE type);
    KMR_SESSION_TYPE GetSessionType() const override;
    // The largest grant (kbit/s) taken: 1.3 times it still fits an int.
    static constexpr int kMaxGrantKbps = 1000000000;
    void SetNetworkQoS(int ulBler, int dlBler, int grant);
    void GetRtcpTimeInfo(uint32_t* rtpTimestamp, uint64_t* ntpMs);
    int GetCVOMode() const { return m_nCVOMode.load(); }
    void SetSenderStarted(bool started) override;
    bool IsNackReceived() const { return m_nNackReceived.load() != 0; }
    // The remote user's names for IsNackReceived and the rate adaptation's
    // round-trip time and retransmission advice.
    bool IsPeerNackReceived() override { return IsNackReceived(); }
    uint32_t GetRTT() override { return m_QoS.GetRTT(); }
    bool CheckReTxAvailability() override { return m_QoS.CheckReTxAvailability(); }
    uint32_t GetMaxBitrate() override;
    uint64_t GetEncoderOutputRate() override;
    void SetEncoderOutputRate(uint64_t bitsPerSecond) override;
    void GetPacketBuffer(uint8_t** buffer, int* size) override;
    // The packetiser callback and its user data, for the local sender.
    RTP_PACK_CALLBACK GetPacketizerCallback() override;
    void* GetPacketizerUserData() override;
    // Read-outs for the owner's logs and for tests.
    uint32_t GetLocalSSRC() const { return m_nSsrc.load(); }
    bool IsTransportRunning() const { return m_bTransportManagerRun.load(); }
    int GetSendPayloadType() const { return m_nSendPayloadType.load(); }
    int GetRecvPayloadType() const { return m_nRecvPayloadType.load(); }
    CSrtpChannel& Srtp() { return m_Srtp; }
    CQoS& QoS() { return m_QoS; }

    // ---- session: start, stop, hold, resume ----
    int StartReceive();
    int StopReceive();
    int HoldReceive();
    int ResumeReceive();

    // ---- receive road ----
    static void rtpCB(void* session, RTP_NOTIFY_REASON_E reason, void* user, void* notice, void** buffer);

    // ---- send road ----
    static void CallBackPacketizer(void* packetiser, RTP_PACK_NOTIFY_REASON_E reason, void* user,
                                   void* notice);
    void RTPProcessing(unsigned char* buffer, int length, int marker, unsigned char cvo,
                       unsigned long timestamp);
    void SendKeepAlive();

    // ---- RTCP thread and sending ----
    int StartRTCPSend();
    int StopRTCPSend();
    static void* RTCPThread(void* transport);
    int SendRTCPPacket(unsigned int kinds);
    int RequestSendTMMBN(bool request);
    void printRTP_Stats();
    static void rtcpCB(void* session, RTCP_NOTIFY_REASON_E reason, void* user, void* notice, void** buffer);

    // ---- RTCP feedback reading ----
    void RtcpCBReadPayload(RTCP_RECV_NOTICE_S* packet);

    // ---- CNAME capability exchange ----
    void UpdateCName() override;
    int SetSendRTCPCName();
    void RtcpCBReadSDES(RTCP_SDES_ITEM_S* pSdesItem);

    // ---- retransmission ----
    int AddRetransmissionRequest(int ssrc, int lastSeq, int count, int retries, int interval) override;
    int UpdateRetransmissionRequest(int ssrc, int seq) override;
    int RemoveRetransmissionRequest(int ssrc, int seq) override;
    int MakeReTxPacketAndSend();
    int RetransmitLostPacket(PXR_RetransmissionData* data, int count, int wait);
    bool IsDuplicateRetransmissionRequest(int seq);
    // Whether seq was sent again less than a round trip ago: a NACK for it
    // then left the far end before the resend could arrive.
    bool IsResentWithinRoundTrip(int seq, uint64_t now);
    static void* RetransmissionThread(void* transport);
    static void* RetransmitLostPacketThread(void* transport);

    // ---- timers ----
    int RTPTImeoutCreateRTPTimer();
    int RTPTImeoutCreateRTCPTimer();
    int RTPTimeoutStartRTPTimer();
    int RTPTimeoutStartRTCPTimer();
    int RTPTimeoutStopRTCPTimer();
    void RTPTimeoutDeleteRTPTimer();
    void RTPTimeoutDeleteRTCPTimer();
    int QIndicatorCreateTimer();
    int QIndicatorStartTimer();
    int QIndicatorStopTimer();
    void QIndicatorDeleteTimer();
    int KeepAliveStartTimer();
    void KeepAliveStopTimer();
    int RADowngradeCreateTimer();
    int RADowngradeStartTimer();
    int RADowngradeStopTimer();
    void RADowngradeDeleteTimer();
    int NoVideoTimeoutCreateTimer();
    int NoVideoTimeoutStartTimer();
    void NoVideoTimeoutDeleteTimer();
    static void rtp_timeout_timer(void* transport);
    static void rtcp_timeout_timer(void* transport);
    static void quality_indicator_timer(void* transport);
    static void keep_alive_timer(void* transport);
    static void poor_NW_down_timer(void* transport);
    static void no_video_timer_function(void* transport);

    // ---- rate adaptation entry (the RTCP thread's pass) ----
    void RateAdaptation(bool rtcpMissing);
    void UpdateSendPacketSize(int inputSize);
    int UpdateTemperatureInfo();

    // ---- SRTP and SRTCP set-up (kept in m_Srtp) ----
    void SetSRTPOn(bool on);
    void SetSRTCPOn(bool on);
    int EnableRecvSRTP(int profile, char* pKey, unsigned int keyLength);
    int EnableSendSRTP(int profile, char* pKey, unsigned int keyLength);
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

    // ---- KMRQoSTransportLink ----
    bool HasRtcpSession() override;
    bool HasRtpSession() override;
    int UpdateSendBytes(uint64_t bytes) override;
    int GetRtcpQoSData(PXR_RTCPQoSParam* qos) override;
    int GetQoSData(int* indication) override;
    int GetSentFractionLost() override;
    bool SetScalerFactorAndUpdateCName(int factorCode) override;

    // Counters of what the receive and send roads dropped, for tests and logs.
    struct _stTransportDrops {
        uint64_t wrongPayloadType;  // not the receive payload type (keep-alives excluded)
        uint64_t keepAlive;         // the far end's keep-alives
        uint64_t srtp;              // refused by the SRTP step
        uint64_t badSize;           // empty or longer than kMaxRecvPacket
        uint64_t ssrcMismatch;      // a new SSRC not yet taken
        uint64_t malformed;         // refused by the ordered-packet handler's checks
        uint64_t noMemory;          // allocation failures
        uint64_t sendRefused;       // payloads not sent: bad notice, packet not made, SRTP refused
        uint64_t cvoRoomMissing;    // last packets sent without CVO: the packetiser left no room
    };
    _stTransportDrops GetDrops() const;

protected:
    // Starts the NACK generator and the resend thread. Before it creates
    // them it sets the NACK generator's alive flag and resets the resend
    // thread's end event (undoing each for a thread that did not start), so
    // that a stop coming at once still waits for both.
    void StartRetransmissionThreads();
    static void WakeThread(const std::atomic<QOZHANDLE>& event);
    static bool HasPendingResends(const RETRANSMISSION_REQUEST* table);
    // Puts the send history into the running state and starts the two
    // retransmission threads, when the transport runs and neither is going.
    bool StartRetransmissionIfIdle();
    // The feedback flags and the retransmission switch of SetAVPFType.
    void SetAVPFFlags(int enableAVPF, unsigned int mask);
    // CQoS::StartQoS with the current send settings, under "send rtcp".
    void StartRateAdaptation(unsigned minFps);
    // Pieces of the session start and stop.
    bool OpenSession();
    bool CreateSessionMutexes();
    void DeleteSessionMutexes();
    bool CreateRtpSession(int tos);
    bool CreateRtcpSession(int tos);
    void ResetSessionCounters();
    // What the receive callback alone writes; cleared before the RTP session
    // exists, since the callback may run from then on.
    void ResetReceiveState();
    void CloseFailedStart();
    bool WaitForRetransmissionThreads();  // false: the NACK generator still runs
    // The timers in their deletion order; the downgrade timer of EnableQOS
    // only when asked.
    void DeleteSessionTimers(bool withDowngrade);
    // Raises an engine event (user data, event, channel, p1, p2) when a
    // callback is set; the callback is called after the pair was read.
    void RaiseEvent(int event, int p1, int p2);
    bool HasEventCallback() const;
    // Steps of the receive road.
    void HandleReceivedRtp(RTP_RECV_NOTICE_S* notice);
    void NoteRtpArrival();
    void UpdateRecvStatistics(uint16_t seq, uint32_t timestamp, uint32_t ssrc, uint64_t now);
    void ResetRecvStatistics();
    // false: the packet is dropped (a new SSRC not yet taken).
    bool CheckRemoteSsrc(CRemoteUser* remote, const uint8_t* data, uint32_t length, uint16_t seq, uint32_t ssrc,
                         uint64_t now);
    void DetectReordering(CRemoteUser* remote, uint16_t seq, uint32_t timestamp);
    s_NorvelVTdata* MakeRecvRecord(const uint8_t* data, uint32_t length, uint16_t seq, uint32_t ssrc,
                                   uint32_t timestamp);
    void FileRecvRecord(CRemoteUser* remote, s_NorvelVTdata* record);
    void PaceReceive();
    // Steps of the ordered-packet handler.
    void HandleOrderedPacket(unsigned char* packet, int length);
    void HandleDeclaredLoss();
    bool ReadOrderedCvo(RTP_HANDLE rtp, const RTP_PARAM_S& param, int* cvo, bool* received);
    void Depacketise(CRemoteUser* remote, unsigned char* packet, int length, const unsigned char* payload,
                     int payloadLength, const RTP_PARAM_S& param, uint8_t cvo);
    // Send road: appends a copy of the packet as sent to the send history
    // after dropping what is older than 500 ms; false when no copy could be
    // made (the packet is then not sent).
    bool KeepInSendHistory(const uint8_t* packet, int packetLength, const uint8_t* payload, int payloadLength);
    // Runs a change of the send protection (switch or keys). The history's
    // packets were made under the old one, clear or under keys the far end
    // drops, so they go with it.
    int ChangeSendProtection(const std::function<int()>& change);
    // Sends the history's packet seq again when the history still holds it;
    // false when it does not.
    bool ResendFromHistory(RTP_HANDLE rtp, int seq);
    // RTPProcessing with the CVO extension decided by the caller.
    void SendPayload(unsigned char* buffer, int length, int marker, unsigned char cvo, unsigned long timestamp,
                     bool withCvo);

    // ---- identity and links ----
    std::atomic<int> m_nChannel{0};
    CQoS m_QoS;  // constructed first, destroyed last
    CQoSTransportEntry m_QoSEntry;
    // The rate adaptation's state record holds the members it shares with
    // the transport; these names are the transport's view of them.
    std::atomic<KMRTransportListener*>& m_fpControlListener;
    std::atomic<bool>& m_bTransportManagerRun;  // 1 while the transport is started
    std::atomic<bool>& m_bQoSOn;                // EnableQOS
    std::atomic<int>& m_eSessionType;
    std::atomic<int>& m_nUlBler;
    std::atomic<int>& m_nDlBler;
    std::atomic<int>& m_nGrant;
    std::atomic<uint64_t>& m_nNetworkQoSTick;
    std::atomic<uint64_t>& m_nReportBlockTick;    // last SR/RR with report blocks
    std::atomic<uint64_t>& m_nLastNackTick;
    std::atomic<uint64_t>& m_nLastFrameSkipTick;  // NACK reader, resend thread, rate adaptation
    std::atomic<uint64_t>& m_nBytesSent;
    std::atomic<int>& m_nRetransmissionBps;       // written by the resend thread
    std::atomic<unsigned>& m_nRtpfbUpperBps;      // computed by QOSConfigure
    std::atomic<unsigned>& m_nMaxKbps;
    std::atomic<unsigned>& m_nSendWidth;
    std::atomic<unsigned>& m_nSendHeight;
    std::atomic<int>& m_nRequestedBitrate;        // last requests of the rate control
    std::atomic<int>& m_nRequestedFps;
    std::atomic<int>& m_eLongTermLossLevel;
    std::atomic<int>& m_prev_packet_size;
    std::atomic<int>& m_nFecShare;
    std::atomic<int>& m_eTemperature;             // KMR_TEMPERATURE_LEVEL
    CAIScaler* m_pScalerInstance = nullptr;
    std::atomic<CRemoteUser*> m_remoteUser{nullptr};
    // The engine event callback and its user data are one pair: set and read
    // together, so that a callback is never given another one's user data.
    mutable std::mutex m_eventMutex;
    EngineEventCallback m_fpEventCallback = nullptr;
    void* m_pEventUserData = nullptr;
    QosReportCallback m_fpQosReportCallback = nullptr;
    CNorvelVTBuffer* m_pSendHistory = nullptr;  // "SendRtpPacket", owned
    // Held by a change of the send protection, by the send path from
    // protection to sending, and by a resend from lookup to sending: the
    // history holds, and the wire gets, only packets made under the
    // protection in force.
    std::mutex m_SendProtectionLock;
    uint8_t* m_pPacketBuffer = nullptr;           // packet work buffer, owned
    int m_nPacketBufferSize = 0;
    std::atomic<int> m_eSendCodecType{KMR_CODEC_H264};

    // ---- addresses, ports, RTP identity ----
    char m_szRemoteAddr[kAddressLength + 1] = {};
    char m_szLocalAddr[kAddressLength + 1] = {};
    std::atomic<uint32_t> m_nRemoteRtpPort{0};
    std::atomic<uint16_t> m_nLocalRtpPort{0};
    std::atomic<uint16_t> m_nLocalRtcpPort{0};
    std::atomic<uint16_t> m_nRemoteRtcpPort{0};
    std::atomic<uint32_t> m_nSsrc{0};
    uint32_t m_nClockRate = 90000;
    std::atomic<int> m_nSendPayloadType{120};
    std::atomic<int> m_nRecvPayloadType{120};
    int m_nFecPayloadType = 127;
    int m_nCreateOption = 1;

    // ---- sessions and buffers ----
    std::atomic<RTP_HANDLE> m_hRtp{nullptr};
    std::atomic<RTCP_HANDLE> m_hRtcp{nullptr};
    std::atomic<uint64_t> m_nRtpSendSocket{0};
    RTP_SOCKET_INFO_S* m_pRtpSocketInfo = nullptr;  // valid while the RTP session exists
    uint8_t* m_pRtcpPacketBuffer = nullptr;         // 1000 bytes while open
    uint8_t m_aRtcpFbBuffer[kRtcpFbBufferSize] = {};
    uint8_t m_aRtpRecvBuffer[kRtpRecvBufferSize] = {};
    uint8_t m_aRtcpRecvBuffer[kRtcpRecvBufferSize] = {};
    RETRANSMISSION_REQUEST* m_reTxRequestInfo = nullptr;  // 100 entries; "rtcp tmp" mutex
    std::deque<ResendMark> m_resendLog;  // resends of the last 500 ms, oldest first; "rtcp tmp" mutex
    std::list<NACK_REQUEST> m_NackRequests;               // "retransmission" mutex

    // ---- send codec copies ----
    std::atomic<int> m_nSendFrameRate{0};   // first copy
    std::atomic<int> m_nSendFrameRate2{0};  // second copy, for CQoS::StartQoS
    std::atomic<int> m_nSendBitrate{0};     // bit/s

    // ---- rate control settings ----
    std::atomic<unsigned> m_nMinKbps{128};
    std::atomic<unsigned> m_nMaxFps{30};
    std::atomic<unsigned> m_nMinFps{1};
    std::atomic<int> m_eVfuType{KMR_VFU_PLI};
    std::atomic<int> m_nOperatorMode{0};  // copy taken by QOSConfigure
    std::atomic<uint64_t> m_nEncoderOutputRate{0};
    std::atomic<uint32_t> m_nNackFeedbackBps{0};  // set by the NACK reader, 0 at start
    std::atomic<int> m_nLastNackFirstSeq{0};      // first lost seq of the last NACK received

    // ---- AVPF feedback ----
    std::atomic<bool> m_bEnableAVPF{false};
    std::atomic<bool> m_bTrrInterval{false};
    std::atomic<bool> m_bGenericNack{false};
    std::atomic<bool> m_bPli{false};
    std::atomic<bool> m_bSli{false};
    std::atomic<bool> m_bRpsi{false};
    std::atomic<bool> m_bFir{false};
    std::atomic<bool> m_bTmmbr{false};
    std::atomic<bool> m_bEnableForceAVPF{false};
    std::atomic<bool> m_bCNamePending{false};

    // ---- CNAME ----
    char m_szCName[kCNameSize] = {};  // guarded by m_CNameLock
    std::mutex m_CNameLock;

    // ---- CVO ----
    std::atomic<int> m_nCVOMode{0};
    std::atomic<unsigned> m_nCVOElementId{0};
    uint8_t m_aCVOExtension[4] = {};  // encoder output thread only

    // ---- AI scaler ----
    std::atomic<bool> m_bScalerSupported{false};
    std::atomic<bool> m_bAllowVireo{false};

    // ---- RTCP settings ----
    std::atomic<bool> m_bRTCPOn{false};
    std::atomic<int> m_nRtcpInterval{0};
    std::atomic<int> m_nRtcpBandwidth{0};
    std::atomic<int> m_nRequestTMMBN{0};

    // ---- time-outs and keep-alive (timer mutex unless said) ----
    std::atomic<bool> m_bTimeOutOnBoth{false};
    std::atomic<bool> m_bMediaConfigReceived{false};
    std::atomic<int> m_nRtpTimeout{0};   // ms
    std::atomic<int> m_nRtcpTimeout{0};  // ms
    std::atomic<bool> m_bKeepAliveOn{false};
    std::atomic<int> m_nKeepAliveInterval{0};  // ms
    std::atomic<uint8_t> m_nRtpTimeoutState{0};   // 0 not running, 1 running, 2 expired
    std::atomic<uint8_t> m_nRtcpTimeoutState{0};
    std::atomic<uint8_t> m_nNoVideoState{0};
    std::atomic<bool> m_bDowngradeRunning{false};
    std::atomic<int> m_nLastQualityIndicator{34};
    std::atomic<uint64_t> m_nLastRtpArrivalTick{0};
    std::atomic<uint64_t> m_nLastVideoArrivalTick{0};
    std::atomic<uint64_t> m_nLastRtcpArrivalTick{0};

    // ---- timers (-1: none) ----
    std::atomic<QOZHANDLE> m_hRtpTimer{-1};
    std::atomic<QOZHANDLE> m_hRtcpTimer{-1};
    std::atomic<QOZHANDLE> m_hQIndicatorTimer{-1};
    std::atomic<QOZHANDLE> m_hKeepAliveTimer{-1};
    std::atomic<QOZHANDLE> m_hDowngradeTimer{-1};
    std::atomic<QOZHANDLE> m_hNoVideoTimer{-1};

    // ---- run state ----
    std::atomic<bool> m_bNackThreadAlive{false};
    // Held while the retransmission threads are started and while a stop
    // clears the run flag: a start (the CNAME reader's forced AVPF on the
    // stack's thread, or a client's SetAVPFType) either ends before the stop
    // begins, which then waits for its threads, or sees the transport
    // stopped. A leaf lock: nothing else is taken under it.
    std::mutex m_RetxStartLock;
    std::atomic<bool> m_RTCPThreadRun{false};
    std::atomic<bool> m_bQoSStarted{false};
    std::atomic<bool> m_bRTCPReceived{false};
    std::atomic<bool> m_bReceiveHeld{false};
    std::atomic<bool> m_bRetransmissionOn{false};
    std::atomic<int> m_nSenderStarted{0};
    std::atomic<int> m_nNackReceived{0};
    std::atomic<int> m_eChannelStatus{KMR_STATUS_NSENDRECV};
    std::atomic<QOZHANDLE> m_hRtcpEndEvent{-1};
    // Tasks of the RTCP thread, the NACK generator and the resend thread,
    // released by their stoppers once the thread has ended.
    std::atomic<QOZHANDLE> m_hRtcpTask{-1};
    std::atomic<QOZHANDLE> m_hNackTask{-1};
    std::atomic<QOZHANDLE> m_hResendTask{-1};
    // Wake-ups of the NACK generator and the resend thread, set when work is
    // filed and at the stop, so that neither polls while it has nothing to
    // do. Made with the first retransmission threads, kept for the
    // transport's life (-1: none, the threads then poll).
    std::atomic<QOZHANDLE> m_hNackWakeEvent{-1};
    std::atomic<QOZHANDLE> m_hResendWakeEvent{-1};
    // When the first request reached an empty list or table: an idle thread
    // counts the new work's time from there ("retransmission" and "rtcp tmp"
    // mutex).
    uint64_t m_nNackFiledTick = 0;
    uint64_t m_nResendFiledTick = 0;

    // ---- the six mutexes and the event (-1: none) ----
    std::atomic<QOZHANDLE> m_hTimerMutex{-1};        // "mutex": timer handles and time-out state
    std::atomic<QOZHANDLE> m_hSendRtcpMutex{-1};     // "send rtcp": RTCP sending, receive statistics
    std::atomic<QOZHANDLE> m_hRtcpFbMutex{-1};       // "rtcp fb": received feedback
    std::atomic<QOZHANDLE> m_hLostPacketEvent{-1};   // "LostPacketThread": end of the resend thread
    std::atomic<QOZHANDLE> m_hRtcpTmpMutex{-1};      // "rtcp tmp": the resend table
    std::atomic<QOZHANDLE> m_hRetransmissionMutex{-1};  // "retransmission": NACK request list
    std::atomic<QOZHANDLE> m_hRtpMutex{-1};          // "rtp": ordered packets, keep-alive, RTP teardown

    // ---- receive statistics and counters (receive thread unless said) ----
    int32_t m_aSeqHistory[kHistoryLength] = {};
    int32_t m_aTsHistory[kHistoryLength] = {};
    std::atomic<uint64_t> m_nBytesReceived{0};  // read by the ordered-packet handler
    uint64_t m_nPacketsCounted = 0;
    uint64_t m_nLastPacketTick = 0;
    uint64_t m_nBurstStartTick = 0;
    uint32_t m_nBurstCount = 0;
    uint32_t m_nLastSeqHandedOver = 0;
    bool m_bSeqHandedOver = false;  // a packet was handed over since the start or the last SSRC switch
    std::atomic<uint32_t> m_nSrRtpTimestamp{0};
    std::atomic<uint64_t> m_nSrNtpMs{0};

    // ---- SRTP and SRTCP ----
    CSrtpChannel m_Srtp;

    // Drop counters (atomics: the receive callback, the reorder thread and
    // the encoder output thread count).
    std::atomic<uint64_t> m_nDropWrongPt{0};
    std::atomic<uint64_t> m_nDropKeepAlive{0};
    std::atomic<uint64_t> m_nDropSrtp{0};
    std::atomic<uint64_t> m_nDropBadSize{0};
    std::atomic<uint64_t> m_nDropSsrc{0};
    std::atomic<uint64_t> m_nDropMalformed{0};
    std::atomic<uint64_t> m_nDropNoMemory{0};
    std::atomic<uint64_t> m_nDropSendRefused{0};
    std::atomic<uint64_t> m_nCvoRoomMissing{0};
};

#endif  // VE_TRANSPORT_TRANSPORTMANAGER_H
