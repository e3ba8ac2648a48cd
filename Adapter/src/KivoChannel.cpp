// Session start (with its unwinding), stop, hold, resume and direction change.
#include <cstring>

#include "KivoAdapter.h"
#include "NorvelVideoEngineLib.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Runs a session's life on one engine channel: start, stop, hold, resume and change of direction.
// A start creates the channel, files a record for the session id, copies the client's records into
// it, configures the channel from those copies, then sets SRTP, transport and media going in that
// order; a failure on the way unwinds it. The later operations look the record up by id and take
// its operation mutex, so that work on one session runs one at a time. The direction goes as an
// event to the session's state, and the status read back from there is what the engine gets.
KMR_SESSION_TYPE SessionTypeOf(int sessionId) {
    if (sessionId < KIVO_TYPE0_SESSION_END) return KMR_SESSION_TYPE_0;
    // Reached only by ids at or above KIVO_TYPE0_SESSION_END, so the default type covers the ids
    // from there up to, but not including, KIVO_PTT_SESSION_MIN.
    if (sessionId < KIVO_PTT_SESSION_MIN) return KMR_SESSION_TYPE_DEFAULT;
    return KMR_SESSION_TYPE_PTT;
}

}  // namespace

// The codec size that some operators impose on a flagged connection.
void KivoApplyCodecSizeRule(const ConnectionInfo* connection, CodecInfo* codec, int operatorMode) {
    if (!connection || !codec) return;
    // Writes into the caller's own codec record, so it must run before that record is copied into
    // the session or compared with the stored one. With flag 1 and mode 16 a 720 x 1280 request
    // becomes 480 x 640; with mode 2, or flag 0, it stays as it came.
    if (connection->flag >= 1 && KivoModeIn(operatorMode, {9, 16, 17, 262})) {
        codec->width = 480;
        codec->height = 640;
    }
}

// RTCP is off only for an id from KIVO_PTT_SESSION_MIN up whose QoS record has both RTCP values at
// 0. Without a QoS record, or with a lower id, the answer is true whatever the values are.
bool KivoRtcpWanted(int sessionId, const QosInfo* qos) {
    return !(qos && sessionId >= KIVO_PTT_SESSION_MIN && qos->rtcpValue1 == 0 && qos->rtcpValue2 == 0);
}

// The match is exact, case included. 0 means that the name has no code here, and callers must
// treat it as a failure, not as a suite.
int KivoCryptoSuiteCode(const std::string& suite) {
    if (suite == "AES_CM_128_HMAC_SHA1_80") return 1;
    if (suite == "AES_CM_128_HMAC_SHA1_32") return 2;
    if (suite == "NULL_HMAC_SHA1_80") return 5;
    return 0;
}

// Crypto-suite keying. A suite without a code reaches the engine as 0,
// which it refuses while keeping the channel protected: a client that asked
// for protection never gets a channel in the clear instead.
int KivoConcreteAdapter::EnableSuiteSrtp(int channel, const SrtpInfo& srtp) {
    const int sendCode = KivoCryptoSuiteCode(srtp.sendCryptoSuite);
    const int recvCode = KivoCryptoSuiteCode(srtp.recvCryptoSuite);
    if (sendCode == 0 || recvCode == 0) VE_LOG(1, "[F#][Kivo] unknown crypto suite");
    if (!KMR_IsValidChannel(channel)) return -1;
    const int result =
        mEngine->KMR_EnableSRTP(channel, sendCode, reinterpret_cast<char*>(srtp.sendKey), srtp.sendKeyLength,
                                recvCode, reinterpret_cast<char*>(srtp.recvKey), srtp.recvKeyLength);
    // An unknown suite in either direction fails the call even if the engine returned 0, so that
    // the start unwinds and a modification leaves the session marked as unkeyed.
    return sendCode == 0 || recvCode == 0 ? -1 : result;
}

