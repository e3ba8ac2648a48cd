// Test kit for the transport's RTCP side: a transport on 127.0.0.1 whose far
// end is a stack peer (tests/platform/rtp), recorders for events and QoS
// requests, a driver for the RTCP thread on the virtual clock, crafted RTCP
// packets and tshark as the judge of what the transport sent.
#ifndef TESTS_TRANSPORTMGR_RTCP_RTCPTESTKIT_H
#define TESTS_TRANSPORTMGR_RTCP_RTCPTESTKIT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RtpTestPeer.h"
#include "LoopbackPorts.h"
#include "TransportManager.h"
#include "Utility.h"
#include "qoz/QozTesting.h"

namespace rtcptest {

using rtptest::Bytes;
using rtptest::CBytes;

// Polls a condition (real time) with a generous bound; the bound only turns
// a hang into a failure.
inline bool WaitFor(const std::function<bool()>& condition, int boundMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The transport with its protected state opened for the tests.
class CTestTransport : public CTransportManager {
public:
    // Stopped here, before this class's part is gone: the transport's
    // threads may still make virtual calls until the stop has ended them.
    ~CTestTransport() override {
        if (m_bTransportManagerRun.load()) StopReceive();
    }
    RTP_HANDLE Rtp() { return m_hRtp; }
    RTCP_HANDLE Rtcp() { return m_hRtcp; }
    // Names the far end's stream in the stack's statistics, as the receive
    // road does with the first packet of the far end.
    // Two packets in sequence: a new source counts once past its probation.
    void LearnFar(uint32_t ssrc) {
        for (uint16_t seq = 1000; seq <= 1001; ++seq) RTP_UpdateRtpRecvStats(m_hRtp, ssrc, seq, 0, RTP_GetCurrTime());
    }
    void AskIFrame() { RTP_RecoveryInfo(m_hRtcp, 0, 1); }
    int OwedTmmbn() const { return m_nRequestTMMBN; }
    uint8_t RtcpTimeoutState() const { return m_nRtcpTimeoutState; }
    uint8_t RtpTimeoutState() const { return m_nRtpTimeoutState; }
    uint64_t LastRtcpTick() const { return m_nLastRtcpArrivalTick; }
    bool RtcpReceived() const { return m_bRTCPReceived; }
    bool AvpfOn() const { return m_bEnableAVPF; }
    bool GenericNackOn() const { return m_bGenericNack; }
    bool ForceAvpfArmed() const { return m_bEnableForceAVPF; }
    bool SendHistoryRunning() const { return m_pSendHistory->GetBufferStatus() == 2; }  // running
    bool NackThreadAlive() const { return m_bNackThreadAlive; }
    bool CNamePending() const { return m_bCNamePending; }
    std::string CName() {
        std::lock_guard<std::mutex> guard(m_CNameLock);
        return m_szCName;
    }
    void SetOperatorModeCopy(int mode) { m_nOperatorMode = mode; }
    void SetRtcpTimeoutMs(int ms) { m_nRtcpTimeout = ms; }
    void SetRtpTimeoutMs(int ms) { m_nRtpTimeout = ms; }
    void SetLastRtpTick(uint64_t t) { m_nLastRtpArrivalTick = t; }
    void SetLastRtcpTick(uint64_t t) { m_nLastRtcpArrivalTick = t; }
    void SetLastVideoTick(uint64_t t) { m_nLastVideoArrivalTick = t; }
    void SetRtpfbUpper(unsigned bps) { m_nRtpfbUpperBps = bps; }
    void SetRequested(int bps, int fps) {
        m_nRequestedBitrate = bps;
        m_nRequestedFps = fps;
    }
    void SetSendRate(int fps, int bps) {
        m_nSendFrameRate = fps;
        m_nSendBitrate = bps;
    }
    void SetQoSStarted(bool on) { m_bQoSStarted = on; }
    uint64_t ReportBlockTick() const { return m_nReportBlockTick; }
    int QualityIndicator() const { return m_nLastQualityIndicator; }
    RETRANSMISSION_REQUEST* ResendTable() { return m_reTxRequestInfo; }
    QOZHANDLE ResendMutex() const { return m_hRtcpTmpMutex; }
    size_t NackRequests() {
        CQozMutexGuard guard(m_hRetransmissionMutex);
        return m_NackRequests.size();
    }
    int LastNackFirstSeq() const { return m_nLastNackFirstSeq; }
    int RetransmissionRate() const { return m_nRetransmissionBps.load(); }
    // A round-trip time (1/65536 s) in place of the measured one; 0 = measured.
    void SetRoundTrip(uint32_t rtt) { m_nTestRtt = rtt; }
    uint32_t GetRTT() override {
        const uint32_t rtt = m_nTestRtt;
        return rtt != 0 ? rtt : CTransportManager::GetRTT();
    }
    // Notes a resend of seq at tick as the resend thread does.
    void NoteResend(int seq, uint64_t tick) {
        CQozMutexGuard guard(m_hRtcpTmpMutex);
        m_resendLog.push_back({tick, 100, static_cast<uint16_t>(seq)});
    }
    QOZHANDLE RtcpTimer() const { return m_hRtcpTimer; }

private:
    std::atomic<uint32_t> m_nTestRtt{0};
};

// Engine events as the client's callback sees them.
class CEventRecorder {
public:
    static int Callback(void* user, int event, int channel, int p1, int p2) {
        auto* self = static_cast<CEventRecorder*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back(event);
        (void)channel;
        (void)p1;
        (void)p2;
        return 0;
    }
    int Count(int event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (int e : m_events) n += e == event ? 1 : 0;
        return n;
    }
    std::vector<int> All() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_events;
};

// QoS requests as the control manager sees them.
struct QosRequest {
    int type;
    int value;
    int extra;
};

class CListener : public KMRTransportListener {
public:
    void QosControlHandler(int, _QOS_CONTROL_TYPE type, int value, int extra) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back({static_cast<int>(type), value, extra});
    }
    std::vector<QosRequest> OfType(int type) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<QosRequest> out;
        for (const QosRequest& r : m_requests)
            if (r.type == type) out.push_back(r);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<QosRequest> m_requests;
};

// Switches the virtual clock off when it goes out of scope; declared after
// the transport, so that its threads can end before the transport does.
class CVirtualClock {
public:
    explicit CVirtualClock(uint64_t startMs = 1000000) { QOZVirtualClockEnable(startMs); }
    ~CVirtualClock() { QOZVirtualClockDisable(); }
    CVirtualClock(const CVirtualClock&) = delete;
    CVirtualClock& operator=(const CVirtualClock&) = delete;

