// Frame assembly: real H.264 and H.265 streams from the platform encoders,
// cut by the payload library, filed out of order and duplicated, come out of
// the decode loop as whole Annex-B access units; hand-made frames check the
// parameter-set rules; the H.263 picture kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"

using namespace rutest;

namespace {

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct Receiver {
    explicit Receiver(int codec, bool withTransport = true)
        : decoder(new FakeDecoder), user(decoder), transport(&user) {
        transport.depacketise = true;
        if (withTransport) user.SetTransportManagerHandler(&transport);
        _stKMR_DecoderProfile p = Profile(codec, 176, 144, 15);
        user.SetRecvCodec(&p);
    }
    ~Receiver() { user.StopReceive(); }
    FakeDecoder* decoder;
    CRemoteUser user;
    FakeTransport transport;
};

// Packets of a stream, the sequence numbers starting at first; every pair
// after the first packet swapped and every fifth packet sent twice. The
// first packet leads, so the start point does not hang on the gathering
// window's real-time bound.
std::vector<Bytes> Jumbled(const std::vector<Payload>& payloads, uint16_t first) {
    std::vector<Bytes> packets;
    for (size_t i = 0; i < payloads.size(); ++i)
        packets.push_back(RtpPacket(static_cast<uint16_t>(first + i), payloads[i].ts, 0x1234, payloads[i].marker,
                                    payloads[i].bytes));
    std::vector<Bytes> out{packets[0]};
    for (size_t i = 1; i < packets.size(); i += 2) {
        if (i + 1 < packets.size()) out.push_back(packets[i + 1]);
        out.push_back(packets[i]);
        if (i % 5 == 0) out.push_back(packets[i]);
    }
    return out;
}

void StreamThrough(const char* mime, int codec, int kind, bool h265) {
    const int frames = 12;
    const std::vector<Bytes> units = EncodeStream(mime, 176, 144, frames);
    if (units.size() < static_cast<size_t>(frames) + 1) GTEST_SKIP() << "no encoder for " << mime;
    Receiver r(codec);
    ASSERT_EQ(0, r.user.StartReceive());
    Filer filer(r.user);
    for (const Bytes& p : Jumbled(Packetise(kind, units), 65530)) filer.File(p);
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= static_cast<size_t>(frames); }))
        << r.decoder->FrameCount();
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    EXPECT_EQ(Cat(units[0], units[1]), got[0].data);
    bool four = false;
    const std::vector<int> first = NalTypes(got[0].data, h265, &four);
    EXPECT_TRUE(four);
    ASSERT_GE(first.size(), 3u);
    if (h265) {
        EXPECT_EQ(32, first[0]);
        EXPECT_EQ(33, first[1]);
        EXPECT_EQ(34, first[2]);
    } else {
        EXPECT_EQ(7, first[0]);
        EXPECT_EQ(8, first[1]);
        EXPECT_EQ(5, first.back());
    }
    for (int i = 1; i < frames; ++i) EXPECT_EQ(units[i + 1], got[i].data) << "frame " << i;
    EXPECT_EQ(KMR_RENDER_NORMAL, got[0].renderState & ~KMR_RENDER_CLOSE_TIMING);
}

}  // namespace

TEST(FrameAssembly, H264StreamOutOfOrderWithDuplicatesAcrossTheWrap) {
    StreamThrough("video/avc", KMR_CODEC_H264, RTP_PAY_KIND_H264, false);
}

TEST(FrameAssembly, H265StreamOutOfOrderWithDuplicatesAcrossTheWrap) {
    StreamThrough("video/hevc", KMR_CODEC_H265, RTP_PAY_KIND_H265, true);
}