// Returns 0 with media running, or -1 with the channel given back. The steps depend on their
// order: the record must be in the map before configuration, because the Set methods find it by
// id, and the client's data must be in the record before they read it.
int KivoConcreteAdapter::StartChannel(int sessionId, int direction, KivoConfigInfo* info) {
    VE_LOG_HOOK("[Kivo] Begin: sessionId=%d, direction=%d, info=%p", sessionId, direction, static_cast<void*>(info));
    // An early way out that saves creating a channel. It does not reserve the id; the insertion
    // below decides that.
    if (HasSession(sessionId)) {
        VE_LOG(1, "[E#] CHBF : Start already!! (sessionId=%d)", sessionId);
        return -1;
    }
    // A missing engine gives -1 as the channel, so that it takes the same failure path as a
    // refused creation.
    const int channel = mEngine ? mEngine->KMR_CreateChannel() : -1;
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[E#] CHBF : CreateChannel Failed");
        return -1;
    }
    VE_LOG(1, "[Kivo] channel %d created", channel);
    std::shared_ptr<SessionInfo> session = InsertSession(sessionId, channel);
    if (!session) {
        // Another start of the same id got in between; its record and channel
        // stay its own.
        VE_LOG(1, "[E#] CHBF : Start already!! (sessionId=%d)", sessionId);
        // Only the channel made by this call is deleted. UnwindStart() would be wrong here, since
        // it ends the session by id and would hit the other start's record.
        mEngine->KMR_DeleteChannel(channel);
        return -1;
    }
    // A stop from the client's handler of this session's first events waits
    // until the start is done.
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    mEngine->KMR_SetSessionType(channel, SessionTypeOf(sessionId));

    bool srtpTried = false;
    // Every failure from here on must leave through this lambda, or the channel and the record
    // stay behind and the id cannot start again. It captures srtpTried by reference and so sees
    // the value at the moment of failure. The local shared_ptr keeps the record, and the mutex
    // locked in it, alive after the unwinding has dropped the session.
    auto fail = [&](const char* line) {
        if (line) VE_LOG(1, "%s", line);
        UnwindStart(sessionId, channel, srtpTried);
        return -1;
    };
    if (!info) return fail("[E#] CHBF : KivoConfigInfo is NULL");
    // No line is passed on because StoreStartRecords() has logged its own.
    if (!StoreStartRecords(*session, *info)) return fail(nullptr);
    if (const char* line = ConfigureStartChannel(sessionId, channel, direction, *info)) return fail(line);
    // The state moves before keys and transport are set up; the status it yields is kept for
    // KMR_StartFDSR() below.
    const int status = StartTransition(*session, direction);
    if (const char* line = StartSrtp(channel, *info, srtpTried)) return fail(line);
    // Set only after the keys were accepted. ModifySrtp() relies on this state to tell whether the
    // stored keys are in force and whether a missing record means a downgrade.
    if (info->SrtpInfo) session->mSrtpState = KIVO_SRTP_KEYED;
    if (mEngine->KMR_StartTransport(channel) != 0) return fail("[E#] CHBF : KMR_StartTransport() Failed");
    VE_LOG(1, "[Kivo] transport started");
    if (mEngine->KMR_StartFDSR(channel, static_cast<_KMR_CHANNEL_STATUS>(status)) != 0)
        return fail("[E#] CHBF : KMR_StartFDSR() Failed");
    VE_LOG(1, "[Kivo] media started, status %d", status);
    VE_LOG(1, "[E#] CHBS : sessionId=%d", sessionId);
    return 0;
}

// The record is made, and dropped when the id is taken, outside the map
// mutex: both log.
std::shared_ptr<SessionInfo> KivoConcreteAdapter::InsertSession(int sessionId, int channel) {
    auto session = std::make_shared<SessionInfo>(sessionId);
    // The channel is filled in before the record is published, so that no other thread can find
    // the session without it.
    session->mChannelId = channel;
    bool inserted;
    {
        KivoMapLock lock(mSessionMapMutex);
        // emplace() leaves an existing entry untouched and reports false, which makes the test and
        // the insertion one step under the lock.
        inserted = mSessionMap.emplace(sessionId, session).second;
    }
    if (!inserted) return nullptr;
    VE_LOG(4, "[Kivo] new session record %d on channel %d", sessionId, channel);
    return session;
}

