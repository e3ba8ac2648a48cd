// Pushing one session's stored records into its channel: addresses, RTCP,
// codecs, and the QoS settings with their rate rules.
#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Hands the stored records of one session to its engine channel and works out the bitrate and
// frame rate limits that go with them. Each setter finds the session by id, reads the copies kept
// in its record and leaves at the first engine call that fails, without taking back what was
// already set. The records must therefore be stored before a setter runs, and undoing a partial
// set-up is the caller's task. The rate limits are a pure calculation from codec, AVPF flag,
// operator mode and session id, used by the QoS setter.
constexpr int kRtcpBandwidth = 10000;
// 76800 pixels. The comparisons are strict, so 320 x 240 itself still counts as small.
constexpr int kQvgaPixels = 320 * 240;
// 55 is 32 + 16 + 4 + 2 + 1, one bit for each of the five messages. It applies only when AVPF is
// on and the record brings no mask of its own.
constexpr unsigned kDefaultAvpfMask = 55;  // TRR interval, generic NACK, PLI, FIR and TMMBR

// Cuts the fraction off instead of rounding: 100001 at 0.9 gives 90000.
int Scaled(int value, double factor) { return static_cast<int>(value * factor); }

}  // namespace

// Picks a maximum and a candidate minimum by separate chains of rules, then caps the minimum. In
// both chains the first match wins, so the order of the tests is part of the rule. For 384000
// bit/s H.264 at 640 x 480 without AVPF, in mode 1 and with an id below KIVO_PTT_SESSION_MIN, the
// maximum is 460800 and the minimum 384000.
KivoRateLimits KivoComputeRateLimits(const _stKMR_CodecInfo& codec, bool avpf, int mode, int sessionId) {
    const int b = codec.bitrate;
    const int f = codec.fps;
    // Widened before the multiplication, not after it.
    const long p = static_cast<long>(codec.imgWidth) * codec.imgHeight;
    const bool h263 = codec.type == KMR_CODEC_H263;
    const bool h265 = codec.type == KMR_CODEC_H265;
    const bool mode456 = KivoModeIn(mode, {4, 5, 6});
    // With AVPF, 640 x 480 at 30 fps qualifies; the same size at 15 fps, or 320 x 240 at 30 fps,
    // does not.
    const bool highRateVideo = avpf && (f == 24 || f == 30) && p > kQvgaPixels;
    const int floor = p > kQvgaPixels ? 256000 : (mode == 2 ? 100000 : 192000);

    int maxBitrate;
    // H.263 comes first and so keeps its 0.9 even for a PTT id. The PTT test in turn precedes the
    // mode rules: 384000 stays 384000 for a PTT session in mode 9, while a lower id in that mode
    // gets 422400.
    if (h263) {
        maxBitrate = Scaled(b, 0.9);
    } else if (sessionId >= KIVO_PTT_SESSION_MIN) {
        maxBitrate = b;
    } else if (KivoModeIn(mode, {9, 16, 17, 262})) {
        maxBitrate = Scaled(b, 1.1);
    } else if (!avpf && mode456 && h265) {
        maxBitrate = b;
    } else {
        maxBitrate = Scaled(b, 1.2);
    }

    int candidate;
    // Tested before H.263, so this fixed value replaces both the 0.7 share and the 256000 floor
    // that the picture size would give.
    if (highRateVideo) {
        candidate = 192000;
    } else if (h263) {
        candidate = Scaled(b, 0.7);
    } else if (!avpf && mode456) {
        candidate = 320000;
    } else if (!avpf) {
        // Without AVPF the minimum does not drop below the codec's own bitrate, unless the cap
        // below lowers it.
        candidate = floor > b ? floor : b;
    } else {
        candidate = floor;
    }

    KivoRateLimits limits;
    limits.maxBitrate = maxBitrate;
    // Keeps the minimum from exceeding the maximum at low bitrates. For 100000 bit/s H.264 at 320
    // x 240 with AVPF in mode 1, the candidate is 192000 but the maximum 120000, so both limits
    // become 120000.
    limits.minBitrate = candidate < maxBitrate ? candidate : maxBitrate;
    limits.maxFps = f;
    // A minimum equal to the maximum leaves the frame rate no room; only the two cases named here
    // may go down to 5.
    limits.minFps = (highRateVideo || (!avpf && mode456 && h265)) ? 5 : f;
    return limits;
}

