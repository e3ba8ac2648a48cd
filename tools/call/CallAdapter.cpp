// The adapter front: the exported session functions as the IMS client calls
// them for a send-receive video session.
#include <cstdlib>
#include <cstring>
#include <string>

#include "CallEngine.h"
#include "CallRecord.h"
#include "KivoAdapter.h"

namespace {

constexpr int kDirectionSendRecv = 3;
constexpr int kRecordSent = 1;  // the session's encoded send stream
constexpr int kCameraBack = 0;
constexpr int kCameraFront = 1;

// The adapter copies the keys during the call: the record names ours.
uint8_t* KeyBytes(std::string& key) { return reinterpret_cast<uint8_t*>(&key[0]); }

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
        CallRecordStart(codec->type, cfg.logPath);
        m_pAdapter = KivoGetInstance(&m_Listener, OnLogDump);
        if (!m_pAdapter) {
            *failure = "KivoGetInstance returned null";
            return false;
        }
        if (!Step(KivoSetPreviewSurface(m_pAdapter, cfg.previewWindow, 0), "KivoSetPreviewSurface", failure) ||
            !Step(KivoSetDisplaySurface(m_pAdapter, cfg.farWindow, 0), "KivoSetDisplaySurface", failure)) {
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
        const CallCodecEntry* codec = CallFindCodec(m_Config.codec);
        ConnectionInfo connection;
        connection.localIP = "127.0.0.1";
        connection.remoteIP = "127.0.0.1";
        connection.localPort = m_Config.localRtpPort;
        connection.remotePort = m_Config.remoteRtpPort;
        CodecInfo codecInfo;
        codecInfo.name = codec->name;
        codecInfo.sendPayloadType = static_cast<uint16_t>(codec->payloadType);
        codecInfo.recvPayloadType = static_cast<uint16_t>(codec->payloadType);
        codecInfo.width = m_Config.width;
        codecInfo.height = m_Config.height;
        codecInfo.fps = m_Config.fps;
        codecInfo.bitrate = m_Config.bitrate;
        codecInfo.profile = codec->profile;
        codecInfo.level = codec->level;
        codecInfo.constraintInfo = codec->constraintInfo;
        codecInfo.packetizationMode = 1;
        QosInfo qos;
        qos.avpf = true;  // mask 0: the adapter's default feedback set
        qos.rtpTimeout = 10;
        qos.rtcpTimeout = 10;
        qos.mtuSize = 1400;
        KivoConfigInfo info;
        info.ConnectionInfo = &connection;
        info.CodecInfo = &codecInfo;
        info.QosInfo = &qos;
        SrtpInfo srtp;
        if (!m_Config.sendKey.empty()) {
            srtp.sendCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
            srtp.recvCryptoSuite = "AES_CM_128_HMAC_SHA1_80";
            srtp.sendKey = KeyBytes(m_Config.sendKey);
            srtp.sendKeyLength = static_cast<uint32_t>(m_Config.sendKey.size());
            srtp.recvKey = KeyBytes(m_Config.recvKey);
            srtp.recvKeyLength = static_cast<uint32_t>(m_Config.recvKey.size());
            info.SrtpInfo = &srtp;  // with these suites the SRTP keys protect RTCP too
        }
        if (!Step(KivoStartChannel(m_pAdapter, m_Config.sessionId, kDirectionSendRecv, &info), "KivoStartChannel",
                  failure)) {
            return false;
        }
        m_bSession = true;
        // One recording handler serves the client: the encoded send stream.
        if (!Step(KivoStartRecording(m_pAdapter, m_Config.sessionId, kRecordSent, OnRecording), "KivoStartRecording",
                  failure)) {
            return false;
        }
        m_bRecording = true;
        return true;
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
    CallEngineConfig m_Config;
    CCallListener m_Listener;
    KivoAdapter* m_pAdapter = nullptr;
    bool m_bPreview = false;
    bool m_bSession = false;
    bool m_bRecording = false;
};

}  // namespace

std::unique_ptr<CCallDriver> CallMakeAdapterDriver() { return std::unique_ptr<CCallDriver>(new CAdapterCallDriver); }
