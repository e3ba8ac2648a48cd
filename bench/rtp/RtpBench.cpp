// RTP/RTCP stack speed, each figure beside its reference in the same run:
// RTP make and parse per packet beside a memcpy of the packet, RTCP compound
// make and parse, and loopback packets per second through the stack beside a
// plain UDP send/recv loop on sockets of the same kind (UDP on 127.0.0.1 with
// the same receive buffer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "rtp/RtpStack.h"

namespace {

// Measures building, parsing and sending packets, with two globals carrying the reference results
// into the later ratios. Benchmarks run in the order they are registered, so BM_MemcpyPacket has
// to stand above the RTP make and parse runs, and BM_LoopbackPlainUdp above BM_LoopbackStack.
// CSession holds a pair of RTP and RTCP handles for one benchmark call, and MakeOne builds a
// packet in its buffer. Both loopback runs go through SendWindowed, which paces the sender by a
// counter that the receiving side raises.
constexpr int kPayload = 1200;
constexpr int kWindow = 64;  // packets in flight before the sender waits

using Clock = std::chrono::steady_clock;

// Per-operation costs measured by the reference benchmarks, for the ratios.
double g_memcpyNs = 0;
// Zero means that the plain run has not happened, for instance because a filter left it out; the
// ratio is then reported as 0.
double g_plainPps = 0;

double NsPerOp(Clock::time_point start, int64_t ops) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ops ? ns / static_cast<double>(ops) : 0;
}

// Owns both handles. The RTP session is created first because the RTCP session is built on its
// handle, and they are deleted in the opposite order.
struct CSession {
  explicit CSession(RTP_NOTIFY_CB cb = nullptr, RTCP_NOTIFY_CB rtcpCb = nullptr, void* user = nullptr) {
    RTP_CREATE_PARAM_S p{};
    p.pfnNotify = cb ? cb : &Ignore;
    p.pUser = user;
    p.ui64ClockRate = 90000;
    std::strcpy(p.szLocalAddr, "127.0.0.1");
    p.i32PayloadType = 120;
    RTP_SOCKET_INFO_S* info = nullptr;
    int err = 0;
    rtp = RTP_RtpCreate(&p, &info, &err);
    // Read before RTP_RtcpCreate is given the same info pointer to write to.
    port = info ? info->ui16LocalPort : 0;
    RTCP_CREATE_PARAM_S c{};
    c.pfnNotify = rtcpCb ? rtcpCb : &IgnoreRtcp;
    c.pUser = user;
    c.hRtpSession = rtp;
    std::strcpy(c.szLocalAddr, "127.0.0.1");
    rtcp = RTP_RtcpCreate(&c, &info, &err);
    RTP_SetPacketBuf(rtp, RTP_BUF_SEND_RTP, buffer);
    RTP_SEND_CONTEXT_S ctx{};
    RTP_GetRtpSendContext(rtp, &ctx);
    ssrc = ctx.ui32Ssrc;
    uint8_t present[8] = {1};
    char cname[] = "bench@rtp.invalid";
    char* items[8] = {cname};
    uint8_t lengths[8] = {static_cast<uint8_t>(std::strlen(cname))};
    RTP_SetRtcpSdes(rtcp, 1, present, items, lengths);
  }
  ~CSession() {
    RTP_RtcpDelete(rtcp);
    RTP_RtpDelete(rtp);
  }
  static void Ignore(void*, RTP_NOTIFY_REASON_E, void*, void*, void**) {}
  static void IgnoreRtcp(void*, RTCP_NOTIFY_REASON_E, void*, void*, void**) {}

  RTP_HANDLE rtp = nullptr;
  RTCP_HANDLE rtcp = nullptr;
  uint16_t port = 0;
  uint32_t ssrc = 0;
  unsigned char buffer[RTP_PACKET_BUFFER_SIZE] = {};
};

// The transport's calls for one packet: payload type, buffer, marker, CVO
// extension, time stamp, make.
int MakeOne(CSession& s, int i) {
  static const uint8_t cvo[4] = {0x70, 0x01, 0, 0};
  RTP_SetRtpPayloadType(s.rtp, 120);
  RTP_SetPacketBuf(s.rtp, RTP_BUF_SEND_RTP, s.buffer);
  // Packets go in groups of four that share a timestamp: i = 0 to 3 get 1000, i = 4 to 7 get 1033.
  // The last of each group carries the marker and the extension.
  const bool last = (i & 3) == 3;
  RTP_SetRtpMarkerBit(s.rtp, last);
  RTP_SetRtpHeaderExt(s.rtp, 0xBEDE, last ? cvo : nullptr, last ? 1 : 0);
  RTP_SetTimestamp(s.rtp, 1000 + static_cast<uint64_t>(i / 4) * 33);
  unsigned char* packet = nullptr;
  int length = 0;
  RTP_MakeRtpPacket(s.rtp, kPayload, &packet, &length);
  return length;
}

