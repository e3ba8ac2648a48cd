// SRTP and SRTCP on a real wire: UDP on 127.0.0.1 between two channels, and
// tshark reading the captured packets as the SRTP of a signalled session.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "SrtpTestUtil.h"

using namespace srtptest;

namespace {

// Carries packets one way, from m_tx to m_rx, one at a time: each is received before the next is
// sent, so the order is kept. Owns both sockets.
class CUdpPair {
 public:
  CUdpPair() {
    m_tx = socket(AF_INET, SOCK_DGRAM, 0);
    m_rx = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide;
    // getsockname then reads the chosen port into m_to.
    bind(m_rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof m_to;
    getsockname(m_rx, reinterpret_cast<sockaddr*>(&m_to), &n);
    // After two seconds without a datagram recv gives up with -1, so a lost packet fails the test
    // instead of hanging it.
    timeval tv{2, 0};
    setsockopt(m_rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~CUdpPair() {
    close(m_tx);
    close(m_rx);
  }
  // Sends the packet and returns the datagram that arrived.
  Packet Carry(Packet& p) {
    EXPECT_EQ(p.len, sendto(m_tx, p.data(), p.len, 0, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to));
    Packet in;
    // On a timeout len is -1, which the check below reports; the packet is returned all the same.
    in.len = static_cast<int>(recv(m_rx, in.data(), kCapacity, 0));
    EXPECT_EQ(p.len, in.len);
    return in;
  }

 private:
  int m_tx = -1, m_rx = -1;
  sockaddr_in m_to{};
};

TEST(SrtpWire, KeyMaterialPacketsCrossTheLoopback) {
  KeyMaterial m;
  m.keyId = 0x00C0FFEE;
  m.keyType = 0;
  m.csbId = 0x00000BEE;
  CSrtpChannel a, b;
  // The csIds cross over: a sends with 2 and b receives with 2, and 3 serves the other way. SRTCP
  // uses 8 for both directions.
  ASSERT_EQ(0, EnableKeyMaterial(a, m, 2, 3));
  ASSERT_EQ(0, EnableKeyMaterial(b, m, 3, 2));
  ASSERT_EQ(0, EnableKeyMaterialRtcp(a, m, 8));
  ASSERT_EQ(0, EnableKeyMaterialRtcp(b, m, 8));
  CUdpPair wire;
  // The 16-bit counter wraps by itself, giving 65534, 65535, 0 and 1. That is why the loop tests
  // for inequality: seq < 2 would end it at once.
  for (uint16_t seq = 65534; seq != 2; ++seq) {
    Packet p = MakeRtp(seq, 0x0A0B0C0D, 300);
    const std::vector<unsigned char> clear = p.bytes();
    ASSERT_EQ(0, a.ProtectRTP(p.data(), &p.len, kCapacity));
    Packet in = wire.Carry(p);
    // header | ciphertext with tag | MKI (key id, csb id) | roll-over count
    ASSERT_EQ(12 + 300 + 16 + 8 + 4, in.len);
    // The MKI starts 12 bytes before the end: its own 8 and the 4 of the roll-over count.
    EXPECT_EQ("00c0ffee00000bee", Hex(in.data() + in.len - 12, 8));
    // Only packets 0 and 1 lie behind the wrap, so they carry count 1.
    EXPECT_EQ(seq < 2 ? "00000001" : "00000000", Hex(in.data() + in.len - 4, 4));
    unsigned int len = in.ulen();
    // Works in place and lowers len from 340 to the 312 bytes of the clear packet.
    ASSERT_EQ(0, b.UnprotectRTP(in.data(), &len));
    EXPECT_EQ(clear, std::vector<unsigned char>(in.buf.begin(), in.buf.begin() + len));
  }
  Packet r = MakeRtcp(0x0A0B0C0D);
  const std::vector<unsigned char> clear = r.bytes();
  ASSERT_EQ(0, a.ProtectRTCP(r.data(), &r.len, kCapacity));
  Packet in = wire.Carry(r);
  EXPECT_EQ("00c0ffee00000bee", Hex(in.data() + in.len - 8, 8)) << "SRTCP ends in the MKI, no trailer";
  unsigned int len = in.ulen();
  ASSERT_EQ(0, b.UnprotectRTCP(in.data(), &len));
  EXPECT_EQ(clear, std::vector<unsigned char>(in.buf.begin(), in.buf.begin() + len));
}

// ---- tshark -------------------------------------------------------------------

void PutLe32(std::string& s, uint32_t v) {
  // Lowest byte first, to match the byte order that the magic number in RunTshark announces.
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
}

// One IPv4/UDP datagram from 127.0.0.1:sport to 127.0.0.1:dport.
std::string Datagram(uint16_t sport, uint16_t dport, const std::string& payload) {
  std::string d;
  // The UDP length counts its own 8-byte header and the IP length another 20: a payload of 112
  // bytes gives 120 and 140. Both fields have 16 bits, so larger datagrams cannot be written.
  const size_t udpLen = 8 + payload.size(), ipLen = 20 + udpLen;
  // Protocol 17 is UDP. Both checksums are left at 0; for UDP over IPv4 that means none was
  // computed.
  const unsigned char ip[] = {0x45, 0, static_cast<unsigned char>(ipLen >> 8), static_cast<unsigned char>(ipLen), 0, 0,
                              0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
  d.append(reinterpret_cast<const char*>(ip), sizeof ip);
  const unsigned char udp[] = {static_cast<unsigned char>(sport >> 8), static_cast<unsigned char>(sport),
                               static_cast<unsigned char>(dport >> 8), static_cast<unsigned char>(dport),
                               static_cast<unsigned char>(udpLen >> 8), static_cast<unsigned char>(udpLen), 0, 0};
  d.append(reinterpret_cast<const char*>(udp), sizeof udp);
  return d + payload;
}

// A SIP offer whose SDP names the suite and key, so that tshark reads the
// media port's packets as SRTP of that suite.
std::string Offer(const char* suite, const std::vector<unsigned char>& key) {
  // EVP_EncodeBlock also writes a closing NUL: a 30-byte key needs 40 + 1 characters. The 64 here
  // are enough for keys of up to 45 bytes.
  std::string b64(64, '\0');
  // The returned length leaves out the NUL, so the resize cuts the string to the base64 text.
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), key.data(), static_cast<int>(key.size()))));
  // Port 5004 and payload type 96 must agree with the media datagrams of the test and with the
  // header from MakeRtp.
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                    "m=video 5004 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\na=crypto:1 " +
                    std::string(suite) + " inline:" + b64 + "\r\n";
  std::ostringstream sip;
  sip << "INVITE sip:b@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK1\r\n"
      << "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: 1@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
      << "Contact: <sip:a@127.0.0.1>\r\nContent-Type: application/sdp\r\nContent-Length: " << sdp.size() << "\r\n\r\n"
      << sdp;
  return sip.str();
}

// Takes the packet records without a file header, writes both to a temporary file and returns one
// line per RTP packet: sequence number, SSRC, tag. Empty when the file cannot be made.
std::string RunTshark(const std::string& pcap) {
  char path[] = "/tmp/srtp_wire_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  std::string file("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8);  // version 2.4
  // Time zone offset and timestamp accuracy, both 0; then come the longest packet length and the
  // link type.
  PutLe32(file, 0);
  PutLe32(file, 0);
  PutLe32(file, 65535);
  PutLe32(file, 101);  // raw IP
  file += pcap;
  EXPECT_EQ(static_cast<ssize_t>(file.size()), write(fd, file.data(), file.size()));
  close(fd);
  const std::string cmd = std::string("tshark -r ") + path +
                          " -Y rtp -T fields -E separator=, -e rtp.seq -e rtp.ssrc -e srtp.auth_tag 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // Waits for tshark to end, so the file is not removed while it is still being read.
    pclose(p);
  }
  unlink(path);
  return out;
}

