// Sender-side rate adaptation of one channel. Each run takes the RTP stack's
// QoS record and the radio hints, estimates the network (sending rate, loss
// averages, one-way delay, status good / uncertain / bad) and decides the
// encoder target, frame skipping, send resolution, frame rate and long-term
// loss level. It also embeds the TMMBR calculation of the receiving side.
//
// Rates are kbit/s unless a name says bps; times are platform ticks in ms.
//
// Threads: runs, StartQoS and StopQoS are serialised by the transport (the
// RTCP thread's pass holds the report-and-statistics mutex). The values that
// other threads read or write (GetQoSData and SetLastNACKTime from the RTCP
// reader, GetRTT and CheckReTxAvailability from the reorder thread,
// SetAllowVireoDn, SetTemperature and SetCodecType from client threads) are
// atomics; the resolution tables that SetAllowVireoDn rebuilds are under
// m_ResolutionLock.
#ifndef VE_TRANSPORT_QOS_H
#define VE_TRANSPORT_QOS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "KMRTypes.h"
#include "TMMBR.h"
#include "rtp/RtpTypes.h"

// Long-term loss class of the sent stream; travels to the encoder as QoS
// request KMR_QOS_LOSS_LEVEL.
enum LongTermLossLevel : int32_t {
    LOSS_LEVEL_FREE = 0,
    LOSS_LEVEL_LOW = 1,
    LOSS_LEVEL_MODERATE = 2,  // default
    LOSS_LEVEL_HIGH = 3,
    LOSS_LEVEL_HEAVY = 4,
};

// Device heat state as the rate adaptation sees it.
enum KMR_TEMPERATURE_LEVEL : int32_t {
    KMR_TEMPERATURE_NORMAL = 0,
    KMR_TEMPERATURE_HOT = 1,
};

// Radio hints of the modem for one run, handed by value.
struct _CrossLayerInfo {
    int ulBler;    // uplink block error rate, percent
    int dlBler;    // downlink block error rate, percent
    int grant;     // uplink grant x 1.3, kbit/s; 0: none known
    uint64_t gap;  // ms since the hints were set; 0: never set
};

// Network status of a run.
enum : unsigned {
    QOS_NW_GOOD = 0,
    QOS_NW_UNCERTAIN = 1,
    QOS_NW_BAD = 3,
};

class CQoS {
public:
    static constexpr int kHistory = 10;
    static constexpr int kStatusHistory = 30;
    static constexpr int kLossHistory = 100;
    static constexpr int kResLevels = 4;

    CQoS();
    virtual ~CQoS();

    // ---- lifecycle and runs ----
    void StartQoS(unsigned fps, unsigned minFps, unsigned bps, unsigned maxKbps, unsigned minKbps,
                  unsigned width, unsigned height);
    void StopQoS();
    int DoRateAdaptation(int channel, PXR_RTCPQoSParam* qos, unsigned long msSinceReport,
                         _CrossLayerInfo cl);

    // ---- results and getters ----
    // Target (bps), FEC share (always 0), frame-skip count (cleared by this
    // read), send size, frame rate and long-term loss level.
    void GetQoSData(int* bps, int* fecShare, int* skip, unsigned* width, unsigned* height, unsigned* fps,
                    LongTermLossLevel* level);
    void GetLongTermAvgLossRate(unsigned& rate) const { rate = m_uLongTermAvgLoss; }
    void GetShortTermAvgLossRate(unsigned& rate) const { rate = m_uShortTermAvgLoss; }
    void GetNetworkBandwidth(int* bps) const;
    bool IsNWCongested() const { return m_bCongested.load(); }
    void SetLastNACKTime(unsigned long tick) { m_uLastNackTick = tick; }
    bool CheckGrantDrop(int grant);
    unsigned GetRTT() const { return static_cast<unsigned>(m_nSmoothedRtt.load()); }
    bool CheckReTxAvailability() const;

    // ---- TMMBR and packet size ----
    int Cal_TMMBR_Bitrate(int channel, int maximum, int minimum, int frac_retx, int frac_real, int jitter,
                          int rtt, int percBps, int current, int* tmmbr, unsigned long lastRtpTick);
    int Cal_Packet_Size(int channel, int frac, int payloadSize, int headerSize);

    // ---- settings ----
    void SetAllowVireoDn(bool allow);
    void SetTemperature(KMR_TEMPERATURE_LEVEL level) { m_nTemperature = level; }
    void SetCodecType(_KMR_CODEC_TYPE codec) { m_eCodec = codec; }
    void SetScreenSharingMode(unsigned mode);
    static bool CheckVGA(unsigned w, unsigned h);
    static bool CheckHD(unsigned w, unsigned h);

    // ---- the decisions of a run (in the order a run makes them) ----
    bool DecideBitrateOfRateAdaptation(unsigned status, _CrossLayerInfo cl);
    bool IsBadNW(int status) const;
    bool IsGoodNW(int status) const;
    unsigned UpdateControlPeroid() const;  // waiting time before an increase, s
    void CalNetworkBandwidth();
    void DecideBitrateInBadNW(_CrossLayerInfo cl, unsigned status, bool& changed);
    void DecideBitrateInGoodNW(bool& changed);
    int decideStepSize_new();
    unsigned update_stable_BW(unsigned rate);
    void AdjustNetworkBandwidthByLossInfo();
    void CalNumerOfFrameSkip(unsigned long msSinceReport, _CrossLayerInfo cl);
    void decideResolution();
    void SetDecideResolutionInfo();
    void decideFPS_VT_IMS_mode();
    void ForcedBPSDrop(int* bps);