TEST(FrameAssembly, PFramesBeforeAnyIdrAskForAnIFrame) {
    const std::vector<Bytes> units = EncodeStream("video/avc", 176, 144, 8);
    if (units.size() < 9) GTEST_SKIP() << "no H.264 encoder";
    mediamgrtest::LogCapture log;
    Receiver r(KMR_CODEC_H264);
    ASSERT_EQ(0, r.user.StartReceive());
    // Only the P frames: the receiver joined late.
    std::vector<Bytes> pOnly(units.begin() + 2, units.end());
    std::vector<Bytes> withConfig{units[0]};
    withConfig.insert(withConfig.end(), pOnly.begin(), pOnly.end());
    const std::vector<Payload> payloads = Packetise(RTP_PAY_KIND_H264, withConfig);
    Filer filer(r.user);
    uint16_t seq = 100;
    for (const Payload& p : payloads) filer.File(RtpPacket(seq++, p.ts, 0x1234, p.marker, p.bytes));
    ASSERT_TRUE(vetest::Eventually([&] { return r.user.GetNotReadyCount() >= 2; }));
    EXPECT_TRUE(vetest::Eventually([&] { return r.transport.iframeRequests.load() > 0 || r.user.IsIFrameRequested(); }));
    EXPECT_TRUE(vetest::Eventually([&] { return log.Has("Decoder is not ready, I Frame is requested, count = 2"); }));
    EXPECT_EQ(0u, r.decoder->FrameCount());
    EXPECT_FALSE(r.user.IsDecoderReady());
}

namespace {

// One frame of pieces, handed straight to the frame callback.
struct Frame {
    std::vector<Bytes> pieces;
    std::vector<uint8_t> newNal;
    std::vector<int32_t> sizes;
    std::vector<uint8_t*> data;
    uint32_t seq = 1;
    RTP_DEP_FRAME_S f{};
    Frame(std::vector<Bytes> p, uint32_t ts, int lost = 0) : pieces(std::move(p)) {
        for (Bytes& b : pieces) {
            sizes.push_back(static_cast<int32_t>(b.size()));
            data.push_back(b.data());
            newNal.push_back(1);
        }
        f.pieceCount = static_cast<int32_t>(pieces.size());
        f.pieceSizes = sizes.data();
        f.pieceData = data.data();
        f.rtpTimestamp = ts;
        f.lostPackets = lost;
        f.seqCount = 1;
        f.seqNums = &seq;
        f.newNal = newNal.data();
        f.cvo = 1;
    }
};

const Bytes kSps{0x67, 66, 0xc0, 30, 0xda, 0x0b, 0x13};
const Bytes kPps{0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr{0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kP{0x41, 0x9a, 0x02, 0x03};
const Bytes kSei{0x06, 0x05, 0x01, 0x80};
const Bytes kAud{0x09, 0x10, 0x00, 0x00};
const Bytes kFiller{0x0c, 0xff, 0xff, 0x80};
const Bytes kVps{0x40, 0x01, 0x0c, 0x01, 0xff};
const Bytes kH265Sps{0x42, 0x01, 0x01, 0x01, 0x60};
const Bytes kH265Pps{0x44, 0x01, 0xc1, 0x72};
const Bytes kIrap{0x26, 0x01, 0xaf, 0x09, 0x40};
const Bytes kTrail{0x02, 0x01, 0xd0, 0x11};

Bytes Au(const std::vector<Bytes>& nals) {
    Bytes out;
    for (const Bytes& n : nals) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

void Put(CRemoteUser& user, Frame frame, bool h265 = false) {
    if (h265)
        CRemoteUser::DepackH265(nullptr, RTP_DEP_NOTIFY_FRAME, &user, &frame.f);
    else
        CRemoteUser::DepackH264(nullptr, RTP_DEP_NOTIFY_FRAME, &user, &frame.f);
}

}  // namespace

TEST(FrameAssembly, H264ParameterSetRules) {
    mediamgrtest::LogCapture log;
    Receiver r(KMR_CODEC_H264, false);  // no transport: the test is the depacketiser
    ASSERT_EQ(0, r.user.StartReceive());
    Bytes spsLevel71 = kSps;
    spsLevel71[3] = 71;
    Put(r.user, Frame({spsLevel71, kPps, kIdr}, 3000));
    EXPECT_TRUE(log.Has("sps skip, profile=66, zerobits=0, level=71"));
    Put(r.user, Frame({kSps, kPps, kIdr}, 6000));
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 1; }));
    EXPECT_EQ(Au({kSps, kPps, kIdr}), r.decoder->Frames()[0].data);
    EXPECT_TRUE(r.user.IsDecoderReady());
    Put(r.user, Frame({kSei, kP}, 9000));  // the SEI does not survive the slice
    Put(r.user, Frame({kFiller, kP}, 12000));  // unknown first NAL unit: dropped
    Put(r.user, Frame({kIdr}, 15000));      // stored sets go in front
    Put(r.user, Frame({kP}, 18000, 1));     // lost packets: skipped
    Put(r.user, Frame({kP}, 21000));
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 4; }));
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    EXPECT_EQ(Au({kP}), got[1].data);
    EXPECT_EQ(Au({kSps, kPps, kIdr}), got[2].data);
    EXPECT_EQ(Au({kP}), got[3].data);
    EXPECT_EQ(1u, got[0].cvo);
    EXPECT_TRUE(log.Has("FRAME TYPE=============>Etc NalUnitType(12)"));
    EXPECT_TRUE(log.Has("some packets are lost [1]"));
}

