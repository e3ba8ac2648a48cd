// The engine object: lifecycle, channels, addresses, transport start and
// stop, codecs on the transport side, SRTP, rate control and the
// media-direction state machine.
#include "NorvelVideoEngineLib.h"

#include <cstring>

#include "ControlManager.h"
#include "NorvelVideoEngineLibChecks.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace {

// The engine object's failure lines are ordinary messages at level 1.
#define ENGINE_FAIL(function, line, ...)                                   \
    do {                                                                   \
        if (GetDebugPriority() >= 1) QOZLogLine(1, function, line, __VA_ARGS__); \
    } while (0)

// One text shared by name with CheckControlManager, so that a missing control manager always reads
// the same there, whichever call ran into it.
const char kNoControlManager[] = "[F#]Control manager is NULL";

// Only the four directions are states: any other value would be stored and
// handed to the transport and the AI scaler as if it were active.
bool IsKnownStatus(_KMR_CHANNEL_STATUS status) {
    // A range test with both ends included. It holds only while the enumeration keeps the four
    // directions in one unbroken run with KMR_STATUS_NSENDRECV lowest and KMR_STATUS_SENDRECV
    // highest; a new direction outside that run would be refused by both KMR_StartFDSR and
    // KMR_SetVEStatus.
    return status >= KMR_STATUS_NSENDRECV && status <= KMR_STATUS_SENDRECV;
}

}  // namespace

// The channel is judged before the control manager, so a bad channel on an engine without manager
// yields KMR_ERR_INVALID_CHANNEL. The result is written only on failure; on success the caller's
// value stays as it was. Function and line come from the caller, so that the log names the entry
// point that was called and not this helper.
bool NorvelVideoEngineLib::CheckChannel(int channel, int& result, const char* function, int line) const {
    if (!KMR_IsValidChannel(channel)) {
        ENGINE_FAIL(function, line, "[F#](%d) ", channel);
        result = KMR_ERR_INVALID_CHANNEL;
        return false;
    }
    return CheckControlManager(result, function, line);
}

// Stands alone for calls that have no channel or accept one outside the range, and serves as the
// second half of CheckChannel. As there, the result is touched only when the check fails.
bool NorvelVideoEngineLib::CheckControlManager(int& result, const char* function, int line) const {
    if (m_pControlManager == nullptr) {
        ENGINE_FAIL(function, line, "%s", kNoControlManager);
        result = KMR_ERR_NO_CONTROL_MANAGER;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Lifecycle and process set-up
// ---------------------------------------------------------------------------

NorvelVideoEngineLib::NorvelVideoEngineLib() : m_pControlManager(nullptr) {
    VE_LOG(1, "Entry QOZInitialize, %s", KMR_ENGINE_VERSION);
    QOZInitialize(1024);
    m_pControlManager = new CControlManager();
    VE_LOG(1, "Exit QOZInitialize");
}

// Media stops on every channel first, then KMR_Terminate closes transports and channels, then the
// manager is deleted, and only then does QOZFinalize run. KMR_Terminate stops the media once more,
// which costs nothing: the first pass has stored KMR_STATUS_NSENDRECV, and KMR_StopFDSR returns at
// once on that status.
NorvelVideoEngineLib::~NorvelVideoEngineLib() {
    VE_LOG(1, "Entry QOZFinalize");
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) KMR_StopFDSR(channel);
    if (m_pControlManager != nullptr) {
        KMR_Terminate();
        delete m_pControlManager;
        m_pControlManager = nullptr;
    }
    QOZFinalize();
    VE_LOG(1, "Exit QOZFinalize");
}

// C linkage keeps the exported name unmangled, so the library's user can look it up by name. The
// caller owns the object and gives it back through DestroyInstance, which pairs this new with a
// delete from the same library.
extern "C" NorvelVideoEngineLib* CreateInstance() { return new NorvelVideoEngineLib(); }

// Runs the whole shutdown of the destructor before it returns. A null pointer is accepted, since
// delete does nothing with it.
extern "C" void DestroyInstance(NorvelVideoEngineLib* engine) { delete engine; }

int NorvelVideoEngineLib::KMR_Init() {
    if (m_pControlManager == nullptr) {
        VE_LOG(1, "control is null");
        return KMR_ERR_NO_CONTROL_MANAGER;
    }
    return m_pControlManager->Init();
}

// Takes each channel down from the inside out: media, then transport, then the channel itself.
// Failures on single channels do not end the loop and do not show in the return value, which is
// that of the control manager's own Terminate. The engine object stays usable as an object
// afterwards, because the manager is not deleted here.
int NorvelVideoEngineLib::KMR_Terminate() {
    VE_LOG(1, "Entry");
    int result = KMR_ERR_NO_CONTROL_MANAGER;
    if (!CheckControlManager(result, __FUNCTION__, __LINE__)) return result;
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel) {
        KMR_StopFDSR(channel);
        // A transport that did not close still has its threads and stack
        // sessions; resetting it under them would lose or reuse what they
        // hold, so such a channel is left as it is. Free slots are skipped:
        // deleting them would only report failures that are none.
        if (KMR_StopTransport(channel) != 0) continue;
        if (m_pControlManager->IsChannelInUse(channel)) KMR_DeleteChannel(channel);
    }
    result = m_pControlManager->Terminate();
    VE_LOG(1, "Exit");
    return result;
}

