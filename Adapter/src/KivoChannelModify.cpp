// Renegotiated media of a running session: SRTP keys, far-end address,
// codecs, RTCP and QoS, with a media restart only when the sending session's
// codec changed.
#include <cstring>

#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

enum class SrtpChange { None, Disable, Rekey };

bool SameKey(const uint8_t* a, uint32_t aLength, const uint8_t* b, uint32_t bLength) {
    if (aLength != bLength) return false;
    if (!a || !b) return a == b;
    return memcmp(a, b, aLength) == 0;
}

// A downgrade only when the client gives no record for a protected
// channel; no change only for the very keys in force.
SrtpChange DecideSrtp(const SrtpInfo* requested, const SrtpInfo* stored, KivoSrtpState state) {
    if (!requested) return state != KIVO_SRTP_OFF ? SrtpChange::Disable : SrtpChange::None;
    if (requested->algorithm == KIVO_SRTP_AES_GCM) return SrtpChange::None;
    if (!stored || state != KIVO_SRTP_KEYED) return SrtpChange::Rekey;
    if (SameKey(requested->sendKey, requested->sendKeyLength, stored->sendKey, stored->sendKeyLength) &&
        SameKey(requested->recvKey, requested->recvKeyLength, stored->recvKey, stored->recvKeyLength))
        return SrtpChange::None;
    return SrtpChange::Rekey;
}

// 1 when the record limits slices.
int PacketizationClass(int headerSpacing) { return headerSpacing != 0 ? 1 : 0; }

}  // namespace

bool KivoConcreteAdapter::CheckCodecChange(bool isSending, const _stKMR_CodecInfo* current,
                                           const CodecInfo* requested) {
    if (!current || !requested || !isSending) return false;
    if (requested->width != current->imgWidth || requested->height != current->imgHeight ||
        requested->fps != current->fps)
        return true;
    const int lastBitrate = mLastBitrate.load();
    if (requested->bitrate != lastBitrate) {
        VE_LOG(1, "[Kivo] mLastBitrate %d -> new bitrate %d", lastBitrate, requested->bitrate);
        return true;
    }
    const int oldClass = PacketizationClass(current->headerSpacing);
    const int newClass = requested->packetizationMode != 1 ? 1 : 0;
    if (oldClass != newClass) {
        VE_LOG(4, "[Kivo] packetization mode is changed %d->%d", oldClass, newClass);
        return true;
    }
    return false;
}

// A re-key closes the old contexts and sets the new keys; the engine keeps
// the channel protected in between and after a failed set-up, dropping
// every packet until keys come. Only the client's downgrade (no record)
// lets packets go in the clear again.
int KivoConcreteAdapter::ModifySrtp(SessionInfo& session, int channel, SrtpInfo* srtp) {
    switch (DecideSrtp(srtp, session.mSrtpInfo, session.mSrtpState)) {
        case SrtpChange::None:
            VE_LOG(1, "SRTP paramater No change found");
            return 0;
        case SrtpChange::Disable:
            if (mEngine->KMR_DowngradeSRTP(channel) != 0) {
                VE_LOG_HOOK("[F#][Kivo] Disable SRTP Failed!! -> Exit");
                return -1;
            }
            VE_LOG(1, "[Kivo] no SRTP record: SRTP switched off (sessionId=%d)", session.mId);
            // The copy goes with the protection, so that a later record with
            // the old keys is seen as a change and keys the channel again.
            delete session.mSrtpInfo;
            session.mSrtpInfo = nullptr;
            session.mSrtpState = KIVO_SRTP_OFF;
            return 0;
        case SrtpChange::Rekey:
            break;
    }
    if (session.mSrtpState != KIVO_SRTP_OFF) {
        if (mEngine->KMR_DisableSRTP(channel) != 0) {
            VE_LOG_HOOK("[F#][Kivo] Disable SRTP Failed!! -> Exit");
            return -1;
        }
    } else {
        VE_LOG(1, "SRTP Enabled");
    }
    session.setSrtpInfo(srtp);
    // Until the set-up succeeds the channel holds no keys; a failed one
    // leaves it protected and closed.
    session.mSrtpState = KIVO_SRTP_UNKEYED;
    if (EnableSuiteSrtp(channel, *srtp) != 0) {
        VE_LOG_HOOK("[F#][Kivo] Enable  SRTP Failed!! -> Exit");
        return -1;
    }
    session.mSrtpState = KIVO_SRTP_KEYED;
    return 0;
}