// Null unless the session also has a connection record, so callers may dereference mConnectionInfo
// without a test of their own. The shared_ptr they get keeps the record alive while they hold
// references into it.
std::shared_ptr<SessionInfo> KivoConcreteAdapter::ConnectedSession(int sessionId) {
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session || !session->mConnectionInfo) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return nullptr;
    }
    return session;
}

int KivoConcreteAdapter::calculateRtcpInterval(int, int, int) { return 2000; }

int KivoConcreteAdapter::SetConnection(int sessionId) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = ConnectedSession(sessionId);
    if (!session) return -1;
    const int channel = ChannelOf(*session);
    const ConnectionInfo& c = *session->mConnectionInfo;
    // Addresses and ports are logged only when g_engBinary is set.
    if (g_engBinary.load())
        VE_LOG(3, "[Kivo] %s %d, %s %d", c.localIP.c_str(), c.localPort, c.remoteIP.c_str(), c.remotePort);
    if (!KMR_IsValidChannel(channel) || mEngine->KMR_SetRemoteIP(channel, c.remoteIP.c_str()) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRemoteIP() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetRemotePort(channel, static_cast<unsigned short>(c.remotePort)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRemotePort() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetLocalIP(channel, c.localIP.c_str()) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetLocalIP() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetLocalPort(channel, static_cast<unsigned short>(c.localPort)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetLocalPort() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
    return 0;
}

// The RTCP ports are set even when RTCP is being switched off. ModifyChannel() calls this after
// storing a new far-end port, so the ports must come from the record each time.
int KivoConcreteAdapter::SetRTCP(int sessionId, bool enable) {
    VE_LOG(1, "[Kivo] SetRTCP() Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = ConnectedSession(sessionId);
    if (!session) return -1;
    const int channel = ChannelOf(*session);
    const ConnectionInfo& c = *session->mConnectionInfo;
    if (!KMR_IsValidChannel(channel) ||
        mEngine->KMR_EnableRTCP(channel, enable, session->mRtcpInterval, kRtcpBandwidth) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_EnableRTCP() Failed!! -> Exit");
        return -1;
    }
    // RTCP uses the port after the media port on both sides: media on 5004 means RTCP on 5005.
    if (mEngine->KMR_SetRTCPRemotePort(channel, static_cast<unsigned short>(c.remotePort + 1)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRTCPRemotePort() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetRTCPLocalPort(channel, static_cast<unsigned short>(c.localPort + 1)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetRTCPLocalPort() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
    return 0;
}

// Puts the stored codecs on the channel. With sending the camera restarts at the send codec's size
// and rate; with restart the media are stopped before the change and started after it, which a
// first start does not need.
int KivoConcreteAdapter::SetCodec(int sessionId, bool sending, bool restart) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session || !session->mSendCodecInfo || !session->mRecvCodecInfo) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    // Taken before the media stop and handed back at the restart, so that a codec change does not
    // alter the direction.
    const int status = StateStatus(*session);
    _stKMR_CodecInfo* send = session->mSendCodecInfo;
    if (send->type == 0) {
        VE_LOG_HOOK("[F#][Kivo] Codec not set");
        return -1;
    }
    const int channel = ChannelOf(*session);
    // A negative channel means there is nothing to configure, which counts as success; the records
    // stay stored. A channel number that is not negative but invalid fails below.
    if (channel < 0) {
        VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
        return 0;
    }
    if (!KMR_IsValidChannel(channel)) return -1;
    // A failure after the media were stopped for the change leaves them
    // stopped: half-changed codecs are not started again. The client hears of
    // it through the failed modification and may resume the session.
    auto fail = [](const char* line) {
        VE_LOG_HOOK("%s", line);
        return -1;
    };
    // Must precede the codec calls: on a restart the codecs are exchanged only while the media
    // stand still.
    if (restart && mEngine->KMR_StopFDSR(channel) != 0) return fail("[F#][Kivo] KMR_StopFDSR() Failed!! -> Exit");
    if (mEngine->KMR_SetSendCodec(channel, send) != 0) return fail("[F#][Kivo] KMR_SetSendCodec() Failed!! -> Exit");
    VE_LOG(1, "[Kivo] send codec %d, %d fps, %d bit/s, %d x %d", send->type, send->fps, send->bitrate,
           send->imgWidth, send->imgHeight);
    if (mEngine->KMR_SetRecvCodec(channel, session->mRecvCodecInfo) != 0)
        return fail("[F#][Kivo] KMR_SetRecvCodec() Failed!! -> Exit");
    VE_LOG(1, "[Kivo] recv codec %d, payload type %d", session->mRecvCodecInfo->codec,
           session->mRecvCodecInfo->payloadFormat);
    // The far-end picture area takes the send codec's size; both codec records are filled from the
    // same client record.
    if (mEngine->KMR_SetRemoteDisplayPosition(channel, 0, 0, static_cast<unsigned>(send->imgWidth),
                                              static_cast<unsigned>(send->imgHeight)) != 0)
        return fail("[F#][Kivo] KMR_SetRemoteDisplayPosition() Failed!! -> Exit");
    if (sending && RestartCamera(send->imgWidth, send->imgHeight, send->fps) == -1)
        return fail("[F#][Kivo] KMR_SetInputSource() Failed!! -> Exit");
    if (restart && mEngine->KMR_StartFDSR(channel, static_cast<_KMR_CHANNEL_STATUS>(status)) != 0)
        return fail("[F#][Kivo] KMR_StartFDSR() Failed!! -> Exit");
    VE_LOG(1, "[Kivo] End: sessionId=%d, channelId=%d", sessionId, channel);
    return 0;
}

// Applies the session's QoS record: operator mode, orientation signalling, rate limits, AVPF and
// media timeouts. It needs the send codec record too, because the limits are computed from it, so
// a new codec has to be stored before this runs.
int KivoConcreteAdapter::SetQos(int sessionId) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    if (!session->mQosInfo || !session->mSendCodecInfo) {
        VE_LOG_HOOK("[F#][Kivo] Cannot Get QosInfo or CodecInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    const int channel = ChannelOf(*session);
    const QosInfo& q = *session->mQosInfo;
    // This session's own mode throughout, whatever another session stores.
    const int mode = q.operatorMode;
    mOpCode.store(mode);
    setOperatorMode(mode);
    VE_LOG(1, "[Kivo] operator mode %d", mode);
    // With CVO off the granularity is sent as 0, whatever the record holds.
    if (!KMR_IsValidChannel(channel) ||
        mEngine->KMR_SetCVOGranularity(channel, q.cvo ? 1 : 0, q.cvo ? static_cast<unsigned>(q.cvoGranularity) : 0) !=
            0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetCVOGranularity() Failed!! -> Exit");
        return -1;
    }
    // This call takes no channel: the orientation is set for the engine as a whole, and here a
    // failure ends the set-up, while ConfigureStartChannel() only logs it.
    if (mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), HeldFront()) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetDeviceOrientation() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_EnableQOS(channel, true, nullptr) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_EnableQOS() Failed!! -> Exit");
        return -1;
    }
    const KivoRateLimits limits = KivoComputeRateLimits(*session->mSendCodecInfo, q.avpf, mode, sessionId);
    if (mEngine->KMR_QOSConfigure(channel, static_cast<unsigned>(limits.maxBitrate),
                                  static_cast<unsigned>(limits.minBitrate), static_cast<unsigned>(limits.maxFps),
                                  static_cast<unsigned>(limits.minFps), static_cast<_VFU_TYPE>(0)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_QosConfigure() Failed!! -> Exit");
        return -1;
    }
    // A mask in the record wins, even with AVPF off. Without one, AVPF on gives 55 and AVPF off
    // gives 0.
    const unsigned mask = q.avpfMask != 0 ? static_cast<unsigned>(q.avpfMask) : (q.avpf ? kDefaultAvpfMask : 0);
    if (mEngine->KMR_SetAVPFType(channel, q.avpf ? 1 : 0, mask) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetAVPFType() Failed!! -> Exit");
        return -1;
    }
    if (mEngine->KMR_SetMediaConfig(channel, q.timeOutOnBoth, q.rtpTimeout, q.rtpKeepAlive ? 1 : 0,
                                    q.keepAliveInterval, q.rtcpTimeout, q.mtuSize) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetMediaConfig() Failed!! -> Exit");
        return -1;
    }
    return 0;
}
