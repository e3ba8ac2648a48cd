// Two stacks on the loopback interface exchanging RTP and compound RTCP
// through the receive thread; sockets, type of service, deletion.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "RtpTestPeer.h"
#include "qoz/qoz.h"

using rtptest::Be16;
using rtptest::Be32;
using rtptest::Bytes;
using rtptest::CBytes;
using rtptest::CPeer;

namespace {

// Waits (real time, bounded) until the condition holds.
template <typename F>
bool Eventually(F&& condition) {
  // A steady clock, so a change of the system time cannot stretch or cut the wait. The condition
  // is tested before the deadline, and one that already holds returns at once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RtpLoopback, ExchangesRtpAndCompoundRtcp) {
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  a.SendTo(b);
  b.SendTo(a);
  a.SetCname("a@loop.invalid");
  for (int i = 0; i < 50; ++i) {
    // The payload is filled with the packet's index, so the receiver can tell which packet it
    // holds and that the order was kept.
    Bytes payload(200, static_cast<uint8_t>(i));
    // Five packets make a frame: they share a timestamp, the fifth has the marker, and the next
    // frame is 66 later. Packets 0 to 4 carry 1000, packets 5 to 9 carry 1066.
    ASSERT_EQ(RTP_OK, a.SendMedia(payload, i % 5 == 4, 1000 + (i / 5) * 66));
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(RTP_OK, b.SendMedia(Bytes(100, 1)));
  ASSERT_TRUE(b.WaitRtp(50));
  ASSERT_TRUE(a.WaitRtp(20));
  {
    // The receive thread fills these vectors, so they are read under the peer's mutex, also after
    // the wait.
    std::lock_guard<std::mutex> lock(b.mutex);
    for (size_t i = 0; i < 50; ++i) {
      const Bytes& p = b.rtpPackets[i];
      // A 12-byte RTP header in front of 200 bytes of payload.
      ASSERT_EQ(212u, p.size());
      EXPECT_EQ(a.Ssrc(), Be32(&p[8]));
      EXPECT_EQ(static_cast<uint8_t>(i), p[12]);
      EXPECT_EQ(i % 5 == 4, (p[1] & 0x80) != 0);
      if (i) {
        // The cast lets the number run from 65535 to 0, since the first one of a session may lie
        // anywhere.
        EXPECT_EQ(static_cast<uint16_t>(Be16(&b.rtpPackets[i - 1][2]) + 1), Be16(&p[2]));
      }
    }
  }
  // A reports (SR, with a block on B's stream); B answers with RR + NACK.
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_SR | RTCP_KIND_SDES));
  // B must have the SR before it reports: its block refers back to that SR, and A works out the
  // round trip time from it.
  ASSERT_TRUE(b.WaitRtcp(1));
  RTP_NotifyLostRtpPakcetSeqNum(b.rtcp, a.Ssrc(), 7);
  ASSERT_EQ(RTP_OK, b.SendRtcp(RTCP_KIND_RR | RTCP_KIND_SDES | RTCP_KIND_NACK));
  ASSERT_TRUE(a.WaitRtcp(1));
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    EXPECT_EQ(RTP_OK, b.rtcpPackets[0].parseResult);
    EXPECT_EQ(unsigned{RTCP_MASK_SR | RTCP_MASK_SDES}, b.rtcpPackets[0].mask);
  }
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    EXPECT_EQ(unsigned{RTCP_MASK_RR | RTCP_MASK_SDES | RTCP_MASK_NACK}, a.rtcpPackets[0].mask);
  }
  PXR_RTCPQoSParam q{};
  RTP_GetRtcpQoSData(a.rtcp, &q);
  EXPECT_EQ(b.Ssrc(), q.ui32RrReporterSsrc);
  EXPECT_EQ(0, q.i32RrCumulativeLost);
  EXPECT_GT(q.ui32Rtt, 0u);  // B's block answers A's SR
  RTP_COUNTERS_S c{};
  RTP_GetRtpCounters(a.rtp, &c);
  EXPECT_EQ(50u, c.ui64PacketsSent);
  EXPECT_EQ(50u * 200, c.ui64PayloadOctetsSent);
  EXPECT_EQ(20u, c.ui64DatagramsReceived);
  // Received bytes include the 12-byte header, 112 for each packet, while the payload octets sent
  // above do not.
  EXPECT_EQ(20u * 112, c.ui64BytesReceived);
}