    // ---- read-outs for the transport's logs and for tests ----
    unsigned GetCurrentRate() const { return m_uCurrentRate.load(); }
    unsigned GetTargetBps() const { return m_uTarget.load(); }
    unsigned GetOWD() const { return m_uOWD; }
    unsigned GetLastStatus() const { return m_auStatus[0]; }
    unsigned GetQoSCount() const { return m_uQosCount; }
    unsigned GetStableBW() const { return m_uStableBW; }
    unsigned GetSendingRateOneSecond() const { return m_uSendingOneSecond; }
    unsigned GetSendingRateMA() const { return m_uSendingMA; }
    unsigned GetLoss60Sum() const { return m_uLoss60Sum; }
    unsigned GetLongTermLossSum() const { return m_uLongTermLossSum; }
    int GetLossEvent() const { return m_nLossEvent; }
    bool GetRecentLoss() const { return m_bRecentLoss; }
    double GetRatio() const { return m_dRatio; }
    unsigned GetTmmbrLimit() const { return m_uTmmbrLimit; }
    int GetStartPeriod() const { return m_nStartPeriod; }
    int GetCurrResLevel() const;
    int GetMaxResLevel() const;
    // Resolution thresholds of a level: {down, up} in bps.
    void GetResolutionThresholds(int level, unsigned* down, unsigned* up) const;
    unsigned GetRateLevel(int n) const;  // 1, 2 or 3

private:
    friend class CQoSTestPeer;  // unit tests set up the state a decision starts from

    // Steps of a run.
    void UpdateParams(PXR_RTCPQoSParam* qos);
    void CalActualSendingRate();
    void CalAverageLossRate(uint8_t rrFrac);
    void CheckLossEvent(_CrossLayerInfo cl);
    void CalRttData(const PXR_RTCPQoSParam* qos);
    void CalBitrateRatioSettingToActual();
    unsigned UpdateNetStatus(const PXR_RTCPQoSParam* qos, unsigned long msSinceReport, _CrossLayerInfo cl);
    void CheckStartPeriodFlag();
    void PrintQoSResultParams(int channel, unsigned status, unsigned long msSinceReport, _CrossLayerInfo cl);
    void UpdateParametersForNext();
    void ClearHistories();
    int OperatorMode() const { return m_nOperatorMode.load(); }
    uint32_t Tick32() const { return static_cast<uint32_t>(m_uNow); }

    uint64_t m_uNow;
    PXR_RTCPQoSParam* m_pQoS;
    unsigned m_uLoss60Sum;
    unsigned m_uLongTermLossSum;
    int m_nLossEvent;
    int is_too_low_bitrate;
    double m_dRatio;
    int m_nBadCount;
    int m_nGoodCount;
    bool m_bRecentLoss;
    unsigned m_uOWD;
    uint32_t m_uPrevRunTick;
    uint32_t m_uLastChangeTick;
    std::atomic<unsigned> m_uCurrentRate;  // ui32_current_rate
    unsigned m_uRefOWD;
    int m_nLastStep;
    int m_nMinRtt;
    std::atomic<int> m_nSmoothedRtt;
    int m_nOWDOffset;
    int m_nStartPeriod;
    unsigned m_uStartPeriodIncCount;
    unsigned m_uIncreaseCount;
    uint64_t m_uPrevBytesSent;
    unsigned m_uSendingMA;          // ui32_actual_sending_bps_MA
    unsigned m_uSendingOneSecond;   // actual_sending_bps_one_second
    unsigned m_uQosCount;           // qos_count
    unsigned m_uStableBW;           // stable_BW
    unsigned m_uUpResChangeCount;
    unsigned m_uDownResChangeCount;
    uint64_t m_uLastFpsChangeTick;
    unsigned m_uRateAtStableUpdate;
    unsigned m_auBytes[kHistory];
    unsigned m_auInterval[kHistory];
    unsigned m_auStable[kHistory];
    unsigned m_auStatus[kStatusHistory];
    uint8_t m_au8Loss[kLossHistory];
    uint64_t m_auTick[kLossHistory];
    unsigned m_uMaxFps;
    unsigned m_uMinFps;
    unsigned m_uInitialRate;
    unsigned m_uMaxRate;
    unsigned m_uMinRate;
    std::atomic<unsigned> m_uSendWidth;
    std::atomic<unsigned> m_uSendHeight;
    unsigned m_uCodecWidth;
    unsigned m_uCodecHeight;
    std::atomic<unsigned> m_uFps;  // m_fps
    std::atomic<unsigned> m_uTarget;  // bps

    mutable std::mutex m_ResolutionLock;  // guards the tables and levels below
    unsigned m_auThreshold[kResLevels][2];  // {down, up} bps
    unsigned m_auResolution[kResLevels][2];  // {width, height}
    int minResLevel;
    int maxResLevel;
    int currResLevel;
    bool m_bResolutionUpdate;

    std::atomic<unsigned> m_uFrameSkip;
    std::atomic<LongTermLossLevel> m_eLossLevel;
    unsigned m_uLongTermAvgLoss;
    unsigned m_uShortTermAvgLoss;
    unsigned m_uFracSum;
    unsigned m_uRrFracSum;
    unsigned m_uFracCount;
    unsigned m_uPrevChangeCount;
    int m_nScreenSharingMode;
    unsigned m_uFrameInterval;
    std::atomic<int> m_nOperatorMode;
    std::atomic<unsigned> m_auRateLevel[3];
    std::atomic<_KMR_CODEC_TYPE> m_eCodec;
    std::atomic<bool> m_bCongested;
    std::atomic<uint64_t> m_uLastNackTick;
    std::atomic<bool> m_bAllowVireoDn;
    std::atomic<int> m_nTemperature;
    CTMMBR m_TMMBR;
    unsigned m_uTmmbrLimit;
};

#endif  // VE_TRANSPORT_QOS_H