    // Waits until one more sleep or timed wait on the clock has begun.
    static bool WaitNextSleep(uint64_t before) {
        return WaitFor([before] { return QOZVirtualClockWaitsBegun() > before; });
    }
    // Moves the clock by ms and waits until the RTCP thread (the only
    // sleeper) has run its pass and sleeps again.
    static bool Pass(uint64_t ms = 100) {
        const uint64_t before = QOZVirtualClockWaitsBegun();
        QOZVirtualClockAdvance(ms);
        return WaitNextSleep(before);
    }
};

inline Bytes EmptyRr(uint32_t ssrc);
constexpr uint32_t kBarrierSsrc = 0xBA11BA11u;

// A transport on 127.0.0.1 that reports to a stack peer.
struct CLink {
    // The transport last: it stops its threads before what they call goes.
    rtptest::CPeer peer;
    CEventRecorder events;
    CListener listener;
    CTestTransport transport;
    uint16_t rtpPort = veports::ClaimPort();
    uint16_t rtcpPort = veports::ClaimPort();

    // Stopped before it goes: a thread of the transport that is still
    // running must not call it while its destructor runs.
    ~CLink() { transport.StopReceive(); }

    // Configures the transport; the caller starts it.
    void Configure(int rtcpIntervalMs = 2000, bool rtcpOn = true) {
        transport.SetChannel(0);
        transport.SetLocalIP("127.0.0.1");
        transport.SetLocalPort(rtpPort);
        transport.SetRTCPLocalRecvPort(rtcpPort);
        transport.SetRemoteIP("127.0.0.1");
        transport.SetRemotePort(peer.RtpPort());
        transport.SetRTCPRemoteRecvPort(peer.RtcpPort());
        transport.SetEventCallback(&CEventRecorder::Callback, &events);
        transport.SetTransportListener(&listener);
        transport.EnableRTCP(rtcpOn, rtcpIntervalMs, 0);
        RTP_ChangeRtpSendInfo(peer.rtp, "127.0.0.1", rtpPort);
        RTP_ChangeRtcpSendInfo(peer.rtcp, "127.0.0.1", rtcpPort);
    }
    // Starts the transport on the virtual clock and waits until the RTCP
    // thread has run its first pass and sleeps.
    bool StartAndWaitFirstPass() {
        const uint64_t begun = QOZVirtualClockWaitsBegun();
        if (transport.StartReceive() != 0) return false;
        return CVirtualClock::WaitNextSleep(begun);
    }
    size_t AllRtcp() {
        std::lock_guard<std::mutex> lock(peer.mutex);
        return peer.rtcpPackets.size();
    }
    // As Rtcp(), after a barrier datagram has shown that nothing the
    // transport sent before it is still on its way.
    std::vector<rtptest::CRtcpArrival> RtcpAtLeast(const std::function<bool(const rtptest::CRtcpArrival&)>& kind,
                                                   size_t count) {
        auto counted = [&] {
            size_t n = 0;
            for (const auto& a : Rtcp()) n += kind(a) ? 1 : 0;
            return n;
        };
        WaitFor([&] { return counted() >= count; }, count == 0 ? 0 : 5000);
        return RtcpSettled();
    }
    std::vector<rtptest::CRtcpArrival> RtcpSettled() {
        const size_t before = AllRtcp();
        SendTo(peer.RtcpPort(), EmptyRr(kBarrierSsrc));
        WaitFor([&] { return AllRtcp() > before; });
        return Rtcp();
    }
    // Waits until the peer has `count` packets from the transport.
    bool WaitRtcp(size_t count) {
        return WaitFor([&] { return Rtcp().size() >= count; });
    }
    // What the transport sent to the peer (the kit's own packets left out).
    std::vector<rtptest::CRtcpArrival> Rtcp() {
        std::lock_guard<std::mutex> lock(peer.mutex);
        std::vector<rtptest::CRtcpArrival> out;
        for (const auto& a : peer.rtcpPackets)
            if (a.bytes.size() < 8 || rtptest::Be32(a.bytes.data() + 4) != kBarrierSsrc) out.push_back(a);
        return out;
    }
    uint64_t CompoundsSent() {
        RTCP_COUNTERS_S c{};
        RTP_GetRtcpCounters(transport.Rtcp(), &c);
        return c.ui64CompoundsSent;
    }
    // RTP packets the peer received (the kit's own left out), after a
    // barrier datagram has shown that nothing sent before it is pending.
    // The RTP packets the peer has so far, the kit's own left out.
    std::vector<Bytes> RtpNow() {
        std::lock_guard<std::mutex> lock(peer.mutex);
        std::vector<Bytes> out;
        for (const Bytes& p : peer.rtpPackets)
            if (p.size() < 12 || rtptest::Be32(p.data() + 8) != kBarrierSsrc) out.push_back(p);
        return out;
    }
    // Datagrams of different senders may overtake each other on loopback, so
    // a barrier can only show that nothing more arrived: a test first waits
    // for what it expects, then settles to see that nothing else came.
    std::vector<Bytes> RtpAtLeast(size_t count) {
        WaitFor([&] { return RtpNow().size() >= count; });
        return RtpSettled();
    }
    std::vector<Bytes> RtpSettled() {
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(peer.mutex);
            before = peer.rtpPackets.size();
        }
        CBytes b;
        b.U8(0x80).U8(0x7f).U16(0).U32(0).U32(kBarrierSsrc);
        SendTo(peer.RtpPort(), b.Take());
        peer.WaitRtp(before + 1);
        return RtpNow();
    }
    // Sends raw bytes to the transport's RTCP port.
    void Inject(const Bytes& bytes) { SendTo(rtcpPort, bytes); }
    static void SendTo(uint16_t port, const Bytes& bytes) {
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        close(s);
    }
    // Injects a packet and waits until the stack has handed it over.
    bool InjectAndWait(const Bytes& bytes) {
        auto seen = [this] {
            RTCP_COUNTERS_S c{};
            RTP_GetRtcpCounters(transport.Rtcp(), &c);
            return c.ui64CompoundsParsed + c.ui64Malformed + c.ui64Dropped + c.ui64DatagramsReceived;
        };
        const uint64_t before = seen();
        Inject(bytes);
        if (!WaitFor([&] { return seen() > before; })) return false;
        // The stack has one receive thread: once a datagram sent afterwards
        // to the peer has been handed over, the transport's callback is done.
        const size_t peerBefore = AllRtcp();
        SendTo(peer.RtcpPort(), EmptyRr(kBarrierSsrc));
        return WaitFor([&] { return AllRtcp() > peerBefore; });
    }
};

