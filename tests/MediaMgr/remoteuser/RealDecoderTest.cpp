// The whole receive road with the platform decoder: a real H.264 stream,
// filed out of order, is reordered, depacketised, assembled, timed and
// decoded, and its pictures reach the far-end window.
#include <gtest/gtest.h>

#include <cstring>

#include "CodecHarness.h"
#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"
#include "window/WindowTesting.h"

using namespace rutest;

TEST(RemoteUserRealDecoder, H264PicturesReachTheWindow) {
    const int frames = 10;
    const std::vector<Bytes> units = EncodeStream("video/avc", 176, 144, frames);
    if (units.size() < static_cast<size_t>(frames) + 1) GTEST_SKIP() << "no H.264 encoder";
    WindowReceiver r(Profile(KMR_CODEC_H264, 176, 144, 15));
    ASSERT_TRUE(r.window != nullptr);
    ASSERT_EQ(0, r.user.StartReceive());
    std::vector<Payload> payloads = Packetise(RTP_PAY_KIND_H264, units);
    std::vector<Bytes> packets;
    for (size_t i = 0; i < payloads.size(); ++i)
        packets.push_back(RtpPacket(static_cast<uint16_t>(65000 + i), payloads[i].ts, 0x1234, payloads[i].marker,
                                    payloads[i].bytes));
    for (size_t i = 1; i + 1 < packets.size(); i += 2) std::swap(packets[i], packets[i + 1]);
    Filer filer(r.user);
    for (const Bytes& packet : packets) filer.File(packet);
    EXPECT_TRUE(WindowTestWaitQueued(r.window.get(), frames - 1));
    EXPECT_EQ(0, r.user.StopReceive());
    const std::vector<QueuedPicture> queued = WindowTestQueued(r.window.get());
    ASSERT_GE(queued.size(), static_cast<size_t>(frames - 1));
    EXPECT_GT(queued.back().width, 0);
}

namespace {

// A coded stream as a peer sends it that gives its parameter sets only in
// the session description: every set taken out of the units, kept for the
// receive profile.
struct OutOfBandStream {
    std::vector<Bytes> frames;
    Bytes vps, sps, pps;
    int keyFrames = 0;
};

OutOfBandStream WithoutInBandSets(const std::vector<Bytes>& units, bool h265) {
    OutOfBandStream out;
    for (const Bytes& unit : units) {
        Bytes kept;
        bool key = false;
        for (const mediatest::Nal& nal : mediatest::SplitNals(unit)) {
            const int type = h265 ? (nal.header >> 1) & 0x3f : nal.header & 0x1f;
            const Bytes body(unit.begin() + static_cast<long>(nal.offset + nal.startCode),
                             unit.begin() + static_cast<long>(nal.offset + nal.startCode + nal.size));
            Bytes* set = h265 ? (type == 32 ? &out.vps : type == 33 ? &out.sps : type == 34 ? &out.pps : nullptr)
                              : (type == 7 ? &out.sps : type == 8 ? &out.pps : nullptr);
            if (set != nullptr) {
                if (set->empty()) *set = body;
                continue;
            }
            key = key || (h265 ? type >= 19 && type <= 21 : type == 5);
            kept.insert(kept.end(), {0, 0, 0, 1});
            kept.insert(kept.end(), body.begin(), body.end());
        }
        if (kept.empty()) continue;
        out.frames.push_back(kept);
        out.keyFrames += key ? 1 : 0;
    }
    return out;
}

void CopySet(uint8_t* to, int32_t& len, const Bytes& set) {
    std::memcpy(to, set.data(), set.size());
    len = static_cast<int32_t>(set.size());
}

void SetsOnlyOutOfBand(const char* mime, int codec, int kind, bool h265) {
    const int frames = 20;
    const OutOfBandStream stream = WithoutInBandSets(EncodeStream(mime, 176, 144, frames, 15), h265);
    if (stream.frames.size() < static_cast<size_t>(frames)) GTEST_SKIP() << "no encoder for " << mime;
    ASSERT_GE(stream.keyFrames, 2);
    ASSERT_FALSE(stream.sps.empty());
    ASSERT_FALSE(stream.pps.empty());
    _stKMR_DecoderProfile p = Profile(codec, 176, 144, 15);
    if (h265) {
        ASSERT_FALSE(stream.vps.empty());
        CopySet(p.h265Vps, p.h265VpsLen, stream.vps);
        CopySet(p.h265Sps, p.h265SpsLen, stream.sps);
        CopySet(p.h265Pps, p.h265PpsLen, stream.pps);
    } else {
        CopySet(p.h264Sps, p.h264SpsLen, stream.sps);
        CopySet(p.h264Pps, p.h264PpsLen, stream.pps);
    }
    WindowReceiver r(p);
    ASSERT_TRUE(r.window != nullptr);
    ASSERT_EQ(0, r.user.StartReceive());
    std::vector<Bytes> packets;
    uint16_t seq = 40000;
    for (const Payload& payload : Packetise(kind, stream.frames, false))
        packets.push_back(RtpPacket(seq++, payload.ts, 0x1234, payload.marker, payload.bytes));
    ASSERT_TRUE(FileFrameByFrame(r.user, packets));
    EXPECT_TRUE(WindowTestWaitQueued(r.window.get(), frames - 1)) << WindowTestQueued(r.window.get()).size();
    EXPECT_EQ(0, r.transport.iframeRequests.load());
    EXPECT_FALSE(r.user.IsIFrameRequested());
    EXPECT_EQ(0, r.user.StopReceive());
}

}  // namespace

// The first key picture of a peer that sends its parameter sets only out of
// band is drawn: the negotiated sets go in front of it.
TEST(RemoteUserRealDecoder, H264SetsOnlyOutOfBandStartAtTheFirstIdr) {
    SetsOnlyOutOfBand("video/avc", KMR_CODEC_H264, RTP_PAY_KIND_H264, false);
}

TEST(RemoteUserRealDecoder, H265SetsOnlyOutOfBandStartAtTheFirstIrap) {
    SetsOnlyOutOfBand("video/hevc", KMR_CODEC_H265, RTP_PAY_KIND_H265, true);
}

// Our H.263 encoder sends a size outside the standard formats as a custom
// picture format: the far end's size is read from it, and the decoder is
// set up once, at that size.
TEST(RemoteUserRealDecoder, H263CustomPictureFormatKeepsItsSize) {
    const int frames = 6;
    const std::vector<Bytes> units = EncodeStream("video/3gpp", 240, 320, frames);
    if (units.size() < static_cast<size_t>(frames)) GTEST_SKIP() << "no H.263 encoder";
    mediamgrtest::LogCapture log;
    WindowReceiver r(Profile(KMR_CODEC_H263, 240, 320, 15));
    ASSERT_TRUE(r.window != nullptr);
    ASSERT_EQ(0, r.user.StartReceive());
    Filer filer(r.user);
    uint16_t seq = 1000;
    for (const Payload& payload : Packetise(RTP_PAY_KIND_H263, units, false))
        filer.File(RtpPacket(seq++, payload.ts, 0x1234, payload.marker, payload.bytes, 34));
    EXPECT_TRUE(WindowTestWaitQueued(r.window.get(), frames - 1));
    int w = 0;
    int h = 0;
    r.user.GetRecvResolution(w, h);
    EXPECT_EQ(240, w);
    EXPECT_EQ(320, h);
    EXPECT_FALSE(log.Has("[A#]: New Width"));
    EXPECT_EQ(1, vetest::CountLines("Calling decoder init in Start Recv"));
    EXPECT_EQ(0, r.user.StopReceive());
}
