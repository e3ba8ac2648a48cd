// Streams of a standard peer: GStreamer's encoders with their default
// settings, cut by its payloaders, into the remote user's assembly and the
// platform decoder. x264enc leads every access unit with an access unit
// delimiter, x265enc leads its key pictures with a prefix SEI; neither may
// keep the stream from starting.
//
// Each case skips when gst-launch-1.0 or one of its elements is missing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "RemoteUserTestSupport.h"
#include "ToolProcess.h"
#include "rtppayload/rtp_payload.h"

using namespace rutest;
namespace fs = std::filesystem;

namespace {

constexpr int kFrames = 20;

struct GstPeer {
    const char* name;
    int codec;
    int payloadType;
    const char* encoder;  // with its defaults but for speed, latency and key interval
    const char* payloader;
    int leadingType;      // the NAL unit type the peer puts in front
    std::vector<const char*> elements;
};

const GstPeer kPeers[] = {
    {"H264Aud", KMR_CODEC_H264, 105,
     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! video/x-h264,profile=constrained-baseline",
     "rtph264pay", 9, {"x264enc", "rtph264pay"}},
    // As webrtcbin sets it up: the delimiter shares a packet with the
    // parameter sets.
    {"H264AudAggregated", KMR_CODEC_H264, 105,
     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! video/x-h264,profile=constrained-baseline",
     "rtph264pay aggregate-mode=zero-latency", 9, {"x264enc", "rtph264pay"}},
    {"H265PrefixSei", KMR_CODEC_H265, 98,
     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
     "video/x-h265,stream-format=byte-stream,alignment=au",
     "rtph265pay", 39, {"x265enc", "rtph265pay"}},
    {"H265PrefixSeiAggregated", KMR_CODEC_H265, 98,
     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
     "video/x-h265,stream-format=byte-stream,alignment=au",
     "rtph265pay aggregate-mode=zero-latency", 39, {"x265enc", "rtph265pay"}},
};

void PrintTo(const GstPeer& peer, std::ostream* os) { *os << peer.name; }

// A socket on 127.0.0.1 that keeps what the peer sends until it is read.
class CSink {
 public:
    CSink() : m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        const int size = 8 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    ~CSink() { close(m_fd); }
    uint16_t Port() const {
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Everything that has arrived, once the sender is gone.
    std::vector<Bytes> Drain() {
        std::vector<Bytes> packets;
        uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = recv(m_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n <= 0) break;
            packets.emplace_back(buffer, buffer + n);
        }
        return packets;
    }

 private:
    const int m_fd;
};

int NalType(uint8_t header, bool h265) { return h265 ? (header >> 1) & 0x3f : header & 0x1f; }

// The NAL unit types a packet carries: a single unit, the units of an
// aggregate, or the unit a fragment belongs to.
std::vector<int> NalTypesIn(const Bytes& p, bool h265) {
    const size_t header = h265 ? 2 : 1;
    if (p.size() < 12 + header + 1) return {};
    const int type = NalType(p[12], h265);
    if (type == (h265 ? 49 : 28)) return {h265 ? p[14] & 0x3f : p[13] & 0x1f};
    if (type != (h265 ? 48 : 24)) return {type};
    std::vector<int> types;
    for (size_t at = 12 + header; at + 2 < p.size();) {
        const size_t size = static_cast<size_t>((p[at] << 8) | p[at + 1]);
        types.push_back(NalType(p[at + 2], h265));
        at += 2 + size;
    }
    return types;
}

bool CarriesNal(const std::vector<Bytes>& packets, int type, bool h265) {
    for (const Bytes& p : packets)
        for (int t : NalTypesIn(p, h265))
            if (t == type) return true;
    return false;
}

bool InSequence(const std::vector<Bytes>& packets) {
    for (size_t i = 1; i < packets.size(); ++i) {
        const uint16_t before = static_cast<uint16_t>((packets[i - 1][2] << 8) | packets[i - 1][3]);
        const uint16_t now = static_cast<uint16_t>((packets[i][2] << 8) | packets[i][3]);
        if (static_cast<uint16_t>(before + 1) != now) return false;
    }
    return true;
}

class RemoteUserGstPeer : public ::testing::TestWithParam<GstPeer> {
 protected:
    void SetUp() override {
        char pattern[] = "/tmp/remoteuser-gst-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        if (!vetest::HaveElements({"videotestsrc", "udpsink"}, m_dir / "inspect.log") ||
            !vetest::HaveElements(GetParam().elements, m_dir / "inspect.log"))
            GTEST_SKIP() << "gst-launch-1.0 or an element for " << GetParam().name << " is missing";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
    }
    fs::path m_dir;
};

}  // namespace

// Every access unit of the peer reaches the window, the first key picture
// included, and no I-frame has to be asked for.
TEST_P(RemoteUserGstPeer, StreamStartsAtItsFirstKeyPicture) {
    const GstPeer& peer = GetParam();
    const bool h265 = peer.codec == KMR_CODEC_H265;
    CSink sink;
    const std::string pipeline = "videotestsrc num-buffers=" + std::to_string(kFrames) +
                                 " pattern=ball ! video/x-raw,format=I420,width=176,height=144,framerate=15/1 ! " +
                                 peer.encoder + " ! " + peer.payloader + " mtu=1200 pt=" +
                                 std::to_string(peer.payloadType) + " ! udpsink host=127.0.0.1 port=" +
                                 std::to_string(sink.Port()) + " sync=false";
    ASSERT_EQ(vetest::RunTool(vetest::Launch(pipeline), m_dir / "send.log"), 0)
        << vetest::ReadText(m_dir / "send.log");
    const std::vector<Bytes> packets = sink.Drain();
    ASSERT_FALSE(packets.empty());
    ASSERT_TRUE(InSequence(packets)) << "the loopback lost packets";
    ASSERT_TRUE(CarriesNal(packets, peer.leadingType, h265)) << "the peer sent no NAL unit of type "
                                                             << peer.leadingType;

    WindowReceiver r(Profile(peer.codec, 176, 144, 15));
    ASSERT_TRUE(r.window != nullptr);
    ASSERT_EQ(0, r.user.StartReceive());
    ASSERT_TRUE(FileFrameByFrame(r.user, packets));
    EXPECT_TRUE(WindowTestWaitQueued(r.window.get(), kFrames - 1)) << WindowTestQueued(r.window.get()).size();
    EXPECT_EQ(0, r.transport.iframeRequests.load());
    EXPECT_EQ(0, r.user.StopReceive());
}

INSTANTIATE_TEST_SUITE_P(Peers, RemoteUserGstPeer, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<GstPeer>& info) { return std::string(info.param.name); });
