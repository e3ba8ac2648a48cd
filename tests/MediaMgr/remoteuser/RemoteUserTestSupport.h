// Test parts of the remote user tests: a fake decoder that copies what it is
// given, a fake transport that records the reorder thread's calls (and can
// depacketise as the real one does), RTP packet building and filing, and
// real coded streams cut into RTP payloads by the payload library.
#ifndef TESTS_MEDIAMGR_REMOTEUSER_REMOTEUSERTESTSUPPORT_H
#define TESTS_MEDIAMGR_REMOTEUSER_REMOTEUSERTESTSUPPORT_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "CDecoder.h"
#include "KMRRemoteTransport.h"
#include "RemoteUser.h"
#include "VeTestSupport.h"
#include "window/WindowTesting.h"

namespace rutest {

using Bytes = std::vector<uint8_t>;

struct DecodedFrame {
    Bytes data;
    int64_t playTime;
    uint32_t cvo;
    uint32_t renderState;
};

class FakeDecoder : public CDecoder {
public:
    int Init(_stKMR_CodecInfo* info, char*, unsigned int) override;
    int DeInit() override;
    int DecodeNAL(_stFrameInfo& frame) override;
    int SetWindow(void*, int) override { return 0; }
    int SetDecodeProfile(_stKMR_DecoderProfile*) override { return 0; }
    int SetDeviceOrient(int orient) override;
    int SetCVOGranularity(int) override { return 0; }
    int SetRenderResolution(unsigned int, unsigned int) override { return 0; }
    int GetResolution(char*, unsigned int, int* w, int* h, bool& lowLatency) override;
    int applyRotation(unsigned int rotation, bool) override;
    int DisablePeerDimension(bool) override { return 0; }
    void CaptureImage(const char*) override {}
    void SetEventCallback(EngineEventCallback, void*, int) override {}
    void SetSendFarFrameEvent(bool on) override { farFrameArmed = on; }
    void SetAllowVireoUp(bool) override {}
    void SetLowLatencyRequired(bool required) override { lowLatencyRequired = required; }
    bool GetLowLatencyStatus() override { return lowLatencyRequired; }

    std::vector<DecodedFrame> Frames();
    size_t FrameCount();

    // Runs on the display-timing thread inside each DecodeNAL, after the
    // frame is kept: a test acts there at a known point of the pass.
    std::function<void()> onDecode;

    std::atomic<int> initResult{0};
    std::atomic<int> initCalls{0};
    std::atomic<int> initOk{0};
    std::atomic<int> deinitCalls{0};
    std::atomic<int> lastInitWidth{0};
    std::atomic<int> lastInitHeight{0};
    std::atomic<int> resolutionW{0};
    std::atomic<int> resolutionH{0};
    std::atomic<bool> askLowLatency{false};
    std::atomic<bool> lowLatencyRequired{false};
    std::atomic<bool> farFrameArmed{false};
    std::atomic<int> orient{-1};
    std::atomic<int> rotation{-1};
    // Called inside DeInit: stands for the decoder's output thread, which
    // DeInit waits for, being busy in the client's event handler.
    std::function<void()> onDeInit;

private:
    std::mutex m_lock;
    std::vector<DecodedFrame> m_frames;
};

struct NackAdd {
    int ssrc, lastSeq, count, retries, interval;
};

class FakeTransport : public KMRRemoteTransport {
public:
    explicit FakeTransport(CRemoteUser* user = nullptr) : m_user(user) {}
    void CallBackFECFrameworkDecoder(_FEC_FRAMEWORK_NOTIFY notify, unsigned char* packet, int length,
                                     void* out) override;
    int AddRetransmissionRequest(int ssrc, int lastSeq, int count, int retries, int interval) override;
    int RemoveRetransmissionRequest(int ssrc, int seq) override;
    int UpdateRetransmissionRequest(int, int) override { return 0; }
    bool IsPeerNackReceived() override { return peerNack.load(); }
    uint32_t GetRTT() override { return rtt.load(); }
    // Asked on each pass of the reorder thread that did not find the
    // packet it waits for.
    bool CheckReTxAvailability() override {
        ++misses;
        return available.load();
    }
    KMR_SESSION_TYPE GetSessionType() const override { return sessionType; }

    void SetUser(CRemoteUser* user) { m_user = user; }
    // Delivery of this sequence number blocks until Open().
    void CloseGateAt(int seq);
    void Open();
    bool WaitAtGate();

    // Delivered sequence numbers in order, -1 for each declared loss.
    std::vector<int> Events();
    std::vector<NackAdd> Adds();
    std::vector<int> Removed();
    bool WaitEvents(size_t n);

    bool depacketise = false;
    std::atomic<uint32_t> rtt{0};
    std::atomic<bool> available{true};
    std::atomic<bool> peerNack{false};
    std::atomic<int> iframeRequests{0};
    std::atomic<int> misses{0};
    KMR_SESSION_TYPE sessionType = KMR_SESSION_TYPE_DEFAULT;

private:
    void Depacketise(const unsigned char* packet, int length);

    CRemoteUser* m_user;
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<int> m_events;
    std::vector<NackAdd> m_adds;
    std::vector<int> m_removed;
    int m_gateSeq = -1;
    bool m_atGate = false;
};

// One RTP packet: 12-byte header and payload.
Bytes RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const Bytes& payload, uint8_t pt = 105);
// Files a packet into "recvPacket" as the transport's receive path does:
// appended when ahead of every packet filed so far, else sorted.
class Filer {
public:
    explicit Filer(CRemoteUser& user) : m_user(user) {}
    void File(const Bytes& packet);
    void File(uint16_t seq, uint32_t ts);

private:
    CRemoteUser& m_user;
    bool m_any = false;
    uint16_t m_highest = 0;
};

struct Payload {
    Bytes bytes;
    bool marker;
    uint32_t ts;
};
// Real coded units (codec config first) of a moving picture.
std::vector<Bytes> EncodeStream(const char* mime, int width, int height, int frames, int gop = 30);
// Cut into RTP payloads by the payload library; the codec config (the first
// unit, unless leadingConfig is false) shares the first frame's time stamp;
// 3000 ticks per frame.
std::vector<Payload> Packetise(int kind, const std::vector<Bytes>& units, bool leadingConfig = true);

_stKMR_DecoderProfile Profile(int codec, int width, int height, int fps);

// Files one whole frame straight into "DTC", as the frame assembly does.
void FileFrame(CRemoteUser& user, const Bytes& data, uint32_t ts, uint32_t kind = 0, uint8_t valid = 1,
               uint8_t cvo = 0);

// NAL unit types (H.264: header & 0x1f; H.265: (header >> 1) & 0x3f) of an
// Annex-B unit, each checked to follow a 4-byte start code.
std::vector<int> NalTypes(const Bytes& unit, bool h265, bool* fourByteCodes = nullptr);

// The platform decoder drawing into a test window, fed through a fake
// transport that depacketises as the real one does.
struct WindowReceiver {
    explicit WindowReceiver(const _stKMR_DecoderProfile& profile);
    android::sp<android::Surface> window;
    CRemoteUser user;
    FakeTransport transport;
};

// Files RTP packets a frame at a time, each frame once the one before has
// left both lists, so the display timing never has to trim its list. False
// when a frame did not leave them.
bool FileFrameByFrame(CRemoteUser& user, const std::vector<Bytes>& packets);

}  // namespace rutest

#endif  // TESTS_MEDIAMGR_REMOTEUSER_REMOTEUSERTESTSUPPORT_H