void BM_MemcpyPacket(benchmark::State& state) {
  // 1220 bytes: the payload, the 12-byte fixed RTP header, and 8 bytes for the extension header
  // and its one word.
  std::vector<uint8_t> src(kPayload + 20, 1), dst(kPayload + 20);
  const auto start = Clock::now();
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // The library may call this function several times while it looks for an iteration count; the
  // last call's figure is the one that stays.
  g_memcpyNs = NsPerOp(start, state.iterations());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MemcpyPacket);

void BM_RtpMake(benchmark::State& state) {
  CSession s;
  int i = 0;
  const auto start = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(MakeOne(s, i++));
  const double ns = NsPerOp(start, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["x_memcpy"] = g_memcpyNs > 0 ? ns / g_memcpyNs : 0;
}
BENCHMARK(BM_RtpMake);

void BM_RtpParse(benchmark::State& state) {
  CSession s;
  // Index 3 is the last of a group, so this packet has the marker and the extension and is 20 +
  // 1200 bytes long.
  MakeOne(s, 3);
  std::vector<uint8_t> packet(s.buffer, s.buffer + 20 + kPayload);
  const auto start = Clock::now();
  for (auto _ : state) {
    RTP_SetPacketBuf(s.rtp, RTP_BUF_RECV_RTP, packet.data());
    RTP_ParseRtpPacket(s.rtp, static_cast<int>(packet.size()));
    RTP_PARAM_S param{};
    RTP_GetRtpParam(s.rtp, &param, RTP_BUF_RECV_RTP);
    unsigned char* payload = nullptr;
    int length = 0;
    RTP_GetRtpPayload(s.rtp, &payload, &length, RTP_BUF_RECV_RTP);
    unsigned short profile = 0;
    unsigned char* ext = nullptr;
    RTP_GetRtpHeaderExt(s.rtp, &profile, &ext, &length, RTP_BUF_RECV_RTP);
    benchmark::DoNotOptimize(ext);
  }
  const double ns = NsPerOp(start, state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["x_memcpy"] = g_memcpyNs > 0 ? ns / g_memcpyNs : 0;
}
BENCHMARK(BM_RtpParse);

// A far source for the report blocks and noted losses for the NACK.
void Prime(CSession& a, const CSession& b) {
  // Sequence numbers 0 to 99 without a gap; the losses come from the callers' own
  // RTP_NotifyLostRtpPakcetSeqNum calls.
  for (uint16_t s = 0; s < 100; ++s) RTP_UpdateRtpRecvStats(a.rtp, b.ssrc, s, s * 3000u, s * 33u);
}

void BM_RtcpCompoundMake(benchmark::State& state) {
  CSession a, b;
  Prime(a, b);
  int i = 0;
  for (auto _ : state) {
    unsigned char* packet = nullptr;
    int length = 0;
    unsigned kinds = RTCP_KIND_SR | RTCP_KIND_SDES;
    // Alternates between report and NACK, so the figure is a mean of the two. i has already moved
    // on when the lost numbers are worked out: the first NACK has i = 2 and notes 16, 19 and so on
    // to 37, the next has i = 4 and notes 32 to 53, with no number in both.
    if (i++ & 1) {
      for (int s = 0; s < 8; ++s) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.ssrc, i * 8 + s * 3);
      kinds = RTCP_KIND_NACK;
    }
    RTP_MakeRtcpPacket(a.rtcp, kinds, &packet, &length);
    benchmark::DoNotOptimize(length);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtcpCompoundMake);

void BM_RtcpCompoundParse(benchmark::State& state) {
  CSession a, b;
  Prime(a, b);
  Prime(b, a);
  unsigned char* packet = nullptr;
  int length = 0;
  RTP_SetRtcpTmmbr(a.rtcp, 500);
  for (int s = 0; s < 8; ++s) RTP_NotifyLostRtpPakcetSeqNum(a.rtcp, b.ssrc, 100 + s * 3);
  RTP_MakeRtcpPacket(a.rtcp, RTCP_KIND_SR | RTCP_KIND_SDES | RTCP_KIND_NACK | RTCP_KIND_TMMBR,
                     &packet, &length);
  const std::vector<uint8_t> compound(packet, packet + length);
  for (auto _ : state) {
    unsigned mask = 0;
    RTP_ParseRtcpPacket(b.rtcp, compound.data(), static_cast<int>(compound.size()), &mask);
    PXR_RetransmissionData nack;
    RTP_GetRtcpRetransmissionData(b.rtcp, &nack);
    benchmark::DoNotOptimize(mask);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes"] = static_cast<double>(compound.size());
}
BENCHMARK(BM_RtcpCompoundParse);

// ---- Loopback: packets per second -----------------------------------------------------

constexpr int kReceiveBuffer = 1 << 20;  // what the stack gives its RTP sockets

// Sends with at most kWindow packets in flight; packets that stay missing for
// 200 ms count as lost so that the sender goes on.
template <typename Send>
void SendWindowed(benchmark::State& state, std::atomic<int64_t>& received, Send&& send,
                  double& pps) {
  int64_t sent = 0, lost = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto waitFrom = Clock::now();
    int64_t seen = received.load();
    // In flight is what was sent, less what arrived or was written off. With 100 sent, 36 received
    // and none lost it is 64, so the sender spins until one more arrives. An arrival seen while
    // waiting restarts the 200 ms.
    while (sent - lost - received.load() >= kWindow) {
      if (received.load() != seen) {
        seen = received.load();
        waitFrom = Clock::now();
      } else if (Clock::now() - waitFrom > std::chrono::milliseconds(200)) {
        // Worked out from the totals, not added up, so packets that turn up after being written
        // off are corrected for at the next timeout. With 100 sent and 36 received, lost becomes
        // 64 and nothing is left in flight.
        lost = sent - received.load();
      }
    }
    send(static_cast<int>(sent));
    ++sent;
  }
  // Gives the last packets up to 500 ms to arrive. This wait is part of seconds, so packets
  // missing at the end lower pps.
  const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
  while (received.load() + lost < sent && Clock::now() < drainUntil) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t got = received.load();
  pps = seconds > 0 ? static_cast<double>(got) / seconds : 0;
  state.SetItemsProcessed(got);
  state.counters["pps"] = pps;
  state.counters["lost"] = static_cast<double>(sent - got);
}

int PlainSocket(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = kReceiveBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one and getsockname reads it back. The
  // caller closes the socket.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void BM_LoopbackPlainUdp(benchmark::State& state) {
  uint16_t txPort = 0, rxPort = 0;
  const int tx = PlainSocket(txPort);
  const int rx = PlainSocket(rxPort);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(rxPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::atomic<int64_t> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    uint8_t buf[RTP_RECV_BUFFER_SIZE];
    // The 50 ms timeout lets the loop look at stop even when no packet arrives; without it a
    // blocked recv would keep join waiting.
    timeval tv{0, 50000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!stop.load()) {
      if (recv(rx, buf, sizeof(buf), 0) > 0) received.fetch_add(1);
    }
  });
  std::vector<uint8_t> packet(12 + kPayload, 0x80);
  SendWindowed(state, received, [&](int) {
    sendto(tx, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }, g_plainPps);
  // The reader uses rx and the locals by reference, so it has to be joined before the sockets
  // close and the function returns.
  stop.store(true);
  reader.join();
  close(tx);
  close(rx);
}
BENCHMARK(BM_LoopbackPlainUdp)->UseRealTime();

struct CCounter {
  static void Callback(void*, RTP_NOTIFY_REASON_E reason, void* user, void*, void** buffer) {
    auto* self = static_cast<CCounter*>(user);
    if (reason == RTP_NOTIFY_GET_BUFFER) *buffer = self->buffer;
    if (reason == RTP_NOTIFY_RECEIVED) self->received.fetch_add(1);
  }
  std::atomic<int64_t> received{0};
  unsigned char buffer[RTP_RECV_BUFFER_SIZE];
};

void BM_LoopbackStack(benchmark::State& state) {
  // Declared before rx, so it outlives the session whose callback writes to it.
  CCounter counter;
  CSession rx(&CCounter::Callback, nullptr, &counter), tx;
  RTP_ChangeRtpSendInfo(tx.rtp, "127.0.0.1", rx.port);
  double pps = 0;
  SendWindowed(state, counter.received, [&](int i) {
    const int length = MakeOne(tx, i);
    RTP_SendRtpPacket(tx.rtp, length, 0);
  }, pps);
  state.counters["ratio_to_plain"] = g_plainPps > 0 ? pps / g_plainPps : 0;
}
BENCHMARK(BM_LoopbackStack)->UseRealTime();

}  // namespace