// A pcap record: seconds, microseconds, stored length, original length. The two lengths are equal
// because nothing is cut off.
void AddRecord(std::string& pcap, const std::string& datagram, uint32_t second) {
  PutLe32(pcap, second);
  PutLe32(pcap, 0);
  PutLe32(pcap, static_cast<uint32_t>(datagram.size()));
  PutLe32(pcap, static_cast<uint32_t>(datagram.size()));
  pcap += datagram;
}

TEST(SrtpWire, TsharkFindsTheTagOfEachDirectSuite) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  struct Case {
    const char* suite;
    int profile;
    size_t tagLen;
  } cases[] = {{"AES_CM_128_HMAC_SHA1_80", 1, 10}, {"AES_CM_128_HMAC_SHA1_32", 2, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    // 16 bytes of key and 14 of salt. Both directions get the same key, but only the send side is
    // used.
    const std::vector<unsigned char> key = Bytes(30, 5);
    CSrtpChannel a;
    ASSERT_EQ(0, EnableDirect(a, c.profile, key, c.profile, key));
    CUdpPair wire;
    std::string pcap;
    // The offer has to be the first record: tshark must know the suite and its tag length before
    // it meets the media packets. Time 0 keeps it ahead of them, as they use their sequence number
    // as the second.
    AddRecord(pcap, Datagram(5060, 5060, Offer(c.suite, key)), 0);
    std::string expected;
    for (uint16_t seq = 700; seq < 703; ++seq) {
      Packet p = MakeRtp(seq, 0xCAFEBABE, 90);
      ASSERT_EQ(0, a.ProtectRTP(p.data(), &p.len, kCapacity));
      Packet in = wire.Carry(p);
      AddRecord(pcap, Datagram(6000, 5004, std::string(reinterpret_cast<char*>(in.data()), in.len)), seq);
      // With direct keying nothing follows the tag, so it is the packet's last tagLen bytes.
      std::string tag = Hex(in.data() + in.len - c.tagLen, c.tagLen);
      std::string colon;
      // Puts a colon before every pair but the first: 0a1b2c becomes 0a:1b:2c.
      for (size_t i = 0; i < tag.size(); i += 2) colon += (i ? ":" : "") + tag.substr(i, 2);
      expected += std::to_string(seq) + ",0xcafebabe," + colon + "\n";
    }
    const std::string out = RunTshark(pcap);
    // Older tshark prints the tag without colons.
    std::string plain = expected;
    // Only the tags contain colons, so the other fields stay unchanged.
    plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
    EXPECT_TRUE(out == expected || out == plain) << out;
  }
}

}  // namespace
