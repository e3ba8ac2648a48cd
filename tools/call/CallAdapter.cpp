// The adapter front: the exported session functions as the IMS client calls
// them for one video session, through the engine's shared library and its
// public header only.
#include <string>

#include "CallEngine.h"
#include "CallKeys.h"
#include "CallRecord.h"
#include "norvelve/Kivo.h"

namespace {

constexpr int kRecordSent = 1;  // the session's encoded send stream
constexpr int kCameraBack = 0;
constexpr int kCameraFront = 1;
constexpr const char* kSuite = "AES_CM_128_HMAC_SHA1_80";  // its contexts protect RTCP too

// The adapter copies the keys during the call: the record names the
// caller's, which stay alive until it returns.
void FillSrtp(std::string* sendKey, std::string* recvKey, SrtpInfo* srtp) {
    srtp->sendCryptoSuite = kSuite;
    srtp->recvCryptoSuite = kSuite;
    srtp->sendKey = reinterpret_cast<uint8_t*>(&(*sendKey)[0]);
    srtp->sendKeyLength = static_cast<uint32_t>(sendKey->size());
    srtp->recvKey = reinterpret_cast<uint8_t*>(&(*recvKey)[0]);
    srtp->recvKeyLength = static_cast<uint32_t>(recvKey->size());
}

class CCallListener : public KivoEventListener {
public:
    void notify(int, int eventId, int, int) override { CallRecordEvent(eventId); }
};

void OnLogDump(std::string line) { CallRecordLogLine(line.c_str()); }

void OnRecording(int, unsigned int, unsigned int size, unsigned char* data) { CallRecordLocalFrame(size, data); }

bool Step(int result, const char* what, std::string* failure) {
    if (result == 0) return true;
    *failure = std::string(what) + " returned " + std::to_string(result);
    return false;
}

bool Sends(const CallEngineConfig& cfg) { return cfg.direction != 2; }
bool Receives(const CallEngineConfig& cfg) { return cfg.direction != 1; }

class CAdapterCallDriver : public CCallDriver {
public:
    ~CAdapterCallDriver() override { TearDown(); }

    bool SetUp(const CallEngineConfig& cfg, std::string* failure) override {
        const CallCodecEntry* codec = CallFindCodec(cfg.codec);
        if (!codec) {
            *failure = "unknown codec";
            return false;
        }
        m_Config = cfg;
        FillRecords(*codec);
        CallRecordStart(codec->type, cfg.logPath);
        m_pAdapter = KivoGetInstance(&m_Listener, OnLogDump);
        if (!m_pAdapter) {
            *failure = "KivoGetInstance returned null";
            return false;
        }
        // The device held the way that shows the call's pictures upright.
        if (!Step(KivoSetRotation(m_pAdapter, cfg.rotation), "KivoSetRotation", failure)) return false;
        if (Receives(cfg) && !Step(KivoSetDisplaySurface(m_pAdapter, cfg.farWindow, 0), "KivoSetDisplaySurface",
                                   failure)) {
            return false;
        }
        if (!Sends(cfg)) return true;
        if (!Step(KivoSetPreviewSurface(m_pAdapter, cfg.previewWindow, 0), "KivoSetPreviewSurface", failure)) {
            return false;
        }
        // The preview runs before the call, as on the handset.
        if (!Step(KivoStartPreview(m_pAdapter, cfg.sessionId, cfg.frontCamera ? kCameraFront : kCameraBack),
                  "KivoStartPreview", failure)) {
            return false;
        }
        m_bPreview = true;
        return true;
    }

    bool StartMedia(std::string* failure) override {
        if (!m_pAdapter) return false;
        KivoConfigInfo info = Records();
        SrtpInfo srtp;
        std::string sendKey = m_Config.sendKey, recvKey = m_Config.recvKey;
        if (!sendKey.empty()) {
            FillSrtp(&sendKey, &recvKey, &srtp);
            info.SrtpInfo = &srtp;
        }
        const int started = KivoStartChannel(m_pAdapter, m_Config.sessionId, m_Config.direction, &info);
        CallWipe(&sendKey);
        CallWipe(&recvKey);
        if (!Step(started, "KivoStartChannel", failure)) return false;
        m_bSession = true;
        if (!Sends(m_Config)) return true;
        // One recording handler serves the client: the encoded send stream.
        if (!Step(KivoStartRecording(m_pAdapter, m_Config.sessionId, kRecordSent, OnRecording), "KivoStartRecording",
                  failure)) {
            return false;
        }
        m_bRecording = true;
        return true;
    }

