/*
 * Runs the QoS steps of one channel and passes their results to its listener. RateAdaptation asks
 * IsRunDue whether a run is due, feeds m_QoS and leaves the rest to SendRequests, which compares
 * each result with the last request kept in the state record. UpdateSendPacketSize does the same
 * for the packet size under its own timing, and UpdateTemperatureInfo reports heat changes to
 * m_QoS and the link. A last value is stored only once its request has gone out, so a change found
 * while no listener is available stays pending.
 */
#include "QoSTransportEntry.h"

#include <algorithm>
#include <climits>

#include "Utility.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

constexpr int kDefaultPacketSize = 1200;  // SPLIT_PAYLOAD_SIZE
constexpr int kMinPacketSize = 400;
constexpr int kPacketSizeUnit = 200;
constexpr int kPacketHeaderSize = 40;
constexpr int kScalerFactorNone = 0;
constexpr int kScalerFactorNotSet = 15;

// Milliseconds from then to now; 0 when then is unset or later than now.
uint64_t AgeOf(uint64_t then, uint64_t now) {
    return (then != 0 && then <= now) ? now - then : 0;
}

// now - then as a signed value, so that a tick another thread stored just
// after now was taken reads as "just now" rather than as ages ago.
int64_t Since(uint64_t now, uint64_t then) {
    // With now 1000 and then 1003 the unsigned difference wraps, but the cast gives -3, which
    // fails the "greater than" tests of the callers.
    return static_cast<int64_t>(now - then);
}

// The stored grant times 1.3, truncated, held at the int range.
int HintGrant(int grant) {
    // The product is taken in 64 bits so that a large grant can't overflow before the clamp. A
    // grant of 1000 gives 1300, and 7 gives 9.
    return static_cast<int>(std::clamp<int64_t>(static_cast<int64_t>(grant) * 13 / 10, INT_MIN, INT_MAX));
}

}  // namespace

void CQoSTransportEntry::ResetForStart(int codecFps) {
    _stQoSTransportState& s = m_stState;
    s.lastBitrate = 0;
    // Starting from the codec's own rate means that a frame rate request goes out only when a
    // result differs from it.
    s.lastFps = codecFps;
    s.packetSize = kDefaultPacketSize;
    s.fecShare = 0;
    s.lastLossLevel = LOSS_LEVEL_MODERATE;
    {
        std::lock_guard<std::mutex> lock(m_stepMutex);
        // At zero, any report stored from now on counts as newer than the last run and triggers
        // one at once.
        s.lastRunTick = 0;
        s.lastPacketSizeTick = 0;
    }
    s.reportTick = 0;
    s.lastNackTick = 0;
    s.lastFrameSkipTick = 0;
    s.hintTick = 0;
    s.ulBler = 0;
    s.dlBler = 0;
    s.grant = 0;
}

KMRTransportListener* CQoSTransportEntry::Requester() const {
    return m_stState.running.load() ? m_stState.listener.load() : nullptr;
}

void CQoSTransportEntry::RateAdaptation(bool forced) {
    _stQoSTransportState& s = m_stState;
    const uint64_t now = QOZGetTickCount();

    // A forced drop requests a bitrate only. It bypasses IsRunDue and leaves lastRunTick alone, so
    // the timing of regular runs doesn't shift.
    if (forced) {
        int target = 0;
        m_QoS.ForcedBPSDrop(&target);
        KMRTransportListener* listener = Requester();
        if (target != s.lastBitrate.load() && listener != nullptr) {
            listener->QosControlHandler(s.channel, KMR_QOS_BITRATE, target, 0);
            s.fecShare = 0;
            s.lastBitrate = target;
        }
        return;
    }

    const int hintGrant = HintGrant(s.grant.load());
    // A true answer has already claimed the run by moving lastRunTick, so a run given up below for
    // lack of a record waits until the next one is due.
    if (!IsRunDue(now, hintGrant)) return;

    const uint64_t gap = AgeOf(s.hintTick.load(), now);
    const uint64_t msSinceReport = AgeOf(s.reportTick.load(), now);

    m_Link.UpdateSendBytes(s.bytesSent.load());
    PXR_RTCPQoSParam record{};
    if (m_Link.GetRtcpQoSData(&record) != 0) {
        VE_LOG(1, "[F#][%d] no QoS record from the RTCP session, run skipped", s.channel);
        return;
    }
    int indication = 0;
    m_Link.GetQoSData(&indication);
    const _CrossLayerInfo cl{s.ulBler.load(), s.dlBler.load(), hintGrant, gap};
    m_QoS.DoRateAdaptation(s.channel, &record, static_cast<unsigned long>(msSinceReport), cl);
    SendRequests(now);
}

