// The QoS request handler: what the channel transports' rate control
// decides reaches the channel's sender and encoder here, one request at a
// time, on the transports' threads. It never takes the hub mutex, because
// the control manager also calls it on itself while sending starts and
// stops under that mutex.
#include "CEncoder.h"
#include "ControlManager.h"
#include "qoz/QozLog.h"

namespace {

// Frame rates outside this range are replaced by the default.
constexpr int kMinQosFps = 1;
constexpr int kMaxQosFps = 30;
constexpr int kDefaultQosFps = 15;

void Report(QosReportCallback callback, int bitrate, int width, int height) {
    if (callback != nullptr) callback(bitrate, width, height, -1, -1);
}

}  // namespace

int CControlManager::SetQoSCbHandler(QosReportCallback callback) {
    Lock();
    m_pfnQosReport.store(callback);
    Unlock();
    return 0;
}

int CControlManager::SetFPS(int channel, int fps) {
    VE_LOG(3, "FPS = %d\n", fps);
    m_LocalSender.SetFPS(channel, fps);
    return 0;
}

void CControlManager::QosControlHandler(int channel, _QOS_CONTROL_TYPE type, int value, int extra) {
    VE_LOG(1, "QosControlHandler() is called. channel =%d type = %d, value = %d\n", channel, static_cast<int>(type),
           value);
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "Sender[%d] :null, pass \n", channel);
        return;
    }
    // The sender hands out its encoder only with its record, so a missing
    // record and a record without encoder look alike here.
    CEncoder* encoder = m_LocalSender.GetEncoder(channel);
    if (encoder == nullptr) {
        VE_LOG(1, "Sender[%d] :null, pass \n", channel);
        return;
    }
    if (!encoder->IsEncoderReady()) {
        VE_LOG(1, "Sender[%d]->IsEncoderReady: false, pass\n", channel);
        return;
    }
    if (static_cast<unsigned int>(type) > static_cast<unsigned int>(KMR_QOS_CONTROL_TYPE_MAX)) return;

    const QosReportCallback report = m_pfnQosReport.load();
    switch (type) {
        case KMR_QOS_FRAMERATE:
            if (value >= kMinQosFps && value <= kMaxQosFps) {
                SetFPS(channel, value);
            } else {
                VE_LOG(1, "[F#]frame rate information is wrong, We fix it to 15. value = %d\n", value);
                SetFPS(channel, kDefaultQosFps);
            }
            break;
        case KMR_QOS_BITRATE:
            // A rate of zero or less would stall the encoder; it is neither
            // applied nor announced to the client.
            if (value <= 0) {
                VE_LOG(1, "[F#]bit rate %d refused\n", value);
                break;
            }
            m_LocalSender.SetBPS(channel, value);
            Report(report, value, -1, -1);
            break;
        case KMR_QOS_IFRAME:
            m_LocalSender.SetIRefresh(channel);
            break;
        case KMR_QOS_RESOLUTION:
            // The sender refuses sizes it cannot hold; an empty size is not
            // announced either.
            m_LocalSender.SetResolution(channel, value, extra);
            if (value > 0 && extra > 0) Report(report, -1, value, extra);
            break;
        case KMR_QOS_LOSS_LEVEL:
            encoder->SetLongTermLossLevel(value);
            VE_LOG(1, "LONGTERMLOSSLEVEL value = %d \n", value);
            break;
        case KMR_QOS_FRAME_SKIP:
            m_LocalSender.RaiseFrameSkipCount(value);
            break;
        case KMR_QOS_PACKET_SIZE:
            m_LocalSender.SetPacketSize(channel, value);
            break;
        case KMR_QOS_AI_DOWNSCALE:
            m_LocalSender.SetAllowVireoDn(channel, value >= 1);
            break;
        case KMR_QOS_FORCED_GOP:
            // A GoP of no length would make every frame an I-frame.
            if (value <= 0) {
                VE_LOG(1, "[F#]GoP of %d s refused\n", value);
                break;
            }
            m_LocalSender.SetForceGoP(channel, value);
            break;
    }
}
