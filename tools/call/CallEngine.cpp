// The engine-object front: the KMR_* calls in the order the session adapter
// makes them for a session with QoS settings.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CallEngine.h"
#include "CallKeys.h"
#include "CallRecord.h"
#include "KMRTypes.h"
#include "NorvelVideoEngineLib.h"
#include "window/NativeWindow.h"

// Runs one video call on an engine instance that the driver creates, configures, starts and
// destroys. SetUp goes from the engine to an optional preview, a channel and an open transport;
// StartMedia then starts the media and the recording streams, and needs that transport. Each
// engine call goes through a check that turns a nonzero result into a failure text, and flags note
// which stages have started so that TearDown undoes just those. Events, log lines and recorded
// frames come back through free callbacks that pass them to the process-wide call record, not to
// the driver. The assertion lets codec types from the shared table go to the engine without
// translation.
static_assert(KMR_CODEC_H264 == kCallCodecH264 && KMR_CODEC_H265 == kCallCodecH265 &&
                  KMR_CODEC_H263PLUS == kCallCodecH263Plus && KMR_CODEC_H263 == kCallCodecH263,
              "the demo's codec table names the engine's codec types");

namespace {

int OnEvent(void*, int event, int, int, int) {
    CallRecordEvent(event);
    return 0;
}

int OnLocalRecording(void*, int, unsigned int, unsigned int size, unsigned char* data) {
    CallRecordLocalFrame(size, data);
    return 0;
}

int OnRemoteRecording(void*, int, unsigned int, unsigned int, unsigned char*) {
    CallRecordRemoteFrame();
    return 0;
}

// Matches the engine's log callback type; SetUp installs it before KMR_Init, so lines logged
// during initialisation reach the record too.
void OnLogLine(char* line) { CallRecordLogLine(line); }

// Copies a parameter set into a profile field, as far as the field holds.
void CopySet(const std::vector<uint8_t>& set, uint8_t* field, int room, int32_t* length) {
    // A set longer than the field is cut to room bytes, and the length written is the cut one, so
    // it never points past the field.
    const int n = std::min(static_cast<int>(set.size()), room);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0) std::memcpy(field, set.data(), static_cast<size_t>(n));
    *length = n;
}

// Zero is success and leaves the failure text untouched. Otherwise the text names the call and its
// result, as in "KMR_Init returned -1". Callers stop at the first false, so the text describes the
// step that broke the sequence.
bool Step(int result, const char* what, std::string* failure) {
    if (result == 0) return true;
    *failure = std::string(what) + " returned " + std::to_string(result);
    return false;
}

class CEngineCallDriver : public CCallDriver {
public:
    // Covers a SetUp that failed halfway as well as a finished call. After an explicit TearDown
    // the engine pointer is null, so no engine call is repeated.
    ~CEngineCallDriver() override { TearDown(); }
    bool SetUp(const CallEngineConfig& config, std::string* failure) override;
    bool StartMedia(std::string* failure) override;
    bool Rekey(const std::string& sendKey, const std::string& recvKey, std::string* failure) override;
    bool RequestSnapshots(const std::string& farPath, const std::string& previewPath, std::string* failure) override;
    void TearDown() override;

private:
    bool StartPreview(const CallEngineConfig& cfg, std::string* failure);
    bool SetAddresses(const CallEngineConfig& cfg, std::string* failure);
    bool EnableSrtp(const std::string& sendKey, const std::string& recvKey, std::string* failure);
    bool SetCodecs(const CallEngineConfig& cfg, const CallCodecEntry& codec, std::string* failure);
    bool SetQos(const CallEngineConfig& cfg, std::string* failure);

    // Owned by the driver from CreateInstance to DestroyInstance; null outside that span, which
    // the other methods test for directly or through m_bTransport.
    NorvelVideoEngineLib* m_pEngine = nullptr;
    // Zero is a valid channel, so -1 stands for none.
    int m_nChannel = -1;
    // This flag and the next two are set only after their start call has succeeded, so TearDown
    // never stops a stage that did not start.
    bool m_bPreview = false;
    bool m_bTransport = false;
    bool m_bMedia = false;
    bool m_bRecording = false;
    // Written by SetCodecs and read by SetQos, which derives its rate limits from it.
    int m_nSendBitrate = 0;
    CallEngineConfig m_Config;
};

