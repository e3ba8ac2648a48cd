// A remote user whose decode loop runs on the virtual clock against a fake
// decoder; frames are filed straight into "DTC", as the frame assembly does.
#ifndef TESTS_MEDIAMGR_REMOTEUSER_DECODERIG_H
#define TESTS_MEDIAMGR_REMOTEUSER_DECODERIG_H

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"
#include "qoz/QozTesting.h"

namespace rutest {

inline Bytes IFrame(uint8_t id) {
    return {0, 0, 0, 1, 0x67, 66, 0xc0, 30, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, id};
}
inline Bytes PFrame(uint8_t id) { return {0, 0, 0, 1, 0x41, 0x9a, id}; }

// Received frames the recording callback saw: (channel, size). The decode
// loop hands a frame to the recording after its pass, on its own thread.
struct RecordedFrames {
    std::mutex lock;
    std::vector<std::pair<int, unsigned>> frames;
    static RecordedFrames& Get() {
        static RecordedFrames recorded;
        return recorded;
    }
};
inline std::vector<std::pair<int, unsigned>> Recorded() {
    std::lock_guard<std::mutex> guard(RecordedFrames::Get().lock);
    return RecordedFrames::Get().frames;
}
inline void ClearRecorded() {
    std::lock_guard<std::mutex> guard(RecordedFrames::Get().lock);
    RecordedFrames::Get().frames.clear();
}
inline int Record(void*, int channel, unsigned int, unsigned int size, unsigned char*) {
    std::lock_guard<std::mutex> guard(RecordedFrames::Get().lock);
    RecordedFrames::Get().frames.push_back({channel, size});
    return 0;
}

class DecodeRig {
public:
    explicit DecodeRig(int codec = KMR_CODEC_H264, int width = 176, int height = 144)
        : m_decoder(new FakeDecoder), m_user(m_decoder) {
        QOZVirtualClockEnable(10000);
        _stKMR_DecoderProfile p = Profile(codec, width, height, 15);
        m_user.SetRecvCodec(&p);
        m_user.SetUserChannel(3);
        ClearRecorded();
    }
    ~DecodeRig() {
        QOZVirtualClockDisable();
        m_user.StopReceive();
    }
    void Start() {
        ASSERT_EQ(0, m_user.StartReceive());
        // Display-timing thread waiting for frames on the virtual clock, once
        // it has set up the decoder: before, the waiter seen may be its brief
        // timed wait for the receive lock, which the start held as the thread
        // began, and the first step of the clock would then be taken for a
        // pass.
        ASSERT_TRUE(vetest::Eventually([&] { return m_decoder->initCalls.load() >= 1; }));
        ASSERT_TRUE(vetest::WaitForClockWaiters(1));
    }
    void File(const Bytes& data, uint32_t ts, uint32_t kind = 0, uint8_t valid = 1, uint8_t cvo = 0) {
        FileFrame(m_user, data, ts, kind, valid, cvo);
    }
    // Files one frame and moves the clock in 10-ms steps (the longest wait between
    // passes) until the decoder holds n frames.
    bool Handle(const Bytes& data, uint32_t ts, size_t n, uint32_t kind = 0, uint8_t cvo = 0) {
        File(data, ts, kind, 1, cvo);
        for (int step = 0; step < 20; ++step) {
            if (vetest::Eventually([&] { return m_decoder->FrameCount() >= n || QOZVirtualClockWaiters() >= 1; }) &&
                m_decoder->FrameCount() >= n)
                return true;
            if (!Advance(10)) return false;
        }
        return m_decoder->FrameCount() >= n;
    }
    bool Advance(uint64_t ms) { return vetest::StepVirtualClock(ms); }

    FakeDecoder* m_decoder;
    CRemoteUser m_user;
};

}  // namespace rutest

#endif  // TESTS_MEDIAMGR_REMOTEUSER_DECODERIG_H
