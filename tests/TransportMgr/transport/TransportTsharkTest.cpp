// tshark as the outside judge of what the transport puts on the wire: a
// frame of three packets with the CVO extension on the last one, then a
// keep-alive, captured on the loopback interface and dissected.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "TsharkCapture.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "TransportTestSupport.h"
#include "Utility.h"

using transporttest::CTransportPeer;
using transporttest::CUdpSink;

namespace {

// Sends one fragmented frame and one keep-alive from a real transport to a local UDP sink while
// tshark captures the port, then reads the capture back as text cells. The test configures and
// starts the transport, starts the capture, and only then sends, so that no packet is missed. Each
// row stands for one packet and each column for one requested field, in the order in which the
// fields were asked for.
const char* const kTshark = vetest::kTsharkPath;

using CLiveCapture = vetest::CTsharkCapture;

std::vector<std::vector<std::string>> Dissect(const std::string& file, uint16_t port,
                                              const std::vector<std::string>& fields) {
    // The sink's port is chosen by the kernel, so tshark must be told to decode it as RTP.
    // Repeated values of a field are joined by commas inside one cell, which keeps the tab as the
    // column separator.
    std::string cmd = std::string(kTshark) + " -r " + file + " -d udp.port==" + std::to_string(port) +
                      ",rtp -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    for (const std::string& f : fields) cmd += " -e " + f;
    cmd += " 2>/dev/null";
    std::vector<std::vector<std::string>> rows;
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return rows;
    char line[4096];
    while (std::fgets(line, sizeof(line), out)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::vector<std::string> row;
        std::stringstream in(text);
        std::string cell;
        while (std::getline(in, cell, '\t')) row.push_back(cell);
        // getline yields no cell after a trailing tab, so a packet with empty last fields gives a
        // short row. Padding to the number of fields makes every index valid for the caller.
        row.resize(fields.size());
        rows.push_back(row);
    }
    pclose(out);
    return rows;
}

TEST(TransportTshark, FrameAndKeepAliveOnTheWire) {
    if (access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
    // Declared first and so destroyed last: the transport and the sinks go while the platform
    // layer is still up.
    transporttest::CPlatform platform;
    CUdpSink sink, rtcpSink;
    setOperatorMode(54);
    CTransportPeer t;
    transporttest::Address(t, sink.Port(), rtcpSink.Port());
    t.SetSendPayloadFormat(102);
    t.SetCVOGranularity(1, 5);
    t.QOSConfigure(1500, 128, 30, 1, KMR_VFU_PLI);
    // The mode is back at 0 before anything is sent, yet the packets are expected to carry the
    // type of service of mode 54.
    setOperatorMode(0);
    ASSERT_EQ(0, t.StartReceive());

    const std::string file = "/tmp/transport_tshark_" + std::to_string(getpid()) + ".pcapng";
    CLiveCapture capture;
    // Four packets are awaited: three for the frame and one keep-alive. RTCP goes to the other
    // sink's port and does not match the filter.
    if (!capture.Start("udp dst port " + std::to_string(sink.Port()), 4, file))
        GTEST_SKIP() << "no live capture on lo here";

    void* packetiser = transporttest::MakeH264Packetiser(t, 400);
    ASSERT_NE(nullptr, packetiser);
    std::vector<uint8_t> unit = {0, 0, 0, 1, 0x65};
    // Without its 4-byte start code the unit has 996 bytes, which at 400 per packet need three
    // packets.
    unit.resize(1000, 0x5A);
    RTP_MEDIA_DSC d{};
    d.pData = unit.data();
    d.nLength = static_cast<int32_t>(unit.size());
    d.nMarker = 1;
    d.nCvo = 0x09;  // back camera, rotation 1
    d.nCvoFlag = 1;
    d.nCaptureTime = 2000;
    ASSERT_EQ(0, rtp_pack_put(packetiser, &d));
    rtp_pack_delete(packetiser);
    t.SendKeepAlive();
    ASSERT_TRUE(capture.Finish());

    const std::vector<std::string> fields = {"ip.dsfield", "rtp.version", "rtp.marker", "rtp.p_type", "rtp.seq",
                                             "rtp.ssrc",   "rtp.ext.profile", "rtp.ext.rfc5285.id",
                                             "rtp.ext.rfc5285.data", "_ws.malformed", "udp.length"};
    const std::vector<std::vector<std::string>> rows = Dissect(file, sink.Port(), fields);
    std::remove(file.c_str());
    ASSERT_EQ(4u, rows.size());
    char ssrc[16];
    std::snprintf(ssrc, sizeof(ssrc), "0x%08x", t.GetLocalSSRC());
    // The numbering is checked relative to the first packet. The mask allows for a wrap: from
    // 65534, the keep-alive would have number 1.
    const int firstSeq = std::stoi(rows[0][4]);
    for (size_t i = 0; i < 4; ++i) {
        const std::vector<std::string>& r = rows[i];
        EXPECT_EQ("0x68", r[0]) << i;  // type of service 104 in operator mode 54
        EXPECT_EQ("2", r[1]) << i;
        EXPECT_EQ(ssrc, r[5]) << i;
        EXPECT_EQ("", r[9]) << i;  // nothing malformed
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i == 2 ? "1" : "0", rows[i][2]) << i;
        EXPECT_EQ("102", rows[i][3]) << i;
        EXPECT_EQ((firstSeq + static_cast<int>(i)) & 0xFFFF, std::stoi(rows[i][4])) << i;
    }
    EXPECT_EQ("", rows[0][6]);
    EXPECT_EQ("", rows[1][6]);
    // 0xBEDE marks the one-byte header form of RTP extensions; the id 5 is the one given to
    // SetCVOGranularity.
    EXPECT_EQ("0xbede", rows[2][6]);
    EXPECT_EQ("5", rows[2][7]);
    EXPECT_EQ("09", rows[2][8]);
    // The keep-alive: 12 bytes of RTP, payload type 20, the next number.
    EXPECT_EQ("0", rows[3][2]);
    EXPECT_EQ("20", rows[3][3]);
    EXPECT_EQ((firstSeq + 3) & 0xFFFF, std::stoi(rows[3][4]));
    EXPECT_EQ("20", rows[3][10]);  // UDP length: 8 + 12
    t.StopReceive();
}

}  // namespace