// The session's copies of the client's records; false (after its line)
// without a connection or codec record.
bool KivoConcreteAdapter::StoreStartRecords(SessionInfo& session, KivoConfigInfo& info) {
    VE_LOG(1, "[Kivo] records: connection=%p codec=%p qos=%p", static_cast<void*>(info.ConnectionInfo),
           static_cast<void*>(info.CodecInfo), static_cast<void*>(info.QosInfo));
    if (info.QosInfo) {
        // The operator mode is shared by the whole adapter: the session that stored it last wins.
        // SetQos() and ResumeChannel() therefore store their session's mode again.
        mOpCode.store(info.QosInfo->operatorMode);
        setOperatorMode(info.QosInfo->operatorMode);
    }
    // Without a QoS record the mode stored last, possibly by another session, decides on the size
    // rule.
    const int mode = info.QosInfo ? info.QosInfo->operatorMode : mOpCode.load();
    // Must come before the codec copies below, so that the send and the receive record both hold
    // the imposed size.
    KivoApplyCodecSizeRule(info.ConnectionInfo, info.CodecInfo, mode);
    if (!info.ConnectionInfo) {
        VE_LOG_HOOK("[F#][Kivo] KivoConfigInfo.ConnectionInfo is NULL!!");
        return false;
    }
    session.setConnectionInfo(*info.ConnectionInfo);
    if (g_engBinary.load())
        VE_LOG(3, "[Kivo] localPort %d remotePort %d", info.ConnectionInfo->localPort, info.ConnectionInfo->remotePort);
    if (!info.CodecInfo) {
        VE_LOG_HOOK("[F#][Kivo] KivoConfigInfo.CodecInfo is NULL!!");
        return false;
    }
    // CheckCodecChange() compares a later request with this value and not with the session's codec
    // record, so it has to follow each codec record that is stored.
    mLastBitrate.store(info.CodecInfo->bitrate);
    session.setSendCodecInfo(*info.CodecInfo);
    session.setRecvCodecInfo(*info.CodecInfo);
    VE_LOG(1, "[Kivo] codec records stored");
    // Unlike the connection and the codec, QoS may be missing: the start goes on, SetQos() is
    // skipped and RTCP runs with the interval the record was created with.
    if (!info.QosInfo) {
        VE_LOG_HOOK("[F#][Kivo] KivoConfigInfo.QosInfo is NULL!!");
    } else {
        // SetRTCP() reads the interval from the record, so it must be set before the channel is
        // configured.
        session.mRtcpInterval = session.mId >= KIVO_PTT_SESSION_MIN ? 2500 : 2000;
        session.setQosInfo(*info.QosInfo);
        VE_LOG(1, "[Kivo] QoS record stored");
    }
    if (info.SrtpInfo) {
        session.setSrtpInfo(info.SrtpInfo);
    } else {
        VE_LOG(1, "[Kivo] no SRTP record");
    }
    if (info.SrtcpInfo) {
        session.setSrtcpInfo(info.SrtcpInfo);
    } else {
        VE_LOG(1, "[Kivo] no SRTCP record");
    }
    return true;
}

// Addresses, RTCP, codecs, QoS, far-end surface and orientation of a new
// session; null on success, else the failure line.
const char* KivoConcreteAdapter::ConfigureStartChannel(int sessionId, int channel, int direction,
                                                      KivoConfigInfo& info) {
    // Only ids below KIVO_TYPE0_SESSION_END get this setting. StopChannel() and UnwindStart() test
    // the same limit to take it back, so the three conditions must stay alike.
    if (sessionId < KIVO_TYPE0_SESSION_END) {
        if (mEngine->KMR_DisablePeerDimension(channel, true) != 0) return "[E#] CHBF : KMR_DisablePeerDimension() Failed";
        VE_LOG(1, "[Kivo] peer dimension off");
    }
    if (SetConnection(sessionId) != 0) return "[E#] CHBF : SetConnection() Failed";
    if (SetRTCP(sessionId, KivoRtcpWanted(sessionId, info.QosInfo)) != 0) return "[E#] CHBF : SetRTCP() Failed";
    const bool sending = direction == KMR_STATUS_SENDONLY || direction == KMR_STATUS_SENDRECV;
    // The camera is started only for a direction that sends. No media restart is asked for, since
    // media do not run yet.
    if (SetCodec(sessionId, sending, false) != 0) return "[E#] CHBF : SetCodec() Failed";
    if (info.QosInfo && SetQos(sessionId) != 0) return "[E#] CHBF : SetQos() Failed";
    // A session that only sends shows no far-end picture and needs no surface; for the other
    // directions a surface that cannot be set fails the start.
    if (direction == KMR_STATUS_SENDONLY) {
        VE_LOG(1, "[Kivo] Send Only, Don't set display surface");
    } else if (SetDisplaySurface(sessionId) != 0) {
        return "[E#] CHBF : SetDisplaySurface() Failed";
    }
    if (direction != KMR_STATUS_RECVONLY && Hold()) {
        // A failure here is only logged, unlike the steps above, and the start goes on.
        if (mEngine->KMR_SetDeviceOrientation(static_cast<unsigned char>(getRotationId()), HeldFront()) != 0)
            VE_LOG_HOOK("[F#][Kivo] KMR_SetDeviceOrientation() Failed");
    } else {
        VE_LOG(1, "[Kivo] device orientation not set");
    }
    return nullptr;
}