    // A renegotiation that changes only the keys: the same records with a new SRTP record.
    bool Rekey(const std::string& sendKey, const std::string& recvKey, std::string* failure) override {
        if (!m_bSession) return false;
        KivoConfigInfo info = Records();
        SrtpInfo srtp;
        std::string send = sendKey, recv = recvKey;
        FillSrtp(&send, &recv, &srtp);
        info.SrtpInfo = &srtp;
        const int modified = KivoModifyChannel(m_pAdapter, m_Config.sessionId, &info);
        CallWipe(&send);
        CallWipe(&recv);
        return Step(modified, "KivoModifyChannel", failure);
    }

    bool RequestSnapshots(const std::string& farPath, const std::string& previewPath, std::string* failure) override {
        if (!m_pAdapter) return false;
        if (!farPath.empty() &&
            !Step(KivoCaptureSurfaceImage(m_pAdapter, farPath.c_str(), true), "KivoCaptureSurfaceImage(far end)",
                  failure)) {
            return false;
        }
        return previewPath.empty() ||
               Step(KivoCaptureSurfaceImage(m_pAdapter, previewPath.c_str(), false),
                    "KivoCaptureSurfaceImage(preview)", failure);
    }

    void TearDown() override {
        if (m_pAdapter) {
            if (m_bRecording) KivoStopRecording(m_pAdapter, m_Config.sessionId);
            if (m_bSession) KivoStopChannel(m_pAdapter, m_Config.sessionId);
            if (m_bPreview) KivoStopPreview(m_pAdapter);
            KivoDeleteInstance();
            m_pAdapter = nullptr;
        }
        m_bPreview = m_bSession = m_bRecording = false;
        CallRecordStop();
    }

private:
    void FillRecords(const CallCodecEntry& codec) {
        const CallEngineConfig& cfg = m_Config;
        m_Connection.localIP = cfg.localIp;
        m_Connection.remoteIP = cfg.remoteIp;
        m_Connection.localPort = cfg.localRtpPort;
        m_Connection.remotePort = cfg.remoteRtpPort;
        m_Codec.name = codec.name;
        m_Codec.sendPayloadType = static_cast<uint16_t>(cfg.sendPayloadType ? cfg.sendPayloadType : codec.payloadType);
        m_Codec.recvPayloadType = static_cast<uint16_t>(cfg.recvPayloadType ? cfg.recvPayloadType : codec.payloadType);
        m_Codec.width = cfg.width;
        m_Codec.height = cfg.height;
        m_Codec.fps = cfg.fps;
        m_Codec.bitrate = cfg.bitrate;
        m_Codec.profile = codec.profile;
        m_Codec.level = codec.level;
        m_Codec.constraintInfo = codec.constraintInfo;
        m_Codec.packetizationMode = 1;
        m_Codec.sps = cfg.sps.empty() ? nullptr : cfg.sps.data();
        m_Codec.spsLength = static_cast<int>(cfg.sps.size());
        m_Codec.pps = cfg.pps.empty() ? nullptr : cfg.pps.data();
        m_Codec.ppsLength = static_cast<int>(cfg.pps.size());
        m_Codec.vps = cfg.vps.empty() ? nullptr : cfg.vps.data();
        m_Codec.vpsLength = static_cast<int>(cfg.vps.size());
        m_Qos.avpf = true;  // mask 0: the adapter's default feedback set
        m_Qos.cvo = cfg.cvoId > 0;
        m_Qos.cvoGranularity = cfg.cvoId;
        m_Qos.rtpTimeout = 10;
        m_Qos.rtcpTimeout = 10;
        m_Qos.mtuSize = 1400;
    }

    KivoConfigInfo Records() {
        KivoConfigInfo info;
        info.ConnectionInfo = &m_Connection;
        info.CodecInfo = &m_Codec;
        info.QosInfo = &m_Qos;
        return info;
    }

    CallEngineConfig m_Config;
    ConnectionInfo m_Connection;
    CodecInfo m_Codec;
    QosInfo m_Qos;
    CCallListener m_Listener;
    KivoAdapter* m_pAdapter = nullptr;
    bool m_bPreview = false;
    bool m_bSession = false;
    bool m_bRecording = false;
};

}  // namespace

const char* CallProgramFront() { return "adapter"; }
std::unique_ptr<CCallDriver> CallMakeDriver() { return std::unique_ptr<CCallDriver>(new CAdapterCallDriver); }

// The engine library loads libx265, which keeps a few filter buffers of each
// encoder past its close; the leak checker of sanitizer builds is told about
// that library only. A client's program holds the hook: the checker takes
// the first definition in the process's lookup order, and a library's comes
// after the checker's own.
extern "C" __attribute__((weak, used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

// libx265's worker threads order their work through atomics built without
// ThreadSanitizer, which then reports the encoder's own pictures as raced:
// what that library's memory interceptors see is left out. Held here for the
// same reason as the leak checker's hook.
extern "C" __attribute__((weak, used, visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libx265.so\n";
}
