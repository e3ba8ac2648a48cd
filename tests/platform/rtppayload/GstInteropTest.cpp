// Interop with an outside implementation, both ways, over loopback UDP.
//
//  GstToUs: GStreamer encodes a test picture sequence, writes each access
//  unit to a file and sends the same units through its payloader; our
//  depacketiser must give back exactly those units.
//  UsToGst: our packetiser sends units GStreamer encoded to GStreamer's
//  depayloader and decoder; the pictures must equal those decoded straight
//  from the units.
//
// Each test skips when gst-launch-1.0 or one of its elements is missing.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PayloadTestUtil.h"
#include "ToolProcess.h"

using namespace paytest;
namespace fs = std::filesystem;

namespace {

// Has to equal num-buffers in kSource: both tests expect one access-unit file per source picture
// and assert this count.
constexpr int kFrames = 20;
// One I420 picture: a full-size luma plane plus two chroma planes of a quarter size each, so 352 *
// 288 = 101376 luma bytes and 152064 bytes in all.
constexpr size_t kPictureBytes = 352 * 288 * 3 / 2;
// Snow is random noise, which compresses badly, so the coded pictures grow past a 1200-byte packet
// and have to be split. GstToUs depends on that when it demands fragments.
const char* const kSource =
    "videotestsrc num-buffers=20 pattern=snow ! "
    "video/x-raw,format=I420,width=352,height=288,framerate=30/1";

// One row per codec. The strings are gst-launch fragments that the tests join with " ! ", so each
// may itself hold several elements and caps but must not begin or end with a link.
struct Codec {
  const char* name;
  uint32_t kind;
  const char* encoder;
  const char* payloader;
  const char* depayloader;
  const char* decoder;           // after the depayloader
  const char* fileDecoder;       // of the units straight from the file
  const char* encodingName;
  // Used for the packets we send and for the caps of udpsrc, and it must match the pt in the
  // payloader string: 96 is a dynamic type, 34 the static one of H.263.
  int payloadType;
  // Elements whose absence makes the codec's tests skip instead of fail. An element newly used in
  // the strings above has to be added here too.
  std::vector<const char*> elements;
};

// The tests compare bytes, so the rows keep GStreamer from altering units on the way. alignment=au
// gives one access unit per buffer and so per file, and config-interval=0 stops the payloader from
// inserting parameter sets that the files would not hold. aggregate-mode=zero-latency lets small
// NAL units share a packet, which GstToUs checks for.
const Codec kCodecs[] = {
    {"H264", RTP_PAY_KIND_H264,
     "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 aud=false bitrate=3000 ! "
     "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline",
     "rtph264pay mtu=1200 pt=96 config-interval=0 aggregate-mode=zero-latency", "rtph264depay",
     "avdec_h264", "h264parse ! avdec_h264", "H264", 96,
     {"x264enc", "rtph264pay", "rtph264depay", "h264parse", "avdec_h264"}},
    {"H265", RTP_PAY_KIND_H265,
     "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 bitrate=3000 ! "
     "video/x-h265,stream-format=byte-stream,alignment=au",
     "rtph265pay mtu=1200 pt=96 config-interval=0 aggregate-mode=zero-latency", "rtph265depay",
     "avdec_h265", "h265parse ! avdec_h265", "H265", 96,
     {"x265enc", "rtph265pay", "rtph265depay", "h265parse", "avdec_h265"}},
    {"H263Plus", RTP_PAY_KIND_H263PLUS, "avenc_h263p bitrate=2000000 gop-size=10",
     "rtph263ppay mtu=1200 pt=96", "rtph263pdepay", "avdec_h263", "h263parse ! avdec_h263",
     "H263-1998", 96, {"avenc_h263p", "rtph263ppay", "rtph263pdepay", "h263parse", "avdec_h263"}},
    // GOB headers (ps) let the payloader cut the pictures; GOBs larger than
    // a packet then go in mode B.
    {"H263", RTP_PAY_KIND_H263, "avenc_h263 bitrate=2000000 gop-size=10 ps=1000",
     "rtph263pay mtu=1200 pt=34", "rtph263depay", "avdec_h263", "h263parse ! avdec_h263", "H263", 34,
     {"avenc_h263", "rtph263pay", "rtph263depay", "h263parse", "avdec_h263"}},
};

// ---- processes ----

using vetest::Exited;
using vetest::HaveElements;
using vetest::Launch;
using vetest::ReadText;
using vetest::RunTool;
using vetest::Spawn;
using vetest::Wait;

Bytes ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

// Gives each test its own temporary directory, which holds the unit files, the logs and the
// decoded pictures, so parallel runs do not mix.
class RtpPayGstInterop : public ::testing::TestWithParam<Codec> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, hence a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/rtppayload-gst-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_dir = pattern;
    if (!HaveElements({"videotestsrc", "udpsrc", "udpsink", "videoconvert"}, m_dir / "inspect.log") ||
        !HaveElements(GetParam().elements, m_dir / "inspect.log")) {
      // A skip in SetUp keeps the test body from running, yet TearDown still runs and removes the
      // directory made above.
      GTEST_SKIP() << "gst-launch-1.0 or an element for " << GetParam().name << " is missing";
    }
  }
  void TearDown() override {
    std::error_code ignored;
    // m_dir stays empty when mkdtemp failed; there is nothing to remove then. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    if (!m_dir.empty()) fs::remove_all(m_dir, ignored);
  }

  // Encodes the test sequence into one file per access unit.
  std::vector<Bytes> Encode() {
    const std::string pipeline = std::string(kSource) + " ! " + GetParam().encoder +
                                 " ! multifilesink location=" + (m_dir / "au_%05d.bin").string();
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. A
    // failed run therefore still returns the units found, and the caller's check of the count
    // stops the test.
    EXPECT_EQ(RunTool(Launch(pipeline), m_dir / "encode.log"), 0)
        << ReadText(m_dir / "encode.log");
    return ReadUnits();
  }

  // Reads the files in coding order by counting up from 0, as multifilesink numbers them, and
  // stops at the first missing number. The name format must stay the same as in the two pipelines;
  // if nothing was written the result is empty.
  std::vector<Bytes> ReadUnits() {
    std::vector<Bytes> units;
    for (int i = 0;; ++i) {
      char name[32];
      snprintf(name, sizeof(name), "au_%05d.bin", i);
      if (!fs::exists(m_dir / name)) break;
      units.push_back(ReadBytes(m_dir / name));
    }
    return units;
  }

  fs::path m_dir;
};

