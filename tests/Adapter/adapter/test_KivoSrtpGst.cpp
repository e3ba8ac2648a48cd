// GStreamer's srtpdec, given the session's send key in its caps, decodes a
// protected camera call: a standard SRTP peer reads what we send, with the
// 80-bit and with the 32-bit tag. Skips when an element is missing.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "AdapterFixture.h"
#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "ToolProcess.h"
#include "window/WindowTesting.h"

using namespace kivotest;
namespace fs = std::filesystem;

namespace {

// A session sends the camera's video under SRTP to a local port where a separate GStreamer process
// decrypts and decodes it into a raw file, and the growth of that file is the proof of success.
// The session must start first, because the decoder's caps need its SSRC. The length is a 16-byte
// AES master key followed by a 14-byte salt.
constexpr uint32_t kKeyLength = 30;
constexpr int kFrames = 10;
// I420 takes 12 bits a pixel, so a picture is 115200 bytes and ten make 1152000.
constexpr long kFrameBytes = 320 * 240 * 3 / 2;

struct Suite {
    const char* name;     // the client's suite name
    const char* srtpAuth; // srtpdec's name for the tag
};

void PrintTo(const Suite& suite, std::ostream* out) { *out << suite.name; }

const Suite kSuites[] = {
    {"AES_CM_128_HMAC_SHA1_80", "hmac-sha1-80"},
    {"AES_CM_128_HMAC_SHA1_32", "hmac-sha1-32"},
};

// Caps carry a buffer as hex text. The zero padding matters: byte 5 must become "05", or later
// digits would shift.
std::string HexOf(const uint8_t* bytes, size_t n) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// A missing file counts as empty, so polling can begin before filesink has created it.
long FileSize(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

class SrtpGst : public AdapterTest, public ::testing::WithParamInterface<Suite> {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kivo-srtpdec-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The skip comes before the base set-up, so no adapter is made when the tools are missing.
        if (!vetest::HaveElements({"udpsrc", "srtpdec", "rtph264depay", "avdec_h264", "videoconvert", "filesink"},
                                  dir / "inspect.log"))
            GTEST_SKIP() << "gst-launch-1.0 or one of its elements is missing";
        AdapterTest::SetUp();
        preview = WindowTestCreateSurface();
        ASSERT_EQ(KivoSetPreviewSurface(adapter, preview.get(), 0), 0);
        ASSERT_EQ(KivoStartPreview(adapter, kSession, 1), 0);
    }
    void TearDown() override {
        vetest::Stop(gst);
        // TearDown also runs after a skipped or failed SetUp, hence the guard. The channel is
        // stopped again here, result ignored, for tests that left early on a failed assertion.
        if (adapter) {
            KivoStopChannel(adapter, kSession);
            KivoStopPreview(adapter);
            KivoSetPreviewSurface(adapter, nullptr, 0);
            AdapterTest::TearDown();
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // srtpdec between a UDP source on port and the H.264 decoder, the
    // decoded pictures written raw into frames.yuv.
    pid_t Decoder(int port, uint32_t ssrc, const uint8_t* key, const char* auth) {
        // srtpdec finds the key by SSRC, so the caps must name the sender's own. The SRTCP tag
        // stays at 80 bits for both suites, since the 32-bit suite shortens only the RTP tag.
        const std::string caps = "caps=application/x-srtp,media=(string)video,clock-rate=(int)90000,"
                                 "encoding-name=(string)H264,payload=(int)105,ssrc=(uint)" +
                                 std::to_string(ssrc) + ",srtp-key=(buffer)" + HexOf(key, kKeyLength) +
                                 ",srtp-cipher=(string)aes-128-icm,srtp-auth=(string)" + auth +
                                 ",srtcp-cipher=(string)aes-128-icm,srtcp-auth=(string)hmac-sha1-80";
        // Fixing the format to I420 makes file size a count of pictures, and unbuffered writing
        // lets the polling test see each one promptly.
        const std::string pipeline = "udpsrc address=127.0.0.1 port=" + std::to_string(port) + " " + caps +
                                     " ! srtpdec ! rtph264depay ! avdec_h264 ! videoconvert ! "
                                     "video/x-raw,format=I420 ! filesink buffer-mode=unbuffered location=" +
                                     (dir / "frames.yuv").string();
        return vetest::Spawn(vetest::Launch(pipeline), dir / "gst.log");
    }

    static constexpr int kSession = 20;
    fs::path dir;
    pid_t gst = -1;
    android::sp<android::Surface> preview;
};

}  // namespace

TEST_P(SrtpGst, SrtpdecDecodesOurProtectedCall) {
    uint8_t sendKey[kKeyLength], recvKey[kKeyLength];
    // The two keys differ, so a stream protected with the receive key would not authenticate at
    // the decoder. The cast keeps the low byte: at i = 29, 0x5C ^ 319 is 0x163, stored as 0x63.
    for (uint32_t i = 0; i < kKeyLength; ++i) {
        sendKey[i] = static_cast<uint8_t>(0x5C ^ (i * 11));
        recvKey[i] = static_cast<uint8_t>(0xC5 + i);
    }
    const int gstPort = veports::ClaimPortPair();
    // The decoder's port is the session's far end.
    SessionConfig config(veports::ClaimPortPair(), gstPort);
    SrtpInfo srtp;
    srtp.sendCryptoSuite = GetParam().name;
    srtp.recvCryptoSuite = GetParam().name;
    srtp.sendKey = sendKey;
    srtp.sendKeyLength = kKeyLength;
    srtp.recvKey = recvKey;
    srtp.recvKeyLength = kKeyLength;
    config.info.SrtpInfo = &srtp;
    ASSERT_EQ(KivoStartChannel(adapter, kSession, 1, &config.info), 0);
    const uint32_t ssrc =
        concrete->GetEngine()->GetControlManager()->GetTransportManager(ChannelOf(kSession))->GetLocalSSRC();

    // srtpdec joins a running stream; the next key picture, led by its
    // parameter sets, starts the decoding.
    gst = Decoder(gstPort, ssrc, sendKey, GetParam().srtpAuth);
    ASSERT_GT(gst, 0);
    const fs::path frames = dir / "frames.yuv";
    int status = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends on enough pictures, on the decoder's exit or at the deadline. The size is checked
    // afresh below, so a decoder that exits after writing enough still passes.
    while (FileSize(frames) < kFrames * kFrameBytes && std::chrono::steady_clock::now() < giveUp) {
        if (vetest::Exited(gst, status)) {
            gst = -1;  // reaped: nothing left to stop
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(FileSize(frames), kFrames * kFrameBytes) << vetest::ReadText(dir / "gst.log");
    EXPECT_EQ(KivoStopChannel(adapter, kSession), 0);
}

INSTANTIATE_TEST_SUITE_P(Suites, SrtpGst, ::testing::ValuesIn(kSuites),
                         [](const ::testing::TestParamInfo<Suite>& info) {
                             // Drops the ten characters of "hmac-sha1-", giving Tag80 and Tag32;
                             // test names may not contain hyphens.
                             return "Tag" + std::string(info.param.srtpAuth).substr(10);
                         });