int NorvelVideoEngineLib::KMR_GetVersion(char* buffer, int length) {
    // KMR_VERSION_BUFFER_MIN must cover sizeof(KMR_ENGINE_VERSION), because the copy below takes
    // its size from the version text and never looks at length. A longer version text therefore
    // needs a look at that minimum too.
    if (buffer == nullptr || length < KMR_VERSION_BUFFER_MIN) return KMR_FAIL;
    std::memcpy(buffer, KMR_ENGINE_VERSION, sizeof(KMR_ENGINE_VERSION));
    VE_LOG(1, "version (%s)", buffer);
    return KMR_OK;
}

int NorvelVideoEngineLib::KMR_SetDebugLevel(int level, EngineLogCallback sink) {
    // The level is checked before anything is stored, so a refused level also leaves the previous
    // log sink in place. Levels 0 to 4 are taken, both ends included.
    if (level < 0 || level > 4) {
        VE_LOG(1, "[F#]debug level is invalid");
        return KMR_FAIL;
    }
    QOZSetDebugLevel(level);
    QOZSetEngineCallBack(sink);
    return KMR_OK;
}

// There is no return value, so a missing control manager shows only in the log and the callback is
// then not stored.
void NorvelVideoEngineLib::KMR_SetEventCallback(EngineEventCallback callback, void* user) {
    int result = 0;
    if (!CheckControlManager(result, __FUNCTION__, __LINE__)) return;
    m_pControlManager->SetEventCallback(callback, user);
}

int NorvelVideoEngineLib::KMR_GetCodecCapability(char* buffer, int length) {
    KMR_CHECK_MANAGER_OR_RETURN();
    if (buffer == nullptr || length <= 0) return KMR_FAIL;
    return m_pControlManager->GetCodecCapabiliity(buffer, length);
}

// ---------------------------------------------------------------------------
// Channels and transport
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_CreateChannel() {
    VE_LOG(1, "Entry (version : %s)", KMR_ENGINE_VERSION);
    int unused = 0;
    if (!CheckControlManager(unused, __FUNCTION__, __LINE__)) return KMR_CREATE_CHANNEL_FAIL;
    int channel = -1;
    if (m_pControlManager->createChannel(channel) != 0) {
        VE_LOG(1, "[F#]failed channel create ");
        return KMR_CREATE_CHANNEL_FAIL;
    }
    // The remote user needs the number that createChannel has just written, so it can only follow
    // a successful creation.
    m_pControlManager->CreateRemoteUser(channel, 0);
    VE_LOG(1, "Exit (channel: %d)", channel);
    return channel;
}

// Undoes KMR_CreateChannel in reverse: the remote user goes while its channel still exists, then
// the channel. The transport is not stopped here; KMR_Terminate does that beforehand and calls
// this only when the stop succeeded. The value returned is that of deleteChannel.
int NorvelVideoEngineLib::KMR_DeleteChannel(int channel) {
    VE_LOG(1, "Entry channel = %d", channel);
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[F#]channel %d  < 0 or => max(%d) ", channel, KMR_MAX_CHANNEL);
        return KMR_ERR_INVALID_CHANNEL;
    }
    int result = 0;
    if (!CheckControlManager(result, __FUNCTION__, __LINE__)) return result;
    m_pControlManager->DeleteRemoteUser(channel);
    result = m_pControlManager->deleteChannel(channel);
    VE_LOG(1, "Exit %d", result);
    return result;
}