// ---- UDP ----

int BoundSocket(uint16_t port, bool reuse) {
  // Returns a UDP socket bound to loopback that the caller must close, or -1. With port 0 the
  // kernel picks a free port, which LocalPort then reads back.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  const int one = 1;
  // With this option on both sockets, two UDP sockets may share a port. The test that waits for
  // GStreamer to bind passes false, since its own bind has to fail once the port is taken.
  if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Reads datagrams on its own thread until stopped and quiet.
class Receiver {
 public:
  // The socket is bound before the constructor returns, so datagrams sent from then on queue in
  // the kernel even if the thread has not started to read.
  Receiver() : m_fd(BoundSocket(0, false)) {
    // Asks for 8 MiB, because the sender runs with sync=false and sends in bursts faster than real
    // time. The kernel may grant less.
    const int size = 8 << 20;
    if (m_fd >= 0) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    m_thread = std::thread([this] { Loop(); });
  }
  ~Receiver() {
    // Joins the thread before the descriptor is closed, so Loop cannot poll a closed or reused
    // one. After an earlier Stop the thread is no longer joinable and this only makes a copy.
    Stop();
    if (m_fd >= 0) close(m_fd);
  }
  // 0 stands for a failed bind, which the test asserts against.
  uint16_t port() const { return m_fd >= 0 ? LocalPort(m_fd) : 0; }
  // Returns once no datagram came for a while after the call.
  std::vector<Bytes> Stop() {
    // The flag alone does not end the loop: Loop looks at it after a poll that found nothing, so
    // datagrams still queued are read first. m_packets needs no lock, as it is read here after the
    // join.
    m_bStop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_packets;
  }

 private:
  void Loop() {
    // Larger than any UDP payload over IPv4 (65507 bytes), so recv does not cut a datagram short.
    uint8_t buffer[65536];
    while (m_fd >= 0) {
      pollfd p{m_fd, POLLIN, 0};
      // A timeout of 200 ms serves as the quiet period: the thread ends when the flag is set and
      // no datagram came for that long. With a failed socket the loop is not entered at all.
      if (poll(&p, 1, 200) <= 0) {
        if (m_bStop) return;
        continue;
      }
      const ssize_t n = recv(m_fd, buffer, sizeof(buffer), 0);
      if (n > 0) m_packets.emplace_back(buffer, buffer + n);
    }
  }

  const int m_fd;
  std::atomic<bool> m_bStop{false};
  std::vector<Bytes> m_packets;
  std::thread m_thread;
};

// A payload record of one RTP packet; false when it is no RTP packet.
bool ParseRtp(const Bytes& packet, RTP_PAY_MEM& record) {
  // Fields not set below, such as the SSRC, stay zero.
  memset(&record, 0, sizeof(record));
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return false;
  // The low four bits count the CSRC entries of four bytes each that follow the fixed 12 bytes.
  size_t header = 12 + 4 * (packet[0] & 0x0F);
  const bool extension = packet[0] & 0x10;
  if (extension) {
    if (packet.size() < header + 4) return false;
    // The extension's length counts 32-bit words after its own four-byte header. One word, as in
    // the CVO extension that Packetise writes, gives 4 + 4 = 8 and a header of 20 bytes.
    header += 4 + 4 * ((packet[header + 2] << 8) | packet[header + 3]);
  }
  size_t end = packet.size();
  // With the padding bit set, the last byte tells how many bytes to drop, itself included. A count
  // above the packet size wraps the unsigned end to a huge value, which the second half of the
  // next check catches; the first half refuses an empty payload.
  if (packet[0] & 0x20) end -= packet.back();
  if (end <= header || end > packet.size()) return false;
  // The record points into the packet and does not copy it, so the packet has to outlive every use
  // of the record.
  record.pay = const_cast<uint8_t*>(packet.data() + header);
  record.len = static_cast<int32_t>(end - header);
  record.seq = (packet[2] << 8) | packet[3];
  record.ts = static_cast<uint32_t>(packet[4]) << 24 | packet[5] << 16 | packet[6] << 8 | packet[7];
  record.marker = packet[1] >> 7;
  record.pt = packet[1] & 0x7F;
  record.packetLen = static_cast<int32_t>(packet.size());
  record.packet = const_cast<uint8_t*>(packet.data());
  // 4 means that no rotation came with the packet, the same value Relay passes for a packet
  // without the extension.
  record.cvo = header == 12 ? 4 : 0;
  return true;
}

// Splits an Annex B unit into NAL units without their start codes; bytes before the first start
// code are dropped. For 00 00 00 01 67 00 00 00 01 68 the code is found at index 1, so the first
// NAL starts at 4. The next code is found at 6, and its extra leading zero at 5 is trimmed, which
// leaves 67 and then 68.
std::vector<Bytes> NalUnits(const Bytes& unit) {
  std::vector<Bytes> nals;
  size_t i = 0, start = std::string::npos;
  while (i + 2 < unit.size()) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && unit[end - 1] == 0) --end;
        nals.emplace_back(unit.begin() + start, unit.begin() + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos) nals.emplace_back(unit.begin() + start, unit.end());
  return nals;
}

