// The client's records of an IMS video session, as the client hands them to
// the exported functions. They are plain records that stay the client's: the
// adapter reads them during the call that passes them (it may write back the
// codec size) and never frees or wipes a buffer they name.
#ifndef NORVELVE_KIVORECORDS_H
#define NORVELVE_KIVORECORDS_H

#include <cstdint>
#include <string>

struct ConnectionInfo {
    std::string localIP;
    std::string remoteIP;
    int localPort = 0;   // RTP; RTCP is the next port
    int remotePort = 0;  // RTP; RTCP is the next port
    int flag = 0;        // above 0 with operator mode 9, 16, 17 or 262: the codec size becomes 480 x 640
};

struct CodecInfo {
    std::string name;  // "H264", "H263PLUS", "H263" or "H265"
    uint16_t sendPayloadType = 0;
    uint16_t recvPayloadType = 0;
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrate = 0;  // bit/s
    int profile = 0;
    int level = 0;
    int constraintInfo = 0;
    int packetizationMode = 0;  // H.264: 1 = non-interleaved
    // Parameter sets of the receive direction (NAL units without start code).
    const uint8_t* sps = nullptr;
    const uint8_t* pps = nullptr;
    const uint8_t* vps = nullptr;
    int spsLength = 0;
    int ppsLength = 0;
    int vpsLength = 0;
};

struct QosInfo {
    int value0 = 0;
    int rtcpValue1 = 0;
    int rtcpValue2 = 0;
    bool avpf = false;
    int avpfMask = 0;  // 0 means 55 when avpf is on
    bool cvo = false;
    int cvoGranularity = 0;
    int rtpTimeout = 0;   // seconds
    int rtcpTimeout = 0;  // seconds
    int spare = 0;        // not kept
    int keepAliveInterval = 0;
    bool rtpKeepAlive = false;
    bool timeOutOnBoth = false;
    int mtuSize = 0;
    int operatorMode = 0;
};

// SRTP keys of one session. A crypto-suite key is the suite's master key
// followed by its master salt (30 bytes for the AES-CM and NULL suites).
struct SrtpInfo {
    std::string sendCryptoSuite;
    uint8_t* sendKey = nullptr;
    uint32_t sendKeyLength = 0;
    std::string recvCryptoSuite;
    uint8_t* recvKey = nullptr;
    uint32_t recvKeyLength = 0;
    int algorithm = 0;  // 7: AES-GCM from key material
    uint32_t keyId = 0;
    int keyType = 0;
    uint8_t csId = 0;
    uint8_t recvCsId = 255;  // 255: the receive side uses csId
    uint32_t csbId = 0;
    uint8_t* keyMaterial = nullptr;
    uint32_t keyMaterialLength = 0;
    uint8_t* randomValue = nullptr;
    int randomValueLength = 0;
};

constexpr int KIVO_SRTP_AES_GCM = 7;

struct KivoConfigInfo {
    ::ConnectionInfo* ConnectionInfo = nullptr;
    ::CodecInfo* CodecInfo = nullptr;
    ::QosInfo* QosInfo = nullptr;
    ::SrtpInfo* SrtpInfo = nullptr;
    ::SrtpInfo* SrtcpInfo = nullptr;  // separate SRTCP keys, AES-GCM only
};

#endif  // NORVELVE_KIVORECORDS_H
