// Test helpers for the channel transport: a peer class that exposes the
// transport's state, a recorder for engine events and log lines, a UDP sink
// on 127.0.0.1 that keeps what arrives with its type-of-service byte, and a
// free port finder.
#ifndef TESTS_TRANSPORTMGR_TRANSPORT_TRANSPORTTESTSUPPORT_H
#define TESTS_TRANSPORTMGR_TRANSPORT_TRANSPORTTESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackPorts.h"
#include "TransportManager.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"
#include "rtppayload/rtp_payload.h"

namespace transporttest {

using Bytes = std::vector<uint8_t>;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// An RTP packet: the fixed header, an extension with profile when ext is
// not empty (ext without its 4-byte header), then payload bytes starting
// with first.
inline Bytes RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, int pt, size_t payload, uint8_t first,
                       unsigned short profile = 0, const Bytes& ext = {}, bool marker = false) {
    Bytes p;
    auto u8 = [&p](uint32_t v) { p.push_back(static_cast<uint8_t>(v)); };
    u8(ext.empty() ? 0x80 : 0x90);
    u8((marker ? 0x80 : 0) | pt);
    u8(seq >> 8);
    u8(seq);
    for (int shift = 24; shift >= 0; shift -= 8) u8(ts >> shift);
    for (int shift = 24; shift >= 0; shift -= 8) u8(ssrc >> shift);
    if (!ext.empty()) {
        u8(profile >> 8);
        u8(profile);
        u8(0);
        u8(ext.size() / 4);
        for (uint8_t b : ext) p.push_back(b);
    }
    for (size_t i = 0; i < payload; ++i) u8(i == 0 ? first : i);
    return p;
}

// An H.264 packetiser as the local sender makes it: the transport's packet
// buffer and callback.
inline void* MakeH264Packetiser(CTransportManager& t, uint32_t maxPayload) {
    uint8_t* buffer = nullptr;
    int size = 0;
    t.GetPacketBuffer(&buffer, &size);
    RTP_PACK_PARAM_S p{};
    p.kind = RTP_PAY_KIND_H264;
    p.maxPayload = maxPayload;
    p.buffer = buffer;
    p.bufferSize = static_cast<uint32_t>(size);
    p.headerRoom = 12;
    return rtp_pack_create(&p, t.GetPacketizerCallback(), t.GetPacketizerUserData());
}

// The transport with its state readable by the tests.
class CTransportPeer : public CTransportManager {
public:
    using CTransportManager::m_aRtpRecvBuffer;
    using CTransportManager::m_bEnableAVPF;
    using CTransportManager::RaiseEvent;
    using CTransportManager::m_bFir;
    using CTransportManager::m_bGenericNack;
    using CTransportManager::m_bKeepAliveOn;
    using CTransportManager::m_bPli;
    using CTransportManager::m_bQoSOn;
    using CTransportManager::m_bReceiveHeld;
    using CTransportManager::m_bRetransmissionOn;
    using CTransportManager::m_bRpsi;
    using CTransportManager::m_bRTCPOn;
    using CTransportManager::m_bScalerSupported;
    using CTransportManager::m_bSli;
    using CTransportManager::m_bTmmbr;
    using CTransportManager::m_bTrrInterval;
    using CTransportManager::m_eChannelStatus;
    using CTransportManager::m_eSendCodecType;
    using CTransportManager::m_eSessionType;
    using CTransportManager::m_hDowngradeTimer;
    using CTransportManager::m_hKeepAliveTimer;
    using CTransportManager::m_hLostPacketEvent;
    using CTransportManager::m_hNoVideoTimer;
    using CTransportManager::m_hQIndicatorTimer;
    using CTransportManager::m_hRetransmissionMutex;
    using CTransportManager::m_hRtcp;
    using CTransportManager::m_hRtcpFbMutex;
    using CTransportManager::m_hRtcpTimer;
    using CTransportManager::m_hRtcpTmpMutex;
    using CTransportManager::m_hRtp;
    using CTransportManager::m_hRtpMutex;
    using CTransportManager::m_hRtpTimer;
    using CTransportManager::m_hSendRtcpMutex;
    using CTransportManager::m_hTimerMutex;
    using CTransportManager::m_nClockRate;
    using CTransportManager::m_nFecPayloadType;
    using CTransportManager::m_nKeepAliveInterval;
    using CTransportManager::m_nLastQualityIndicator;
    using CTransportManager::m_nBytesReceived;
    using CTransportManager::m_nLocalRtpPort;
    using CTransportManager::m_nMaxFps;
    using CTransportManager::m_nMaxKbps;
    using CTransportManager::m_nMinFps;
    using CTransportManager::m_nMinKbps;
    using CTransportManager::m_nOperatorMode;
    using CTransportManager::m_nNoVideoState;
    using CTransportManager::m_nLastRtpArrivalTick;
    using CTransportManager::m_nLastVideoArrivalTick;
    using CTransportManager::m_nRtcpInterval;
    using CTransportManager::m_nRtcpTimeout;
    using CTransportManager::m_nRtpTimeout;
    using CTransportManager::m_nRtcpBandwidth;
    using CTransportManager::m_nRtpfbUpperBps;
    using CTransportManager::m_nSendHeight;
    using CTransportManager::m_nSendWidth;
    using CTransportManager::m_pRtpSocketInfo;
    using CTransportManager::m_pSendHistory;
    using CTransportManager::m_prev_packet_size;
    using CTransportManager::m_RTCPThreadRun;
    using CTransportManager::m_reTxRequestInfo;
    using CTransportManager::m_szCName;
    using CTransportManager::m_szLocalAddr;
    using CTransportManager::m_szRemoteAddr;

