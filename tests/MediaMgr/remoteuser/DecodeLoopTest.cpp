// Decode loop on the virtual clock: freeze and mosaic timing, overflow
// trimming to the newest I-frame, recording from the first I-frame, the
// H.263 size change. Frames are filed straight into "DTC", as the frame
// assembly does.
#include <gtest/gtest.h>

#include <vector>

#include "DecodeRig.h"
#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"
#include "qoz/QozTesting.h"

using namespace rutest;

namespace {

uint32_t State(const DecodedFrame& f) { return f.renderState; }
// Without the close-timing bit (frames handled back to back carry it).
uint32_t Base(const DecodedFrame& f) { return f.renderState & ~static_cast<uint32_t>(KMR_RENDER_CLOSE_TIMING); }

}  // namespace

TEST(DecodeLoop, FreezeHoldsNonIFramesThenShowsMosaicUntilAnIFrame) {
    DecodeRig rig;
    rig.Start();
    ASSERT_TRUE(rig.Handle(IFrame(0), 9000, 1));
    rig.m_user.SetFreezeFlags(1);  // a loss was declared
    // P frames about 100 ms apart: frozen for 500 ms after the first, then
    // mosaic (the sixth comes 600 ms after the first).
    for (int k = 1; k <= 7; ++k) {
        ASSERT_TRUE(rig.Advance(k == 6 ? 200 : 100));
        ASSERT_TRUE(rig.Handle(PFrame(static_cast<uint8_t>(k)), 9000u * (k + 1), 1 + k)) << k;
    }
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(IFrame(8), 9000u * 9, 9));
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(PFrame(9), 9000u * 10, 10));
    const std::vector<DecodedFrame> got = rig.m_decoder->Frames();
    const uint32_t expected[] = {1, 4, 4, 4, 4, 4, 3, 3, 1, 1};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(expected[i], State(got[i])) << "frame " << i;
    EXPECT_EQ(0u, rig.m_user.GetFreezeFlags());
    EXPECT_EQ(7u, rig.m_user.GetMosaicCount());
    EXPECT_FALSE(rig.m_user.IsIFrameRequested());
}

TEST(DecodeLoop, OverflowKeepsTheFrameBeforeTheNewestIFrame) {
    mediamgrtest::LogCapture log;
    DecodeRig rig;
    rig.Start();
    // While the first frame is being decoded, 20 frames pile up, an I-frame
    // at 17: the next pass sees them all at once.
    bool piled = false;
    rig.m_decoder->onDecode = [&] {
        if (piled) return;
        piled = true;
        for (int i = 0; i < 20; ++i)
            rig.File(i == 17 ? IFrame(static_cast<uint8_t>(i)) : PFrame(static_cast<uint8_t>(i)), 9000u * (i + 2));
    };
    ASSERT_TRUE(rig.Handle(IFrame(0), 9000, 1));
    for (int step = 0; step < 40 && rig.m_decoder->FrameCount() < 5; ++step) ASSERT_TRUE(rig.Advance(10));
    const std::vector<DecodedFrame> got = rig.m_decoder->Frames();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(PFrame(16), got[1].data);
    EXPECT_EQ(4u, Base(got[1]));
    EXPECT_EQ(IFrame(17), got[2].data);
    EXPECT_EQ(1u, Base(got[2]));
    EXPECT_EQ(PFrame(19), got[4].data);
    EXPECT_TRUE(log.Has("Clear DTC buf, freeze=0, bufSize=20"));
    EXPECT_TRUE(log.Has("I-frame is found, i=17"));
    EXPECT_EQ(0u, rig.m_user.GetFreezeFlags());
}

TEST(DecodeLoop, FramesBeforeTheFirstIFrameAreNeitherDecodedNorRecorded) {
    DecodeRig rig;
    rig.m_user.EnableRecording(Record);
    rig.Start();
    rig.File(PFrame(1), 9000);
    ASSERT_TRUE(vetest::Eventually([&] { return rig.m_user.GetDTCBuffer()->Size() == 0; }));
    ASSERT_TRUE(vetest::WaitForClockWaiters(1));
    ASSERT_TRUE(rig.Advance(10));
    ASSERT_TRUE(rig.Handle(IFrame(2), 18000, 1));
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(PFrame(3), 27000, 2));
    EXPECT_EQ(IFrame(2), rig.m_decoder->Frames()[0].data);
    ASSERT_TRUE(vetest::Eventually([] { return Recorded().size() >= 2; }));
    const std::vector<std::pair<int, unsigned>> recorded = Recorded();
    ASSERT_EQ(2u, recorded.size());
    EXPECT_EQ(3, recorded[0].first);
    EXPECT_EQ(IFrame(2).size(), recorded[0].second);
}

