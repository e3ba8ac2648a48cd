/*
 * Relays UDP between the local engine and the far end of a call and counts what passes. Open binds
 * an even RTP port and the RTCP port above it; Start then runs a thread that polls both sockets
 * and sorts each datagram by its source port: from the engine it goes to the far end, from the far
 * end it goes to the engine, and anything else is counted as stray. The counters and sequence sets
 * are guarded by m_Lock, which is released before a datagram is forwarded. An address given
 * through SetFarEnd must be set before Start.
 */
#include "CallTap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "CallClock.h"
#include "LoopbackPorts.h"

namespace {

constexpr int kRtpHeader = 12;
constexpr int kKeepAlivePayloadType = 20;
constexpr int kMaxDatagram = 65536;

uint32_t Word32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Where the payload of an RTP packet begins (after CSRCs and a header
// extension); -1 when the lengths do not hold.
int PayloadOffset(const uint8_t* data, int length) {
    // The low four bits of the first byte count the 4-byte CSRCs, and an extension adds a 4-byte
    // header plus its length in words. A first byte of 0x92 with an extension of one word gives 12
    // + 8 + 4 + 4 = 28. The caller must have checked that the 12 fixed bytes are there.
    int at = kRtpHeader + 4 * (data[0] & 0x0f);
    if ((data[0] & 0x10) && at + 4 <= length) at += 4 + 4 * ((data[at + 2] << 8) | data[at + 3]);
    return at <= length ? at : -1;
}

bool IsParameterSet(int codec, const uint8_t* nal) {
    if (codec == 264) return (nal[0] & 0x1f) == 7 || (nal[0] & 0x1f) == 8;
    const int type = (nal[0] >> 1) & 0x3f;
    return codec == 265 && type >= 32 && type <= 34;
}

// A payload of parameter sets only: one of them, or an aggregation (STAP-A,
// AP) of nothing else.
bool ParameterSetsOnly(int codec, const uint8_t* p, int length) {
    // Codec 0 stands for one whose payload is not looked into, so a packet of it is not taken for
    // parameter sets.
    if (codec == 0 || length < 1) return false;
    const bool aggregate = codec == 264 ? (p[0] & 0x1f) == 24 : ((p[0] >> 1) & 0x3f) == 48;
    if (!aggregate) return IsParameterSet(codec, p);
    // Past the aggregation header, one byte in H.264 and two in H.265, come units with a 2-byte
    // size in front. A STAP-A of 29 bytes holding units of 20 and 4 moves from 1 to 23 to 29. An
    // aggregation without units leaves the result false.
    int at = codec == 264 ? 1 : 2;
    bool any = false;
    while (at + 2 < length) {
        const int size = (p[at] << 8) | p[at + 1];
        if (size < 1 || at + 2 + size > length || !IsParameterSet(codec, p + at + 2)) return false;
        any = true;
        at += 2 + size;
    }
    return any;
}

// Port 0 lets the system choose, and BoundPort then tells which port it was. The caller owns the
// returned descriptor.
int Bind(uint32_t address, int port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = address;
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

void SendTo(int fd, const uint8_t* data, int length, int port, uint32_t address = htonl(INADDR_LOOPBACK)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    (void)sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

}  // namespace

CCallTap::~CCallTap() {
    // The thread uses both sockets, so it has to be joined before they are closed.
    Stop();
    if (m_nSocket >= 0) close(m_nSocket);
    if (m_nRtcpSocket >= 0) close(m_nRtcpSocket);
}

bool CCallTap::Open() { return Open("127.0.0.1", 0); }

bool CCallTap::Open(const std::string& address, int fixedPort) {
    in_addr bound{};
    // A fixed port must be even because RTCP takes the next one up; 0 passes this test and asks
    // for a port of the system's choice.
    if (m_nSocket >= 0 || inet_pton(AF_INET, address.c_str(), &bound) != 1 || (fixedPort & 1) != 0) return false;
    m_Address = address;
    for (int attempt = 0; attempt < (fixedPort ? 1 : 64) && m_nSocket < 0; ++attempt) {
        int rtp = Bind(bound.s_addr, fixedPort);
        if (rtp < 0) return false;
        const int port = BoundPort(rtp);
        // An odd port, or an even one whose neighbour is taken, is given back and another is
        // tried: 40001 is refused, 40002 is kept if 40003 can be bound too. A fixed port gets a
        // single attempt, as trying again would ask for the same pair.
        int rtcp = (port > 0 && port < 65535 && (port & 1) == 0) ? Bind(bound.s_addr, port + 1) : -1;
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

bool CCallTap::SetFarEnd(const std::string& address, int port) {
    in_addr far{};
    // Port 65535 is refused because RTCP is sent to the port above. A running tap is refused
    // because its thread reads the far address without the lock.
    if (m_bRun.load() || inet_pton(AF_INET, address.c_str(), &far) != 1 || port <= 0 || port >= 65535) return false;
    m_nFarAddress = far.s_addr;
    m_bAnyFarSource = true;
    m_nPeerPort = port;
    return true;
}

bool CCallTap::FromFarEnd(int fromPort) const {
    const int peerPort = m_nPeerPort.load();
    // Port 0 means that no far end is known yet. After SetFarEnd the source port is not compared,
    // so the far end may send from another port than the one it receives on.
    return peerPort != 0 && (m_bAnyFarSource || fromPort == peerPort);
}

void CCallTap::SendToFarEnd(int fd, const uint8_t* data, int length, bool rtcp) {
    const int peerPort = m_nPeerPort.load();
    if (peerPort == 0) return;
    const uint32_t address = m_nFarAddress ? m_nFarAddress : htonl(INADDR_LOOPBACK);
    SendTo(fd, data, length, rtcp ? peerPort + 1 : peerPort, address);
}

void CCallTap::SetMedia(const std::string& codec, bool encrypted) {
    m_nParameterSetCodec = codec == "h264" ? 264 : codec == "h265" ? 265 : 0;
    m_bEncrypted = encrypted;
}

bool CCallTap::EndsFrame(const uint8_t* data, int length, std::unordered_set<uint32_t>* timestamps) const {
    // The marker bit closes a picture, but a packet of parameter sets can carry it too. SRTP
    // leaves the header readable and hides the payload, so with encryption the first marker of
    // each timestamp counts as one frame; otherwise the payload is inspected and parameter sets
    // are passed over.
    if (!(data[1] & 0x80)) return false;
    if (m_bEncrypted) return timestamps->insert(Word32(data + 4)).second;
    const int at = PayloadOffset(data, length);
    return at < 0 || at >= length || !ParameterSetsOnly(m_nParameterSetCodec, data + at, length - at);
}

bool CCallTap::Start() {
    if (m_nSocket < 0 || m_bRun.load()) return false;
    // Set before the thread exists, since Run leaves its loop as soon as it finds the flag false.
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
        // Extended numbers keep rising across a wrap, so the span is the number of packets
        // expected: first 65636 and highest 65645 make 10. With 9 distinct numbers seen, one is
        // lost; duplicates do not hide a loss because the set holds a number once.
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
        // The 50 ms limit lets the loop notice Stop on a silent call; a timeout and an error both
        // just start the next round.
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
    // The engine is taken to send RTCP from the port above its RTP port. While its port is still
    // 0, far-end packets are counted but not passed on.
    if (enginePort != 0 && fromPort == enginePort + 1) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.rtcpSent++;
            m_Counts.rtcpSentBytes += static_cast<uint64_t>(length);
            NoteSenderReports(data, length);
        }
        SendToFarEnd(m_nRtcpSocket, data, length, true);
    } else if (FromFarEnd(fromPort - 1)) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.rtcpReceived++;
            m_Counts.rtcpReceivedBytes += static_cast<uint64_t>(length);
            NoteReportBlocks(data, length);
        }
        if (enginePort != 0) SendTo(m_nRtcpSocket, data, length, enginePort + 1);
    } else {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Counts.stray++;
    }
}

void CCallTap::OnRtp(const uint8_t* data, int length, int fromPort) {
    const int enginePort = m_nEnginePort.load();
    if (fromPort == enginePort && enginePort != 0) {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Counts.sentPackets++;
            m_Counts.sentBytes += static_cast<uint64_t>(length);
            if (length >= kRtpHeader) {
                const int payloadType = data[1] & 0x7f;
                const uint16_t seq = static_cast<uint16_t>((data[2] << 8) | data[3]);
                // Tested before the sequence number is stored, as a keep-alive repeats a number in
                // use and would otherwise be counted as resent.
                if (payloadType == kKeepAlivePayloadType) {
                    m_Counts.sentKeepAlives++;
                } else if (!m_SentSeqs.insert(seq).second) {
                    m_Counts.sentResent++;
                } else if (EndsFrame(data, length, &m_SentTimestamps)) {
                    m_Counts.sentFrames++;
                }
            }
        }
        SendToFarEnd(m_nSocket, data, length, false);
    } else if (FromFarEnd(fromPort)) {
        // A false result means the packet is withheld on purpose. Malformed packets return true
        // and still reach the engine.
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
        // If 5 comes first it is stored as 65541; a late 65534 from before the wrap then gets
        // 65534, where without the extra cycle it would fall below zero.
        ext = (1u << 16) | seq;  // one cycle of room for packets from before the first
        m_nFirstExt = ext;
        m_nHighestExt = ext;
    } else {
        // Nearest extended number to the highest seen, wrap-aware.
        const uint16_t high = static_cast<uint16_t>(m_nHighestExt & 0xffff);
        // The 16-bit difference read as signed picks the shorter way round: after 65535, a 1 gives
        // +2 and moves on into the next cycle, while a 65530 gives -5 and counts as late.
        const int16_t delta = static_cast<int16_t>(static_cast<uint16_t>(seq - high));
        ext = static_cast<uint32_t>(static_cast<int64_t>(m_nHighestExt) + delta);
        if (static_cast<int32_t>(ext - m_nHighestExt) > 0) m_nHighestExt = ext;
        if (static_cast<int32_t>(ext - m_nFirstExt) < 0) m_nFirstExt = ext;
    }
    if (!m_Seen.insert(ext).second) {
        m_Counts.recvDuplicates++;
    } else if (EndsFrame(data, length, &m_RecvTimestamps)) {
        m_Counts.recvFrames++;
    }
    ++m_nMediaFromPeer;
    // Comes after the counting, so a withheld packet is in the seen set and does not show up as
    // lost. With a setting of 5, the 5th, 10th and 15th media packets are held back, duplicates
    // included in the count.
    if (m_nDropEvery > 0 && m_nMediaFromPeer % static_cast<uint64_t>(m_nDropEvery) == 0) {
        m_Counts.recvDropped++;
        return false;
    }
    return true;
}