int KivoConcreteAdapter::ModifyChannel(int sessionId, KivoConfigInfo* info) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    if (!info) {
        VE_LOG_HOOK("[F#][Kivo] KivoConfigInfo is NULL!! -> Exit");
        return -1;
    }
    const int channel = ChannelOf(*session);
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[Kivo] no channel (sessionId=%d)", sessionId);
        return -1;
    }
    ConnectionInfo* connection = info->ConnectionInfo;
    CodecInfo* codec = info->CodecInfo;
    QosInfo* qos = info->QosInfo;
    SrtpInfo* srtp = info->SrtpInfo;
    KivoApplyCodecSizeRule(connection, codec, qos ? qos->operatorMode : getOperatorMode());

    if (ModifySrtp(*session, channel, srtp) != 0) return -1;

    if (connection) {
        ConnectionInfo& stored = *session->mConnectionInfo;
        if (connection->remotePort == 0 || connection->remotePort == stored.remotePort) {
            VE_LOG(1, "[Kivo] set same remotePort");
        } else {
            mEngine->KMR_SetRemotePort(channel, static_cast<unsigned short>(connection->remotePort));
            mEngine->KMR_SetRTCPRemotePort(channel, static_cast<unsigned short>(connection->remotePort + 1));
            stored.remotePort = connection->remotePort;
            if (g_engBinary.load()) VE_LOG(3, "[Kivo] remotePort %d", stored.remotePort);
        }
        if (connection->remoteIP != stored.remoteIP) {
            mEngine->KMR_SetRemoteIP(channel, connection->remoteIP.c_str());
            stored.remoteIP = connection->remoteIP;
        } else {
            VE_LOG(1, "[Kivo] set same remoteIp");
        }
    } else {
        VE_LOG(1, "[Kivo] KivoConfigInfo.ConnectionInfo is NULL!!");
    }

    const bool sending = sessionId == getSendingSessionId();
    const bool restart = CheckCodecChange(sending, session->mSendCodecInfo, codec);
    if (codec) {
        mLastBitrate.store(codec->bitrate);
        session->setSendCodecInfo(*codec);
        session->setRecvCodecInfo(*codec);
    } else {
        VE_LOG_HOOK("[F#][Kivo] KivoConfigInfo.CodecInfo is NULL!!");
    }
    if (qos) {
        session->mRtcpInterval = sessionId >= KIVO_PTT_SESSION_MIN ? 2500 : 2000;
        session->setQosInfo(*qos);
    } else {
        VE_LOG(1, "[Kivo] KivoConfigInfo.QosInfo is NULL!!");
    }
    if (srtp && srtp->algorithm != KIVO_SRTP_AES_GCM) {
        if (session->mSrtpInfo) session->setSrtpInfo(srtp);
    } else {
        VE_LOG(1, "[Kivo] KivoConfigInfo.SrtpInfo is NULL!!");
    }
    if (SetRTCP(sessionId, KivoRtcpWanted(sessionId, qos)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetRTCP() Failed!! -> Exit");
        return -1;
    }
    if (SetCodec(sessionId, sending, restart) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetCodec() Failed!! -> Exit");
        return -1;
    }
    if (!qos) return 0;
    if (SetQos(sessionId) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetQos() Failed!! -> Exit");
        return -1;
    }
    return 0;
}