TEST(RtpLoopback, PortInUseGivesNullAndTheError) {
  CPeer a;
  ASSERT_TRUE(a.Ok());
  CPeer clash("127.0.0.1", 0, 136, a.RtpPort());
  EXPECT_EQ(nullptr, clash.rtp);
  EXPECT_EQ(EADDRINUSE, clash.rtpError);
  // Port 0 lets the system choose, so the RTP side opens; only the RTCP side meets the taken port.
  // Each half fails separately, with its own error.
  CPeer rtcpClash("127.0.0.1", 0, 136, 0, a.RtcpPort());
  EXPECT_NE(nullptr, rtcpClash.rtp);
  EXPECT_EQ(nullptr, rtcpClash.rtcp);
  EXPECT_EQ(EADDRINUSE, rtcpClash.rtcpError);
  CPeer bad("not-an-address");
  EXPECT_EQ(nullptr, bad.rtp);
  EXPECT_EQ(EINVAL, bad.rtpError);
  int error = 0;
  EXPECT_EQ(nullptr, RTP_RtpCreate(nullptr, nullptr, &error));
  EXPECT_EQ(EINVAL, error);
}

// The IPv4 checks come first, so they still run on a machine where the IPv6 half is skipped.
TEST(RtpLoopback, TypeOfServiceIsSetOnBothFamilies) {
  CPeer a("127.0.0.1", 0, 104);
  ASSERT_TRUE(a.Ok());
  int tos = 0;
  socklen_t len = sizeof(tos);
  ASSERT_EQ(0, getsockopt(a.rtpInfo.i32Socket, IPPROTO_IP, IP_TOS, &tos, &len));
  EXPECT_EQ(104, tos);
  ASSERT_EQ(0, getsockopt(a.rtcpInfo.i32Socket, IPPROTO_IP, IP_TOS, &tos, &len));
  EXPECT_EQ(104, tos);
  EXPECT_NE(0u, a.rtpInfo.ui64SendSocket);
  CPeer v6("::1", 0, 136);
  if (!v6.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  ASSERT_EQ(0, getsockopt(v6.rtpInfo.i32Socket, IPPROTO_IPV6, IPV6_TCLASS, &tos, &len));
  EXPECT_EQ(136, tos);
  EXPECT_EQ(AF_INET6, v6.rtpInfo.ui16Family);
}

TEST(RtpLoopback, ExchangesOverIpv6) {
  CPeer a("::1"), b("::1");
  if (!a.Ok() || !b.Ok()) GTEST_SKIP() << "no IPv6 loopback";
  a.SendTo(b, "::1");
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(10, 3), true));
  ASSERT_EQ(RTP_OK, a.SendRtcp(RTCP_KIND_SR | RTCP_KIND_SDES));
  ASSERT_TRUE(b.WaitRtp(1));
  ASSERT_TRUE(b.WaitRtcp(1));
  // An IPv4 destination cannot be reached from an IPv6 socket.
  EXPECT_EQ(RTP_ERR_PARAM, RTP_ChangeRtpSendInfo(a.rtp, "127.0.0.1", 5000));
}

TEST(RtpLoopback, DestinationChangesAndStoredBytesGoOutUnchanged) {
  CPeer a, b, c;
  ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
  a.SendTo(b);
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(30, 9)));
  // The datagram exactly as it was made, header included, kept for the resend to C.
  const Bytes sent = a.lastMade;
  ASSERT_TRUE(b.WaitRtp(1));
  ASSERT_EQ(RTP_OK, RTP_ChangeRtpSendInfo(a.rtp, "127.0.0.1", c.RtpPort()));
  ASSERT_EQ(RTP_OK, RTP_RetransmitLostRtpPacket(a.rtp, sent.data(), static_cast<int>(sent.size())));
  ASSERT_TRUE(c.WaitRtp(1));
  std::lock_guard<std::mutex> lock(c.mutex);
  // C gets the same bytes that B got, so a resend keeps its old sequence number and timestamp.
  EXPECT_EQ(sent, c.rtpPackets[0]);
  RTP_COUNTERS_S counters{};
  RTP_GetRtpCounters(a.rtp, &counters);
  EXPECT_EQ(1u, counters.ui64PacketsSent);  // a resend is not a new media packet
  EXPECT_EQ(1u, counters.ui64Retransmitted);
}