// ---- crafted RTCP (RFC 3550, 4585, 5104) ----

inline void Header(CBytes& b, int count, int pt, int words) { b.U8(0x80 | count).U8(pt).U16(words); }

inline Bytes EmptyRr(uint32_t ssrc) {
    CBytes b;
    Header(b, 0, 201, 1);
    b.U32(ssrc);
    return b.Take();
}

inline Bytes Sr(uint32_t ssrc, uint32_t ntpSec, uint32_t ntpFrac, uint32_t rtpTs) {
    CBytes b;
    Header(b, 0, 200, 6);
    b.U32(ssrc).U32(ntpSec).U32(ntpFrac).U32(rtpTs).U32(10).U32(1000);
    return b.Take();
}

inline Bytes Sdes(uint32_t ssrc, const std::string& cname) {
    CBytes b;
    const size_t body = 4 + 2 + cname.size() + 1;  // ssrc, item, end
    const size_t padded = (body + 3) / 4 * 4;
    Header(b, 1, 202, static_cast<int>(padded / 4));
    b.U32(ssrc).U8(1).U8(static_cast<uint32_t>(cname.size())).Text(cname).Zeros(padded - body + 1);
    return b.Take();
}

inline Bytes Nack(uint32_t sender, uint32_t media, uint16_t pid, uint16_t blp) {
    CBytes b;
    Header(b, 1, 205, 3);
    b.U32(sender).U32(media).U16(pid).U16(blp);
    return b.Take();
}

