// Another program at the far end of the demo: GStreamer sends the synthetic
// camera's pictures (written by ve_call --make-pictures) into a receive-only
// engine, with the parameter sets in band or, for H.264 and H.265, only out
// of band (given to ve_call as the session description would); and the
// engine sends to GStreamer, which must decode every frame it was sent.
// Each test skips when gst-launch-1.0 or one of its elements is missing.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "CallFiles.h"
#include "CallQuality.h"
#include "CallTap.h"
#include "TempFolder.h"
#include "ToolProcess.h"
#include "window/WindowTesting.h"

namespace {

constexpr double kPsnrFloorDb = 30.0;
constexpr int kSeconds = 3;  // of pictures GStreamer sends
constexpr int kFps = 30;
// A build many times slower than real time draws and sends fewer frames.
constexpr bool kSlowBuild = VE_CALL_SLOW_BUILD != 0;
constexpr double kRealTimeShare = kSlowBuild ? 0.1 : 0.8;
std::string CallSeconds(int seconds) { return std::to_string(kSlowBuild ? 4 * seconds : seconds); }

struct GstCodec {
    const char* name;
    const char* option;  // ve_call --codec
    int width, height;
    const char* encoder;            // from I420, parameter sets in band
    const char* payloader;
    const char* encoderOutOfBand;   // null: the format has no parameter sets (H.263)
    const char* payloaderOutOfBand;
    const char* depayloader;
    const char* encodingName;
    int payloadType;  // as GStreamer sends and the engine is told
    std::vector<const char*> elements;
};

void PrintTo(const GstCodec& c, std::ostream* out) { *out << c.name; }

const GstCodec kH264{"H264", "h264", 480, 640,
                     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 aud=false ! "
                     "video/x-h264,profile=constrained-baseline",
                     "rtph264pay pt=96 config-interval=-1",
                     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 aud=false "
                     "option-string=repeat-headers=0 ! video/x-h264,profile=constrained-baseline,stream-format=avc",
                     "rtph264pay pt=96 config-interval=0", "rtph264depay ! avdec_h264", "H264", 96,
                     {"x264enc", "rtph264pay", "rtph264depay", "avdec_h264"}};
// x265 writes its version into a prefix SEI ahead of the first key picture,
// and the engine drops a frame led by an SEI it does not know, which would
// hold the picture back a whole GoP: info=0 leaves the SEI out.
const GstCodec kH265{"H265", "h265", 480, 640,
                     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30 option-string=info=0",
                     "rtph265pay pt=96 config-interval=-1",
                     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30 "
                     "option-string=info=0:repeat-headers=0 ! "
                     "h265parse ! video/x-h265,stream-format=hvc1,alignment=au",
                     "rtph265pay pt=96 config-interval=0", "rtph265depay ! avdec_h265", "H265", 96,
                     {"x265enc", "h265parse", "rtph265pay", "rtph265depay", "avdec_h265"}};
const GstCodec kH263Plus{"H263Plus", "h263p", 176, 144, "avenc_h263p bitrate=1000000 gop-size=30",
                         "rtph263ppay pt=96", nullptr, nullptr, "rtph263pdepay ! avdec_h263", "H263-1998", 96,
                         {"avenc_h263p", "rtph263ppay", "rtph263pdepay", "avdec_h263"}};
const GstCodec kH263{"H263", "h263", 176, 144, "avenc_h263 bitrate=1000000 gop-size=30 ps=1000",
                     "rtph263pay pt=34", nullptr, nullptr, "rtph263depay ! avdec_h263", "H263", 34,
                     {"avenc_h263", "rtph263pay", "rtph263depay", "avdec_h263"}};

double Num(const CallValues& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
}

// True once some process has bound the UDP port (127.0.0.1).
bool PortTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// Waits until ready() holds while a started program runs; false when it
// ended first or never got there (a hang guard).
template <typename Ready>
bool WaitWhileRunning(pid_t pid, int rounds, Ready ready) {
    for (int i = 0; i < rounds; ++i) {
        if (ready()) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits until a starting program has bound its port.
bool WaitForPort(int port, pid_t pid) {
    return WaitWhileRunning(pid, 4000, [port] { return PortTaken(port); });
}

// Waits until the demo has written a file.
bool WaitForFile(const std::string& path, pid_t pid) {
    return WaitWhileRunning(pid, 12000, [&path] { return access(path.c_str(), F_OK) == 0; });
}

// The value of a caps field in gst-launch-1.0 -v output, unquoted and
// unescaped; empty when absent.
std::string CapsField(const std::string& text, const std::string& field) {
    size_t at = text.find(field + "=(string)");
    if (at == std::string::npos) return "";
    at += field.size() + 9;
    const bool quoted = at < text.size() && text[at] == '"';
    std::string value;
    for (size_t i = at + (quoted ? 1 : 0); i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else if (quoted ? c == '"' : (c == ',' || c == ';' || c == ' ' || c == '\n')) {
            break;
        } else {
            value += c;
        }
    }
    return value;
}

// Between GStreamer and the engine: forwards RTP, but drops every packet of
// parameter sets (so they reach the engine only out of band) and renumbers
// the rest so that no gap shows.
class CParameterSetFilter {
public:
    CParameterSetFilter(int codec, int toPort) : m_nCodec(codec), m_nToPort(toPort) {
        m_nFd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_nFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&a), &len);
        m_nPort = ntohs(a.sin_port);
        m_Thread = std::thread([this] { Run(); });
    }
    ~CParameterSetFilter() {
        m_bRun = false;
        m_Thread.join();
        close(m_nFd);
    }
    int Port() const { return m_nPort; }
    int Dropped() const { return m_nDropped.load(); }

private:
    bool IsParameterSet(const uint8_t* payload) const {
        if (m_nCodec == 264) return (payload[0] & 0x1f) == 7 || (payload[0] & 0x1f) == 8;
        const int type = (payload[0] >> 1) & 0x3f;
        return type >= 32 && type <= 34;
    }
    void Run() {
        std::vector<uint8_t> buffer(65536);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_nToPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        pollfd p{m_nFd, POLLIN, 0};
        while (m_bRun.load()) {
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = recv(m_nFd, buffer.data(), buffer.size(), 0);
            if (n <= 12) continue;
            if (IsParameterSet(buffer.data() + 12)) {
                m_nDropped++;
                continue;
            }
            const uint16_t seq = static_cast<uint16_t>(((buffer[2] << 8) | buffer[3]) - m_nDropped.load());
            buffer[2] = static_cast<uint8_t>(seq >> 8);
            buffer[3] = static_cast<uint8_t>(seq);
            sendto(m_nFd, buffer.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        }
    }

    int m_nCodec;
    int m_nToPort;
    int m_nFd = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bRun{true};
    std::atomic<int> m_nDropped{0};
    std::thread m_Thread;
};

class CallGst : public ::testing::TestWithParam<GstCodec> {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Dir.empty());
        if (!vetest::HaveElements({"filesrc", "rawvideoparse", "videoconvert", "udpsrc", "udpsink", "filesink",
                                   "gdppay", "gdpdepay"},
                                     m_Dir + "/inspect.log") ||
            !vetest::HaveElements(GetParam().elements, m_Dir + "/inspect.log")) {
            GTEST_SKIP() << "gst-launch-1.0 or an element for " << GetParam().name << " is missing";
        }
    }