TEST(RtpLoopback, KeepAliveThroughTheSendContext) {
  CPeer a, b;
  ASSERT_TRUE(a.Ok() && b.Ok());
  a.SendTo(b);
  RTP_SetTimestamp(a.rtp, 777);
  RTP_SEND_CONTEXT_S ctx{};
  ASSERT_EQ(RTP_OK, RTP_GetRtpSendContext(a.rtp, &ctx));
  // A bare 12-byte header: version 2, payload type 0x14, no payload. It uses the next sequence
  // number without taking it, because it goes straight to the socket and the session does not
  // count it.
  const Bytes keepAlive = CBytes().U8(0x80).U8(0x14).U16(ctx.ui16NextSeqNum)
                              .U32(ctx.ui32Timestamp).U32(ctx.ui32Ssrc).Take();
  ASSERT_EQ(12, QOZSocketSendTo(ctx.i32Socket, keepAlive.data(), 12, 0, &ctx.stRemote));
  ASSERT_TRUE(b.WaitRtp(1));
  // The next media packet carries the same sequence number.
  ASSERT_EQ(RTP_OK, a.SendMedia(Bytes(4)));
  EXPECT_EQ(ctx.ui16NextSeqNum, Be16(&a.lastMade[2]));
}

// Sends raw datagrams to a port.
void SendRaw(uint16_t port, const Bytes& d) {
  // A plain socket instead of a session, since a session would not build such datagrams.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
}

TEST(RtpLoopback, DatagramsThatAreNoPacketAreRefusedBeforeTheCallback) {
  CPeer b;
  ASSERT_TRUE(b.Ok());
  SendRaw(b.RtpPort(), Bytes(5, 0x80));                                   // short
  SendRaw(b.RtpPort(), CBytes().U8(0x40).Zeros(11).Take());               // version 1
  SendRaw(b.RtpPort(), Bytes(RTP_RECV_BUFFER_SIZE + 1, 0x80));            // too long
  SendRaw(b.RtcpPort(), CBytes().U8(0x80).U8(201).U16(0).Take());         // RTCP, 4 bytes
  // The one valid packet goes last. Datagrams to the same port are read in order here, so once it
  // has arrived the three bad ones before it have been dealt with.
  SendRaw(b.RtpPort(), CBytes().U8(0x80).U8(120).U16(1).U32(2).U32(3).Take());
  ASSERT_TRUE(b.WaitRtp(1));
  RTP_COUNTERS_S c{};
  RTP_GetRtpCounters(b.rtp, &c);
  // Three, not four: the short RTCP datagram went to the other port and is not in the RTP
  // session's counters.
  EXPECT_EQ(3u, c.ui64Malformed);
  EXPECT_EQ(1u, c.ui64DatagramsReceived);
  std::lock_guard<std::mutex> lock(b.mutex);
  EXPECT_EQ(1u, b.rtpPackets.size());
  // At least three, because nothing here waits for the notice about the RTCP datagram, which may
  // come before or after this line.
  EXPECT_GE(b.malformedNotices, 3);
}