TEST(FrameAssembly, H264SetsInACallOfTheirOwnWaitForTheIdr) {
    Receiver r(KMR_CODEC_H264, false);
    ASSERT_EQ(0, r.user.StartReceive());
    Put(r.user, Frame({kSps, kPps}, 3000));
    EXPECT_EQ(0u, r.user.GetNotReadyCount());
    Put(r.user, Frame({kIdr}, 3000));
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 1; }));
    EXPECT_EQ(Au({kSps, kPps, kIdr}), r.decoder->Frames()[0].data);
}

namespace {

struct LeadCase {
    const char* name;
    int codec;
    std::vector<std::vector<Bytes>> frames;  // pieces of each frame
    std::vector<Bytes> filed;                // the frames as filed
};

void AssembleLeadCase(const LeadCase& c) {
    Receiver r(c.codec, false);
    ASSERT_EQ(0, r.user.StartReceive());
    uint32_t ts = 3000;
    for (const std::vector<Bytes>& pieces : c.frames) {
        Put(r.user, Frame(pieces, ts), c.codec == KMR_CODEC_H265);
        ts += 3000;
    }
    EXPECT_TRUE(r.user.IsDecoderReady());
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= c.filed.size(); }));
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    ASSERT_EQ(c.filed.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(c.filed[i], got[i].data) << "frame " << i;
    EXPECT_EQ(0u, r.user.GetNotReadyCount());
}

}  // namespace

// Access unit delimiters (and in H.265 prefix and suffix SEI) in front of
// the slices are stepped over: the frame is filed without them, and a key
// picture behind them makes the remote user ready.
TEST(FrameAssembly, DelimitersAndSeiInFrontArePassedOver) {
    const Bytes aud2{0x09, 0xf0};
    const Bytes aud265{0x46, 0x01, 0x50, 0x00};
    const Bytes prefixSei{0x4e, 0x01, 0x05, 0x10};
    const Bytes suffixSei{0x50, 0x01, 0x05, 0x10};
    const LeadCase cases[] = {
        {"H.264 delimiter in front of each frame",
         KMR_CODEC_H264,
         {{kAud, kSps, kPps, kIdr}, {kAud, kP}},
         {Au({kSps, kPps, kIdr}), Au({kP})}},
        {"H.264 delimiter and sets in one piece",
         KMR_CODEC_H264,
         {{Cat(Cat(aud2, {0, 0, 0, 1}), Cat(Cat(kSps, {0, 0, 1}), kPps)), kIdr}},
         {Au({kSps, kPps, kIdr})}},
        {"H.265 delimiter and prefix SEI in front of the key picture",
         KMR_CODEC_H265,
         {{aud265, kVps, kH265Sps, kH265Pps, prefixSei, kIrap}, {aud265, kTrail}},
         {Au({kVps, kH265Sps, kH265Pps, kIrap}), Au({kTrail})}},
        {"H.265 SEI of both kinds in front of a slice",
         KMR_CODEC_H265,
         {{kVps, kH265Sps, kH265Pps, kIrap}, {suffixSei, prefixSei, kTrail}},
         {Au({kVps, kH265Sps, kH265Pps, kIrap}), Au({kTrail})}},
    };
    for (const LeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        AssembleLeadCase(c);
    }
}

