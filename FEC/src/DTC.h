// Display timing control of one remote user: learns the rhythm of frame
// arrivals and of RTP time stamps over the last 30 frames, paces the
// display-timing thread by sleeping when frames come faster than they should
// be shown, keeps a small number of frames buffered, and gives each frame its
// display time (a platform tick in ms, the decoder's play time).
//
// DoDTC and ResetDTC run on the display-timing thread under the remote
// user's lock; SetFPSforDTC and SetDelayByAVSync come from client threads.
#ifndef VE_FEC_DTC_H
#define VE_FEC_DTC_H

#include <atomic>
#include <cstdint>

// What the decode loop knows of the frame it is about to decode.
struct _DTCInfo {
    uint32_t sequenceNumber;
    uint32_t timeStamp;       // RTP time stamp (90 kHz)
    uint32_t bufferedFrames;  // frames in the "DTC" list, this one included
    uint32_t skippedFrames;   // frames dropped by frame assembly since the previous play
    uint64_t arrivalTick;
    uint8_t noSleep;          // non-zero: never sleep
};

class CDTC {
public:
    CDTC();
    virtual ~CDTC();

    // Returns the frame's display time; may sleep up to the average arrival
    // interval first.
    uint64_t DoDTC(_DTCInfo& info);
    // The next DoDTC starts over; clears the A/V-sync offset. Returns 1.
    int ResetDTC();
    // Least interval between two plays: (fast ? 333 : 500) / fps ms, at
    // least 20; fps <= 0 counts as 15. fast is set for push-to-talk.
    void SetFPSforDTC(int fps, bool fast);
    // Weight of the buffered-frame corrections, clamped to 1..10. Returns 1.
    int SetBufferFlushSpeed(int speed);
    // Stored and logged; it changes no timing.
    void SetDelayByAVSync(int offset);

protected:
    // The pacing sleep; the platform's sleep, which follows the virtual
    // clock in tests.
    virtual void Sleep(uint32_t ms);

private:
    enum { RING_SIZE = 30 };

    // Starts the learning over at now for a frame at time stamp ts.
    void Restart(int64_t now, uint32_t ts);
    void UpdateArrivalTerm(int64_t interval, uint32_t skipped);
    // Returns the largest time-stamp interval of the ring.
    int UpdateTimeStampTerm(int64_t diffTS, uint32_t skipped);
    // Sleeps when the frame comes earlier than the rhythm asks; returns the
    // tick after the sleep.
    int64_t Pace(const _DTCInfo& info, int64_t now, int64_t diffDP, int maxTerm);
    int64_t DisplayTime(const _DTCInfo& info, int64_t now, int64_t interval, int64_t diffTS, int64_t tsMs);

    int m_nFlushSpeed;
    int m_nFrameCount;          // frames timed since the last restart; 0 forces one
    uint64_t m_nLastCallTick;   // 0: none
    uint32_t m_nLastTimeStamp;  // 0: none
    uint64_t m_nLastPlayTick;   // 0: none
    int avgTerm;                // average arrival interval, 33..142 ms
    uint32_t m_arrivalTerms[RING_SIZE];
    uint32_t m_timeStampTerms[RING_SIZE];
    int maxBufferTime;          // ms of buffering to aim at, at most 300
    std::atomic<int> offsetByAVSync;
    std::atomic<int> m_nMinInterval;
    uint64_t m_nPrevDisplayTime;
    int64_t m_nDisplayBase;     // smoothed tick at which time stamp 0 would be shown
    int m_nExpectedDPTerm;      // trimmed average time-stamp interval, 33..142 ms
    // The RTP time stamp carried past its 32-bit wraps, so that the display
    // base does not jump when the far end's clock wraps.
    int64_t m_nExtTimeStamp;
};

#endif  // VE_FEC_DTC_H