int NorvelVideoEngineLib::KMR_StartTransport(int channel) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->StartTransport(channel);
}

// The result matters beyond the log: KMR_Terminate reads anything but 0 as a transport that is
// still alive and keeps that channel.
int NorvelVideoEngineLib::KMR_StopTransport(int channel) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->StopTransport(channel);
}

// ---------------------------------------------------------------------------
// Addresses and ports. A port of the wrong parity is only a warning: some
// networks hand out odd RTP ports and the call must still work.
// ---------------------------------------------------------------------------

namespace {

// RTP conventionally uses an even port and RTCP the odd one after it. Port 5004 passes silently
// and 5005 is logged; port 0 counts as even. The callers warn before they check the channel, so
// the line can appear for a call that is then refused.
void WarnRtpParity(unsigned short port) {
    if (port % 2 != 0) VE_LOG(1, "Warning!!! RTP port is not even");
}

// The reverse of the RTP test: 5005 passes silently, while 5004 and also port 0 are logged. The
// port is handed on unchanged either way.
void WarnRtcpParity(unsigned short port) {
    if (port % 2 == 0) VE_LOG(1, "Warning!!! RTCP port is not odd");
}

}  // namespace

int NorvelVideoEngineLib::KMR_SetRemoteIP(int channel, const char* ip) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    // The channel check has to stand before this line: the number picks the transport manager, and
    // the returned pointer is used at once. The other setters of this group follow the same
    // pattern and pass the transport's own result back.
    return m_pControlManager->GetTransportManager(channel)->SetRemoteIP(ip);
}

int NorvelVideoEngineLib::KMR_SetRemotePort(int channel, unsigned short port) {
    WarnRtpParity(port);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->SetRemotePort(port);
}

int NorvelVideoEngineLib::KMR_SetRTCPRemotePort(int channel, unsigned short port) {
    WarnRtcpParity(port);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->SetRTCPRemoteRecvPort(port);
}

int NorvelVideoEngineLib::KMR_SetLocalIP(int channel, const char* ip) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->SetLocalIP(ip);
}

int NorvelVideoEngineLib::KMR_SetLocalPort(int channel, unsigned short port) {
    WarnRtpParity(port);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->SetLocalPort(port);
}

int NorvelVideoEngineLib::KMR_SetRTCPLocalPort(int channel, unsigned short port) {
    WarnRtcpParity(port);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->SetRTCPLocalRecvPort(port);
}

// ---------------------------------------------------------------------------
// Codecs on the transport side
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_SetSendCodec(int channel, _stKMR_CodecInfo* codec) {
    int result = 0;
    // The control manager is looked at before the channel here.
    if (!CheckControlManager(result, __FUNCTION__, __LINE__)) return result;
    // By this point the manager is known to exist, so only the channel part can still fail. The
    // order shows in the error code: a bad channel on an engine without manager gives
    // KMR_ERR_NO_CONTROL_MANAGER here, and KMR_ERR_INVALID_CHANNEL from a plain CheckChannel.
    if (!CheckChannel(channel, result, __FUNCTION__, __LINE__)) return result;
    if (codec == nullptr) {
        VE_LOG(1, "[F#]codec info is null");
        return KMR_FAIL;
    }
    VE_LOG(1, "Entry %d SendPayloadType = %d", channel, codec->payloadFormat);
    result = m_pControlManager->SetEncoderInfo(channel, codec);
    if (result != 0) {
        VE_LOG(1, "[F#]LocalUsr_SetEncoderInfo is failed");
        return result;
    }
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    result = transport->SetSendPayloadFormat(codec->payloadFormat);
    if (result != 0) return result;
    transport->SetCodecType(static_cast<_KMR_CODEC_TYPE>(codec->type));
    transport->SetSendCodecInfo(codec->fps, codec->imgWidth, codec->imgHeight, codec->bitrate);
    // A frame rate of 0 tells SetInputSource that this is only a default size: it selects the
    // camera as source but neither opens nor configures it. With a 1280x720 codec the input size
    // becomes 1280x720 if the camera is not initialised yet; an initialised camera keeps the size
    // it has. Passing the codec's real rate here would open the camera.
    result = m_pControlManager->SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, static_cast<unsigned int>(codec->imgWidth),
                                               static_cast<unsigned int>(codec->imgHeight));
    if (result != 0) return result;
    return KMR_OK;
}

