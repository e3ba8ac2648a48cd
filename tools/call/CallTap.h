// A UDP tap between the engine's RTP and RTCP sockets and the far end: the
// engine sends to the tap's port pair (RTP on an even port, RTCP on the next),
// which forwards to the far end's tap; what the far end's tap sends arrives
// here and is forwarded to the engine's ports. The tap counts both ways from
// the wire, so the demo's figures do not rest on the engine's own bookkeeping.
#ifndef TOOLS_CALL_CALLTAP_H
#define TOOLS_CALL_CALLTAP_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

struct CallTapCounts {
    uint64_t sentPackets = 0;    // RTP from our engine, keep-alives included
    uint64_t sentBytes = 0;
    // Frames: first sendings of media packets with the marker bit, those that
    // carry only parameter sets left out (they go with the marker bit in
    // packets of their own, ahead of their key picture). Under SRTP, whose
    // payloads cannot be read, the distinct timestamps of marker packets.
    uint64_t sentFrames = 0;
    uint64_t sentResent = 0;     // media packets whose sequence number was sent before
    uint64_t sentKeepAlives = 0; // payload type 20
    uint64_t recvPackets = 0;    // RTP from the far end
    uint64_t recvBytes = 0;
    uint64_t recvDuplicates = 0;
    uint64_t recvFrames = 0;     // the far end's frames, counted the same way
    uint64_t recvExpected = 0;   // media sequence range seen (extended highest - first + 1)
    uint64_t recvLost = 0;       // expected minus distinct media packets, never below 0
    uint64_t recvMalformed = 0;  // shorter than an RTP header or not version 2
    uint64_t recvDropped = 0;    // media packets the tap withheld from the engine on purpose
    uint64_t rtcpSent = 0;       // RTCP compounds from our engine
    uint64_t rtcpSentBytes = 0;
    uint64_t rtcpReceived = 0;   // RTCP compounds from the far end
    uint64_t rtcpReceivedBytes = 0;
    uint64_t stray = 0;          // from neither the engine nor the far end's tap
    // Round trip of the last report block that answered one of our engine's
    // sender reports (RFC 3550 6.4.1: arrival - LSR - DLSR); -1 while none
    // did (SRTCP hides the reports, and a peer may send none).
    double roundTripMs = -1.0;
};

class CCallTap {
public:
    CCallTap() = default;
    ~CCallTap();

    // Binds 127.0.0.1 on an even port the kernel picks and the port after
    // it; false on failure.
    bool Open();
    // Binds the given address: the given even port, or one the kernel picks
    // (port 0), and the port after it.
    bool Open(const std::string& address, int port);
    const std::string& Address() const { return m_Address; }
    int Port() const { return m_nPort; }  // RTP; RTCP is Port() + 1
    // Where our engine's RTP socket is (its RTCP socket is the next port) and
    // where the far end's tap is; the far end is known only after the two
    // sides met.
    void SetEnginePort(int port) { m_nEnginePort = port; }
    void SetPeerPort(int port) { m_nPeerPort = port; }
    // Another program at the far end: what the engine sends goes to address
    // and port, and whatever comes from elsewhere than the engine is the far
    // end's (such a program sends from ports of its own choosing). Set before
    // Start.
    bool SetFarEnd(const std::string& address, int port);
    // Withholds every n-th media packet from the far end (0: none), so that
    // the engine's loss handling shows; set before Start.
    void SetDropEvery(int n) { m_nDropEvery = n; }
    // How frames are told apart: the codec ("h264", "h265"; others have no
    // parameter-set packets) and whether payloads are encrypted. Set before
    // Start.
    void SetMedia(const std::string& codec, bool encrypted);
    bool Start();
    void Stop();
    CallTapCounts Counts();

private:
    void Run();
    void OnRtp(const uint8_t* data, int length, int fromPort);
    void OnRtcp(const uint8_t* data, int length, int fromPort);
    bool FromFarEnd(int fromPort) const;
    void SendToFarEnd(int fd, const uint8_t* data, int length, bool rtcp);
    // Round trips from the reports' timestamps (under m_Lock).
    void NoteSenderReports(const uint8_t* data, int length);
    void NoteReportBlocks(const uint8_t* data, int length);
    // Counts a packet from the far end; false when it is to be withheld.
    bool CountReceived(const uint8_t* data, int length);
    // A media packet that ends a frame (under m_Lock).
    bool EndsFrame(const uint8_t* data, int length, std::unordered_set<uint32_t>* timestamps) const;

    int m_nSocket = -1;      // RTP
    int m_nRtcpSocket = -1;  // RTCP
    int m_nPort = 0;
    std::string m_Address = "127.0.0.1";
    uint32_t m_nFarAddress = 0;  // network order; 0: the twin's tap on loopback
    bool m_bAnyFarSource = false;
    std::atomic<int> m_nEnginePort{0};
    std::atomic<int> m_nPeerPort{0};
    int m_nDropEvery = 0;
    std::atomic<bool> m_bRun{false};
    std::thread m_Thread;

    std::mutex m_Lock;  // guards everything below
    CallTapCounts m_Counts;
    bool m_bHaveSeq = false;
    uint32_t m_nFirstExt = 0;    // extended sequence number of the first media packet
    uint32_t m_nHighestExt = 0;  // extended highest media sequence number
    std::unordered_set<uint32_t> m_Seen;
    std::unordered_set<uint16_t> m_SentSeqs;  // a call of a few seconds stays far below a wrap
    std::unordered_set<uint32_t> m_SentTimestamps;  // of marker packets, under SRTP
    std::unordered_set<uint32_t> m_RecvTimestamps;
    int m_nParameterSetCodec = 0;  // 264, 265 or 0
    bool m_bEncrypted = false;
    uint64_t m_nMediaFromPeer = 0;
    // Middle 32 bits of the NTP time of our engine's recent sender reports,
    // with the tick each was forwarded at.
    std::deque<std::pair<uint32_t, uint64_t>> m_SentReports;
};

// An even port for an RTP/RTCP pair on 127.0.0.1, port and port + 1 both
// bindable at the time of the call and claimed for this process; 0 when none
// was found.
int CallPickFreePortPair();

#endif  // TOOLS_CALL_CALLTAP_H