namespace {

constexpr int kRtcpSenderReport = 200;
constexpr int kRtcpReceiverReport = 201;
constexpr size_t kKeptSenderReports = 16;

// Calls visit(type, packet, length in bytes, report count) for each packet of
// a compound, as far as the lengths hold.
template <typename Visit>
void ForEachRtcpPacket(const uint8_t* data, int length, Visit visit) {
    int at = 0;
    while (at + 4 <= length && (data[at] >> 6) == 2) {
        // RTCP gives its length in 32-bit words less one, so a field of 6 means 28 bytes. The
        // result is at least 4, which keeps the loop moving forward.
        const int bytes = 4 * (((data[at + 2] << 8) | data[at + 3]) + 1);
        if (at + bytes > length) return;
        visit(data[at + 1], data + at, bytes, data[at] & 0x1f);
        at += bytes;
    }
}

}  // namespace

void CCallTap::NoteSenderReports(const uint8_t* data, int length) {
    ForEachRtcpPacket(data, length, [this](int type, const uint8_t* p, int bytes, int) {
        if (type != kRtcpSenderReport || bytes < 28) return;
        // A report block names a sender report by the middle 32 bits of its NTP time: seconds
        // 0x83AA7E80 and fraction 0x40000000 give 0x7E804000. This value is kept with the local
        // sending time for NoteReportBlocks to find. The caller holds m_Lock.
        const uint32_t middle = (Word32(p + 8) << 16) | (Word32(p + 12) >> 16);
        m_SentReports.emplace_back(middle, CallNowMs());
        if (m_SentReports.size() > kKeptSenderReports) m_SentReports.pop_front();
    });
}