int NorvelVideoEngineLib::KMR_SetRecvCodec(int channel, _stKMR_DecoderProfile* profile) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    if (profile == nullptr) {
        VE_LOG(1, "[F#]decoder profile is null");
        return KMR_FAIL;
    }
    VE_LOG(1, "Entry %d RecvPayloadFormat =%d", channel, profile->payloadFormat);
    // A receive codec the remote user refuses is a failed call, not a
    // channel that silently decodes nothing.
    const int codecResult = m_pControlManager->SetRecvCodec(channel, profile);
    // The payload format is set even when the codec was refused just before, so both steps run on
    // every call. If both fail, the codec's error is the one returned.
    const int result = m_pControlManager->GetTransportManager(channel)->SetRecvPayloadFormat(profile->payloadFormat);
    if (codecResult != 0) {
        VE_LOG(1, "[F#]receive codec refused %d", codecResult);
        return codecResult;
    }
    return result;
}

// The mode is not stored anywhere of its own but derived from the current encoder settings: a
// headerSpacing of 0 gives KMR_PACKETIZE_MODE_0, any other value KMR_PACKETIZE_MODE_1. If the
// encoder settings cannot be read, the output is left untouched and that error is returned.
int NorvelVideoEngineLib::KMR_GetPacketizeMode(int channel, _KMR_PACKETIZE_MODE* mode) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    _stKMR_CodecInfo info{};
    int result = m_pControlManager->GetCurrentEncoderInfo(channel, &info);
    if (result == 0) {
        if (mode == nullptr) return KMR_FAIL;
        *mode = info.headerSpacing != 0 ? KMR_PACKETIZE_MODE_1 : KMR_PACKETIZE_MODE_0;
    }
    VE_LOG(1, "Entry %d ret: %d / mode: %d", channel, result, mode != nullptr ? static_cast<int>(*mode) : -1);
    return result;
}

// ---------------------------------------------------------------------------
// Feedback, RTCP and CVO
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_SetCVOGranularity(int channel, int enableOrient, unsigned int granularity) {
    VE_LOG(1, "Entry channel = %d enableOrient=%d CVOGranularity=%d", channel, enableOrient,
           static_cast<int>(granularity));
    // Any channel is passed on: outside 0..6 only the engine-wide CVO switch
    // changes (the preview starts before a channel exists).
    KMR_CHECK_MANAGER_OR_RETURN();
    return m_pControlManager->SetCVOGranularity(channel, enableOrient, granularity);
}

int NorvelVideoEngineLib::KMR_SetAVPFType(int channel, int enableAVPF, unsigned int supportAVPFType) {
    VE_LOG(1, "Entry, enableAVPF=%d supportAVPFType=%d", enableAVPF, static_cast<int>(supportAVPFType));
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    unsigned int mask = supportAVPFType;
    // A disabled AVPF must not carry feedback types along. With enableAVPF 0, a mask of 3 becomes
    // 0; with enableAVPF 1 the mask goes on as given, even when it is 0.
    if (enableAVPF == 0 && mask != 0) {
        mask = 0;
        VE_LOG(1, "[F#]AVPF is disabled. so supportAVPFType is changed as %d", static_cast<int>(mask));
    }
    return m_pControlManager->SetAVPFType(channel, enableAVPF, mask);
}

int NorvelVideoEngineLib::KMR_EnableRTCP(int channel, bool enable, int interval, int bandwidth) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->EnableRTCP(enable, interval, bandwidth);
}

int NorvelVideoEngineLib::KMR_SetMediaConfig(int channel, bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive,
                                             int keepAliveInterval, int rtcpTimeout, int mtuSize) {
    VE_LOG(1, "Entry %d timeOutOnBoth=%d rtpTimeout=%d rtpKeepAlive=%d keepAliveInterval=%d rtcpTimeout=%d mtuSize=%d",
           channel, timeOutOnBoth ? 1 : 0, rtpTimeout, rtpKeepAlive, keepAliveInterval, rtcpTimeout, mtuSize);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->SetMediaConfig(channel, timeOutOnBoth, rtpTimeout, rtpKeepAlive, keepAliveInterval,
                                             rtcpTimeout, mtuSize);
}