    uint32_t RtpStatsReceived() {
        RTP_HANDLE rtp = m_hRtp.load();
        RTP_RECV_STATS_S* s = rtp ? RTP_GetRtpRecvStats(rtp) : nullptr;
        return s ? s->ui32Received.load() : 0;
    }

    // Every platform handle of an open session, in creation order.
    std::vector<QOZHANDLE> SessionHandles() const {
        return {m_hTimerMutex.load(), m_hSendRtcpMutex.load(), m_hRtcpFbMutex.load(), m_hLostPacketEvent.load(),
                m_hRtcpTmpMutex.load(), m_hRetransmissionMutex.load(), m_hRtpMutex.load()};
    }
};

// Engine events and log lines of one test process.
class CRecorder {
public:
    struct Event {
        int event, channel, p1, p2;
    };
    static CRecorder& Get() {
        static CRecorder r;
        return r;
    }
    static int OnEvent(void* user, int event, int channel, int p1, int p2) {
        CRecorder* r = static_cast<CRecorder*>(user);
        std::lock_guard<std::mutex> lock(r->m_Lock);
        r->m_Events.push_back({event, channel, p1, p2});
        return 0;
    }
    static void OnLine(char* line) {
        CRecorder& r = Get();
        std::lock_guard<std::mutex> lock(r.m_Lock);
        r.m_Lines.emplace_back(line);
    }
    // Starts keeping log lines up to the given level.
    void KeepLines(int level) {
        QOZSetDebugLevel(level);
        QOZSetEngineCallBack(&CRecorder::OnLine);
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_Events;
    }
    int Count(int event) {
        std::lock_guard<std::mutex> lock(m_Lock);
        int n = 0;
        for (const Event& e : m_Events) n += e.event == event;
        return n;
    }
    bool HasLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_Lock);
        for (const std::string& l : m_Lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    int CountLines(const std::string& text) {
        std::lock_guard<std::mutex> lock(m_Lock);
        int n = 0;
        for (const std::string& l : m_Lines) n += l.find(text) != std::string::npos;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_Lock);
        m_Events.clear();
        m_Lines.clear();
    }

private:
    std::mutex m_Lock;
    std::vector<Event> m_Events;
    std::vector<std::string> m_Lines;
};

// A UDP socket on 127.0.0.1 (kernel's port) that receives with the IP
// type-of-service byte of each datagram.
class CUdpSink {
public:
    struct Datagram {
        Bytes bytes;
        int tos = -1;
    };
    CUdpSink() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        const int on = 1;
        setsockopt(m_fd, IPPROTO_IP, IP_RECVTOS, &on, sizeof(on));
    }
    ~CUdpSink() {
        if (m_fd >= 0) close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    // The next datagram; false when none came within the bound (a bound on
    // a failing test, not a measured time).
    bool Receive(Datagram& out, int boundMs = 5000) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, boundMs) != 1) return false;
        uint8_t buf[4096];
        char control[64];
        iovec iov{buf, sizeof(buf)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(m_fd, &msg, 0);
        if (n < 0) return false;
        out.bytes.assign(buf, buf + n);
        out.tos = -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) out.tos = *CMSG_DATA(c);
        return true;
    }
    // Sends bytes to 127.0.0.1:port from this socket.
    void SendTo(uint16_t port, const Bytes& bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Local ports drawn for this process, remote ports of two sinks.
inline void Address(CTransportManager& t, uint16_t remoteRtp, uint16_t remoteRtcp) {
    t.SetLocalIP("127.0.0.1");
    t.SetRemoteIP("127.0.0.1");
    t.SetLocalPort(veports::ClaimPort());
    t.SetRTCPLocalRecvPort(veports::ClaimPort());
    t.SetRemotePort(remoteRtp);
    t.SetRTCPRemoteRecvPort(remoteRtcp);
}

// The platform layer and its sockets for one test.
class CPlatform {
public:
    CPlatform() {
        QOZInitialize(1024);
        QOZSocketInit();
    }
    ~CPlatform() {
        QOZSocketDeInit();
        QOZFinalize();
    }
};

// Switches the virtual clock off when the test ends, also after a failed
// assertion, so that threads sleeping on it can be stopped.
class CVirtualClockGuard {
public:
    explicit CVirtualClockGuard(uint64_t startMs) { QOZVirtualClockEnable(startMs); }
    ~CVirtualClockGuard() { QOZVirtualClockDisable(); }
};

}  // namespace transporttest

#endif  // TESTS_TRANSPORTMGR_TRANSPORT_TRANSPORTTESTSUPPORT_H