bool IsNalKind(uint32_t kind) { return kind == RTP_PAY_KIND_H264 || kind == RTP_PAY_KIND_H265; }

// Which packet forms a payloader used: {aggregates or mode B, fragments or
// continuations without P}, so that a test knows it saw more than single
// NAL units or mode A.
std::pair<int, int> PacketForms(uint32_t kind, const RTP_PAY_MEM& r) {
  // Reads the first payload byte, so the payload must not be empty; ParseRtp refuses such packets.
  const uint8_t b0 = r.pay[0];
  switch (kind) {
    // Type 24 is a STAP-A and 28 a FU-A. H.265 keeps its type one bit higher, with 48 for an
    // aggregate and 49 for a fragment.
    case RTP_PAY_KIND_H264: return {(b0 & 0x1F) == 24, (b0 & 0x1F) == 28};
    case RTP_PAY_KIND_H265: return {((b0 >> 1) & 0x3F) == 48, ((b0 >> 1) & 0x3F) == 49};
    case RTP_PAY_KIND_H263: return {(b0 & 0x80) != 0, (b0 & 0x38) != 0};  // mode B, SBIT
    default: return {0, (b0 & 0x04) == 0};                              // H.263+: no P
  }
}

// ---- GStreamer to us ----

TEST_P(RtpPayGstInterop, GstToUs) {
  const Codec& codec = GetParam();
  // Must exist before the pipeline starts: its port goes into the pipeline text, and a datagram
  // sent to an unbound port would be lost.
  Receiver receiver;
  ASSERT_NE(receiver.port(), 0);
  // The tee hands the same encoded buffers to the files and to the payloader, so both sides
  // compare one encoding. Each branch needs its own queue, and with it a thread, or one branch
  // could block the other while the pipeline starts.
  const std::string pipeline = std::string(kSource) + " ! " + codec.encoder +
                               " ! tee name=t ! queue ! multifilesink location=" +
                               (m_dir / "au_%05d.bin").string() + " t. ! queue ! " +
                               codec.payloader + " ! udpsink host=127.0.0.1 port=" +
                               std::to_string(receiver.port()) + " sync=false";
  ASSERT_EQ(RunTool(Launch(pipeline), m_dir / "send.log"), 0)
      << ReadText(m_dir / "send.log");
  const std::vector<Bytes> packets = receiver.Stop();
  const std::vector<Bytes> units = ReadUnits();
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));

  FrameSink sink(codec.kind);
  int grouped = 0, split = 0;
  for (const Bytes& packet : packets) {
    RTP_PAY_MEM record;
    ASSERT_TRUE(ParseRtp(packet, record));
    // Counted before the put so that the test can show below that the harder packet forms really
    // occurred.
    grouped += PacketForms(codec.kind, record).first;
    split += PacketForms(codec.kind, record).second;
    ASSERT_EQ(rtp_dep_put(sink.handle(), &record), 1);
  }
  EXPECT_GT(split, 0) << "no fragment or continuation was sent";
  // H.263+ is left out since PacketForms has no grouped form for it and reports 0.
  if (codec.kind != RTP_PAY_KIND_H263PLUS) {
    EXPECT_GT(grouped, 0) << "no aggregate or mode B packet was sent";
  }
  const RTP_DEP_STATS_S stats = sink.Stats();
  // Checked before the frames, so that a datagram dropped on the way is reported as such and not
  // as a wrong reassembly.
  ASSERT_EQ(stats.lostPackets, 0u) << "the loopback lost packets";
  EXPECT_EQ(stats.badPackets, 0u);
  ASSERT_EQ(sink.frames.size(), units.size()) << packets.size() << " packets";
  for (size_t i = 0; i < units.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.frames[i].lost, 0);
    // For H.264 and H.265 the depacketiser gives one piece per NAL unit without start codes, so
    // the file is split the same way. An H.263 picture comes back as one piece equal to the whole
    // file.
    if (IsNalKind(codec.kind)) {
      EXPECT_TRUE(sink.frames[i].pieces == NalUnits(units[i]))
            << sink.frames[i].pieces.size() << " pieces, " << NalUnits(units[i]).size() << " NALs";
    } else {
      ASSERT_EQ(sink.frames[i].pieces.size(), 1u);
      EXPECT_TRUE(sink.frames[i].pieces[0] == units[i])
          << sink.frames[i].pieces[0].size() << " vs " << units[i].size() << " bytes";
    }
  }
}