void CCallTap::NoteReportBlocks(const uint8_t* data, int length) {
    const uint64_t now = CallNowMs();
    ForEachRtcpPacket(data, length, [this, now](int type, const uint8_t* p, int bytes, int count) {
        // Report blocks of 24 bytes follow the 28 bytes of a sender report or the 8 of a receiver
        // report; other packet types give -1 and skip the loop.
        const int first = type == kRtcpSenderReport ? 28 : type == kRtcpReceiverReport ? 8 : -1;
        for (int i = 0; first >= 0 && i < count && first + 24 * (i + 1) <= bytes; ++i) {
            const uint8_t* block = p + first + 24 * i;
            const uint32_t lsr = Word32(block + 16), dlsr = Word32(block + 20);
            for (const auto& sent : m_SentReports) {
                // An LSR of 0 says that the far end has not had a sender report yet. One that is
                // no longer among the kept reports leaves the last round trip standing.
                if (lsr == 0 || sent.first != lsr) continue;
                // DLSR counts 1/65536 s, so 32768 is 500 ms held by the far end; a report sent 620
                // ms ago then gives a round trip of 120 ms. Rounding can push a very short one
                // below zero, hence the clamp.
                const double held = static_cast<double>(dlsr) * 1000.0 / 65536.0;
                const double rtt = static_cast<double>(now - sent.second) - held;
                m_Counts.roundTripMs = rtt < 0 ? 0 : rtt;
            }
        }
    });
}

// The engine binds the pair only once the twin has met: the pair is claimed
// for this process, so that twins and tests running side by side are never
// given the same one.
int CallPickFreePortPair() { return veports::ClaimPortPair(); }