TEST(DecodeLoop, H263SizeChangeReinitialisesTheDecoder) {
    DecodeRig rig(KMR_CODEC_H263, 176, 144);
    rig.Start();
    const Bytes cif{0x00, 0x00, 0x80, 0x02, 0x0c, 0x11};  // source format 3, INTRA
    ASSERT_TRUE(rig.Handle(cif, 9000, 1, 1));
    EXPECT_EQ(352, rig.m_decoder->lastInitWidth.load());
    EXPECT_EQ(288, rig.m_decoder->lastInitHeight.load());
    int w = 0;
    int h = 0;
    rig.m_user.GetRecvResolution(w, h);
    EXPECT_EQ(352, w);
    EXPECT_EQ(288, h);
    // A forbidden source format carries no size: no re-initialisation.
    const int inits = rig.m_decoder->initCalls.load();
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(Bytes{0x00, 0x00, 0x80, 0x02, 0x00, 0x11}, 18000, 2, 1));
    EXPECT_EQ(inits, rig.m_decoder->initCalls.load());
}

TEST(DecodeLoop, DecoderInitFailureIsRetriedEachPass) {
    DecodeRig rig;
    rig.m_decoder->initResult = 1;
    rig.Start();
    const int before = rig.m_decoder->initCalls.load();
    ASSERT_TRUE(rig.Advance(10));
    ASSERT_TRUE(rig.Advance(10));
    EXPECT_GT(rig.m_decoder->initCalls.load(), before);
    rig.m_decoder->initResult = 0;
    for (int step = 0; step < 20 && rig.m_decoder->initOk.load() < 1; ++step) ASSERT_TRUE(rig.Advance(10));
    ASSERT_EQ(1, rig.m_decoder->initOk.load());
    rig.File(IFrame(1), 9000);
    for (int step = 0; step < 20 && rig.m_decoder->FrameCount() < 1; ++step) ASSERT_TRUE(rig.Advance(10));
    EXPECT_EQ(1u, rig.m_decoder->FrameCount());
}

TEST(DecodeLoop, AfterAnOrientationChangeInvalidFramesStayUndrawn) {
    DecodeRig rig;
    rig.Start();
    ASSERT_TRUE(rig.Handle(IFrame(0), 9000, 1));
    rig.m_user.SetFreezeFlags(3);  // loss, then a new orientation
    ASSERT_TRUE(rig.Advance(100));
    rig.File(PFrame(1), 18000, 0, 0);
    for (int step = 0; step < 20 && rig.m_decoder->FrameCount() < 2; ++step) ASSERT_TRUE(rig.Advance(10));
    ASSERT_TRUE(rig.Advance(1000));  // far beyond the freeze wait
    rig.File(PFrame(2), 27000, 0, 0);
    for (int step = 0; step < 20 && rig.m_decoder->FrameCount() < 3; ++step) ASSERT_TRUE(rig.Advance(10));
    // Well apart from the one before, so that no close-timing bit can make a
    // normal state (1 | 2) read as the mosaic state 3.
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(PFrame(3), 36000, 4));
    const std::vector<DecodedFrame> got = rig.m_decoder->Frames();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(4u, Base(got[1]));
    EXPECT_EQ(4u, Base(got[2]));
    EXPECT_EQ(static_cast<uint32_t>(KMR_RENDER_FREEZE_SHOWN), State(got[3]));  // a valid one is shown as mosaic
    EXPECT_TRUE(rig.m_user.IsIFrameRequested());
}

