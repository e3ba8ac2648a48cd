// tshark as the judge of the wire format: what crossed the loopback socket
// is captured and dissected, each field must carry the value sent, and no
// packet may be malformed.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "TsharkCapture.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "RtpTestPeer.h"
#include "qoz/QozTesting.h"

using rtptest::Bytes;
using rtptest::CPeer;

namespace {

// Sends RTP and RTCP between two loopback peers, captures the traffic with tshark and compares the
// dissected fields with the values sent. The single test runs in a fixed order: seed the receive
// statistics, start the capture, send 13 packets, wait for the capture to finish, then dissect its
// file. Frames are checked by index, so the order of the sends is also the order of the checks.
// The helpers turn tshark's tab-separated output into one map per frame. If tshark is absent or
// the capture cannot start, the test is skipped, not failed.
const char* const kTshark = vetest::kTsharkPath;

using CCapture = vetest::CTsharkCapture;

// Runs the command through the shell and collects its standard output until fread returns 0. A
// failed popen gives an empty string, the same result as a command that prints nothing.
std::string Output(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// getline yields no last field when the text ends in the separator, so that field is added by
// hand: a value followed by one tab gives two fields, the second empty. An empty string gives no
// fields at all.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.push_back("");
  return out;
}

// One dissected frame: field name -> value(s) as tshark prints them
// (several occurrences joined by ',').
using Frame = std::map<std::string, std::string>;

// Each frame comes back as one line with a tab between fields, in the order of the -e options, so
// position i belongs to fields[i]. A field the frame does not have is an empty column and still
// gets its key, which lets the checks call at() on it without an exception.
std::vector<Frame> Dissect(const std::string& file, const std::string& decodeAs,
                           const std::vector<std::string>& fields) {
  std::string cmd = std::string(kTshark) + " -r " + file + decodeAs +
                    " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const std::string& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<Frame> frames;
  for (const std::string& line : Split(Output(cmd), '\n')) {
    // The output ends in a newline, for which Split adds an empty last line; it is not a frame.
    if (line.empty()) continue;
    const std::vector<std::string> values = Split(line, '\t');
    Frame f;
    for (size_t i = 0; i < fields.size() && i < values.size(); ++i) f[fields[i]] = values[i];
    frames.push_back(f);
  }
  return frames;
}

// Eight digits with leading zeros, the form in which tshark prints an SSRC, so the two compare as
// strings.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%08x", v);
  return b;
}