    std::string Path(const char* name) const { return m_Dir + "/" + name; }

    pid_t StartCall(std::vector<std::string> args) {
        std::vector<std::string> all = {VE_CALL_PATH, "--dir", m_Dir, "--codec", GetParam().option, "--seconds"};
        all.insert(all.end(), args.begin(), args.end());
        return vetest::SpawnWith(all, Path("A.out"), Path("A.err"),
                             {std::string("VE_AISCALER_DIR=") + VE_CALL_AISCALER_DIR});
    }

    std::string RawSource(int frames = 0) const {
        const GstCodec& c = GetParam();
        const int bytes = c.width * c.height * 3 / 2;
        return "filesrc location=" + Path("pictures.nv12") + " blocksize=" + std::to_string(bytes) +
               (frames ? " num-buffers=" + std::to_string(frames) : std::string()) +
               " ! rawvideoparse format=nv12 width=" + std::to_string(c.width) + " height=" +
               std::to_string(c.height) + " framerate=" + std::to_string(kFps) +
               "/1 ! videoconvert ! video/x-raw,format=I420 ! ";
    }

    void MakePictures() {
        const GstCodec& c = GetParam();
        const int rc = vetest::RunTool({VE_CALL_PATH, "--make-pictures", Path("pictures.nv12"), "--width",
                                        std::to_string(c.width), "--height", std::to_string(c.height), "--seconds",
                                        std::to_string(kSeconds), "--fps", std::to_string(kFps)},
                                       Path("make.log"));
        ASSERT_EQ(0, rc) << vetest::ReadText(Path("make.log"));
    }