inline Bytes Pli(uint32_t sender, uint32_t media) {
    CBytes b;
    Header(b, 1, 206, 2);
    b.U32(sender).U32(media);
    return b.Take();
}

inline Bytes Fir(uint32_t sender, uint32_t media, uint8_t csn) {
    CBytes b;
    Header(b, 4, 206, 4);
    b.U32(sender).U32(0).U32(media).U8(csn).Zeros(3);
    return b.Take();
}

// TMMBR with exponent 0 (rate < 2^17 bit/s) or as given.
inline Bytes Tmmbr(uint32_t sender, uint32_t media, uint32_t exp, uint32_t mantissa, int fmt = 3) {
    CBytes b;
    Header(b, fmt, 205, 4);
    b.U32(sender).U32(0).U32(media).U32(exp << 26 | mantissa << 9 | 40);
    return b.Take();
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---- tshark ----

inline bool HaveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// Writes the datagrams as UDP to port `port` into a pcap file (raw IPv4).
inline std::string WritePcap(const std::vector<Bytes>& datagrams, uint16_t port, const std::string& tag) {
    const std::string path = "/tmp/ve_rtcp_" + tag + "_" + std::to_string(getpid()) + ".pcap";
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    u32(0xa1b2c3d4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(101);  // raw IP
    uint32_t second = 1;
    for (const Bytes& d : datagrams) {
        const uint16_t total = static_cast<uint16_t>(20 + 8 + d.size());
        CBytes ip;
        ip.U8(0x45).U8(0).U16(total).U16(0).U16(0).U8(64).U8(17).U16(0).U32(0x7f000001).U32(0x7f000001);
        ip.U16(port + 1000).U16(port).U16(static_cast<uint32_t>(8 + d.size())).U16(0);
        Bytes head = ip.Take();
        u32(second++);
        u32(0);
        u32(total);
        u32(total);
        f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        f.write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
    }
    return path;
}

// One line per frame: the fields joined by '|', values of one field by ','.
inline std::vector<std::string> Dissect(const std::string& pcap, uint16_t port, const std::vector<std::string>& fields) {
    std::string cmd = "/usr/bin/tshark -r " + pcap + " -d udp.port==" + std::to_string(port) +
                      ",rtcp -o rtcp.heuristic_rtcp:TRUE -T fields -E separator='|' -E aggregator=,";
    for (const std::string& field : fields) cmd += " -e " + field;
    cmd += " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return lines;
    char buf[4096];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

// Kept for a look with tshark -V when VE_KEEP_PCAP is set.
inline void RemovePcap(const std::string& pcap) {
    if (std::getenv("VE_KEEP_PCAP") == nullptr) std::remove(pcap.c_str());
}

// tshark's reading of datagrams sent to `port`, one line per datagram.
inline std::vector<std::string> DissectDatagrams(const std::vector<Bytes>& datagrams, uint16_t port,
                                                 const std::string& tag, const std::vector<std::string>& fields) {
    const std::string pcap = WritePcap(datagrams, port, tag);
    auto lines = Dissect(pcap, port, fields);
    RemovePcap(pcap);
    return lines;
}

inline std::vector<std::string> Split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, sep)) out.push_back(item);
    if (!text.empty() && text.back() == sep) out.push_back("");
    return out;
}

}  // namespace rtcptest

#endif  // TESTS_TRANSPORTMGR_RTCP_RTCPTESTKIT_H