// ---------------------------------------------------------------------------
// SRTP and SRTCP. The receive side is set up first so that no protected
// packet from the far end arrives before its context exists; the send side
// follows only when that worked. Key material is never logged.
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_EnableSRTP(int channel, int sendProfile, char* sendKey, unsigned int sendKeyLength,
                                         int recvProfile, char* recvKey, unsigned int recvKeyLength) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    // Both switches go on before any key is set. A switch without a context makes packets drop, so
    // if a step below fails, the channel stays silent instead of falling back to clear packets.
    // This overload covers SRTP and SRTCP together.
    transport->SetSRTPOn(true);
    transport->SetSRTCPOn(true);
    int result = transport->EnableRecvSRTP(recvProfile, recvKey, recvKeyLength);
    if (result == 0) result = transport->EnableSendSRTP(sendProfile, sendKey, sendKeyLength);
    VE_LOG(1, "Exit %d", result);
    return result;
}

// Here one profile and one set of key data serve both directions, and only the SRTP switch is
// turned on; SRTCP has its own call, KMR_EnableSRTCP. The directions can differ in the csId alone.
int NorvelVideoEngineLib::KMR_EnableSRTP(int channel, int profile, unsigned int keyId, int keyType, unsigned char csId,
                                         unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                         unsigned char* randKey, int randLen, unsigned char recvCsId) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    transport->SetSRTPOn(true);
    // 0xFF means that no separate receive id was given. With csId 3 and recvCsId 0xFF both
    // directions use 3; with recvCsId 5 the receive side uses 5 and the send side keeps 3. An id
    // of 0xFF for receiving alone can therefore not be asked for.
    const unsigned char recvId = recvCsId == 0xFF ? csId : recvCsId;
    int result =
        transport->EnableRecvSRTP(profile, keyId, keyType, recvId, csbId, inKey, inKeyLen, randKey, randLen);
    if (result == 0)
        result = transport->EnableSendSRTP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
    VE_LOG(1, "Exit %d", result);
    return result;
}

// The SRTCP counterpart of the overload above, with the same order of switch, receive side, send
// side. It has no receive id of its own: csId serves both directions.
int NorvelVideoEngineLib::KMR_EnableSRTCP(int channel, int profile, unsigned int keyId, int keyType, unsigned char csId,
                                          unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                                          unsigned char* randKey, int randLen) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    transport->SetSRTCPOn(true);
    int result =
        transport->EnableRecvSRTCP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
    if (result == 0)
        result = transport->EnableSendSRTCP(profile, keyId, keyType, csId, csbId, inKey, inKeyLen, randKey, randLen);
    VE_LOG(1, "Exit %d", result);
    return result;
}

// The first half of a re-key: the contexts go, the switches stay, so that
// until keys are set again every packet is dropped and counted rather than
// sent or taken in the clear.
int NorvelVideoEngineLib::KMR_DisableSRTP(int channel) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    // Sending loses its context first, then receiving. The value returned is that of the receive
    // side.
    transport->DisableSendSRTP();
    const int result = transport->DisableRecvSRTP();
    VE_LOG(1, "Exit %d", result);
    return result;
}

// The client's own choice to carry the channel in the clear from now on.
// AES-GCM SRTCP contexts stay until the transport stops, as on the far end.
int NorvelVideoEngineLib::KMR_DowngradeSRTP(int channel) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    // The contexts go while the switches are still on, so packets in between are dropped; only the
    // two lines below let clear packets through. The switches are turned off whatever this call
    // returns, and its result is passed on to the caller.
    const int result = KMR_DisableSRTP(channel);
    CTransportManager* transport = m_pControlManager->GetTransportManager(channel);
    transport->SetSRTPOn(false);
    transport->SetSRTCPOn(false);
    VE_LOG(1, "[%d] SRTP switched off: packets go in the clear", channel);
    return result;
}