    // The parameter sets GStreamer's payloader puts in its caps, as ve_call's options.
    std::vector<std::string> OutOfBandSets() {
        const GstCodec& c = GetParam();
        const std::string pipeline =
            RawSource(1) + c.encoderOutOfBand + " ! " + c.payloaderOutOfBand + " ! fakesink";
        EXPECT_EQ(0, vetest::RunTool(vetest::Launch(pipeline, true), Path("probe.log")));
        const std::string caps = vetest::ReadText(Path("probe.log"));
        if (std::string(c.option) == "h264") {
            return {"--sprop-parameter-sets", CapsField(caps, "sprop-parameter-sets")};
        }
        return {"--sprop-vps", CapsField(caps, "sprop-vps"), "--sprop-sps", CapsField(caps, "sprop-sps"),
                "--sprop-pps", CapsField(caps, "sprop-pps")};
    }

    void ReceiveFromGst(bool outOfBand);
    void ExpectEveryFrameDecoded(const CallValues& stats);

    vetest::TempFolder m_Folder{"ve-call-gst"};
    const std::string m_Dir = m_Folder.Path();
};

void CallGst::ReceiveFromGst(bool outOfBand) {
    const GstCodec& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(MakePictures());
    std::vector<std::string> sets;
    if (outOfBand) {
        sets = OutOfBandSets();
        ASSERT_FALSE(sets[1].empty()) << vetest::ReadText(Path("probe.log"));
    }
    // Encoded and packetised before the call, so that the packets go out in
    // real time however slowly this machine encodes: the engine's call lasts
    // a fixed time, and a live encoder behind on a loaded machine would send
    // only part of the pictures within it.
    const std::string packets = Path("packets.gdp");
    const std::string packetise = RawSource() + (outOfBand ? c.encoderOutOfBand : c.encoder) + " ! " +
                                  (outOfBand ? c.payloaderOutOfBand : c.payloader) +
                                  " ! gdppay ! filesink location=" + packets;
    ASSERT_EQ(0, vetest::RunTool(vetest::Launch(packetise), Path("packetise.log"), 120))
        << vetest::ReadText(Path("packetise.log"));
    const int local = CallPickFreePortPair(), remote = CallPickFreePortPair();
    ASSERT_GT(local, 0);
    ASSERT_GT(remote, 0);
    std::vector<std::string> args = {CallSeconds(5), "--direction", "recvonly", "--local-port", std::to_string(local),
                                     "--remote-port", std::to_string(remote), "--recv-pt",
                                     std::to_string(c.payloadType)};
    args.insert(args.end(), sets.begin(), sets.end());
    const pid_t call = StartCall(args);
    ASSERT_GT(call, 0);
    // The demo's tap takes the port before the engine's channel runs: the
    // packets go out once the engine receives them.
    ASSERT_TRUE(WaitForFile(Path("A.media"), call)) << vetest::ReadText(Path("A.err"));
    std::unique_ptr<CParameterSetFilter> filter;
    if (outOfBand) filter.reset(new CParameterSetFilter(std::string(c.option) == "h264" ? 264 : 265, local));
    const int sendTo = filter ? filter->Port() : local;
    const std::string pipeline =
        "filesrc location=" + packets + " ! gdpdepay ! udpsink host=127.0.0.1 port=" + std::to_string(sendTo);
    EXPECT_EQ(0, vetest::RunTool(vetest::Launch(pipeline), Path("send.log"), 60))
        << vetest::ReadText(Path("send.log"));
    ASSERT_EQ(0, vetest::Wait(call, 120)) << "the engine drew nothing: " << vetest::ReadText(Path("A.out"));
    CallValues s;
    ASSERT_TRUE(CallReadValues(Path("A.stats"), &s));
    EXPECT_GE(Num(s, "frames_drawn"), kRealTimeShare * kSeconds * kFps) << vetest::ReadText(Path("A.out"));
    EXPECT_GT(Num(s, "frames_readable"), 0);
    EXPECT_EQ(0, Num(s, "frames_wrong_camera"));
    EXPECT_LE(Num(s, "frames_unreadable"), 0.2 * Num(s, "frames_checked"));
    EXPECT_GT(Num(s, "psnr_mean"), kPsnrFloorDb) << vetest::ReadText(Path("A.out"));
    const std::string out = vetest::ReadText(Path("A.out"));
    EXPECT_NE(std::string::npos, out.find("receive " + std::to_string(c.payloadType))) << out;
    EXPECT_NE(std::string::npos, out.find(outOfBand ? "given out of band" : "in band")) << out;
}

TEST_P(CallGst, GstSendsToARecvOnlyEngineWithTheParameterSetsInBand) { ReceiveFromGst(false); }

// The formats with parameter sets: they reach the engine only as the
// session description's.
class CallGstOutOfBand : public CallGst {};

TEST_P(CallGstOutOfBand, GstSendsToARecvOnlyEngineWithTheParameterSetsOnlyOutOfBand) { ReceiveFromGst(true); }

