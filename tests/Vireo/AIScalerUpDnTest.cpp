// The up- and down-scaler wrappers on real pictures: create records, the
// picture descriptor, library errors, stale instances, and Process racing
// the library's release.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "VireoTestUtil.h"
#include "libyuv/convert.h"
#include "libyuv/scale.h"

namespace vireo_test {
namespace {

// The offsets checked here fix three int arrays of three entries at 0, 12 and 24, then three
// pointers at 40. With 8-byte pointers those end at 40 + 3 * 8 = 64, where colorFormat starts, and
// bitDepth at 68 closes the 72 bytes. A target with 4-byte pointers fails at compile time.
static_assert(sizeof(VOU_IMGB) == 72, "descriptor size");
static_assert(offsetof(VOU_IMGB, width) == 0 && offsetof(VOU_IMGB, height) == 12 &&
                  offsetof(VOU_IMGB, stride) == 24 && offsetof(VOU_IMGB, reserved) == 36 &&
                  offsetof(VOU_IMGB, plane) == 40 && offsetof(VOU_IMGB, colorFormat) == 64 &&
                  offsetof(VOU_IMGB, bitDepth) == 68,
              "descriptor layout");
static_assert(sizeof(vo_image) == sizeof(VOU_IMGB), "the library's descriptor is the engine's");

// Owns the pixels, while img holds raw pointers into data. Moving an Nv12 keeps the vector's heap
// buffer, so the pointers stay good; a copy's img would still point into the source's buffer. Pass
// it by reference, and don't resize data afterwards.
struct Nv12 {
    Nv12(int w, int h, uint8_t fill = 0) : width(w), height(h), data((size_t)w * h * 3 / 2, fill) {
        SetVouImgbNV12(&img, data.data(), w, h);
    }
    int width;
    int height;
    std::vector<uint8_t> data;
    VOU_IMGB img;
};

// A picture with smooth gradients, rings and fine detail.
Nv12 SyntheticPicture(int w, int h) {
    Nv12 p(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const double r = hypot(x - w / 2.0, y - h / 2.0);
            // The terms stay within 128 - 60 - 20 = 48 and 128 + 60 + 40 + 4 = 232, so the clamp
            // on the next line matters only if someone changes the amplitudes. The modulo term is
            // the fine detail, a step of 0 to 4 between neighbouring pixels.
            const double v = 128 + 60 * sin(r / 9.0) + 40.0 * x / w - 20.0 * y / h + ((x * 7 + y * 13) % 5);
            p.data[(size_t)y * w + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
    uint8_t* uv = p.data.data() + (size_t)w * h;
    for (int y = 0; y < h / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            // U varies only along x and V only along y, so exchanged chroma bytes or axes would
            // change the picture. A chroma row holds w / 2 pairs, hence the same stride of w bytes
            // as luma.
            uv[(size_t)y * w + 2 * x] = (uint8_t)(128 + 50 * sin(x / 11.0));
            uv[(size_t)y * w + 2 * x + 1] = (uint8_t)(128 + 50 * cos(y / 7.0));
        }
    }
    return p;
}

// A test frame rendered by FFmpeg; empty when the tool is missing.
std::unique_ptr<Nv12> FfmpegPicture(int w, int h) {
    if (system("command -v ffmpeg >/dev/null 2>&1") != 0) return nullptr;
    char path[] = "/tmp/vireo_frame_XXXXXX";
    // mkstemp creates the file and writes the final name into path. Only the name is needed, so
    // the descriptor is closed at once, and ffmpeg gets -y because the file already exists.
    const int fd = mkstemp(path);
    if (fd < 0) return nullptr;
    close(fd);
    char command[512];
    snprintf(command, sizeof(command),
             "ffmpeg -v error -y -f lavfi -i testsrc2=size=%dx%d:rate=1 -frames:v 1 -pix_fmt nv12 -f rawvideo %s", w,
             h, path);
    std::unique_ptr<Nv12> p(new Nv12(w, h));
    bool ok = system(command) == 0;
    FILE* f = ok ? fopen(path, "rb") : nullptr;
    // A short file counts as a failure just as a failed command does. The temporary file is
    // removed on either path, and the caller gets null.
    ok = f != nullptr && fread(p->data.data(), 1, p->data.size(), f) == p->data.size();
    if (f != nullptr) fclose(f);
    unlink(path);
    return ok ? std::move(p) : nullptr;
}

// Ten times the log of 255 squared over the mean squared error. If each byte is off by 2, the mean
// is 4 and the result 42.1 dB; off by 3 it is 38.6 dB. Equal buffers would divide by zero, so they
// get a fixed 99.
double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += (double)(a[i] - b[i]) * (a[i] - b[i]);
    if (sum == 0) return 99.0;
    return 10 * log10(255.0 * 255.0 * n / sum);
}

// libyuv's planar scaler, through I420, as the reference picture.
Nv12 ReferenceScale(const Nv12& src, int w, int h, libyuv::FilterMode filter) {
    // The source goes from NV12 to I420, is scaled plane by plane, and is interleaved again, so
    // that the result compares byte for byte with an NV12 output. The chroma planes are taken as a
    // quarter of the luma size with a stride of half the width, which needs even widths and
    // heights on both sides.
    const int sw = src.width, sh = src.height;
    std::vector<uint8_t> i420((size_t)sw * sh * 3 / 2), out420((size_t)w * h * 3 / 2);
    uint8_t* su = i420.data() + (size_t)sw * sh;
    uint8_t* sv = su + (size_t)sw * sh / 4;
    libyuv::NV12ToI420(src.data.data(), sw, src.data.data() + (size_t)sw * sh, sw, i420.data(), sw, su, sw / 2, sv,
                       sw / 2, sw, sh);
    uint8_t* du = out420.data() + (size_t)w * h;
    uint8_t* dv = du + (size_t)w * h / 4;
    libyuv::I420Scale(i420.data(), sw, su, sw / 2, sv, sw / 2, sw, sh, out420.data(), w, du, w / 2, dv, w / 2, w, h,
                      filter);
    Nv12 ref(w, h);
    libyuv::I420ToNV12(out420.data(), w, du, w / 2, dv, w / 2, ref.data.data(), w, ref.data.data() + (size_t)w * h, w,
                       w, h);
    return ref;
}

// Both pictures must have the same size, since got's dimensions bound the reads from ref as well.
// Luma and chroma are judged apart so that an error in the smaller chroma part isn't averaged
// away. The floor of 40 dB allows a mean squared error of about 6.5, and 35 dB about 20.6.
void ExpectClose(const Nv12& got, const Nv12& ref, const char* what) {
    const size_t luma = (size_t)got.width * got.height;
    const double y = Psnr(got.data.data(), ref.data.data(), luma);
    const double uv = Psnr(got.data.data() + luma, ref.data.data() + luma, luma / 2);
    EXPECT_GE(y, 40.0) << what << " luma";
    // The interleaved and planar chroma filters treat the edges apart.
    EXPECT_GE(uv, 35.0) << what << " chroma";
    printf("%s: PSNR luma %.1f dB, chroma %.1f dB against libyuv's scaler\n", what, y, uv);
}

using VireoScale = ScalerFixture;

TEST(VireoPicture, DescriptorOfOneNv12Buffer) {
    std::vector<uint8_t> buffer(640 * 480 * 3 / 2);
    VOU_IMGB img;
    // Filled with junk first, so that a field SetVouImgbNV12 leaves unset, such as the unused
    // third plane, shows up below.
    memset(&img, 0x5a, sizeof(img));
    SetVouImgbNV12(&img, buffer.data(), 640, 480);
    EXPECT_EQ(img.width[0], 640);
    EXPECT_EQ(img.width[1], 640);
    EXPECT_EQ(img.width[2], 0);
    EXPECT_EQ(img.height[0], 480);
    EXPECT_EQ(img.height[1], 240);
    EXPECT_EQ(img.height[2], 0);
    EXPECT_EQ(img.stride[0], 640);
    EXPECT_EQ(img.stride[1], 640);
    EXPECT_EQ(img.stride[2], 0);
    EXPECT_EQ(img.reserved, 0);
    EXPECT_EQ(img.plane[0], buffer.data());
    EXPECT_EQ(img.plane[1], buffer.data() + 640 * 480);
    EXPECT_EQ(img.plane[2], nullptr);
    EXPECT_EQ(img.colorFormat, 3);
    EXPECT_EQ(img.bitDepth, 8);
    // An odd height rounds down for chroma: 241 / 2 = 120.
    SetVouImgbNV12(&img, buffer.data(), 321, 241);
    EXPECT_EQ(img.height[1], 120);
}

TEST_F(VireoScale, CreateRecordsAndTheFactorLetter) {
    LoadAndNegotiate();
    // Entries 1 to 4 of a record are the input size and the output size. The last row shows the
    // rounding: 321 x 241 halves to 160 x 120.
    struct Row {
        bool up;
        int w, h;
        std::vector<int32_t> record;
    } rows[] = {
        {false, 640, 480, {0, 640, 480, 320, 240, 9999, 0, 0, 0, 0, 3, 1}},
        {true, 320, 240, {15, 320, 240, 640, 480, 9999, 0, 0, 0, 0, 3, 1}},
        {false, 321, 241, {0, 321, 241, 160, 120, 9999, 0, 0, 0, 0, 3, 1}},
    };
    for (const Row& row : rows) {
        char factor[2];
        if (row.up) {
            // The destructor runs at the end of this branch, before the check that no instance is
            // live; the down-scaler below calls Deinit itself, so that the letter can be read
            // before and after it.
            CAIScalerUp up;
            ASSERT_TRUE(up.Init(row.w, row.h));
            EXPECT_TRUE(LogRecorder::Get().Contains("CAIScalerUp::Create Done, "));
            EXPECT_TRUE(LogRecorder::Get().Contains("ScalerVersion : 1.000000"));
            const aiscaler_test_stats s = m_standIn.Stats();
            EXPECT_EQ(std::vector<int32_t>(s.lastUpRecord, s.lastUpRecord + 12), row.record);
        } else {
            std::unique_ptr<CAIScalerDn> dn(CAIScalerDn::CreateAIScalerDnInstance());
            ASSERT_TRUE(dn->Init(row.w, row.h));
            const aiscaler_test_stats s = m_standIn.Stats();
            EXPECT_EQ(std::vector<int32_t>(s.lastDnRecord, s.lastDnRecord + 12), row.record);
            m_scaler->GetCurrentScalingFactor(factor);
            EXPECT_STREQ(factor, "B");
            EXPECT_TRUE(dn->Deinit());
            m_scaler->GetCurrentScalingFactor(factor);
            EXPECT_STREQ(factor, "P");
        }
        EXPECT_EQ(m_standIn.Stats().liveInstances, 0);
    }
}

// Halves a 640 x 480 picture and doubles the result again, each compared
// with libyuv's planar scaler.
void CheckDownAndUp(const Nv12& src, const std::string& name) {
    CAIScalerDn dn;
    CAIScalerUp up;
    ASSERT_TRUE(dn.Init(640, 480));
    ASSERT_TRUE(up.Init(320, 240));
    // The fill value makes pixels that Process leaves unwritten count as errors.
    Nv12 half(320, 240, 0xee);
    ASSERT_EQ(dn.Process(const_cast<VOU_IMGB*>(&src.img), &half.img), 0);
    ExpectClose(half, ReferenceScale(src, 320, 240, libyuv::kFilterBox), (name + " down").c_str());
    Nv12 twice(640, 480, 0xee);
    ASSERT_EQ(up.Process(&half.img, &twice.img), 0);
    // The reference is scaled from half, not from src, so the loss of the first step isn't charged
    // to the up-scaler.
    ExpectClose(twice, ReferenceScale(half, 640, 480, libyuv::kFilterBilinear), (name + " up").c_str());
}

TEST_F(VireoScale, DownAndUpMatchLibyuvOnASyntheticPicture) {
    LoadAndNegotiate();
    CheckDownAndUp(SyntheticPicture(640, 480), "synthetic");
}

TEST_F(VireoScale, DownAndUpMatchLibyuvOnAnFfmpegTestFrame) {
    std::unique_ptr<Nv12> frame = FfmpegPicture(640, 480);
    if (!frame) GTEST_SKIP() << "ffmpeg is not installed";
    LoadAndNegotiate();
    CheckDownAndUp(*frame, "ffmpeg testsrc2");
}

// A far end that changes its picture size, or a sender whose encoding size
// changes: the scaler follows the new size with a new instance, and the
// pictures of that size are scaled, not refused.
TEST_F(VireoScale, InitWithAnotherSizeMakesAnInstanceForIt) {
    LoadAndNegotiate();
    struct Row {
        bool up;
        int w1, h1, w2, h2;
    } rows[] = {{true, 320, 240, 240, 320}, {false, 640, 480, 1280, 720}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.up ? "up" : "down");
        // Up turns 240 x 320 into 480 x 640; down turns 1280 x 720 into 640 x 360.
        const int outW = row.up ? 2 * row.w2 : row.w2 / 2, outH = row.up ? 2 * row.h2 : row.h2 / 2;
        CAIScalerUp up;
        CAIScalerDn dn;
        // The scaler not chosen is never initialised, so the live count below belongs to this one
        // alone.
        CAIScalerBase& scaler = row.up ? static_cast<CAIScalerBase&>(up) : dn;
        // The count runs on from one row to the next, so the checks are relative to it.
        const int createsBefore = m_standIn.Stats().createCalls;
        ASSERT_TRUE(scaler.Init(row.w1, row.h1));
        ASSERT_TRUE(scaler.Init(row.w1, row.h1));  // the same size keeps its instance
        EXPECT_EQ(m_standIn.Stats().createCalls, createsBefore + 1);
        LogRecorder::Get().Clear();
        ASSERT_TRUE(scaler.Init(row.w2, row.h2));
        EXPECT_EQ(m_standIn.Stats().createCalls, createsBefore + 2);
        EXPECT_EQ(m_standIn.Stats().liveInstances, 1);  // the first one was released
        const aiscaler_test_stats s = m_standIn.Stats();
        const int32_t* record = row.up ? s.lastUpRecord : s.lastDnRecord;
        EXPECT_EQ(std::vector<int32_t>(record + 1, record + 5), std::vector<int32_t>({row.w2, row.h2, outW, outH}));
        // A flat picture stays flat under either filter, so the whole output must become 0x40, and
        // a leftover 0x77 marks a byte that wasn't written.
        Nv12 in(row.w2, row.h2, 0x40), out(outW, outH, 0x77);
        EXPECT_EQ(scaler.Process(&in.img, &out.img), 0);
        EXPECT_EQ(out.data, std::vector<uint8_t>(out.data.size(), 0x40));
        EXPECT_FALSE(LogRecorder::Get().Contains("[F#]"));
        if (!row.up) {
            // The down-scaler still halves: the far end is told factor 2.0.
            char factor[2];
            m_scaler->GetCurrentScalingFactor(factor);
            EXPECT_STREQ(factor, "B");
        }
        // Pictures of a size the instance was not made for are still refused.
        Nv12 other(row.w1 + 2, row.h1, 0x40), big(2 * (row.w1 + 2), 2 * row.h1);
        // The input is 322 x 240 for up and 642 x 480 for down, while the instance was made for
        // the second size of the row.
        EXPECT_EQ(scaler.Process(&other.img, &big.img), 1);
    }
}

TEST_F(VireoScale, LibraryErrorsUndoTheInstance) {
    LoadAndNegotiate();
    struct Row {
        bool up;
        int32_t createError;
        int nullInstance;
        int32_t initError;
        const char* line;
    } rows[] = {
        {false, 7, 0, 0, "CAIScalerDn::Create errVal=7"}, {false, 7, 1, 0, "CAIScalerDn::Create errVal=7"},
        {false, 0, 0, 5, "CAIScalerDn::Init errVal=5"},   {true, 9, 0, 0, "CAIScalerUp::Create errVal=9"},
        {true, 0, 0, 6, "CAIScalerUp::Init errVal=6"},
    };
    for (const Row& row : rows) {
        // Both settings are written for each row, so a zero also clears what the row before had
        // set.
        m_standIn.failCreate(row.createError, row.nullInstance);
        m_standIn.failInit(row.initError);
        LogRecorder::Get().Clear();
        CAIScalerUp up;
        CAIScalerDn dn;
        EXPECT_FALSE(row.up ? up.Init(320, 240) : dn.Init(640, 480)) << row.line;
        EXPECT_TRUE(LogRecorder::Get().Contains(row.line)) << row.line;
        // Read while up and dn still exist: the failed Init itself has to release the instance,
        // not the destructor.
        EXPECT_EQ(m_standIn.Stats().liveInstances, 0) << row.line;
    }
    // With the errors cleared, Init must work again, so the failures leave nothing behind that
    // blocks a later scaler.
    m_standIn.failCreate(0, 0);
    m_standIn.failInit(0);
    CAIScalerUp up;
    EXPECT_TRUE(up.Init(320, 240));
}

TEST_F(VireoScale, DestroyingAReadyScalerReleasesItsInstance) {
    LoadAndNegotiate();
    {
        CAIScalerUp up;
        std::unique_ptr<CAIScalerDn> dn(CAIScalerDn::CreateAIScalerDnInstance());
        ASSERT_TRUE(up.Init(320, 240));
        ASSERT_TRUE(dn->Init(640, 480));
        // Neither scaler is deinitialised by hand; leaving this block has to bring the count from
        // two to zero.
        EXPECT_EQ(m_standIn.Stats().liveInstances, 2);
    }
    EXPECT_EQ(m_standIn.Stats().liveInstances, 0);
}

TEST_F(VireoScale, AnInstanceOfAnUnloadedLibraryIsNeverReused) {
    LoadAndNegotiate();
    CAIScalerUp up;
    ASSERT_TRUE(up.Init(320, 240));
    m_scaler->UnloadAIScalerLib();
    ASSERT_FALSE(scalerLib.getLibStatus());
    EXPECT_FALSE(up.Deinit());  // refused while closed; the instance is kept
    LoadAndWait(0);
    ASSERT_TRUE(scalerLib.getLibStatus());
    ASSERT_TRUE(up.Init(320, 240));
    EXPECT_EQ(m_standIn.Stats().createCalls, 2);
    Nv12 in(320, 240, 0x30), out(640, 480);
    EXPECT_EQ(up.Process(&in.img, &out.img), 0);
}

TEST_F(VireoScale, ProcessRacingTheReleaseOfTheLibraryIsSafe) {
    LoadAndNegotiate();
    std::atomic<bool> stop{false};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&stop, &done] {
            CAIScalerUp up;
            Nv12 in(320, 240, 0x50), out(640, 480);
            while (!stop.load()) {
                // The result is ignored because the library may be closed at this moment. Process
                // then has to refuse with 1, and 0 means it scaled; other results fail the test.
                up.Init(320, 240);
                const int result = up.Process(&in.img, &out.img);
                if (result != 0 && result != 1) ADD_FAILURE() << "process gave " << result;
                done++;
            }
            up.Deinit();
        });
    }
    for (int round = 0; round < 20; ++round) {
        // Waits for eight more passes, counted over the four workers together, so that the unload
        // falls among running calls.
        const int before = done.load();
        while (done.load() < before + 8) std::this_thread::yield();
        m_scaler->UnloadAIScalerLib();  // the only user: the library closes
        // Keep this an EXPECT: an ASSERT would leave the test with the threads unjoined, and
        // destroying a joinable std::thread terminates the program. The ASSERTs inside LoadAndWait
        // return only from that helper.
        EXPECT_FALSE(scalerLib.getLibStatus());
        LoadAndWait(0);
    }
    stop = true;
    // The workers hold stop and done by reference, so they must end before the test returns, and
    // before the final count is read.
    for (auto& t : workers) t.join();
    EXPECT_EQ(m_standIn.Stats().releaseDuringProcess, 0);
}

}  // namespace
}  // namespace vireo_test