TEST(FrameAssembly, H265ReadinessAndStoredSets) {
    mediamgrtest::LogCapture log;
    const Bytes reserved{0x52, 0x01, 0x05, 0x10};  // type 41
    Receiver r(KMR_CODEC_H265, false);
    ASSERT_EQ(0, r.user.StartReceive());
    Put(r.user, Frame({kIrap}, 3000), true);  // no sets in band yet: not ready
    EXPECT_FALSE(r.user.IsDecoderReady());
    Put(r.user, Frame({kH265Sps, kVps, kH265Pps, kIrap}, 6000), true);  // SPS before VPS: the SPS piece is passed over
    EXPECT_FALSE(r.user.IsDecoderReady());
    Put(r.user, Frame({kVps, kH265Sps, kH265Pps, kIrap}, 9000), true);
    EXPECT_TRUE(r.user.IsDecoderReady());
    Put(r.user, Frame({kTrail}, 12000), true);
    Put(r.user, Frame({reserved, kTrail}, 15000), true);  // unknown first NAL unit: dropped
    Put(r.user, Frame({kIrap}, 18000), true);         // stored sets in front
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 3; }));
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    EXPECT_EQ(Au({kVps, kH265Sps, kH265Pps, kIrap}), got[0].data);
    EXPECT_EQ(Au({kTrail}), got[1].data);
    EXPECT_EQ(Au({kVps, kH265Sps, kH265Pps, kIrap}), got[2].data);
    EXPECT_TRUE(log.Has("FRAME TYPE=============>Etc, nal type : 29"));
}

TEST(FrameAssembly, OversizedFrameIsCutAtTheBufferSize) {
    mediamgrtest::LogCapture log;
    Receiver r(KMR_CODEC_H264, false);
    ASSERT_EQ(0, r.user.StartReceive());
    Bytes big(150000, 0x5a);
    big[0] = 0x65;
    Put(r.user, Frame({kSps, kPps, big, Bytes(150000, 0x5b)}, 3000));
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 1; }));
    // The start code of the piece that does not fit still goes in.
    EXPECT_EQ(Au({kSps, kPps, big}).size() + 4, r.decoder->Frames()[0].data.size());
    EXPECT_TRUE(log.Has("[CPY2ESBUF] skip copy"));
}

TEST(FrameAssembly, H263PictureKinds) {
    struct Row {
        Bytes picture;
        int kind;
    } rows[] = {
        {{0x00, 0x00, 0x80, 0x02, 0x08, 0x00}, 1},              // QCIF, INTRA
        {{0x00, 0x00, 0x80, 0x02, 0x0a, 0x00}, 2},              // QCIF, INTER
        {{0x00, 0x00, 0x80, 0x02}, 0},                          // too short
        {{0x00, 0x01, 0x80, 0x02, 0x08, 0x00}, 0},              // no picture start code
        {{0x00, 0x00, 0x80, 0x02, 0x1c, 0x80, 0x00, 0x00, 0x00}, 1},  // PLUSPTYPE, UFEP 001, MPPTYPE 000
        {{0x00, 0x00, 0x80, 0x02, 0x1c, 0x80, 0x00, 0x04, 0x00}, 2},  // UFEP 001, MPPTYPE 001
        {{0x00, 0x00, 0x80, 0x02, 0x1c, 0x00, 0x00, 0x00, 0x00}, 1},  // UFEP 000, MPPTYPE 000
        {{0x00, 0x00, 0x80, 0x02, 0x1c, 0x10, 0x00, 0x00, 0x00}, 2},  // UFEP 000, MPPTYPE 001
        {{0x00, 0x00, 0x80, 0x02, 0x1c, 0x80}, 2},              // UFEP 001 but MPPTYPE beyond the picture
    };
    for (Row& row : rows)
        EXPECT_EQ(row.kind, VideoUtil_Check_append_H263_Stream(row.picture.data(), static_cast<int>(row.picture.size())));
}

TEST(FrameAssembly, PicturesWithLostPacketsAreSkippedForBothH263Kinds) {
    for (bool plus : {false, true}) {
        SCOPED_TRACE(plus ? "H.263+" : "H.263");
        Receiver r(plus ? KMR_CODEC_H263PLUS : KMR_CODEC_H263, false);
        ASSERT_EQ(0, r.user.StartReceive());
        auto depack = plus ? &CRemoteUser::DepackH263PLUS : &CRemoteUser::DepackH263;
        const Bytes i{0x00, 0x00, 0x80, 0x02, 0x08, 0x33, 0x44};
        const Bytes p{0x00, 0x00, 0x80, 0x02, 0x0a, 0x11, 0x22};
        Frame iFrame({i}, 3000);
        depack(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &iFrame.f);
        const Bytes broken{0x00, 0x00, 0x80, 0x02, 0x0a, 0x99, 0x99};
        Frame damaged({broken}, 6000, 1);
        depack(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &damaged.f);
        Frame whole({p}, 9000);
        depack(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &whole.f);
        ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 2; }));
        EXPECT_EQ(i, r.decoder->Frames()[0].data);
        EXPECT_EQ(p, r.decoder->Frames()[1].data);  // the damaged picture never arrives
    }
}