bool CEngineCallDriver::StartPreview(const CallEngineConfig& cfg, std::string* failure) {
    NorvelVideoEngineLib& e = *m_pEngine;
    char device[256] = {};
    std::snprintf(device, sizeof(device), "%s", cfg.frontCamera ? "cam_front" : "cam_back");
    if (!Step(e.KMR_SetLocalWindowHandle(cfg.previewWindow, 0), "KMR_SetLocalWindowHandle", failure)) return false;
    if (!Step(e.KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, device, cfg.fps, cfg.width, cfg.height),
              "KMR_SetInputSource", failure)) {
        return false;
    }
    // SetQos sends the same orientation again once the channel exists; a receive-only call skips
    // this preview and gets it only there.
    if (!Step(e.KMR_SetDeviceOrientation(static_cast<unsigned char>(cfg.rotation), cfg.frontCamera),
              "KMR_SetDeviceOrientation", failure)) {
        return false;
    }
    if (!Step(e.KMR_StartPreview(KMR_INPUT_SRC_CAMERA), "KMR_StartPreview", failure)) return false;
    m_bPreview = true;
    return true;
}

bool CEngineCallDriver::SetCodecs(const CallEngineConfig& cfg, const CallCodecEntry& codec, std::string* failure) {
    NorvelVideoEngineLib& e = *m_pEngine;
    _stKMR_CodecInfo send{};
    std::snprintf(send.name, sizeof(send.name), "%s", codec.name);
    send.type = codec.type;
    // Zero means the codec table's usual type, for example 105 for h264; the receive side falls
    // back in the same way on its own setting.
    send.payloadFormat = cfg.sendPayloadType ? cfg.sendPayloadType : codec.payloadType;
    send.fps = cfg.fps;
    send.gopLen = cfg.fps;
    // The negotiated 1000000 becomes 900000 here, and the rate limits in SetQos build on this
    // reduced figure.
    send.bitrate = static_cast<int>(cfg.bitrate * 0.9);
    send.imgWidth = cfg.width;
    send.imgHeight = cfg.height;
    send.headerSpacing = 0;  // H.264 packetization mode 1
    send.profile = codec.profile;
    send.level = codec.level;
    send.constraintInfo = codec.constraintInfo;
    m_nSendBitrate = send.bitrate;
    if (!Step(e.KMR_SetSendCodec(m_nChannel, &send), "KMR_SetSendCodec", failure)) return false;
    _stKMR_DecoderProfile recv{};
    recv.codec = codec.type;
    recv.payloadFormat = cfg.recvPayloadType ? cfg.recvPayloadType : codec.payloadType;
    recv.width = cfg.width;
    recv.height = cfg.height;
    recv.fps = cfg.fps;
    // Only H.264 and H.265 carry parameter sets out of band here; for the H.263 codecs these
    // fields keep the zeros from the initialisation.
    if (codec.type == KMR_CODEC_H264) {
        CopySet(cfg.sps, recv.h264Sps, KMR_H264_SPS_MAX, &recv.h264SpsLen);
        CopySet(cfg.pps, recv.h264Pps, KMR_H264_PPS_MAX, &recv.h264PpsLen);
    } else if (codec.type == KMR_CODEC_H265) {
        CopySet(cfg.vps, recv.h265Vps, KMR_H265_PS_MAX, &recv.h265VpsLen);
        CopySet(cfg.sps, recv.h265Sps, KMR_H265_PS_MAX, &recv.h265SpsLen);
        CopySet(cfg.pps, recv.h265Pps, KMR_H265_PS_MAX, &recv.h265PpsLen);
    }
    if (!Step(e.KMR_SetRecvCodec(m_nChannel, &recv), "KMR_SetRecvCodec", failure)) return false;
    return Step(e.KMR_SetRemoteDisplayPosition(m_nChannel, 0, 0, cfg.width, cfg.height),
                "KMR_SetRemoteDisplayPosition", failure);
}

// Rate limits as the adapter derives them for AVPF on: 1.2 x the send rate
// down to 192 kbit/s (capped by the maximum), 5 fps at the least.
bool CEngineCallDriver::SetQos(const CallEngineConfig& cfg, std::string* failure) {
    NorvelVideoEngineLib& e = *m_pEngine;
    const int ch = m_nChannel;
    const int cvo = cfg.cvoId > 0 ? 1 : 0;
    if (!Step(e.KMR_SetCVOGranularity(ch, cvo, static_cast<unsigned>(cfg.cvoId)), "KMR_SetCVOGranularity", failure)) {
        return false;
    }
    if (!Step(e.KMR_SetDeviceOrientation(static_cast<unsigned char>(cfg.rotation), cfg.frontCamera),
              "KMR_SetDeviceOrientation", failure)) {
        return false;
    }
    if (!Step(e.KMR_EnableQOS(ch, true, nullptr), "KMR_EnableQOS", failure)) return false;
    // A send rate of 900000 gives a maximum of 1080000 and a minimum of 192000. A send rate of
    // 90000 gives a maximum of 108000, below 192000, so the minimum becomes 108000 too and never
    // exceeds the maximum.
    const unsigned maxRate = static_cast<unsigned>(m_nSendBitrate * 1.2);
    const unsigned minRate = maxRate < 192000u ? maxRate : 192000u;
    if (!Step(e.KMR_QOSConfigure(ch, maxRate, minRate, cfg.fps, 5, KMR_VFU_PLI), "KMR_QOSConfigure", failure)) {
        return false;
    }
    return Step(e.KMR_SetAVPFType(ch, 1, 0x37), "KMR_SetAVPFType", failure);
}