// ---------------------------------------------------------------------------
// Rate control
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_QOSConfigure(int channel, unsigned int maxBitrate, unsigned int minBitrate,
                                           unsigned int maxFPS, unsigned int minFPS, _VFU_TYPE vfuType) {
    VE_LOG(1, "Entry %d maxBitrae=%d minBitrate=%d maxFPS=%d minFPS=%d VFUType=%d", channel,
           static_cast<int>(maxBitrate), static_cast<int>(minBitrate), static_cast<int>(maxFPS),
           static_cast<int>(minFPS), static_cast<int>(vfuType));
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    // Below 1000 bit/s the cap would reach the encoder as 0 kbit/s, which
    // means "no maximum"; and a minimum above the maximum has no rate.
    if ((maxBitrate > 0 && maxBitrate < 1000) || (maxBitrate > 0 && minBitrate > maxBitrate)) {
        VE_LOG(1, "[F#]bit rate range refused max=%u min=%u", maxBitrate, minBitrate);
        return KMR_FAIL;
    }
    // The client speaks in bit/s, the transport in kbit/s, and the division rounds down: 1500999
    // becomes 1500, and a minimum of 500 becomes 0. Frame rates go on unchanged and unchecked;
    // requests that later reach QosControlHandler outside 1 to 30 are replaced by 15 there.
    return m_pControlManager->GetTransportManager(channel)->QOSConfigure(maxBitrate / 1000, minBitrate / 1000, maxFPS,
                                                                         minFPS, vfuType);
}

// The callback goes to two places: the channel's transport, and the control manager, which uses it
// to announce applied bit rates and sizes. The manager holds a single callback for the whole
// engine, so the latest call on any channel replaces it for all, also when enable is false. A null
// callback silences the manager's reports.
int NorvelVideoEngineLib::KMR_EnableQOS(int channel, bool enable, QosReportCallback callback) {
    VE_LOG(1, "Entry %d enable=%d", channel, enable ? 1 : 0);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    m_pControlManager->GetTransportManager(channel)->EnableQOS(enable, callback);
    return m_pControlManager->SetQoSCbHandler(callback);
}

int NorvelVideoEngineLib::KMR_EnableFEC(int channel, bool enable) {
    VE_LOG(1, "KMR_EnableFEC, channel : %d, enable : %d", channel, enable ? 1 : 0);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    return m_pControlManager->GetTransportManager(channel)->EnableFEC(enable);
}

int NorvelVideoEngineLib::KMR_SetNetworkQoS(int channel, int ul_bler, int dl_bler, int grant) {
    VE_LOG(3, "Entry, %d %d %d", ul_bler, dl_bler, grant);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    // The rate adaptation works with 1.3 times the grant: a grant that
    // cannot be held so, or below 0, is a bad call.
    if (grant < 0 || grant > CTransportManager::kMaxGrantKbps) {
        VE_LOG(1, "[F#][%d] grant out of range (%d)", channel, grant);
        return 1;
    }
    m_pControlManager->GetTransportManager(channel)->SetNetworkQoS(ul_bler, dl_bler, grant);
    return KMR_OK;
}

// Without a return value the checking macros of the other calls do not fit, so both checks are
// written out, channel first. A refused call leaves the session type unchanged and shows only in
// the log.
void NorvelVideoEngineLib::KMR_SetSessionType(int channel, KMR_SESSION_TYPE type) {
    VE_LOG(3, "Entry, KMRSessionType: %d", static_cast<int>(type));
    if (!KMR_IsValidChannel(channel)) {
        VE_LOG(1, "[F#](%d) ", channel);
        return;
    }
    if (m_pControlManager == nullptr) {
        VE_LOG(1, "[F#]Exit Contrl manager is null");
        return;
    }
    m_pControlManager->GetTransportManager(channel)->SetSessionType(type);
}

int NorvelVideoEngineLib::KMR_GetRtcpTimeInfo(int channel, unsigned int* rtpTimestamp, unsigned long* ntpTimestamp) {
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    if (rtpTimestamp == nullptr || ntpTimestamp == nullptr) {
        VE_LOG(1, "[F#]null output");
        return KMR_FAIL;
    }
    // The transport writes fixed-width values, while the width of unsigned long depends on the
    // platform, so the values go through locals and are converted last. They start at 0, which
    // gives the caller a defined value in any case.
    uint32_t rtp = 0;
    uint64_t ntp = 0;
    m_pControlManager->GetTransportManager(channel)->GetRtcpTimeInfo(&rtp, &ntp);
    *rtpTimestamp = rtp;
    *ntpTimestamp = static_cast<unsigned long>(ntp);
    VE_LOG(3, "Exit rtpTimestamp = %u, ntpTimestamp = %llu", rtp, static_cast<unsigned long long>(ntp));
    return KMR_OK;
}

// ---------------------------------------------------------------------------
// Media-direction state machine. The stored status of the channel is the
// state; it is written before anything starts, so that the transport and
// the AI scaler follow the new direction from the first packet on.
// ---------------------------------------------------------------------------