TEST(DecodeLoop, LowLatencyStreamReinitialisesTheDecoderOnce) {
    DecodeRig rig;
    rig.m_decoder->askLowLatency = true;
    rig.m_decoder->resolutionW = 320;
    rig.m_decoder->resolutionH = 240;
    rig.Start();
    ASSERT_TRUE(rig.Handle(IFrame(0), 9000, 1));
    EXPECT_TRUE(rig.m_decoder->lowLatencyRequired.load());
    EXPECT_EQ(1, rig.m_decoder->deinitCalls.load());
    EXPECT_EQ(2, rig.m_decoder->initOk.load());
    ASSERT_TRUE(rig.Advance(100));
    ASSERT_TRUE(rig.Handle(IFrame(1), 18000, 2));
    EXPECT_EQ(1, rig.m_decoder->deinitCalls.load());
    int w = 0;
    int h = 0;
    rig.m_user.GetRecvResolution(&w, &h);
    EXPECT_EQ(320, w);
    EXPECT_EQ(240, h);
}

namespace {

// An H.263 picture header, bit by bit.
class HeaderBits {
public:
    HeaderBits& Put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_bits % 8 == 0) m_bytes.push_back(0);
            if ((value >> i) & 1) m_bytes.back() |= static_cast<uint8_t>(0x80 >> (m_bits % 8));
            ++m_bits;
        }
        return *this;
    }
    Bytes Take() const { return m_bytes; }

private:
    Bytes m_bytes;
    int m_bits = 0;
};

// PSC, TR and PTYPE with the given source format.
HeaderBits PictureStart(uint32_t sourceFormat) {
    HeaderBits b;
    b.Put(0x20, 22).Put(0x5a, 8).Put(2, 2).Put(0, 3).Put(sourceFormat, 3);
    return b;
}

// PLUSPTYPE of an I picture with UFEP 001 and the given format, then CPM.
HeaderBits PlusPicture(uint32_t format, bool cpm) {
    HeaderBits b = PictureStart(7);
    b.Put(1, 3).Put(format, 3).Put(0, 11).Put(1, 1).Put(0, 3);  // UFEP, OPPTYPE
    b.Put(0, 3).Put(0, 3).Put(0, 2).Put(1, 1);                   // MPPTYPE: I picture
    b.Put(cpm ? 1 : 0, 1);
    if (cpm) b.Put(2, 2);  // PSBI
    return b;
}

// Custom picture format: PAR 1:1, width (pwi + 1) x 4, height phi x 4.
Bytes Custom(int width, int height, bool cpm) {
    return PlusPicture(6, cpm).Put(2, 4).Put(static_cast<uint32_t>(width / 4 - 1), 9).Put(1, 1)
        .Put(static_cast<uint32_t>(height / 4), 9).Put(0, 16).Take();
}

}  // namespace

TEST(DecodeLoop, H263PictureSizeFromEveryPictureFormat) {
    const Bytes customNoCpfmt = PlusPicture(6, false).Take();
    struct Row {
        const char* name;
        Bytes picture;
        int width, height;
    } rows[] = {
        {"QCIF", PictureStart(2).Put(0, 8).Take(), 176, 144},
        {"4CIF", PictureStart(4).Put(0, 8).Take(), 704, 576},
        {"forbidden", PictureStart(0).Put(0, 8).Take(), 0, 0},
        {"PLUSPTYPE CIF", PlusPicture(3, false).Put(0, 8).Take(), 352, 288},
        {"custom 240x320", Custom(240, 320, false), 240, 320},
        {"custom 640x480 with PSBI", Custom(640, 480, true), 640, 480},
        {"custom 2048x1152", Custom(2048, 1152, false), 2048, 1152},
        {"custom height 0", Custom(240, 0, false), 0, 0},
        {"custom format cut short", Bytes(customNoCpfmt.begin(), customNoCpfmt.end() - 1), 0, 0},
        {"UFEP 000: no format sent", PictureStart(7).Put(0, 3).Put(0, 9).Put(0, 16).Take(), 0, 0},
        {"PLUSPTYPE reserved format", PlusPicture(7, false).Put(0, 8).Take(), 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int w = -1;
        int h = -1;
        GetH263Resolution(row.picture.data(), static_cast<uint32_t>(row.picture.size()), w, h);
        EXPECT_EQ(row.width, w);
        EXPECT_EQ(row.height, h);
    }
}