bool CEngineCallDriver::SetAddresses(const CallEngineConfig& cfg, std::string* failure) {
    NorvelVideoEngineLib& e = *m_pEngine;
    const int ch = m_nChannel;
    const unsigned short localRtp = static_cast<unsigned short>(cfg.localRtpPort);
    const unsigned short remoteRtp = static_cast<unsigned short>(cfg.remoteRtpPort);
    // The chain stops at the first failing call. RTCP uses the port after RTP on both sides: RTP
    // on 40000 puts RTCP on 40001.
    return Step(e.KMR_SetRemoteIP(ch, cfg.remoteIp.c_str()), "KMR_SetRemoteIP", failure) &&
           Step(e.KMR_SetRemotePort(ch, remoteRtp), "KMR_SetRemotePort", failure) &&
           Step(e.KMR_SetLocalIP(ch, cfg.localIp.c_str()), "KMR_SetLocalIP", failure) &&
           Step(e.KMR_SetLocalPort(ch, localRtp), "KMR_SetLocalPort", failure) &&
           Step(e.KMR_EnableRTCP(ch, true, 2000, 10000), "KMR_EnableRTCP", failure) &&
           Step(e.KMR_SetRTCPRemotePort(ch, static_cast<unsigned short>(remoteRtp + 1)), "KMR_SetRTCPRemotePort",
                failure) &&
           Step(e.KMR_SetRTCPLocalPort(ch, static_cast<unsigned short>(localRtp + 1)), "KMR_SetRTCPLocalPort",
                failure);
}

// Profile 1 is "AES_CM_128_HMAC_SHA1_80"; its contexts protect RTCP too.
bool CEngineCallDriver::EnableSrtp(const std::string& sendKey, const std::string& recvKey, std::string* failure) {
    // The engine call takes non-const pointers, so it gets local copies and the caller's strings
    // stay unchanged. The copies are wiped whether or not the call succeeded.
    std::string send = sendKey, recv = recvKey;
    const bool ok = Step(m_pEngine->KMR_EnableSRTP(m_nChannel, 1, &send[0], static_cast<unsigned>(send.size()), 1,
                                                   &recv[0], static_cast<unsigned>(recv.size())),
                         "KMR_EnableSRTP", failure);
    CallWipe(&send);
    CallWipe(&recv);
    return ok;
}

// On false, whatever was already built stays in place until TearDown or the destructor undoes it.
bool CEngineCallDriver::SetUp(const CallEngineConfig& cfg, std::string* failure) {
    const CallCodecEntry* codec = CallFindCodec(cfg.codec);
    if (!codec) {
        *failure = "unknown codec";
        return false;
    }
    m_Config = cfg;
    // The record starts before the engine exists, because the callbacks installed below write to
    // it.
    CallRecordStart(codec->type, cfg.logPath);
    m_pEngine = CreateInstance();
    if (!m_pEngine) {
        *failure = "CreateInstance returned null";
        return false;
    }
    NorvelVideoEngineLib& e = *m_pEngine;
    if (!Step(e.KMR_SetDebugLevel(cfg.logLevel, OnLogLine), "KMR_SetDebugLevel", failure)) return false;
    if (!Step(e.KMR_Init(), "KMR_Init", failure)) return false;
    // The user data also goes with the local recording stream, which the
    // encoder serves only when there is some.
    static int s_user;
    // The static variable serves only as a non-null address that outlives the engine; OnEvent
    // ignores it.
    e.KMR_SetEventCallback(OnEvent, &s_user);
    // The preview runs before the call, as on the handset, when the call sends.
    if (cfg.direction != KMR_STATUS_RECVONLY && !StartPreview(cfg, failure)) return false;

    m_nChannel = e.KMR_CreateChannel();
    if (m_nChannel < 0) {
        *failure = "KMR_CreateChannel returned -1";
        return false;
    }
    const int ch = m_nChannel;
    e.KMR_SetSessionType(ch, KMR_SESSION_TYPE_DEFAULT);
    // The order matters: SetCodecs stores the send bitrate that SetQos reads, and all three need
    // the channel created above.
    if (!SetAddresses(cfg, failure) || !SetCodecs(cfg, *codec, failure) || !SetQos(cfg, failure)) return false;
    if (cfg.direction != KMR_STATUS_SENDONLY &&
        !Step(e.KMR_SetRemoteWindowHandle(ch, cfg.farWindow, 0), "KMR_SetRemoteWindowHandle", failure)) {
        return false;
    }
    // The send key alone decides whether SRTP is used. The contexts are set before the transport
    // opens.
    if (!cfg.sendKey.empty() && !EnableSrtp(cfg.sendKey, cfg.recvKey, failure)) return false;
    if (!Step(e.KMR_StartTransport(ch), "KMR_StartTransport", failure)) return false;
    m_bTransport = true;
    return true;
}

