// A remote user whose decode loop runs on the virtual clock against a fake
// decoder; frames are filed straight into "DTC", as the frame assembly does.
#ifndef TESTS_MEDIAMGR_REMOTEUSER_DECODERIG_H
#define TESTS_MEDIAMGR_REMOTEUSER_DECODERIG_H

#include <gtest/gtest.h>

#include <cstring>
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

// Received frames the recording callback saw: (channel, size).
inline std::vector<std::pair<int, unsigned>>& Recorded() {
    static std::vector<std::pair<int, unsigned>> recorded;
    return recorded;
}
inline int Record(void*, int channel, unsigned int, unsigned int size, unsigned char*) {
    Recorded().push_back({channel, size});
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
        Recorded().clear();
    }
    ~DecodeRig() {
        QOZVirtualClockDisable();
        m_user.StopReceive();
    }
    void Start() {
        ASSERT_EQ(0, m_user.StartReceive());
        // Display-timing thread waiting for frames on the virtual clock.
        ASSERT_TRUE(vetest::WaitForClockWaiters(1));
    }
    void File(const Bytes& data, uint32_t ts, uint32_t kind = 0, uint8_t valid = 1, uint8_t cvo = 0) {
        s_NorvelVTdata* rec = new s_NorvelVTdata();
        rec->buf = static_cast<uint8_t*>(QOZMallocEx(data.size(), __FILE__, __func__, __LINE__));
        std::memcpy(rec->buf, data.data(), data.size());
        rec->size = static_cast<uint32_t>(data.size());
        rec->timeStamp = ts;
        rec->sequenceNumber = ts / 9000;
        rec->tickCount = QOZGetTickCount();
        rec->kind = kind;
        rec->isValid = valid;
        rec->cvo = cvo;
        m_user.GetDTCBuffer()->MoveData(rec, 2, false);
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