// Every frame GStreamer decoded carries the band of the engine's camera: the
// frames come in order and match the camera's picture of their number.
void CallGst::ExpectEveryFrameDecoded(const CallValues& stats) {
    const GstCodec& c = GetParam();
    const std::string decoded = vetest::ReadText(Path("decoded.yuv"));
    const size_t bytes = static_cast<size_t>(c.width) * c.height * 3 / 2;
    ASSERT_EQ(0u, decoded.size() % bytes);
    const double frames = static_cast<double>(decoded.size() / bytes);
    EXPECT_EQ(Num(stats, "frames_sent"), frames) << "GStreamer decoded " << frames << " of the frames sent";
    uint32_t last = 0;
    int readable = 0;
    CallSeries psnr;
    for (size_t i = 0; i < decoded.size() / bytes; ++i) {
        QueuedPicture p;
        p.width = c.width;
        p.height = c.height;
        p.stride = c.width;
        p.bytes.assign(decoded.begin() + static_cast<long>(i * bytes), decoded.begin() + static_cast<long>((i + 1) * bytes));
        CallPictureCheck check = CallCheckPicture(p, c.width, c.height);
        if (!check.readable) continue;
        EXPECT_TRUE(readable == 0 || check.frame > last) << "frame " << check.frame << " after " << last;
        EXPECT_EQ(1, check.cameraIndex);  // the front camera, ve_call's default
        last = check.frame;
        ++readable;
        psnr.Add(check.psnrY);
    }
    EXPECT_GE(readable, 0.8 * frames);
    EXPECT_GT(psnr.Mean(), kPsnrFloorDb);
}

TEST_P(CallGst, TheEngineSendsToGstWhichDecodesEveryFrame) {
    const GstCodec& c = GetParam();
    const int port = CallPickFreePortPair();
    ASSERT_GT(port, 0);
    const std::string caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=" +
                             std::string(c.encodingName) + ",payload=" + std::to_string(c.payloadType);
    const std::string pipeline = "udpsrc address=127.0.0.1 port=" + std::to_string(port) +
                                 " buffer-size=8388608 caps=" + caps + " ! " + c.depayloader +
                                 " ! videoconvert ! video/x-raw,format=I420 ! filesink location=" + Path("decoded.yuv");
    std::vector<std::string> launch = vetest::Launch(pipeline);
    launch.insert(launch.begin() + 1, "-e");  // an interrupt ends the stream cleanly
    const pid_t gst = vetest::Spawn(launch, Path("receive.log"));
    ASSERT_GT(gst, 0);
    ASSERT_TRUE(WaitForPort(port, gst)) << vetest::ReadText(Path("receive.log"));
    const pid_t call = StartCall({CallSeconds(3), "--direction", "sendonly", "--remote-port", std::to_string(port), "--send-pt",
                                  std::to_string(c.payloadType)});
    ASSERT_GT(call, 0);
    const int rc = vetest::Wait(call, 120);
    CallValues s;
    CallReadValues(Path("A.stats"), &s);
    // GStreamer has what the engine sent once the file holds that many
    // frames (or, a hang guard, after some seconds): an interrupt before
    // would drop what it had not read yet.
    const off_t expected = static_cast<off_t>(Num(s, "frames_sent")) * c.width * c.height * 3 / 2;
    for (int i = 0; i < 400; ++i) {
        struct stat st {};
        if (stat(Path("decoded.yuv").c_str(), &st) == 0 && st.st_size >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(gst, SIGINT);
    EXPECT_EQ(0, vetest::Wait(gst, 30)) << vetest::ReadText(Path("receive.log"));
    ASSERT_EQ(0, rc) << vetest::ReadText(Path("A.out"));
    ASSERT_GT(Num(s, "frames_sent"), kRealTimeShare / 2 * kSeconds * kFps);
    ExpectEveryFrameDecoded(s);
}

std::string CodecName(const ::testing::TestParamInfo<GstCodec>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Codecs, CallGst, ::testing::Values(kH264, kH265, kH263Plus, kH263), CodecName);
INSTANTIATE_TEST_SUITE_P(Codecs, CallGstOutOfBand, ::testing::Values(kH264, kH265), CodecName);

TEST(CallGstCaps, AFieldIsReadQuotedOrNotAndUnescaped) {
    const std::string caps =
        "caps = application/x-rtp, sprop-parameter-sets=(string)\"Z0LA\\=\\,aM4\\=\", sprop-pps=(string)RAHA, x=1";
    EXPECT_EQ("Z0LA=,aM4=", CapsField(caps, "sprop-parameter-sets"));
    EXPECT_EQ("RAHA", CapsField(caps, "sprop-pps"));
    EXPECT_EQ("", CapsField(caps, "sprop-vps"));
}

}  // namespace