TEST(FrameAssembly, H263HeldBackUntilTheFirstIPicture) {
    mediamgrtest::LogCapture log;
    Receiver r(KMR_CODEC_H263, false);
    ASSERT_EQ(0, r.user.StartReceive());
    const Bytes p{0x00, 0x00, 0x80, 0x02, 0x0a, 0x11, 0x22};
    const Bytes i{0x00, 0x00, 0x80, 0x02, 0x08, 0x33, 0x44};
    for (int n = 0; n < 10; ++n) {
        Frame f({p}, 3000u * n);
        CRemoteUser::DepackH263(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &f.f);
    }
    EXPECT_FALSE(r.user.IsIFrameRequested());
    Frame eleventh({p}, 33000);
    CRemoteUser::DepackH263(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &eleventh.f);
    EXPECT_TRUE(r.user.IsIFrameRequested());
    EXPECT_TRUE(log.Has("H263 Decoder is not ready, I Frame is requested, count = 11"));
    Frame iFrame({i, Bytes{0x55}}, 36000);  // pieces are joined
    CRemoteUser::DepackH263(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &iFrame.f);
    Frame pFrame({p}, 39000);
    CRemoteUser::DepackH263PLUS(nullptr, RTP_DEP_NOTIFY_FRAME, &r.user, &pFrame.f);
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 2; }));
    Bytes joined = i;
    joined.push_back(0x55);
    EXPECT_EQ(joined, r.decoder->Frames()[0].data);
    EXPECT_EQ(p, r.decoder->Frames()[1].data);
}

namespace {

void Negotiate(CRemoteUser& user, int codec, const std::vector<Bytes>& sets) {
    _stKMR_DecoderProfile p = Profile(codec, 176, 144, 15);
    auto copy = [](uint8_t* to, int32_t& len, const Bytes& set) {
        std::memcpy(to, set.data(), set.size());
        len = static_cast<int32_t>(set.size());
    };
    if (codec == KMR_CODEC_H264) {
        copy(p.h264Sps, p.h264SpsLen, sets[0]);
        copy(p.h264Pps, p.h264PpsLen, sets[1]);
    } else {
        copy(p.h265Vps, p.h265VpsLen, sets[0]);
        copy(p.h265Sps, p.h265SpsLen, sets[1]);
        copy(p.h265Pps, p.h265PpsLen, sets[2]);
    }
    user.SetRecvCodec(&p);
}

}  // namespace

// A peer that gives its sets only in the session description: they go in
// front of every key picture that lacks them, from the first one on; sets
// that come in band later win.
TEST(FrameAssembly, H264NegotiatedSetsStandInForInBandOnes) {
    Receiver r(KMR_CODEC_H264, false);
    Negotiate(r.user, KMR_CODEC_H264, {kSps, kPps});
    ASSERT_EQ(0, r.user.StartReceive());
    Put(r.user, Frame({kIdr}, 3000));
    EXPECT_TRUE(r.user.IsDecoderReady());
    Put(r.user, Frame({kP}, 6000));
    Put(r.user, Frame({kSei, kIdr}, 9000));  // the SEI gives way to the sets
    Bytes sps2 = kSps;
    sps2.back() = 0x17;
    Put(r.user, Frame({sps2, kPps, kIdr}, 12000));
    Put(r.user, Frame({kIdr}, 15000));
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 5; }));
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    EXPECT_EQ(Au({kSps, kPps, kIdr}), got[0].data);
    EXPECT_EQ(Au({kP}), got[1].data);
    EXPECT_EQ(Au({kSps, kPps, kIdr}), got[2].data);
    EXPECT_EQ(Au({sps2, kPps, kIdr}), got[3].data);
    EXPECT_EQ(Au({sps2, kPps, kIdr}), got[4].data);
    EXPECT_EQ(0u, r.user.GetNotReadyCount());
}

