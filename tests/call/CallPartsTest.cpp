// The call demo's measuring parts: the wire tap's counts from real UDP on
// loopback, and the read-back of drawn pictures against the camera's
// reference picture.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CallProgress.h"
#include "CallQuality.h"
#include "CallTap.h"
#include "camera/CameraTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace {

// A bound loopback socket standing for one end (the engine or the far tap).
class Endpoint {
public:
    explicit Endpoint(int port = 0) {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        timeval tv{5, 0};  // a hang guard only
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Endpoint() { close(m_fd); }
    int Port() const { return m_port; }
    void SendTo(int port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    std::vector<uint8_t> Receive() {
        std::vector<uint8_t> buffer(2048);
        ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        buffer.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buffer;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

std::vector<uint8_t> Rtp(uint16_t seq, int payloadType, bool marker, size_t payload = 20) {
    std::vector<uint8_t> p(12 + payload, 0xab);
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | payloadType);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    return p;
}

// A tap between an engine endpoint and a far tap endpoint.
class TapRig {
protected:
    // Opens and starts the tap; false on failure.
    bool StartTap(int dropEvery = 0) {
        if (!tap.Open()) return false;
        tap.SetEnginePort(engine.Port());
        tap.SetPeerPort(far.Port());
        tap.SetDropEvery(dropEvery);
        return tap.Start();
    }
    Endpoint engine, far;
    CCallTap tap;
};

class CallTap : public ::testing::Test, public TapRig {};

struct TapCase {
    const char* what;
    std::vector<uint16_t> seqs;  // arrival order from the far end
    uint64_t expected, lost, duplicates;
};

class CallTapTest : public ::testing::TestWithParam<TapCase>, public TapRig {};

TEST_P(CallTapTest, CountsWhatArrivesFromTheFarEndAndForwardsIt) {
    const TapCase& c = GetParam();
    ASSERT_TRUE(StartTap());
    for (uint16_t seq : c.seqs) {
        std::vector<uint8_t> packet = Rtp(seq, 105, false);
        far.SendTo(tap.Port(), packet);
        ASSERT_EQ(packet, engine.Receive()) << c.what;  // forwarded unchanged, in order
    }
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(c.seqs.size(), n.recvPackets) << c.what;
    EXPECT_EQ(c.expected, n.recvExpected) << c.what;
    EXPECT_EQ(c.lost, n.recvLost) << c.what;
    EXPECT_EQ(c.duplicates, n.recvDuplicates) << c.what;
    EXPECT_EQ(0u, n.sentPackets) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CallTapTest,
    ::testing::Values(TapCase{"in order", {10, 11, 12}, 3, 0, 0}, TapCase{"one gap", {10, 11, 13, 14}, 5, 1, 0},
                      TapCase{"duplicate", {10, 11, 11, 12}, 3, 0, 1},
                      TapCase{"late packet fills its gap", {10, 12, 11}, 3, 0, 0},
                      TapCase{"across the wrap", {65534, 65535, 1, 2}, 5, 1, 0},
                      TapCase{"older than the first", {20, 18, 21}, 4, 1, 0}),
    [](const ::testing::TestParamInfo<TapCase>& info) {
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST_F(CallTap, CountsTheEnginesPacketsFramesAndKeepAlivesAndForwardsThemToTheFarEnd) {
    ASSERT_TRUE(StartTap());
    Endpoint stranger;
    // A frame of two packets, a keep-alive repeating the sequence number, and
    // a resend of the frame's last packet.
    const std::vector<std::vector<uint8_t>> sent = {Rtp(1, 105, false, 100), Rtp(2, 105, true, 50),
                                                    Rtp(2, 20, false, 0), Rtp(2, 105, true, 50)};
    for (const auto& p : sent) {
        engine.SendTo(tap.Port(), p);
        ASSERT_EQ(p, far.Receive());
    }
    // From neither end: dropped and counted. A far-end packet after it shows
    // the stray one was taken first (the tap works in arrival order).
    stranger.SendTo(tap.Port(), Rtp(9, 105, true));
    far.SendTo(tap.Port(), Rtp(5, 105, true));
    ASSERT_EQ(Rtp(5, 105, true), engine.Receive());
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(4u, n.sentPackets);
    EXPECT_EQ(112u + 62u + 12u + 62u, n.sentBytes);
    EXPECT_EQ(1u, n.sentFrames);
    EXPECT_EQ(1u, n.sentResent);
    EXPECT_EQ(1u, n.sentKeepAlives);
    EXPECT_EQ(1u, n.stray);
    EXPECT_EQ(1u, n.recvPackets);
}

TEST(CallTapRtcp, ForwardsAndCountsRtcpOnTheNextPortBothWays) {
    const int enginePort = CallPickFreePortPair();
    const int farPort = CallPickFreePortPair();
    ASSERT_GT(enginePort, 0);
    ASSERT_GT(farPort, 0);
    Endpoint engineRtcp(enginePort + 1), farRtcp(farPort + 1);
    ASSERT_EQ(enginePort + 1, engineRtcp.Port());
    ASSERT_EQ(farPort + 1, farRtcp.Port());
    CCallTap tap;
    ASSERT_TRUE(tap.Open());
    tap.SetEnginePort(enginePort);
    tap.SetPeerPort(farPort);
    ASSERT_TRUE(tap.Start());
    const std::vector<uint8_t> report(28, 0x81), answer(52, 0x80);
    engineRtcp.SendTo(tap.Port() + 1, report);
    ASSERT_EQ(report, farRtcp.Receive());
    farRtcp.SendTo(tap.Port() + 1, answer);
    ASSERT_EQ(answer, engineRtcp.Receive());
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(1u, n.rtcpSent);
    EXPECT_EQ(28u, n.rtcpSentBytes);
    EXPECT_EQ(1u, n.rtcpReceived);
    EXPECT_EQ(52u, n.rtcpReceivedBytes);
    EXPECT_EQ(0u, n.sentPackets + n.recvPackets);
}

TEST_F(CallTap, WithholdsEveryNthMediaPacketFromTheEngineButCountsItOnTheWire) {
    ASSERT_TRUE(StartTap(3));
    for (uint16_t seq = 1; seq <= 7; ++seq) far.SendTo(tap.Port(), Rtp(seq, 105, false));
    far.SendTo(tap.Port(), Rtp(7, 20, false, 0));  // keep-alives are never withheld
    for (uint16_t seq : {1, 2, 4, 5, 7}) ASSERT_EQ(Rtp(seq, 105, false), engine.Receive());
    ASSERT_EQ(Rtp(7, 20, false, 0), engine.Receive());
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(8u, n.recvPackets);
    EXPECT_EQ(2u, n.recvDropped);
    EXPECT_EQ(0u, n.recvLost);
}

TEST_F(CallTap, ShortOrForeignDatagramsAreCountedAsMalformedAndStillForwarded) {
    ASSERT_TRUE(StartTap());
    std::vector<uint8_t> shortOne(5, 0x80);
    std::vector<uint8_t> version1 = Rtp(3, 105, false);
    version1[0] = 0x40;
    for (const auto& p : {shortOne, version1}) {
        far.SendTo(tap.Port(), p);
        ASSERT_EQ(p, engine.Receive());
    }
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(2u, n.recvMalformed);
    EXPECT_EQ(0u, n.recvExpected);
}

TEST(CallPickFreePortPair, GivesAnEvenPortWhosePairIsFree) {
    int port = CallPickFreePortPair();
    ASSERT_GT(port, 0);
    EXPECT_EQ(0, port % 2);
    CCallTap tap;
    ASSERT_TRUE(tap.Open());
    EXPECT_EQ(0, tap.Port() % 2);
    EXPECT_FALSE(tap.Open());  // once only
}

// A picture as the window's consumer keeps it: rows of `stride` bytes, the
// luma first (the chroma is not read).
QueuedPicture MakePicture(int width, int height, const std::vector<uint8_t>& nv12) {
    QueuedPicture p;
    p.width = width;
    p.height = height;
    p.stride = width + 16;  // padded rows, as a real buffer has
    p.chromaStride = p.stride;
    p.bytes.assign(static_cast<size_t>(p.stride) * height * 3 / 2, 0);
    for (int y = 0; y < height; ++y) {
        std::memcpy(p.bytes.data() + static_cast<size_t>(y) * p.stride, nv12.data() + static_cast<size_t>(y) * width,
                    static_cast<size_t>(width));
    }
    return p;
}

}  // namespace

TEST(CallPsnr, EqualPlanesScore99AndAUniformErrorOfOneScoresAbout48) {
    std::vector<uint8_t> a(1000, 100), b(1000, 101);
    EXPECT_DOUBLE_EQ(99.0, CallPsnr(a.data(), a.data(), a.size()));
    EXPECT_NEAR(48.13, CallPsnr(a.data(), b.data(), a.size()), 0.01);
    EXPECT_DOUBLE_EQ(0.0, CallPsnr(a.data(), b.data(), 0));
}

TEST(CallCheckPicture, ReadsTheFrameNumberAndScoresTheExactReferenceAsPerfect) {
    const int w = 176, h = 144;
    std::vector<uint8_t> ref = camera_testing::ReferencePicture(w, h, 1234, 1);
    QueuedPicture picture = MakePicture(w, h, ref);
    CallPictureCheck check = CallCheckPicture(picture);
    ASSERT_TRUE(check.readable);
    EXPECT_EQ(1234u, check.frame);
    EXPECT_EQ(1, check.cameraIndex);
    EXPECT_EQ(0, check.rotation);
    EXPECT_DOUBLE_EQ(99.0, check.psnrY);
}

TEST(CallCheckPicture, FindsTheFrameNumberOfAPictureDrawnTurnedAQuarter) {
    // The far end may draw the camera picture turned (no CVO, a sensor at 90
    // degrees): the band is then down one side.
    const int w = 144, h = 176;  // the picture as drawn
    std::vector<uint8_t> upright = camera_testing::ReferencePicture(h, w, 77, 0);
    std::vector<uint8_t> turned(upright.size(), 128);
    // Turn the luma a quarter counter-clockwise: upright (x, y) -> (y, h - 1 - x).
    for (int y = 0; y < w; ++y) {
        for (int x = 0; x < h; ++x) turned[static_cast<size_t>(h - 1 - x) * w + y] = upright[y * h + x];
    }
    CallPictureCheck check = CallCheckPicture(MakePicture(w, h, turned));
    ASSERT_TRUE(check.readable);
    EXPECT_EQ(77u, check.frame);
    EXPECT_EQ(0, check.cameraIndex);
    EXPECT_EQ(90, check.rotation);
    EXPECT_EQ(h, check.width);
    EXPECT_GT(check.psnrY, 90.0);
}

TEST(CallCheckPicture, ReadsAPictureFittedBetweenBlackBars) {
    // A 120 x 144 picture drawn in the middle of a 176 x 144 window: the bars
    // must not be taken for a band of dark cells (frame 0 of camera 0).
    const int w = 176, h = 144, cw = 120, x0 = 28;
    std::vector<uint8_t> inner = camera_testing::ReferencePicture(cw, h, 4321, 1);
    std::vector<uint8_t> boxed(static_cast<size_t>(w) * h * 3 / 2, 16);
    for (int y = 0; y < h; ++y) std::memcpy(&boxed[static_cast<size_t>(y) * w + x0], &inner[y * cw], cw);
    CallPictureCheck check = CallCheckPicture(MakePicture(w, h, boxed));
    ASSERT_TRUE(check.readable);
    EXPECT_EQ(4321u, check.frame);
    EXPECT_EQ(1, check.cameraIndex);
    EXPECT_EQ(cw, check.contentWidth);
    EXPECT_EQ(h, check.contentHeight);
    EXPECT_DOUBLE_EQ(99.0, check.psnrY);
}

TEST(CallCheckPicture, APictureWithoutTheBandIsUnreadable) {
    std::vector<uint8_t> grey(176 * 144 * 3 / 2, 128);
    EXPECT_FALSE(CallCheckPicture(MakePicture(176, 144, grey)).readable);
    EXPECT_FALSE(CallCheckPicture(QueuedPicture{}).readable);
}

TEST(CallSeries, KeepsCountMeanMinAndMax) {
    CallSeries s;
    EXPECT_DOUBLE_EQ(0.0, s.Mean());
    for (double v : {30.0, 40.0, 35.0}) s.Add(v);
    EXPECT_EQ(3u, s.count);
    EXPECT_DOUBLE_EQ(35.0, s.Mean());
    EXPECT_DOUBLE_EQ(30.0, s.min);
    EXPECT_DOUBLE_EQ(40.0, s.max);
}

TEST(CallCheckPicture, ReadsAPictureWhoseBandIsAllDark) {
    // Frame 0 of camera 0 has no bright cell: its band is no black bar.
    const int w = 176, h = 144;
    CallPictureCheck check = CallCheckPicture(MakePicture(w, h, camera_testing::ReferencePicture(w, h, 0, 0)));
    ASSERT_TRUE(check.readable);
    EXPECT_EQ(0u, check.frame);
    EXPECT_EQ(0, check.cameraIndex);
    EXPECT_EQ(h, check.contentHeight);
    EXPECT_DOUBLE_EQ(99.0, check.psnrY);
}

TEST(CallStatisticSum, AddsTheLinesOfEveryDecoderOfTheCall) {
    // A decoder made again during the call writes a line of its own.
    const std::vector<std::string> lines = {"LogStatistics[302][S#] NRF:0,RFPS:0,NFZF:0",
                                            "printRTP_Stats[146][S#] [RX] NRRX:297",
                                            "LogStatistics[302][S#] NRF:87,RFPS:29,NFZF:1"};
    EXPECT_EQ(87, CallStatisticSum(lines, "NRF:"));
    EXPECT_EQ(297, CallStatisticSum(lines, "NRRX:"));
    EXPECT_EQ(-1, CallStatisticSum(lines, "NOPE:"));
    EXPECT_EQ(-1, CallStatisticSum({}, "NRF:"));
}

namespace {

void PutWord(std::vector<uint8_t>* p, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*p)[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

std::vector<uint8_t> RtpAt(uint16_t seq, uint32_t timestamp, bool marker) {
    std::vector<uint8_t> p = Rtp(seq, 105, marker);
    PutWord(&p, 4, timestamp);
    return p;
}

}  // namespace

std::vector<uint8_t> Nal(uint16_t seq, uint32_t timestamp, bool marker, uint8_t header) {
    std::vector<uint8_t> p = RtpAt(seq, timestamp, marker);
    p[12] = header;
    return p;
}

// The parameter sets of a key picture go in packets of their own with the
// marker bit; a frame is a marker packet that carries a picture. Two frames
// may share a timestamp (captured within one millisecond).
TEST_F(CallTap, FramesEndWithAMarkerPacketThatCarriesAPicture) {
    tap.SetMedia("h264", false);
    ASSERT_TRUE(StartTap());
    const std::vector<std::vector<uint8_t>> packets = {
        Nal(1, 9000, true, 0x67),  Nal(2, 9000, true, 0x68),  Nal(3, 9000, false, 0x7c),
        Nal(4, 9000, true, 0x7c),  Nal(5, 12000, true, 0x41), Nal(6, 12000, true, 0x41),
        Nal(7, 15000, true, 0x78),  // a STAP-A, of parameter sets below
    };
    std::vector<uint8_t> stap = packets.back();
    stap.resize(12 + 1 + 2 + 2 + 2 + 2);
    stap[13] = 0, stap[14] = 2, stap[15] = 0x67, stap[16] = 0x42;
    stap[17] = 0, stap[18] = 1, stap[19] = 0x68;
    std::vector<std::vector<uint8_t>> all(packets.begin(), packets.end() - 1);
    all.push_back(stap);
    for (const auto& p : all) {
        engine.SendTo(tap.Port(), p);
        ASSERT_EQ(p, far.Receive());
        far.SendTo(tap.Port(), p);
        ASSERT_EQ(p, engine.Receive());
    }
    far.SendTo(tap.Port(), all[4]);  // a duplicate is no new frame
    ASSERT_EQ(all[4], engine.Receive());
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(3u, n.sentFrames);
    EXPECT_EQ(3u, n.recvFrames);
    EXPECT_EQ(1u, n.recvDuplicates);
}

TEST_F(CallTap, UnderSrtpFramesAreTheTimestampsOfMarkerPackets) {
    tap.SetMedia("h264", true);  // payloads cannot be read
    ASSERT_TRUE(StartTap());
    for (const auto& p : {Nal(1, 9000, true, 0), Nal(2, 9000, true, 0), Nal(3, 9000, true, 0), Nal(4, 12000, true, 0)}) {
        engine.SendTo(tap.Port(), p);
        ASSERT_EQ(p, far.Receive());
    }
    tap.Stop();
    EXPECT_EQ(2u, tap.Counts().sentFrames);
}

TEST(CallTapFarEnd, AnotherProgramSendsFromAnyPortAndIsSentToItsGivenPort) {
    Endpoint engine, program, programSender;
    CCallTap tap;
    const int fixed = CallPickFreePortPair();
    ASSERT_GT(fixed, 0);
    ASSERT_TRUE(tap.Open("127.0.0.1", fixed));
    EXPECT_EQ(fixed, tap.Port());
    tap.SetEnginePort(engine.Port());
    ASSERT_TRUE(tap.SetFarEnd("127.0.0.1", program.Port()));
    ASSERT_TRUE(tap.Start());
    const std::vector<uint8_t> in = RtpAt(7, 100, true), out = RtpAt(1, 200, true);
    programSender.SendTo(fixed, in);  // not from the port the program listens on
    ASSERT_EQ(in, engine.Receive());
    engine.SendTo(fixed, out);
    ASSERT_EQ(out, program.Receive());
    tap.Stop();
    CallTapCounts n = tap.Counts();
    EXPECT_EQ(1u, n.recvPackets);
    EXPECT_EQ(1u, n.sentPackets);
    EXPECT_EQ(0u, n.stray);
    EXPECT_FALSE(tap.SetFarEnd("not an address", 5000));
    CCallTap odd;
    EXPECT_FALSE(odd.Open("127.0.0.1", fixed + 1));  // RTP takes an even port
}

TEST(CallTapRtcp, TheRoundTripComesFromAReportBlockThatAnswersOurSenderReport) {
    const int enginePort = CallPickFreePortPair();
    const int farPort = CallPickFreePortPair();
    ASSERT_GT(enginePort, 0);
    ASSERT_GT(farPort, 0);
    Endpoint engineRtcp(enginePort + 1), farRtcp(farPort + 1);
    CCallTap tap;
    ASSERT_TRUE(tap.Open());
    tap.SetEnginePort(enginePort);
    tap.SetPeerPort(farPort);
    ASSERT_TRUE(tap.Start());
    // Our sender report: NTP time 0x00001234:0x56780000, middle bits 0x12345678.
    std::vector<uint8_t> sr(28, 0);
    sr[0] = 0x80;
    sr[1] = 200;
    sr[3] = 6;
    PutWord(&sr, 8, 0x00001234);
    PutWord(&sr, 12, 0x56780000);
    // The far end's receiver report with one block: first a stale LSR, then ours.
    auto rr = [](uint32_t lsr, uint32_t dlsr) {
        std::vector<uint8_t> p(32, 0);
        p[0] = 0x81;
        p[1] = 201;
        p[3] = 7;
        PutWord(&p, 8 + 16, lsr);
        PutWord(&p, 8 + 20, dlsr);
        return p;
    };
    const uint64_t before = QOZGetTickCount();
    engineRtcp.SendTo(tap.Port() + 1, sr);
    ASSERT_EQ(sr, farRtcp.Receive());
    farRtcp.SendTo(tap.Port() + 1, rr(0x11111111, 0));
    ASSERT_EQ(32u, engineRtcp.Receive().size());
    EXPECT_LT(tap.Counts().roundTripMs, 0.0);  // answers no report of ours
    farRtcp.SendTo(tap.Port() + 1, rr(0x12345678, 0));
    ASSERT_EQ(32u, engineRtcp.Receive().size());
    const double rtt = tap.Counts().roundTripMs;
    EXPECT_GE(rtt, 0.0);
    EXPECT_LE(rtt, static_cast<double>(QOZGetTickCount() - before));
    farRtcp.SendTo(tap.Port() + 1, rr(0x12345678, 65536 * 60));  // held for a minute: never below 0
    ASSERT_EQ(32u, engineRtcp.Receive().size());
    EXPECT_DOUBLE_EQ(0.0, tap.Counts().roundTripMs);
    tap.Stop();
}