// The start event of the direction; the channel status to start media with.
int KivoConcreteAdapter::StartTransition(SessionInfo& session, int direction) {
    // An unknown direction raises no event, so the status returned below is that of the state the
    // session is already in. KMR_STATUS_NSENDRECV starts the session as held.
    switch (direction) {
        case KMR_STATUS_SENDRECV: Transition(session, EVENT_START_SENDRECV); break;
        case KMR_STATUS_SENDONLY: Transition(session, EVENT_START_SENDONLY); break;
        case KMR_STATUS_RECVONLY: Transition(session, EVENT_START_RECVONLY); break;
        case KMR_STATUS_NSENDRECV: Transition(session, EVENT_HOLD); break;
        default: break;
    }
    const int status = StateStatus(session);
    VE_LOG(1, "[Kivo] transition done, status %d", status);
    return status;
}

// SRTP and SRTCP of a new session from the client's records; null on
// success, else the failure line. tried tells the unwinding to close contexts.
const char* KivoConcreteAdapter::StartSrtp(int channel, KivoConfigInfo& info, bool& tried) {
    if (info.SrtpInfo) {
        // Set before the engine is called, so that a set-up that fails halfway is closed by the
        // unwinding too.
        tried = true;
        const SrtpInfo& srtp = *info.SrtpInfo;
        int result;
        // AES-GCM is keyed from key id, key material and random value, the other algorithms from a
        // send and a receive key with their suite names.
        if (srtp.algorithm == KIVO_SRTP_AES_GCM) {
            result = mEngine->KMR_EnableSRTP(channel, KIVO_SRTP_AES_GCM, srtp.keyId, srtp.keyType, srtp.csId,
                                             srtp.csbId, srtp.keyMaterial, srtp.keyMaterialLength, srtp.randomValue,
                                             srtp.randomValueLength, srtp.recvCsId);
        } else {
            result = EnableSuiteSrtp(channel, srtp);
        }
        if (result != 0) return "[E#] CHBF : Enable SRTP Failed";
    }
    if (info.SrtcpInfo) {
        const SrtpInfo& srtcp = *info.SrtcpInfo;
        if (srtcp.algorithm == KIVO_SRTP_AES_GCM) {
            // Set here as well, because an SRTCP record may come without an SRTP record.
            tried = true;
            if (mEngine->KMR_EnableSRTCP(channel, KIVO_SRTP_AES_GCM, srtcp.keyId, srtcp.keyType, srtcp.csId,
                                         srtcp.csbId, srtcp.keyMaterial, srtcp.keyMaterialLength, srtcp.randomValue,
                                         srtcp.randomValueLength) != 0)
                return "[E#] CHBF : Enable SRTCP Failed";
        } else {
            // Not an error: an SRTCP record with another algorithm makes no engine call and the
            // start goes on.
            VE_LOG(1, "[E#] No need to separately enable SRTCP for ICM algorithm");
        }
    }
    return nullptr;
}