TEST(FrameAssembly, H265NegotiatedSetsMakeTheFirstIrapReady) {
    Receiver r(KMR_CODEC_H265, false);
    Negotiate(r.user, KMR_CODEC_H265, {kVps, kH265Sps, kH265Pps});
    ASSERT_EQ(0, r.user.StartReceive());
    Put(r.user, Frame({kTrail}, 3000), true);  // joined mid-GoP: still waits for a key picture
    EXPECT_FALSE(r.user.IsDecoderReady());
    Put(r.user, Frame({kIrap}, 6000), true);
    EXPECT_TRUE(r.user.IsDecoderReady());
    Put(r.user, Frame({kTrail}, 9000), true);
    ASSERT_TRUE(vetest::Eventually([&] { return r.decoder->FrameCount() >= 2; }));
    const std::vector<DecodedFrame> got = r.decoder->Frames();
    EXPECT_EQ(Au({kVps, kH265Sps, kH265Pps, kIrap}), got[0].data);
    EXPECT_EQ(Au({kTrail}), got[1].data);
}

// A session modification sets the receive codec again while the reorder
// thread assembles frames: the assembler's look at the codec is no data
// race (the race detector fails the test otherwise).
TEST(FrameAssembly, ACodecSetWhileFramesAreAssembledIsNoRace) {
    Receiver r(KMR_CODEC_H264, false);
    ASSERT_EQ(0, r.user.StartReceive());
    std::atomic<bool> done{false};
    std::thread reorder([&] {
        for (uint32_t ts = 3000; !done.load(); ts += 3000) Put(r.user, Frame({kSei}, ts));
    });
    _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(0, r.user.SetRecvCodec(&p));
    done = true;
    reorder.join();
    EXPECT_EQ(KMR_CODEC_H264, r.user.GetCodecInfo().type);
}

// A modification stores the negotiated sets while the reorder thread takes
// sets that arrive in band: the two never touch the stores at once (the race
// detector fails the test otherwise). A key picture without sets then gets
// one whole group: for H.264 the in-band one, which wins; for H.265, whose
// in-band sets count only up to the picture that makes it ready, the group
// stored last.
TEST(FrameAssembly, NegotiatedSetsStoredWhileSetsArriveInBandIsNoRace) {
    for (const bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "H.265" : "H.264");
        const int codec = h265 ? KMR_CODEC_H265 : KMR_CODEC_H264;
        Receiver r(codec, false);
        ASSERT_EQ(0, r.user.StartReceive());
        Bytes sps2 = h265 ? kH265Sps : kSps;
        sps2.back() = 0x17;
        const Bytes key = h265 ? kIrap : kIdr;
        const std::vector<Bytes> inBand = h265 ? std::vector<Bytes>{kVps, sps2, kH265Pps}
                                               : std::vector<Bytes>{sps2, kPps};
        const std::vector<Bytes> negotiated =
            h265 ? std::vector<Bytes>{kVps, kH265Sps, kH265Pps} : std::vector<Bytes>{kSps, kPps};
        std::atomic<bool> done{false};
        std::atomic<uint32_t> lastTs{0};
        std::atomic<int> put{0};
        std::thread reorder([&] {
            std::vector<Bytes> frame = inBand;
            frame.push_back(key);
            for (uint32_t ts = 3000; !done.load(); ts += 3000) {
                Put(r.user, Frame(frame, ts), h265);
                lastTs = ts;
                put.fetch_add(1);
            }
        });
        for (int i = 0; i < 200 || put.load() < 50; ++i) Negotiate(r.user, codec, negotiated);
        done = true;
        reorder.join();
        Bytes lastKey = key;
        lastKey.back() = 0x5a;
        Put(r.user, Frame({lastKey}, lastTs.load() + 3000), h265);
        Bytes got;
        ASSERT_TRUE(vetest::Eventually([&] {
            const std::vector<DecodedFrame> frames = r.decoder->Frames();
            if (frames.empty() || frames.back().data.size() < lastKey.size() ||
                !std::equal(lastKey.begin(), lastKey.end(), frames.back().data.end() - lastKey.size()))
                return false;
            got = frames.back().data;
            return true;
        }));
        std::vector<Bytes> withInBand = inBand, withNegotiated = negotiated;
        withInBand.push_back(lastKey);
        withNegotiated.push_back(lastKey);
        if (h265)
            EXPECT_TRUE(got == Au(withInBand) || got == Au(withNegotiated));
        else
            EXPECT_EQ(Au(withInBand), got);
    }
}