// ---- us to GStreamer ----

// RTP packets of our packetiser for the units, with the CVO extension on
// each frame's last packet.
std::vector<Bytes> Packetise(const Codec& codec, const std::vector<Bytes>& units) {
  PacketSink sink(codec.kind);
  std::vector<Bytes> packets;
  // 65500 to 65535 number the first 36 packets, and the next one gets 0, so GStreamer's
  // depayloader has to carry on over the wrap.
  uint16_t seq = 65500;  // crosses the wrap
  for (size_t i = 0; i < units.size(); ++i) {
    sink.packets.clear();
    EXPECT_EQ(sink.Put(units[i], true, true, 0x01, static_cast<int64_t>(i) * 33), 0);
    // The 90 kHz clock at 30 pictures a second advances 3000 ticks per picture; all packets of one
    // unit share the value.
    const uint32_t ts = static_cast<uint32_t>(i * 3000);
    for (const SentPacket& p : sink.packets) {
      // A room of 20 bytes is the fixed header of 12 plus 8 for the extension; the first byte is
      // then 0x90 instead of 0x80, with the extension bit set.
      const bool cvo = p.headerRoom == 20;
      Bytes packet = {static_cast<uint8_t>(cvo ? 0x90 : 0x80),
                      static_cast<uint8_t>((p.marker ? 0x80 : 0) | codec.payloadType),
                      static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq),
                      static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
                      static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts),
                      0x12, 0x34, 0x56, 0x78};
      // One-byte-header extension: the marker 0xBEDE, a length of one word, then 0x70 for id 7
      // with one data byte, the CVO byte and two bytes of padding to fill the word.
      if (cvo) packet.insert(packet.end(), {0xBE, 0xDE, 0x00, 0x01, 0x70, p.cvo, 0, 0});
      packet.insert(packet.end(), p.payload.begin(), p.payload.end());
      packets.push_back(std::move(packet));
      ++seq;
    }
  }
  return packets;
}