bool CEngineCallDriver::StartMedia(std::string* failure) {
    if (!m_pEngine || !m_bTransport) return false;
    NorvelVideoEngineLib& e = *m_pEngine;
    // The configured number is cast as it is, so direction must hold the engine's own status
    // values.
    const _KMR_CHANNEL_STATUS status = static_cast<_KMR_CHANNEL_STATUS>(m_Config.direction);
    if (!Step(e.KMR_StartFDSR(m_nChannel, status), "KMR_StartFDSR", failure)) return false;
    m_bMedia = true;
    // The recording streams are what the client hears of encoded and received frames.
    if (status != KMR_STATUS_RECVONLY &&
        !Step(e.KMR_EnableRecording(m_nChannel, OnLocalRecording, true), "KMR_EnableRecording(local)", failure)) {
        return false;
    }
    // Set before the remote stream is tried, so TearDown also disables recording when that step
    // fails.
    m_bRecording = true;
    if (status == KMR_STATUS_SENDONLY) return true;
    if (!Step(e.KMR_EnableRecording(m_nChannel, OnRemoteRecording, false), "KMR_EnableRecording(remote)",
              failure)) {
        return false;
    }
    // Reached only when the remote stream was enabled; a send-only call has returned before this.
    CallRecordRemoteEnabled();
    return true;
}

// As the session adapter re-keys: the old contexts go, the new keys come.
bool CEngineCallDriver::Rekey(const std::string& sendKey, const std::string& recvKey, std::string* failure) {
    if (!m_bTransport) return false;
    // If the new keys are refused, the old contexts are already gone, since disabling comes first.
    return Step(m_pEngine->KMR_DisableSRTP(m_nChannel), "KMR_DisableSRTP", failure) &&
           EnableSrtp(sendKey, recvKey, failure);
}

bool CEngineCallDriver::RequestSnapshots(const std::string& farPath, const std::string& previewPath,
                                         std::string* failure) {
    if (!m_pEngine) return false;
    // True means only that the requests were accepted; the outcome arrives later through OnEvent.
    // A refused far-end request returns before the preview is asked for.
    if (!farPath.empty() &&
        !Step(m_pEngine->KMR_RemoteCaptureImage(m_nChannel, farPath.c_str()), "KMR_RemoteCaptureImage", failure)) {
        return false;
    }
    return previewPath.empty() ||
           Step(m_pEngine->KMR_PreviewCaptureImage(previewPath.c_str()), "KMR_PreviewCaptureImage", failure);
}

void CEngineCallDriver::TearDown() {
    // Stops in the reverse order of starting: recording, media, transport, channel, then preview,
    // and the engine itself last.
    if (m_pEngine) {
        NorvelVideoEngineLib& e = *m_pEngine;
        if (m_bRecording) e.KMR_DisableRecording(m_nChannel);
        if (m_bMedia) e.KMR_StopFDSR(m_nChannel);
        if (m_bTransport) e.KMR_StopTransport(m_nChannel);
        if (m_nChannel >= 0) e.KMR_DeleteChannel(m_nChannel);
        if (m_bPreview) e.KMR_StopPreview(KMR_INPUT_SRC_CAMERA);
        e.KMR_Terminate();
        DestroyInstance(m_pEngine);
        m_pEngine = nullptr;
    }
    // Resetting the channel and the flags along with the pointer makes a second call harmless and
    // leaves the driver ready for another SetUp.
    m_nChannel = -1;
    m_bPreview = m_bTransport = m_bMedia = m_bRecording = false;
    // Comes after the engine is destroyed, so that lines it logs while stopping are still
    // recorded.
    CallRecordStop();
}

}  // namespace

const char* CallProgramFront() { return "engine"; }
// The caller owns the driver, and letting go of it tears the call down.
std::unique_ptr<CCallDriver> CallMakeDriver() { return std::unique_ptr<CCallDriver>(new CEngineCallDriver); }