// Gives the channel back and forgets the record, so that the id can start
// again. SRTP contexts that a failed key set-up may have left on the channel
// are closed too, so that the next session on this channel starts clean.
void KivoConcreteAdapter::UnwindStart(int sessionId, int channel, bool srtpTried) {
    // The engine's results are ignored on purpose of completeness: a step that fails, or that
    // undoes something never begun, must not keep the later ones from running. The record goes
    // last, after its channel.
    if (sessionId < KIVO_TYPE0_SESSION_END) mEngine->KMR_DisablePeerDimension(channel, false);
    if (srtpTried) mEngine->KMR_DisableSRTP(channel);
    mEngine->KMR_StopTransport(channel);
    mEngine->KMR_DeleteChannel(channel);
    if (EndSession(sessionId)) VE_LOG_HOOK("[F#][Kivo] Fail ->Transition completed");
}

// Takes the session down in the reverse order of the start: media, transport, channel, record.
// Unlike UnwindStart() it leaves at the first engine failure, and the record then stays in the
// map, so the id still counts as started and StopChannel() can be called for it again.
int KivoConcreteAdapter::StopChannel(int sessionId) {
    VE_LOG_HOOK("[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[E#] CHEF : Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    // Waits for a start, hold, resume or modification of the same session that is still running.
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    // Read under the lock, so that the value does not date from before an operation this call had
    // to wait for.
    const int channel = ChannelOf(*session);
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[E#] CHEF : no channel (sessionId=%d)", sessionId);
        return -1;
    }
    if (mEngine->KMR_StopFDSR(channel) != 0) {
        VE_LOG(1, "[E#] CHEF : KMR_StopFDSR() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] StopFDSR() success...");
    if (sessionId < KIVO_TYPE0_SESSION_END) {
        if (mEngine->KMR_DisablePeerDimension(channel, false) != 0) {
            VE_LOG(1, "[E#] CHEF : KMR_DisablePeerDimension() Failed!! -> Exit");
            return -1;
        }
        VE_LOG(1, "[Kivo] KMR_DisablePeerDimension(false) success.");
    }
    if (mEngine->KMR_StopTransport(channel) != 0) {
        VE_LOG(1, "[E#] CHEF :KMR_StopTransport() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] StopTransport() success...");
    if (mEngine->KMR_DeleteChannel(channel) != 0) {
        VE_LOG(1, "[E#] CHEF : KMR_DeleteChannel() Failed!! -> Exit");
        return -1;
    }
    // Only now may the id be used by a new start; until here StartChannel() refuses it.
    if (EndSession(sessionId)) VE_LOG(1, "[Kivo] Transition completed...");
    VE_LOG(1, "[E#] CHES : sessionId=%d, channelId=%d", sessionId, channel);
    return 0;
}

// Changes the direction of a running session without stopping its media: the event moves the
// state, and the new status is handed to the engine with KMR_SetVEStatus().
int KivoConcreteAdapter::ModifyCall(int sessionId, int direction) {
    VE_LOG(1, "[Kivo] Begin: sessionId=%d, direction=%d", sessionId, direction);
    // Going inactive is not a change of direction here; HoldChannel() does that and stops the
    // media as well.
    if (direction == KMR_STATUS_NSENDRECV) {
        VE_LOG_HOOK("[F#][Kivo] Cannot modify call to inactive!! (sessionId=%d)", sessionId);
        return -1;
    }
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG_HOOK("[F#][Kivo] Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    const int channel = ChannelOf(*session);
    VE_LOG(1, "[Kivo] AS-IS: channel=%d, status=%d", channel, StateStatus(*session));
    if (channel >= 0) {
        // At most one of the three tests matches. Another direction value raises no event, and the
        // current status is then sent to the engine again.
        if (direction == KMR_STATUS_SENDRECV) Transition(*session, EVENT_MODIFY_SENDRECV);
        if (direction == KMR_STATUS_SENDONLY) Transition(*session, EVENT_MODIFY_SENDONLY);
        if (direction == KMR_STATUS_RECVONLY) Transition(*session, EVENT_MODIFY_RECVONLY);
    }
    // The status comes from the state and not from the argument, since the state decides what an
    // event leads to.
    const int newStatus = StateStatus(*session);
    VE_LOG(1, "[Kivo] TO-BE: channel=%d, newStatus=%d", channel, newStatus);
    if (!KMR_IsValidChannel(channel) ||
        mEngine->KMR_SetVEStatus(channel, static_cast<_KMR_CHANNEL_STATUS>(newStatus)) != 0) {
        VE_LOG_HOOK("[F#][Kivo] KMR_SetVEStatus() Failed!! -> Exit");
        return -1;
    }
    if (direction == KMR_STATUS_SENDONLY) {
        VE_LOG(1, "[Kivo] Send Only, Don't set display surface");
    } else if (SetDisplaySurface(sessionId) != 0) {
        VE_LOG_HOOK("[F#][Kivo] SetDisplaySurface() Failed!! -> Exit");
        return -1;
    }
    VE_LOG(1, "[Kivo] End: sessionId=%d, direction=%d, channelId=%d", sessionId, direction, channel);
    return 0;
}

// Stops only the media. Channel, transport and record stay, which is what lets ResumeChannel()
// start the media again without a new set-up.
int KivoConcreteAdapter::HoldChannel(int sessionId) {
    VE_LOG_HOOK("[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[E#] CHHF : Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    const int channel = ChannelOf(*session);
    VE_LOG(1, "[Kivo] AS-IS: channel=%d, status=%d", channel, StateStatus(*session));
    if (channel >= 0) Transition(*session, EVENT_HOLD);
    VE_LOG(1, "[Kivo] TO-BE: channel=%d, newStatus=%d", channel, StateStatus(*session));
    if (KMR_IsValidChannel(channel) && mEngine->KMR_StopFDSR(channel) == 0) {
        VE_LOG(1, "[E#] CHHS : sessionId=%d, channelId=%d", sessionId, channel);
        return 0;
    }
    VE_LOG(1, "[E#] CHHF : KMR_StopFDSR() Failed");
    return -1;
}

// Brings back a held session in the order mode, state, camera, surface, media: the far-end surface
// and the camera are in place before KMR_StartFDSR() runs.
int KivoConcreteAdapter::ResumeChannel(int sessionId) {
    VE_LOG_HOOK("[Kivo] Begin: sessionId=%d", sessionId);
    std::shared_ptr<SessionInfo> session = FindSession(sessionId);
    if (!session) {
        VE_LOG(1, "[E#] CHRF : Cannot Get SessionInfo!! (sessionId=%d)", sessionId);
        return -1;
    }
    std::lock_guard<std::mutex> operation(session->mOperationMutex);
    // Another session may have stored its own mode while this one was held, so this session's mode
    // is put back first.
    if (session->mQosInfo) {
        mOpCode.store(session->mQosInfo->operatorMode);
        setOperatorMode(session->mQosInfo->operatorMode);
    }
    const int channel = ChannelOf(*session);
    VE_LOG(1, "[Kivo] AS-IS: channel=%d, status=%d", channel, StateStatus(*session));
    if (channel >= 0) Transition(*session, EVENT_RESUME);
    const int newStatus = StateStatus(*session);
    VE_LOG(1, "[Kivo] TO-BE: channel=%d, newStatus=%d", channel, newStatus);
    // The camera restarts with the size and frame rate of the stored send codec, which a
    // modification during the hold may have replaced. Without that record the camera is left as it
    // is.
    if (session->mSendCodecInfo) {
        const _stKMR_CodecInfo& send = *session->mSendCodecInfo;
        if (RestartCamera(send.imgWidth, send.imgHeight, send.fps) == -1) {
            VE_LOG(1, "[E#] CHRF : KMR_SetInputSource() Failed");
            return -1;
        }
    }
    // There is no direction argument here, so the status after the resume event tells whether a
    // surface is needed.
    if (newStatus == KMR_STATUS_SENDONLY) {
        VE_LOG(1, "[Kivo] Send Only, Don't set display surface");
    } else if (SetDisplaySurface(sessionId) != 0) {
        VE_LOG(1, "[E#] CHRF : SetDisplaySurface() Failed");
        return -1;
    }
    if (KMR_IsValidChannel(channel) &&
        mEngine->KMR_StartFDSR(channel, static_cast<_KMR_CHANNEL_STATUS>(newStatus)) == 0) {
        VE_LOG(1, "[E#] CHRS : sessionId=%d, channelId=%d", sessionId, channel);
        return 0;
    }
    VE_LOG(1, "[E#] CHRF : KMR_StartFDSR() Failed");
    return -1;
}