// A session whose callback notes any call after its deletion returned.
struct CWatched {
  static void Callback(void*, RTP_NOTIFY_REASON_E reason, void* user, void*, void** buffer) {
    auto* self = static_cast<CWatched*>(user);
    // The test sets deleted only after RTP_RtpDelete has returned, so a call counted here is one
    // that really came too late.
    if (self->deleted.load()) self->lateCalls.fetch_add(1);
    // The same buffer is handed out for each packet; a later one overwrites it, which does no harm
    // as the contents are not read.
    if (reason == RTP_NOTIFY_GET_BUFFER) *buffer = self->buffer;
    if (reason == RTP_NOTIFY_RECEIVED) {
      self->received.fetch_add(1);
      // The count above rises before the deletion, so a test waiting for received may go on while
      // the deletion is still under way.
      if (self->deleteInside.load() && self->session) {
        RTP_RtpDelete(self->session);
        self->session = nullptr;
      }
    }
  }
  RTP_HANDLE Create() {
    RTP_CREATE_PARAM_S p{};
    p.pfnNotify = &CWatched::Callback;
    p.pUser = this;
    p.ui64ClockRate = 90000;
    std::strcpy(p.szLocalAddr, "127.0.0.1");
    RTP_SOCKET_INFO_S* info = nullptr;
    int error = 0;
    session = RTP_RtpCreate(&p, &info, &error);
    // The system chose the port; it is known only when creation succeeded and info was filled in.
    if (info) port = info->ui16LocalPort;
    return session;
  }
  std::atomic<bool> deleted{false};
  std::atomic<bool> deleteInside{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> received{0};
  RTP_HANDLE session = nullptr;
  uint16_t port = 0;
  unsigned char buffer[RTP_RECV_BUFFER_SIZE];
};

TEST(RtpLoopback, NoCallbackAfterDeleteReturns) {
  CWatched w;
  ASSERT_NE(nullptr, w.Create());
  CPeer a;
  ASSERT_TRUE(a.Ok());
  RTP_ChangeRtpSendInfo(a.rtp, "127.0.0.1", w.port);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const Bytes payload(100);
    while (!stop.load()) a.SendMedia(payload);
  });
  // Stops and joins the sender on each way out, also when an ASSERT returns early; destroying a
  // thread that was not joined ends the process. It is declared after stop and flood, and so is
  // destroyed before them and before the peer they use.
  struct CJoin {
    std::atomic<bool>& stop;
    std::thread& t;
    ~CJoin() {
      stop.store(true);
      t.join();
    }
  } join{stop, flood};
  // 200 packets in shows that the callback is being called steadily, so the delete meets live
  // traffic.
  ASSERT_TRUE(Eventually([&] { return w.received.load() >= 200; }));
  ASSERT_EQ(RTP_OK, RTP_RtpDelete(w.session));
  w.deleted.store(true);
  // Keep the packets coming for a while; none may reach the callback.
  const uint64_t sentAtDelete = [&] {
    RTP_COUNTERS_S c{};
    RTP_GetRtpCounters(a.rtp, &c);
    return c.ui64PacketsSent;
  }();
  ASSERT_TRUE(Eventually([&] {
    RTP_COUNTERS_S c{};
    RTP_GetRtpCounters(a.rtp, &c);
    return c.ui64PacketsSent >= sentAtDelete + 5000;
  }));
  EXPECT_EQ(0, w.lateCalls.load());
}

TEST(RtpLoopback, ASessionMayDeleteItselfFromItsCallback) {
  CWatched w;
  w.deleteInside.store(true);
  ASSERT_NE(nullptr, w.Create());
  CPeer a;
  ASSERT_TRUE(a.Ok());
  RTP_ChangeRtpSendInfo(a.rtp, "127.0.0.1", w.port);
  // A burst, so more packets are likely to be waiting when the first callback deletes the session.
  for (int i = 0; i < 20; ++i) a.SendMedia(Bytes(10));
  ASSERT_TRUE(Eventually([&] { return w.received.load() >= 1; }));
  // The rest of the burst is not delivered; a new session still works.
  CPeer b, c;
  ASSERT_TRUE(b.Ok() && c.Ok());
  b.SendTo(c);
  b.SendMedia(Bytes(10));
  ASSERT_TRUE(c.WaitRtp(1));
  // Checked after another pair has exchanged a packet, which gives the leftovers of the burst time
  // to show up if they were still delivered.
  EXPECT_EQ(1, w.received.load());
}

}  // namespace
