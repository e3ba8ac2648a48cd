// Helpers of the local sender tests: a recording encoder, a transport that
// keeps every payload its packetiser callback receives, a peer that reads
// the sender's per-channel state, a log recorder and NV12/NV21 pictures.
#ifndef TESTS_MEDIAMGR_SENDER_SENDERTESTSUPPORT_H
#define TESTS_MEDIAMGR_SENDER_SENDERTESTSUPPORT_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CEncoder.h"
#include "KMRSendTransport.h"
#include "LocalSender.h"
#include "../MediaMgrTestSupport.h"

#include <gtest/gtest.h>

class CLocalSenderTestPeer {
public:
    static CNetSender* Record(CLocalSender& s, int channel) { return s.m_NetSender[channel]; }
    static int SkipCount(CLocalSender& s) { return s.m_nFrameSkipCount.load(); }
    // What PushBuffer stored for the channel.
    static int64_t StoredTime(CLocalSender& s, int channel) { return s.m_NetSender[channel]->m_nCaptureTime; }
    static std::vector<uint8_t> Frame(CLocalSender& s, int channel) {
        CNetSender* r = s.m_NetSender[channel];
        return std::vector<uint8_t>(r->m_pFrameBuf, r->m_pFrameBuf + r->m_nFrameSize);
    }
    static uint8_t* FrameBuffer(CLocalSender& s, int channel) { return s.m_NetSender[channel]->m_pFrameBuf; }
};

namespace sendertest {

struct EncodedFrame {
    int64_t captureTime;
    uint32_t size;
    uint8_t cvo;
    std::vector<uint8_t> bytes;
};

// Records every call; Init succeeds unless initResult says otherwise, and
// the setters change the codec record it reports, as the real one does.
class FakeEncoder : public CEncoder {
public:
    FakeEncoder();
    ~FakeEncoder() override;
    int Init(_stKMR_CodecInfo info) override;
    int DeInit() override;
    int EncodeFrame(_stInFrame frame, _stOutFrame* out, int forceI) override;
    int SetFps(unsigned int fps) override;
    int SetBps(int bps) override;
    int SetForceIFrame() override;
    int SetResolution(unsigned int width, unsigned int height) override;
    int SetGop(int gopLen) override;
    int setFpSendData(void* sendData) override;
    int GetCodecParamInfo(_stKMR_CodecInfo* out) override;
    int applyRotation(int) override { return 0; }
    int EnableRecording(int, RecordingDataCallback, void*) override { return 0; }
    int DisableRecording() override { return 0; }
    int RestartEncoder() override { return 0; }
    bool IsEncoderReady() override;
    void SetCVOGranularity(bool on) override;
    void SetLongTermLossLevel(int) override {}

    // Waits (bounded, generously) until n frames have come in.
    bool WaitFrames(size_t n);
    std::vector<EncodedFrame> Frames();

    static CEncoder* Create() { return new FakeEncoder(); }

    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    int initResult = 0;
    int initCalls = 0;
    int deinitCalls = 0;
    int bpsCalls = 0;
    bool ready = false;
    bool cvo = false;
    _stKMR_CodecInfo info{};
    _stKMR_CodecInfo lastInit{};
    void* sendData = nullptr;
    std::vector<EncodedFrame> frames;
};

struct Payload {
    std::vector<uint8_t> bytes;
    bool marker;
    uint8_t cvo;
    uint64_t captureMs;
};

// A channel transport whose packetiser callback keeps the payloads.
class FakeTransport : public KMRSendTransport {
public:
    RTP_PACK_CALLBACK GetPacketizerCallback() override { return &FakeTransport::CallBackPacketizer; }
    void* GetPacketizerUserData() override { return this; }
    void GetPacketBuffer(uint8_t** buffer, int* size) override {
        *buffer = work;
        *size = sizeof(work);
    }
    void SetSenderStarted(bool started) override { senderStarted = started; }
    void UpdateCName() override { ++cnameUpdates; }
    uint32_t GetMaxBitrate() override { return 0; }
    uint64_t GetEncoderOutputRate() override { return rate.load(); }
    void SetEncoderOutputRate(uint64_t bps) override { rate.store(bps); }

    static void CallBackPacketizer(void* packetizer, RTP_PACK_NOTIFY_REASON_E reason, void* user, void* notice);
    bool WaitMarkers(size_t n);
    std::vector<Payload> Payloads();

    uint8_t work[1512];
    std::atomic<bool> senderStarted{false};
    std::atomic<int> cnameUpdates{0};
    std::atomic<uint64_t> rate{0};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Payload> m_payloads;
};

using mediamgrtest::LogCapture;
using mediamgrtest::Uniform;

_stKMR_CodecInfo CodecInfo(int type, int width, int height, int fps);


// A sender whose records get recording encoders; every channel is stopped
// before the sender goes.
class SenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        CLocalSender::SetEncoderFactory(&FakeEncoder::Create);
        sender.reset(new CLocalSender());
    }
    void TearDown() override {
        for (int ch = 0; ch < KMR_MAX_CHANNEL; ++ch) sender->Stop(ch);
        sender.reset();
        CLocalSender::SetEncoderFactory(nullptr);
    }

    std::unique_ptr<CLocalSender> sender;
    FakeTransport transport[KMR_MAX_CHANNEL];
};

}  // namespace sendertest

#endif  // TESTS_MEDIAMGR_SENDER_SENDERTESTSUPPORT_H
