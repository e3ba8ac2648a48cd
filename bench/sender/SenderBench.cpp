// PushBuffer per captured frame for one running channel (the send thread
// runs but has no encoder), for each preparation path, beside memcpy of the
// channel's frame size in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "LocalSender.h"

namespace {

// Times PushBuffer bringing one captured frame into a 640 x 480 channel by copy, NV21 input,
// resize or turn. NullTransport stands in for the network: it lends out a work buffer and drops
// the packets, while NoEncoder gives the channel a null encoder. BM_PushBuffer sets up a sender on
// each call and takes it down again, and BM_MemcpyFrame gives the figure to compare with.
class NullTransport : public KMRSendTransport {
public:
    RTP_PACK_CALLBACK GetPacketizerCallback() override { return &NullTransport::Drop; }
    void* GetPacketizerUserData() override { return this; }
    void GetPacketBuffer(uint8_t** buffer, int* size) override {
        *buffer = m_work;
        *size = sizeof(m_work);
    }
    void SetSenderStarted(bool) override {}
    void UpdateCName() override {}
    uint32_t GetMaxBitrate() override { return 0; }
    uint64_t GetEncoderOutputRate() override { return 0; }
    void SetEncoderOutputRate(uint64_t) override {}

private:
    static void Drop(void*, RTP_PACK_NOTIFY_REASON_E, void*, void*) {}
    uint8_t m_work[1512];
};

CEncoder* NoEncoder() { return nullptr; }

// DenseRange below runs from the first name to the last, so a new path belongs between them or the
// range has to change.
enum Path { kCopyNv12, kNv21, kResize, kHalfTurn, kQuarterTurn };

void BM_PushBuffer(benchmark::State& state) {
    const Path path = static_cast<Path>(state.range(0));
    const int w = 640;
    const int h = 480;
    const int inW = path == kResize ? 1280 : w;
    const int inH = path == kResize ? 720 : h;
    CLocalSender::SetEncoderFactory(&NoEncoder);
    // Declared before sender, so it is still there when sender is destroyed.
    NullTransport transport;
    CLocalSender sender;
    sender.CreateSender(0);
    sender.SetTransportManager(0, &transport);
    _stKMR_CodecInfo info;
    memset(&info, 0, sizeof(info));
    info.type = 105;
    info.fps = 30;
    info.imgWidth = w;
    info.imgHeight = h;
    sender.SetEncodingCodecInfo(0, info);
    // Off only for the two turn paths, the ones that pass a non-zero orientation.
    sender.SetCVOGranularity(0, path != kHalfTurn && path != kQuarterTurn);
    sender.Start(0);
    std::vector<uint8_t> frame(static_cast<size_t>(inW) * inH * 3 / 2, 100);
    const _eRawDataType type = path == kNv21 ? KMR_RAW_NV21 : KMR_RAW_NV12;
    const uint8_t orientation = path == kHalfTurn ? 2 : path == kQuarterTurn ? 1 : 0;
    int64_t t = 0;
    for (auto _ : state) {
        sender.PushBuffer(frame.data(), inW, inH, t += 33, type, orientation, 0, nullptr);
    }
    // Counts input bytes: the resize path takes 1382400 per frame, three times the 460800 of the
    // reference, so compare its time per frame and not its byte rate.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
    sender.Stop(0);
    sender.DeleteSender(0);
    CLocalSender::SetEncoderFactory(nullptr);
}
BENCHMARK(BM_PushBuffer)->ArgName("path")->DenseRange(kCopyNv12, kQuarterTurn);

// The reference: one copy of a 640 x 480 NV12 frame.
void BM_MemcpyFrame(benchmark::State& state) {
    std::vector<uint8_t> src(640 * 480 * 3 / 2, 100);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_MemcpyFrame);

}  // namespace

BENCHMARK_MAIN();