int NorvelVideoEngineLib::KMR_StartFDSR(int channel, _KMR_CHANNEL_STATUS status) {
    VE_LOG(1, "Entry channel = %d status = %d", channel, static_cast<int>(status));
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CControlManager* cm = m_pControlManager;
    if (!IsKnownStatus(status)) {
        VE_LOG(1, "[F#]unknown status %d", static_cast<int>(status));
        return KMR_FAIL;
    }
    // A second start is refused even for the direction that already runs, because it would start
    // the sender or receiver twice.
    if (cm->GetStatusFDSR(channel) != KMR_STATUS_NSENDRECV) {
        VE_LOG(1, "[F#]started already. ");
        return KMR_FAIL;
    }
    cm->SetStatusFDSR(channel, status);
    bool failed = false;
    switch (status) {
        case KMR_STATUS_NSENDRECV:
            VE_LOG(1, "KMR_STATUS_NSENDRECV");
            // Starting into "no direction" is a success that leaves the channel idle. It returns
            // here so that rate control is not started for a channel without media.
            return KMR_OK;
        case KMR_STATUS_SENDONLY:
            if (cm->StartSend(channel) != 0) {
                VE_LOG(1, "Fail at m_pControlManager->StartSend() : channel %d", channel);
                failed = true;
            } else {
                VE_LOG(1, "KMR_STATUS_SENDONLY");
            }
            break;
        case KMR_STATUS_RECVONLY:
            if (cm->StartReceive(channel) != 0) {
                VE_LOG(1, "Fail at m_pControlManager->StartReceive() : channel %d", channel);
                failed = true;
            } else {
                VE_LOG(1, "KMR_STATUS_RECVONLY");
            }
            break;
        case KMR_STATUS_SENDRECV:
            // Receiving starts first. If it fails, sending is never tried and there is nothing to
            // undo; only a failed send leaves a running half behind.
            if (cm->StartReceive(channel) != 0) {
                VE_LOG(1, "Fail at m_pControlManager->StartReceive() : channel %d", channel);
                failed = true;
            } else if (cm->StartSend(channel) != 0) {
                VE_LOG(1, "Fail at m_pControlManager->StartSend() : channel %d", channel);
                // The stored status goes back to 0, so a later stop would
                // not find the receiving that already runs: stop it here.
                cm->StopReceive(channel);
                failed = true;
            } else {
                VE_LOG(1, "KMR_STATUS_SENDRECV");
            }
            break;
        default:
            break;
    }
    if (failed) {
        // Without this the channel would count as started, and every later KMR_StartFDSR would be
        // turned away above.
        cm->SetStatusFDSR(channel, KMR_STATUS_NSENDRECV);
        VE_LOG(1, "[F#] Exit with Error");
        return KMR_FAIL;
    }
    // Rate control starts last, once media runs. A failure is only logged: the call works without
    // it, and the transport may also answer this way because of its QoS mode.
    if (cm->GetTransportManager(channel)->StartQoS() != 0) VE_LOG(1, "QoS enable mode or start error");
    return KMR_OK;
}