TEST(RtpTshark, DissectsEveryKindToTheValuesSent) {
  if (access(kTshark, X_OK) != 0) GTEST_SKIP() << "tshark is not installed";
  // 136 is 0x88, the DS field byte that every captured frame is checked for below.
  CPeer a("127.0.0.1", 0x11223344, 136), b("127.0.0.1", 0x55667788, 136);
  ASSERT_TRUE(a.Ok() && b.Ok());
  a.SendTo(b);
  b.SendTo(a);
  a.SetCname("zuqsq2@tshark.invalid");
  // No media flows from B, so the reception is fed in by hand: A counts 1000 to 1009 from B, which
  // gives its reports a block with 1009 as the highest sequence number.
  for (uint16_t s = 1000; s < 1010; ++s) RTP_UpdateRtpRecvStats(a.rtp, b.Ssrc(), s, s * 3000u, s * 33u);
  for (uint16_t s = 1; s < 5; ++s) RTP_UpdateRtpRecvStats(b.rtp, a.Ssrc(), s, 0, 0);

  const std::string dir = ::testing::TempDir();
  // The process id keeps test processes that run side by side from writing the same capture file.
  const std::string file = dir + "rtp_tshark_" + std::to_string(getpid()) + ".pcapng";
  // Three RTP packets and ten RTCP compounds: SR, RR, PLI, SLI, RPSI, FIR, NACK, TMMBR, TMMBN and
  // BYE. A send added or removed below must change this number and the frame indexes.
  const int kPackets = 13;
  std::ostringstream filter;
  filter << "udp port " << a.RtpPort() << " or udp port " << a.RtcpPort() << " or udp port "
         << b.RtpPort() << " or udp port " << b.RtcpPort();
  CCapture capture;
  if (!capture.Start(filter.str(), kPackets, file)) {
    GTEST_SKIP() << "cannot capture on lo: " << capture.Message();
  }

  // RTP: a plain packet, the CVO packet of a frame's end, a two-word extension.
  const uint8_t cvo[4] = {0x70, 0x0B, 0x00, 0x00};
  // 0x11 is ID 1 with two data bytes (AB CD), 0x21 is ID 2 with two (01 02), and two zero bytes
  // pad to the second word.
  const uint8_t two[8] = {0x11, 0xAB, 0xCD, 0x21, 0x01, 0x02, 0x00, 0x00};
  RTP_SEND_CONTEXT_S ctx{};
  RTP_GetRtpSendContext(a.rtp, &ctx);
  // Read before the first send, so the three RTP packets must carry seq0, seq0 + 1 and seq0 + 2.
  const uint16_t seq0 = ctx.ui16NextSeqNum;
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(100, 0x11), false, 5000));
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(100, 0x22), true, 5000, cvo, 1));
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(50, 0x33), false, 5066, two, 2));
  // lastMade holds the third packet, made at 5066 ms. Taking off 66 ms at 90 ticks each (5940)
  // gives the time stamp the first two packets share.
  const uint32_t ts0 = rtptest::Be32(&a.lastMade[4]) - 66 * 90;

  // RTCP: every kind, one compound each (B's TMMBN answers A's TMMBR).
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_SR | RTCP_KIND_SDES));
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_RR | RTCP_KIND_SDES));
  // The order here fixes frames 5 to 8 of the capture.
  const unsigned iframeKinds[] = {RTCP_KIND_PLI, RTCP_KIND_SLI, RTCP_KIND_RPSI, RTCP_KIND_FIR};
  // Requests go out at most one per 200 ms: the stack's clock steps past it.
  QOZVirtualClockEnable(1000000);
  for (unsigned kind : iframeKinds) {
    RTP_RecoveryInfo(a.rtcp, 0, 1);
    ASSERT_EQ(RTP_OK, a.SendRtcp(kind));
    QOZVirtualClockAdvance(1000);
  }
  QOZVirtualClockDisable();
  for (int s : {300, 301, 303, 340}) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.Ssrc(), s);
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_NACK));
  RTP_SetRtcpTmmbr(a.rtcp, 728);
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_TMMBR));
  // A has sent eight compounds by now, the TMMBR last. B must have taken it in before it can
  // answer with a TMMBN.
  ASSERT_TRUE(b.WaitRtcp(8));
  ASSERT_EQ(RTP_OK, b.SendRtcp(RTCP_KIND_TMMBN));
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_BYE));
  ASSERT_TRUE(capture.Finish()) << "the capture did not see all packets";

  std::ostringstream d;
  // The ports are not ones tshark links with RTP or RTCP, so each is mapped to its protocol by
  // hand.
  d << " -d udp.port==" << a.RtpPort() << ",rtp -d udp.port==" << b.RtpPort() << ",rtp"
    << " -d udp.port==" << a.RtcpPort() << ",rtcp -d udp.port==" << b.RtcpPort() << ",rtcp";
  const std::vector<Frame> frames = Dissect(
      file, d.str(),
      {"ip.dsfield", "udp.srcport", "rtp.version", "rtp.p_type", "rtp.marker", "rtp.seq",
       "rtp.timestamp", "rtp.ssrc", "rtp.ext", "rtp.ext.profile", "rtp.ext.len",
       "rtp.ext.rfc5285.id", "rtp.ext.rfc5285.data", "rtcp.pt", "rtcp.senderssrc",
       "rtcp.sender.packetcount", "rtcp.sender.octetcount", "rtcp.ssrc.identifier",
       "rtcp.ssrc.ext_high", "rtcp.sdes.type", "rtcp.sdes.text", "rtcp.rtpfb.fmt",
       "rtcp.psfb.fmt", "rtcp.rtpfb.nack_pid", "rtcp.rtpfb.nack_blp", "rtcp.psfb.fir.fci.ssrc",
       "rtcp.psfb.fir.fci.csn", "rtcp.psfb.fir.sli.first", "rtcp.psfb.fir.sli.number",
       "rtcp.rtpfb.tmmbr.fci.ssrc", "rtcp.rtpfb.tmmbr.fci.exp", "rtcp.rtpfb.tmmbr.fci.mantissa",
       "rtcp.rtpfb.tmmbr.fci.measuredoverhead", "rtcp.mediassrc",
       "_ws.malformed", "_ws.expert.severity"});
  // Must stop the test on a mismatch, because the code below indexes frames up to 12.
  ASSERT_EQ(static_cast<size_t>(kPackets), frames.size());

  for (const Frame& f : frames) {
    EXPECT_EQ("0x88", f.at("ip.dsfield"));  // DSCP AF41
    EXPECT_EQ("", f.at("_ws.malformed"));
  }
  // RTP
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Frame& f = frames[i];
    EXPECT_EQ("2", f.at("rtp.version"));
    EXPECT_EQ("120", f.at("rtp.p_type"));
    // The cast wraps the expected number as the 16-bit field does, should seq0 lie close to 65535.
    EXPECT_EQ(std::to_string(static_cast<uint16_t>(seq0 + i)), f.at("rtp.seq"));
    EXPECT_EQ(Hex(0x11223344), f.at("rtp.ssrc"));
  }
  EXPECT_EQ(std::to_string(ts0), frames[0].at("rtp.timestamp"));
  EXPECT_EQ(std::to_string(ts0), frames[1].at("rtp.timestamp"));
  EXPECT_EQ("0", frames[0].at("rtp.marker"));
  EXPECT_EQ("1", frames[1].at("rtp.marker"));
  EXPECT_EQ("0", frames[0].at("rtp.ext"));
  EXPECT_EQ("1", frames[1].at("rtp.ext"));
  EXPECT_EQ("0xbede", frames[1].at("rtp.ext.profile"));
  EXPECT_EQ("1", frames[1].at("rtp.ext.len"));
  EXPECT_EQ("7", frames[1].at("rtp.ext.rfc5285.id"));
  // The header byte 0x70 means ID 7 and one data byte, so only 0b is data and the two zeros are
  // padding.
  EXPECT_EQ("0b", frames[1].at("rtp.ext.rfc5285.data"));
  EXPECT_EQ("1,2", frames[2].at("rtp.ext.rfc5285.id"));
  EXPECT_EQ("abcd,0102", frames[2].at("rtp.ext.rfc5285.data"));

  // RTCP: every compound opens with a report and carries the CNAME.
  for (int i = 3; i < kPackets; ++i) {
    SCOPED_TRACE(i);
    const std::string pt = frames[i].at("rtcp.pt");
    EXPECT_TRUE(pt.rfind("200,202", 0) == 0 || pt.rfind("201,202", 0) == 0) << pt;
    EXPECT_EQ("1,0", frames[i].at("rtcp.sdes.type"));  // CNAME, END
  }
  const Frame& sr = frames[3];
  EXPECT_EQ("200,202", sr.at("rtcp.pt"));
  EXPECT_EQ(Hex(0x11223344), sr.at("rtcp.senderssrc"));
  EXPECT_EQ("3", sr.at("rtcp.sender.packetcount"));
  // Payload bytes only, 100 + 100 + 50; headers and extensions do not count.
  EXPECT_EQ("250", sr.at("rtcp.sender.octetcount"));
  // The report block on B's stream, then the SDES chunk of A.
  EXPECT_EQ(Hex(0x55667788) + "," + Hex(0x11223344), sr.at("rtcp.ssrc.identifier"));
  EXPECT_EQ("1009", sr.at("rtcp.ssrc.ext_high"));
  EXPECT_EQ("zuqsq2@tshark.invalid", sr.at("rtcp.sdes.text"));
  EXPECT_EQ("201,202", frames[4].at("rtcp.pt"));

  const Frame& pli = frames[5];
  EXPECT_EQ("201,202,206", pli.at("rtcp.pt"));
  EXPECT_EQ("1", pli.at("rtcp.psfb.fmt"));
  EXPECT_EQ(Hex(0x55667788), pli.at("rtcp.mediassrc"));
  EXPECT_EQ("2", frames[6].at("rtcp.psfb.fmt"));
  EXPECT_EQ("0", frames[6].at("rtcp.psfb.fir.sli.first"));
  // The largest value of the 13-bit field: with first 0 it covers the whole picture.
  EXPECT_EQ("8191", frames[6].at("rtcp.psfb.fir.sli.number"));
  EXPECT_EQ("3", frames[7].at("rtcp.psfb.fmt"));
  const Frame& fir = frames[8];
  EXPECT_EQ("4", fir.at("rtcp.psfb.fmt"));
  EXPECT_EQ(Hex(0x55667788), fir.at("rtcp.psfb.fir.fci.ssrc"));
  EXPECT_EQ("0", fir.at("rtcp.psfb.fir.fci.csn"));

  const Frame& nack = frames[9];
  EXPECT_EQ("201,202,205", nack.at("rtcp.pt"));
  EXPECT_EQ("1", nack.at("rtcp.rtpfb.fmt"));
  // Two items, PID 300 with BLP 0x0005 (301, 303) and PID 340; tshark lists
  // the numbers the bitmask stands for among the PIDs.
  EXPECT_EQ("300,301,303,340", nack.at("rtcp.rtpfb.nack_pid"));
  // Bit 0 stands for PID + 1 and bit 2 for PID + 3, hence 0x0005. 340 is more than 16 past 300,
  // out of the mask's reach, and needs an item of its own.
  EXPECT_EQ("0x0005,0x0000", nack.at("rtcp.rtpfb.nack_blp"));

  const Frame& tmmbr = frames[10];
  EXPECT_EQ("3", tmmbr.at("rtcp.rtpfb.fmt"));
  EXPECT_EQ(Hex(0x55667788), tmmbr.at("rtcp.rtpfb.tmmbr.fci.ssrc"));
  // The mantissa has 17 bits, at most 131071. 728000 >> 2 is 182000 and still too large, so 3 is
  // the smallest exponent that fits.
  EXPECT_EQ("3", tmmbr.at("rtcp.rtpfb.tmmbr.fci.exp"));
  EXPECT_EQ("91000", tmmbr.at("rtcp.rtpfb.tmmbr.fci.mantissa"));  // 91000 << 3 = 728000 bit/s
  EXPECT_EQ("40", tmmbr.at("rtcp.rtpfb.tmmbr.fci.measuredoverhead"));

  const Frame& tmmbn = frames[11];
  EXPECT_EQ(std::to_string(b.RtcpPort()), tmmbn.at("udp.srcport"));
  EXPECT_EQ("4", tmmbn.at("rtcp.rtpfb.fmt"));
  // The entry names A, whose request set the limit, not B, which sends the notification.
  EXPECT_EQ(Hex(0x11223344), tmmbn.at("rtcp.rtpfb.tmmbr.fci.ssrc"));
  EXPECT_EQ("3", tmmbn.at("rtcp.rtpfb.tmmbr.fci.exp"));
  EXPECT_EQ("91000", tmmbn.at("rtcp.rtpfb.tmmbr.fci.mantissa"));  // 728 kbit/s echoed

  EXPECT_EQ("200,202,203", frames[12].at("rtcp.pt"));

  // Nothing malformed, no expert error anywhere.
  const std::string bad = Output(std::string(kTshark) + " -r " + file + d.str() +
                              " -Y '_ws.malformed || _ws.expert.severity >= 8388608'"
                              " -T fields -e frame.number 2>/dev/null");
  EXPECT_EQ("", bad);
  // The capture stays on disk for study after a failure, or when KEEP is set in the environment.
  if (!HasFailure() && !getenv("KEEP")) std::remove(file.c_str());
}

}  // namespace
