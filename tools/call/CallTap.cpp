#include "CallTap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

constexpr int kRtpHeader = 12;
constexpr int kKeepAlivePayloadType = 20;
constexpr int kMaxDatagram = 65536;

int BindLoopback(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int BoundPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
}

void SendTo(int fd, const uint8_t* data, int length, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

CCallTap::~CCallTap() {
    Stop();
    if (m_nSocket >= 0) close(m_nSocket);
    if (m_nRtcpSocket >= 0) close(m_nRtcpSocket);
}

bool CCallTap::Open() {
    if (m_nSocket >= 0) return false;
    for (int attempt = 0; attempt < 64 && m_nSocket < 0; ++attempt) {
        int rtp = BindLoopback(0);
        if (rtp < 0) return false;
        const int port = BoundPort(rtp);
        int rtcp = (port > 0 && port < 65535 && (port & 1) == 0) ? BindLoopback(port + 1) : -1;
        if (rtcp < 0) {
            close(rtp);
            continue;
        }
        m_nSocket = rtp;
        m_nRtcpSocket = rtcp;
        m_nPort = port;
    }
    if (m_nSocket < 0) return false;
    // A burst of a large key frame must not overflow the default buffer.
    int size = 4 * 1024 * 1024;
    (void)setsockopt(m_nSocket, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return true;
}

bool CCallTap::Start() {
    if (m_nSocket < 0 || m_bRun.load()) return false;
    m_bRun = true;
    m_Thread = std::thread([this] { Run(); });
    return true;
}

void CCallTap::Stop() {
    m_bRun = false;
    if (m_Thread.joinable()) m_Thread.join();
}

CallTapCounts CCallTap::Counts() {
    std::lock_guard<std::mutex> guard(m_Lock);
    CallTapCounts counts = m_Counts;
    if (m_bHaveSeq) {
        counts.recvExpected = static_cast<uint64_t>(m_nHighestExt - m_nFirstExt) + 1;
        counts.recvLost = counts.recvExpected > m_Seen.size() ? counts.recvExpected - m_Seen.size() : 0;
    }
    return counts;
}

void CCallTap::Run() {
    std::vector<uint8_t> buffer(kMaxDatagram);
    pollfd pfd[2] = {{m_nSocket, POLLIN, 0}, {m_nRtcpSocket, POLLIN, 0}};
    while (m_bRun.load()) {
        pfd[0].revents = pfd[1].revents = 0;
        if (poll(pfd, 2, 50) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (!(pfd[i].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(pfd[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            if (i == 0) OnRtp(buffer.data(), static_cast<int>(n), ntohs(from.sin_port));
            else OnRtcp(buffer.data(), static_cast<int>(n), ntohs(from.sin_port));
        }
    }
}

void CCallTap::OnRtcp(const uint8_t* data, int length, int fromPort) {
    const int enginePort = m_nEnginePort.load();
    const int peerPort = m_nPeerPort.load();
    if (enginePort != 0 && fromPort == enginePort + 1) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.rtcpSent++;
            m_Counts.rtcpSentBytes += static_cast<uint64_t>(length);
        }
        if (peerPort != 0) SendTo(m_nRtcpSocket, data, length, peerPort + 1);
    } else if (peerPort != 0 && fromPort == peerPort + 1) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.rtcpReceived++;
            m_Counts.rtcpReceivedBytes += static_cast<uint64_t>(length);
        }
        if (enginePort != 0) SendTo(m_nRtcpSocket, data, length, enginePort + 1);
    } else {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Counts.stray++;
    }
}

void CCallTap::OnRtp(const uint8_t* data, int length, int fromPort) {
    const int enginePort = m_nEnginePort.load();
    const int peerPort = m_nPeerPort.load();
    if (fromPort == enginePort && enginePort != 0) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.sentPackets++;
            m_Counts.sentBytes += static_cast<uint64_t>(length);
            if (length >= kRtpHeader) {
                const int payloadType = data[1] & 0x7f;
                const uint16_t seq = static_cast<uint16_t>((data[2] << 8) | data[3]);
                if (payloadType == kKeepAlivePayloadType) {
                    m_Counts.sentKeepAlives++;
                } else if (!m_SentSeqs.insert(seq).second) {
                    m_Counts.sentResent++;
                } else if (data[1] & 0x80) {
                    m_Counts.sentFrames++;
                }
            }
        }
        if (peerPort != 0) SendTo(m_nSocket, data, length, peerPort);
    } else if (fromPort == peerPort && peerPort != 0) {
        if (CountReceived(data, length) && enginePort != 0) SendTo(m_nSocket, data, length, enginePort);
    } else {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Counts.stray++;
    }
}

bool CCallTap::CountReceived(const uint8_t* data, int length) {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_Counts.recvPackets++;
    m_Counts.recvBytes += static_cast<uint64_t>(length);
    if (length < kRtpHeader || (data[0] >> 6) != 2) {
        m_Counts.recvMalformed++;
        return true;
    }
    // Keep-alives repeat the current sequence number; they are no media.
    if ((data[1] & 0x7f) == kKeepAlivePayloadType) return true;
    const uint16_t seq = static_cast<uint16_t>((data[2] << 8) | data[3]);
    uint32_t ext;
    if (!m_bHaveSeq) {
        m_bHaveSeq = true;
        ext = (1u << 16) | seq;  // one cycle of room for packets from before the first
        m_nFirstExt = ext;
        m_nHighestExt = ext;
    } else {
        // Nearest extended number to the highest seen, wrap-aware.
        const uint16_t high = static_cast<uint16_t>(m_nHighestExt & 0xffff);
        const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - high));
        ext = static_cast<uint32_t>(static_cast<int64_t>(m_nHighestExt) + delta);
        if (static_cast<int32_t>(ext - m_nHighestExt) > 0) m_nHighestExt = ext;
        if (static_cast<int32_t>(ext - m_nFirstExt) < 0) m_nFirstExt = ext;
    }
    if (!m_Seen.insert(ext).second) m_Counts.recvDuplicates++;
    ++m_nMediaFromPeer;
    if (m_nDropEvery > 0 && m_nMediaFromPeer % static_cast<uint64_t>(m_nDropEvery) == 0) {
        m_Counts.recvDropped++;
        return false;
    }
    return true;
}

int CallPickFreePortPair() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int first = BindLoopback(0);
        if (first < 0) return 0;
        int port = BoundPort(first);
        if (port <= 0 || port >= 65535 || (port & 1) != 0) {
            close(first);
            continue;
        }
        int second = BindLoopback(port + 1);
        close(first);
        if (second < 0) continue;
        close(second);
        return port;
    }
    return 0;
}