// Changes direction between the three active states by starting or stopping only the half that
// differs. Rate control is left running throughout, unlike in KMR_StartFDSR and KMR_StopFDSR.
int NorvelVideoEngineLib::KMR_SetVEStatus(int channel, _KMR_CHANNEL_STATUS status) {
    VE_LOG(1, "Entry channel = %d status = %d", channel, static_cast<int>(status));
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CControlManager* cm = m_pControlManager;
    const uint64_t begin = QOZGetTickCount();
    const _KMR_CHANNEL_STATUS cur = cm->GetStatusFDSR(channel);
    // Stands before the idle test below, so an unknown value is an error even on a channel that
    // would otherwise ignore the request.
    if (!IsKnownStatus(status)) {
        VE_LOG(1, "[F#]unknown status %d", static_cast<int>(status));
        return KMR_FAIL;
    }
    // Going into or out of idle is not done here, and such a request succeeds without effect. On
    // an idle channel a request for KMR_STATUS_SENDRECV returns KMR_OK, starts nothing and leaves
    // the stored status idle; KMR_StartFDSR has to come first.
    if (cur == KMR_STATUS_NSENDRECV || status == KMR_STATUS_NSENDRECV || status == cur) {
        VE_LOG(1, "same status. no change.");
        return KMR_OK;
    }
    cm->SetStatusFDSR(channel, status);
    switch (status) {
        case KMR_STATUS_SENDONLY:
            VE_LOG(1, "KMR_STATUS_SENDONLY.");
            if (cm->StopReceive(channel) != 0) {
                VE_LOG(1, "[F#]StopReceive() error");
                return KMR_OK;
            }
            // The old status is either receive-only or both directions here. From both directions
            // the sender already runs, so stopping the receiver was the whole change; starting it
            // again is needed only from receive-only.
            if (cur == KMR_STATUS_RECVONLY && cm->StartSend(channel) != 0) {
                VE_LOG(1, "[F#]StartSend() error");
                return KMR_FAIL;
            }
            break;
        case KMR_STATUS_RECVONLY:
            VE_LOG(3, "KMR_STATUS_RECVONLY.");
            if (cm->StopSend(channel) != 0) {
                VE_LOG(1, "[F#]StopSend() error");
                return KMR_OK;
            }
            // The mirror case: a channel that did both is still receiving, and only one that did
            // nothing but send needs its receiver started.
            if (cur == KMR_STATUS_SENDONLY && cm->StartReceive(channel) != 0) {
                VE_LOG(1, "[F#]StartReceive() error");
                return KMR_FAIL;
            }
            break;
        case KMR_STATUS_SENDRECV:
            VE_LOG(1, "KMR_STATUS_SENDRECV.");
            // One half already runs and only the other is added. The else branch can only mean
            // send-only, because idle and an unchanged status have returned above.
            if (cur == KMR_STATUS_RECVONLY) {
                if (cm->StartSend(channel) != 0) {
                    VE_LOG(1, "[F#]Fail at m_pControlManager->StartSend() : channel %d", channel);
                    return KMR_FAIL;
                }
            } else if (cm->StartReceive(channel) != 0) {
                VE_LOG(1, "[F#]Fail at m_pControlManager->StartReceive() : channel %d", channel);
                return KMR_FAIL;
            }
            break;
        default:
            break;
    }
    VE_LOG(1, "Exit %ld", static_cast<long>(QOZGetTickCount() - begin));
    return KMR_OK;
}

// May be called at any time and repeatedly: an idle channel answers KMR_OK without doing anything.
// The destructor and KMR_Terminate rely on this when they run it over all channels.
int NorvelVideoEngineLib::KMR_StopFDSR(int channel) {
    VE_LOG(1, "Entry channel = %d", channel);
    KMR_CHECK_CHANNEL_OR_RETURN(channel);
    CControlManager* cm = m_pControlManager;
    const _KMR_CHANNEL_STATUS cur = cm->GetStatusFDSR(channel);
    if (cur == KMR_STATUS_NSENDRECV) {
        VE_LOG(1, "not started yet. ");
        return KMR_OK;
    }
    // Rate control stops before the media it steers, the reverse of the start. Its failure is
    // logged but does not count as a failed stop.
    if (cm->GetTransportManager(channel)->StopQoS() != 0) VE_LOG(1, "QoS disable mode or stop error");
    int result = KMR_OK;
    switch (cur) {
        case KMR_STATUS_SENDONLY:
            if (cm->StopSend(channel) != 0) {
                VE_LOG(1, "[F#]StopSend() error");
                result = KMR_FAIL;
            }
            break;
        case KMR_STATUS_RECVONLY:
            if (cm->StopReceive(channel) != 0) {
                VE_LOG(1, "[F#]StopReceive() error");
                result = KMR_FAIL;
            }
            break;
        case KMR_STATUS_SENDRECV:
            // Sending ends before receiving, the reverse of the start. Both stops are tried even
            // if the first fails, so one stuck half does not keep the other running; either
            // failure makes the result KMR_FAIL.
            if (cm->StopSend(channel) != 0) {
                VE_LOG(1, "[F#]StopSend() error");
                result = KMR_FAIL;
            }
            if (cm->StopReceive(channel) != 0) {
                VE_LOG(1, "[F#]StopReceive() error");
                result = KMR_FAIL;
            }
            break;
        default:
            VE_LOG(1, "do Nothing");
            break;
    }
    // The channel becomes idle even after a failed stop. A new start is then possible, but a
    // repeated KMR_StopFDSR finds it idle and does not try the failed stop again, so KMR_FAIL is
    // reported once only.
    cm->SetStatusFDSR(channel, KMR_STATUS_NSENDRECV);
    return result;
}