bool CQoSTransportEntry::IsRunDue(uint64_t now, int hintGrant) {
    _stQoSTransportState& s = m_stState;
    std::lock_guard<std::mutex> lock(m_stepMutex);
    const uint64_t reportTick = s.reportTick.load();
    if (reportTick != 0 && reportTick > s.lastRunTick) {
        // The report's tick is stored, not now. If a report from 5000 is handled at 5010, one
        // stored at 5008 after the load still counts as newer on the next pass; storing 5010 would
        // lose it.
        s.lastRunTick = reportTick;
        return true;
    }
    const int64_t sinceRun = Since(now, s.lastRunTick);
    const uint64_t hintTick = s.hintTick.load();
    const bool radioBad = s.ulBler.load() > 20 || s.dlBler.load() > 20 || m_QoS.CheckGrantDrop(hintGrant);
    // Bad radio allows a run after more than 1 s, and so does a hint older than 1.5 s. Without new
    // reports, a report handled at 10000 makes the next run due at 14001, then at 16002.
    const bool due = (radioBad && sinceRun > 1000) ||
                     (hintTick != 0 && Since(now, hintTick) > 1500 && sinceRun > 1000) ||
                     (reportTick != 0 && Since(now, reportTick) > 4000 && sinceRun > 2000);
    if (due) s.lastRunTick = now;
    return due;
}

void CQoSTransportEntry::SendRequests(uint64_t now) {
    _stQoSTransportState& s = m_stState;
    int target = 0;
    int fec = 0;
    int skip = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned fps = 0;
    LongTermLossLevel level = LOSS_LEVEL_MODERATE;
    m_QoS.GetQoSData(&target, &fec, &skip, &width, &height, &fps, &level);
    KMRTransportListener* listener = Requester();
    if (!s.qosEnabled.load() || listener == nullptr) return;
    const int ch = s.channel;

    // A zero width or height means no resolution request, even though it differs from the last
    // one.
    if ((width != s.sendWidth.load() || height != s.sendHeight.load()) && width != 0 && height != 0) {
        listener->QosControlHandler(ch, KMR_QOS_RESOLUTION, static_cast<int>(width), static_cast<int>(height));
        s.sendWidth = width;
        s.sendHeight = height;
    }

    const uint64_t lastNack = s.lastNackTick.load();
    // The order test comes before the unsigned subtraction, which would wrap for a NACK stored
    // just after now was taken.
    if (lastNack != 0 && lastNack <= now && now - lastNack <= 3999) {
        // Leave room for the resends the far end is asking for.
        const int64_t upper = s.rtpfbUpperBps.load();
        // With maxKbps 1500 and 100000 bit/s of resends this is 1500000 - 110000 = 1390000. Heavy
        // resends can make it negative; rtpfbUpperBps is then the cap.
        const int64_t lessResends = int64_t(s.maxKbps.load()) * 1000 - int64_t(s.retxRate.load()) * 11 / 10;
        const int64_t cap = std::max(upper, lessResends);
        if (target > cap) {
            VE_LOG(3, "Bitrate is set to upper limit max(%d,%d) (BPS Control)\n", static_cast<int>(upper),
                   static_cast<int>(lessResends));
            target = static_cast<int>(cap);
        }
    }

    // A nonzero fec repeats the request even for an unchanged bitrate. Targets of 10000 or less
    // are not requested.
    if ((target != s.lastBitrate.load() || fec != 0) && target > 10000) {
        listener->QosControlHandler(ch, KMR_QOS_BITRATE, target, 0);
        s.lastBitrate = target;
    }

    const uint64_t lastSkip = s.lastFrameSkipTick.load();
    if (skip >= 1 && (lastSkip == 0 || Since(now, lastSkip) > 900)) {
        listener->QosControlHandler(ch, KMR_QOS_FRAME_SKIP, skip, 0);
        s.lastFrameSkipTick = QOZGetTickCount();
    }

    if (static_cast<int>(fps) != s.lastFps.load()) {
        VE_LOG(1, "frame rate changed fps = %d\n", static_cast<int>(fps));
        // Uses the bitrate stored just above, so this step has to follow the bitrate request.
        // 512000 with fec 64 gives 2000 * 192 = 384000; dividing first keeps the product small.
        const int extra = (s.lastBitrate.load() / 256) * (256 - fec);
        listener->QosControlHandler(ch, KMR_QOS_FRAMERATE, static_cast<int>(fps), extra);
        s.lastFps = static_cast<int>(fps);
    }

    if (level != s.lastLossLevel.load() && s.sessionType.load() != KMR_SESSION_TYPE_PTT) {
        listener->QosControlHandler(ch, KMR_QOS_LOSS_LEVEL, level, 0);
        s.lastLossLevel = level;
    }
}