// Decodes the encoded units twice, once straight from a file and once after our packets have
// crossed UDP, and compares the raw pictures. Both paths use the same decoder and the same output
// format, so a difference points at the transport.
TEST_P(RtpPayGstInterop, UsToGst) {
  const Codec& codec = GetParam();
  const std::vector<Bytes> units = Encode();
  ASSERT_EQ(units.size(), static_cast<size_t>(kFrames));
  {
    // The inner block closes the stream, which flushes it before the next pipeline reads the file.
    std::ofstream all(m_dir / "all.bin", std::ios::binary);
    for (const Bytes& u : units) all.write(reinterpret_cast<const char*>(u.data()), u.size());
  }
  const std::string tail = " ! videoconvert ! video/x-raw,format=I420 ! filesink location=";
  ASSERT_EQ(RunTool(Launch("filesrc location=" + (m_dir / "all.bin").string() + " ! " +
                           codec.fileDecoder + tail + (m_dir / "ref.yuv").string()),
                    m_dir / "ref.log"),
            0)
      << ReadText(m_dir / "ref.log");
  const std::vector<Bytes> packets = Packetise(codec, units);

  // A port the kernel chose, handed to the receiver; we know it has bound
  // it when we cannot any more.
  const int probe = BoundSocket(0, false);
  ASSERT_GE(probe, 0);
  const uint16_t port = LocalPort(probe);
  close(probe);
  const std::string caps = "application/x-rtp,media=video,clock-rate=90000,encoding-name=" +
                           std::string(codec.encodingName) +
                           ",payload=" + std::to_string(codec.payloadType);
  // num-buffers ends udpsrc after exactly as many datagrams as will be sent; that end of stream is
  // what lets the process finish and complete out.yuv. The queue limits of 0 mean no limit, so a
  // slow decoder does not hold up reading from the socket.
  const pid_t gst = Spawn(
      Launch("udpsrc address=127.0.0.1 port=" + std::to_string(port) +
             " buffer-size=8388608 num-buffers=" + std::to_string(packets.size()) + " caps=" + caps +
             " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! " +
             codec.depayloader + " ! " + codec.decoder + tail + (m_dir / "out.yuv").string()),
      m_dir / "receive.log");
  ASSERT_GT(gst, 0);
  int status = 0;
  bool listening = false;
  // Tries to bind the port up to 2000 times, 5 ms apart, so for about ten seconds. Sending earlier
  // would lose the first packets, because UDP does not hold them for a receiver that comes later.
  for (int i = 0; i < 2000 && !listening; ++i) {
    const int fd = BoundSocket(port, false);
    if (fd < 0 && errno == EADDRINUSE) {
      listening = true;
    } else {
      if (fd >= 0) close(fd);
      // If the process has already ended there is no point in waiting on, and its log goes into
      // the failure message.
      if (Exited(gst, status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!listening) {
    kill(gst, SIGKILL);
    waitpid(gst, &status, 0);
    FAIL() << "GStreamer never listened on " << port << ": " << ReadText(m_dir / "receive.log");
  }

  const int out = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(sendto(out, packets[i].data(), packets[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)),
              static_cast<ssize_t>(packets[i].size()));
    if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // spare its socket
  }
  close(out);
  ASSERT_EQ(Wait(gst, 60), 0) << "GStreamer did not take all " << packets.size()
                              << " packets: " << ReadText(m_dir / "receive.log");

  const Bytes decoded = ReadBytes(m_dir / "out.yuv");
  const Bytes reference = ReadBytes(m_dir / "ref.yuv");
  EXPECT_EQ(reference.size(), kFrames * kPictureBytes);
  // Compares whole pictures first, so that a missing one shows up as a count and not just as
  // unequal bytes. The reference should hold 20 * 152064 = 3041280 bytes.
  EXPECT_EQ(decoded.size() / kPictureBytes, reference.size() / kPictureBytes) << "frames decoded";
  EXPECT_TRUE(decoded == reference) << "the pictures differ";
}

// googletest finds this by argument-dependent lookup, so it must stay in Codec's namespace;
// without it a parameter would be printed as raw bytes.
void PrintTo(const Codec& codec, std::ostream* os) { *os << codec.name; }

INSTANTIATE_TEST_SUITE_P(Codecs, RtpPayGstInterop, ::testing::ValuesIn(kCodecs),
                         [](const ::testing::TestParamInfo<Codec>& info) {
                           // Becomes the last part of the test name, so codec names must be unique
                           // and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
