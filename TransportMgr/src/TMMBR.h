// The rate the receiving side of a channel asks of the far end in TMMBR
// (kbit/s), computed from the receive statistics after every report sent:
// loss, latency (half the round-trip time), jitter, received rate and the
// time since the last RTP packet.
//
// Runs on the channel's RTCP thread only; GetFractionLost is also read by the
// reorder thread (through CQoS::CheckReTxAvailability), hence the atomic.
#ifndef VE_TRANSPORT_TMMBR_H
#define VE_TRANSPORT_TMMBR_H

#include <atomic>
#include <cstdint>

class CTMMBR {
public:
    CTMMBR();
    virtual ~CTMMBR();

    // Restarts the smoothing for new limits (kbit/s).
    void StartQoS(unsigned maximum, unsigned minimum);
    void SetTMMBRInput(int channel, int maximum, int minimum, int fracRetx, int fracReal, int jitter,
                       int rtt, int percBps, int current, uint64_t lastRtpTick);
    // 0, or -1 when a fraction lost is not a valid 1/256 value (the previous
    // result then stays).
    int CalculateTMMBR();
    int GetTMMBR() const { return m_nNewTMMBR; }
    // Smoothed fraction lost, percent.
    int GetFractionLost() const { return m_nAvgFracLost.load(); }

    // The steps of CalculateTMMBR, in their order.
    bool CheckValidation();
    void PrepareParameters();
    void DecideTMMBR();
    void AdjustTMMBR();
    void ProcessExceptional();
    void ProcessQRAException();
    void ProcessQRCException();

private:
    int m_nNewTMMBR;
    unsigned m_uMaxRate;
    unsigned m_uMinRate;
    std::atomic<int> m_nAvgFracLost;
    int m_nFracLost;
    int m_nAvgLatency;
    int m_nLatency;
    unsigned m_uSmoothedUpper;
    bool m_bIncrease;
    int m_nHoldCount;
    int m_nFirstRun;
    uint64_t m_uElapsed;
    int m_nLatencyDiff;
    int m_nJitterMs;
    int64_t m_nStep;
    int m_nOperatorMode;

    // Inputs of the current calculation.
    int m_nChannel;
    int m_nMaxInput;
    int m_nMinInput;
    int m_nFracRetx;
    int m_nFracReal;
    int m_nJitter;  // 90 kHz units
    int m_nRtt;     // 1/65536 s
    int m_nPercBps;
    int m_nCurrent;  // TMMBR in use
    uint64_t m_uLastRtpTick;

    int64_t m_nValue;  // working value of the calculation under way (wide: inputs are not trusted)
};

#endif  // VE_TRANSPORT_TMMBR_H