void CQoSTransportEntry::UpdateSendPacketSize(int inputSize) {
    _stQoSTransportState& s = m_stState;
    const int ch = s.channel;
    if (!m_Link.HasRtcpSession()) {
        VE_LOG(1, "[%d] m_hRtcp is null", ch);
        return;
    }
    if (!m_Link.HasRtpSession()) {
        VE_LOG(1, "[%d] hRTPSession is null", ch);
        return;
    }
    // Held across the listener call below, so the listener must not call back into a step that
    // takes this mutex on the same thread.
    std::lock_guard<std::mutex> lock(m_stepMutex);
    const uint64_t now = QOZGetTickCount();
    const uint64_t reportTick = s.reportTick.load();
    int size;
    if (inputSize > 0) {
        VE_LOG(3, "[%d] inputSize %d", ch, inputSize);
        size = inputSize;
    } else if (reportTick > s.lastPacketSizeTick) {
        if (s.retxRate.load() > 0) {
            size = m_QoS.Cal_Packet_Size(ch, m_Link.GetSentFractionLost(), s.packetSize.load(), kPacketHeaderSize);
            // Leaves lastPacketSizeTick alone, so the same report is tried again on the next call.
            if (size <= 0) return;
        } else {
            size = kDefaultPacketSize;
        }
    } else if (reportTick != 0 && Since(now, reportTick) > 4000 && Since(now, s.lastPacketSizeTick) > 2000) {
        VE_LOG(1, "[%d] newPacketSize = SPLIT_PAYLOAD_SIZE", ch);
        size = kDefaultPacketSize;
    } else {
        return;
    }

    // Rounds down to a multiple of 200, then limits to 400..1200: 1150 gives 1000, 350 gives 400
    // and 1500 gives 1200.
    size = std::min(std::max(size / kPacketSizeUnit * kPacketSizeUnit, kMinPacketSize), kDefaultPacketSize);
    if (size != s.packetSize.load()) {
        KMRTransportListener* listener = Requester();
        if (listener != nullptr) {
            listener->QosControlHandler(ch, KMR_QOS_PACKET_SIZE, size, 0);
            s.packetSize = size;
            VE_LOG(1, "[%d] Updated m_prev_packet_size %d", ch, size);
        } else {
            VE_LOG(1, "[%d] m_fpControlListener == NULL or m_bTransportManagerRun == false", ch);
        }
    }
    // Moves on even when nothing was sent; an undelivered change then waits for a newer report,
    // the silence timeout or an explicit inputSize.
    s.lastPacketSizeTick = now;
}

int CQoSTransportEntry::UpdateTemperatureInfo() {
    const int level = GetTemperatureLevel();
    const int hot = level >= 3 ? KMR_TEMPERATURE_HOT : KMR_TEMPERATURE_NORMAL;
    // Acts only on a change between the two states, so a level moving from 3 to 4 rebuilds no
    // CNAME.
    if (hot != m_stState.hot.load()) {
        VE_LOG(1, "thrm level %d \n", level);
        m_stState.hot = hot;
        m_QoS.SetTemperature(static_cast<KMR_TEMPERATURE_LEVEL>(hot));
        m_Link.SetScalerFactorAndUpdateCName(hot ? kScalerFactorNone : kScalerFactorNotSet);
    }
    return 0;
}
