// Test access to the state a CQoS decision starts from, and the fakes the
// transport-side tests share.
#ifndef VE_TESTS_QOSTESTPEER_H
#define VE_TESTS_QOSTESTPEER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "KMRTypes.h"
#include "QoS.h"
#include "qoz/QozTesting.h"

// Lets tests put a CQoS into a chosen state, run single steps of it, and see what is asked of a
// transport listener. The peer hands out references to the live members, so a test writes the
// inputs, calls CalRatio or UpdateNetStatus, and reads the results through the same accessors.
// RecordingListener keeps requests as QosRequest values that can be compared whole.
// VirtualClockTest gives fixtures a clock that moves only when a test advances it.
class CQoSTestPeer {
public:
    // Returns the atomic itself, not a copy, so an assignment in a test is an atomic store into
    // the CQoS. The reference is valid only as long as q is.
    static std::atomic<unsigned>& Cur(CQoS& q) { return q.m_uCurrentRate; }
    static std::atomic<unsigned>& Target(CQoS& q) { return q.m_uTarget; }
    static std::atomic<unsigned>& Fps(CQoS& q) { return q.m_uFps; }
    static std::atomic<unsigned>& FrameSkip(CQoS& q) { return q.m_uFrameSkip; }
    static std::atomic<unsigned>& SendW(CQoS& q) { return q.m_uSendWidth; }
    static std::atomic<unsigned>& SendH(CQoS& q) { return q.m_uSendHeight; }
    // A plain member without synchronisation, so use it only while no other thread is running on
    // the same CQoS.
    static unsigned& OWD(CQoS& q) { return q.m_uOWD; }
    static unsigned& RefOWD(CQoS& q) { return q.m_uRefOWD; }
    static unsigned& SendingMA(CQoS& q) { return q.m_uSendingMA; }
    static unsigned& SendingOneSecond(CQoS& q) { return q.m_uSendingOneSecond; }
    static unsigned& Stable(CQoS& q) { return q.m_uStableBW; }
    static unsigned& TmmbrLimit(CQoS& q) { return q.m_uTmmbrLimit; }
    static int& StartPeriod(CQoS& q) { return q.m_nStartPeriod; }
    static unsigned& IncreaseCount(CQoS& q) { return q.m_uIncreaseCount; }
    static int& LastStep(CQoS& q) { return q.m_nLastStep; }
    static unsigned& QosCount(CQoS& q) { return q.m_uQosCount; }
    static unsigned& Loss60(CQoS& q) { return q.m_uLoss60Sum; }
    static unsigned& LossLong(CQoS& q) { return q.m_uLongTermLossSum; }
    static unsigned& ShortAvg(CQoS& q) { return q.m_uShortTermAvgLoss; }
    static unsigned& LongAvg(CQoS& q) { return q.m_uLongTermAvgLoss; }
    static bool& RecentLoss(CQoS& q) { return q.m_bRecentLoss; }
    static int& LossEvent(CQoS& q) { return q.m_nLossEvent; }
    static int& TooLow(CQoS& q) { return q.is_too_low_bitrate; }
    static double& Ratio(CQoS& q) { return q.m_dRatio; }
    static int& BadCount(CQoS& q) { return q.m_nBadCount; }
    static int& GoodCount(CQoS& q) { return q.m_nGoodCount; }
    static uint32_t& LastChangeTick(CQoS& q) { return q.m_uLastChangeTick; }
    static uint64_t& Now(CQoS& q) { return q.m_uNow; }
    static unsigned& FrameInterval(CQoS& q) { return q.m_uFrameInterval; }
    static unsigned& MaxFps(CQoS& q) { return q.m_uMaxFps; }
    static unsigned& MinFps(CQoS& q) { return q.m_uMinFps; }
    // Points to the first element and carries no length; the caller must stay within the array
    // declared in CQoS.
    static unsigned* Stables(CQoS& q) { return q.m_auStable; }
    // Works on what Target and SendingMA hold at the time of the call, so set them first.
    static void CalRatio(CQoS& q) { q.CalBitrateRatioSettingToActual(); }
    static unsigned UpdateNetStatus(CQoS& q, const PXR_RTCPQoSParam& rec, unsigned long msSinceReport,
                                    _CrossLayerInfo cl) {
        return q.UpdateNetStatus(&rec, msSinceReport, cl);
    }
};

// Every QoS request, in order.
struct QosRequest {
    int channel;
    _QOS_CONTROL_TYPE type;
    int value;
    int extra;
    // Compares all four fields, so a test that expects a request also fixes its channel and extra
    // value.
    bool operator==(const QosRequest& o) const {
        return channel == o.channel && type == o.type && value == o.value && extra == o.extra;
    }
};

// Lets gtest print a request in readable form when a comparison of request lists fails. It is
// inline because the header may be included in several test sources.
inline std::ostream& operator<<(std::ostream& os, const QosRequest& r) {
    return os << "{ch " << r.channel << ", type " << r.type << ", " << r.value << ", " << r.extra << "}";
}

class RecordingListener : public KMRTransportListener {
public:
    void QosControlHandler(int channel, _QOS_CONTROL_TYPE type, int value, int extra) override {
        requests.push_back({channel, type, value, extra});
    }
    // Returns a filtered copy in arrival order and leaves the recorded list as it is, so it can be
    // called repeatedly for different types.
    std::vector<QosRequest> OfType(_QOS_CONTROL_TYPE type) const {
        std::vector<QosRequest> out;
        for (const QosRequest& r : requests)
            if (r.type == type) out.push_back(r);
        return out;
    }
    // Nothing here clears the list; a test that checks in phases has to do that itself.
    std::vector<QosRequest> requests;
};

// The tests run on the virtual clock, from a tick far from 0.
class VirtualClockTest : public ::testing::Test {
protected:
    // In ms this is 1000 s, so looking back over a window such as 60 s does not go below tick 0.
    static constexpr uint64_t kStart = 1000000;
    // A fixture that overrides SetUp has to call this one before it starts anything that reads the
    // clock.
    void SetUp() override { QOZVirtualClockEnable(kStart); }
    // gtest calls this after a failed assertion too, so the virtual clock does not stay on for the
    // next test.
    void TearDown() override { QOZVirtualClockDisable(); }
};

#endif  // VE_TESTS_QOSTESTPEER_H
