// The receive road into a real remote user: SSRC learning and change,
// filing into the "recvPacket" list, reordering detection, and the
// ordered-packet handler (checks, CVO, freeze, I-frame requests, RTT).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "RemoteUser.h"
#include "TransportTestSupport.h"

using transporttest::Bytes;
using transporttest::CRecorder;
using transporttest::CTransportPeer;
using transporttest::CUdpSink;

namespace {

// Couples a transport with a real remote user and checks what becomes of RTP packets on the way
// from one to the other. Packets enter at the receive callback, through a UDP socket, or directly
// at the ordered-packet callback, which skips SSRC learning and the list. The receive callback
// files them into the remote user's list; once the remote user is started, its threads carry them
// on to the ordered-packet callback and the depacketiser. The two objects refer to each other, so
// they are joined before reception starts and stopped before they are parted. Results are read
// from the list, drop counters, statistics and recorded log lines.
constexpr int kPt = 101;
constexpr uint32_t kSsrcA = 0xA0A0A0A0;
constexpr uint32_t kSsrcB = 0xB0B0B0B0;

// Without an extension the packet is 42 bytes: a 12-byte header and 30 bytes of payload. The
// argument first is the first payload byte, which for H.264 holds the NAL type in its low five
// bits: 0x41 is type 1, a plain slice, and 0x18 is type 24, a STAP-A.
Bytes Packet(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t first = 0x41, unsigned short profile = 0,
             const Bytes& ext = {}, bool marker = false) {
    return transporttest::RtpPacket(seq, ts, ssrc, kPt, 30, first, profile, ext, marker);
}

class TransportRemote : public ::testing::Test {
protected:
    // The recorder is shared by all tests, so it is emptied first. Log lines must be kept, since
    // many checks look for them, and both directions of the coupling are made before a packet can
    // arrive.
    void SetUp() override {
        CRecorder::Get().Clear();
        CRecorder::Get().KeepLines(1);
        transporttest::Address(t, sink.Port(), rtcpSink.Port());
        t.SetRecvPayloadFormat(kPt);
        t.SetEventCallback(&CRecorder::OnEvent, &CRecorder::Get());
        t.SetRemoteUserInstance(&remote, 0);
        remote.SetTransportManagerHandler(&t);
        ASSERT_EQ(0, t.StartReceive());
    }
    // The transport stops first so that nothing more is filed while the remote user shuts down;
    // the pointer to the remote user is cleared last.
    void TearDown() override {
        t.StopReceive();
        remote.StopReceive();
        t.SetRemoteUserInstance(nullptr, 0);
    }
    // The remote user's list runs without its reader threads, so that what
    // the transport files stays there to be looked at.
    void RunListOnly() { remote.GetRecvPacketBuffer()->CreateBuffer(); }
    // Reception started for H.264 (threads, depacketiser).
    void StartRemote() {
        // The codec is set before StartReceive. A failed assertion here leaves just this helper
        // and not the calling test, so look at the first failure reported.
        _stKMR_DecoderProfile profile{};
        profile.codec = KMR_CODEC_H264;
        profile.payloadFormat = kPt;
        profile.width = 320;
        profile.height = 240;
        profile.fps = 15;
        remote.SetRecvCodec(&profile);
        ASSERT_EQ(0, remote.StartReceive());
    }
    // Runs the receive callback on the test's own thread, so its effects on list, counters and
    // SSRC can be checked as soon as it returns. The packet must fit the transport's receive
    // buffer.
    void Deliver(const Bytes& packet) {
        std::memcpy(t.m_aRtpRecvBuffer, packet.data(), packet.size());
        RTP_RECV_NOTICE_S notice{t.m_aRtpRecvBuffer, static_cast<uint32_t>(packet.size())};
        CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, &t, &notice, nullptr);
    }
    // Takes the packet by value because the callback wants writable bytes. As no SSRC is learned
    // on this road, tests call SetSSRC first.
    void Ordered(Bytes packet, _FEC_FRAMEWORK_NOTIFY notify = FEC_FRAMEWORK_NOTIFY_PACKET) {
        t.CallBackFECFrameworkDecoder(notify, packet.data(), static_cast<int>(packet.size()), nullptr);
    }
    std::vector<uint32_t> ListedSeqs() {
        std::vector<uint32_t> seqs;
        CNorvelVTBuffer* list = remote.GetRecvPacketBuffer();
        for (int i = 0; i < list->Size(); ++i) {
            s_NorvelVTdata d;
            // Reads by index and leaves the record in the list; a result other than 1 ends the
            // walk.
            if (list->ReadData(&d, false, 0, i, 0) != 1) break;
            seqs.push_back(d.sequenceNumber);
            // The record is still in the list, so its buffers are detached from the local copy
            // before that goes out of scope.
            d.buf = nullptr;
            d.values = nullptr;
        }
        return seqs;
    }

    // Members are destroyed in reverse order, so the transport goes first, while the remote user,
    // the sinks and the platform still exist.
    transporttest::CPlatform platform;
    CUdpSink sink, rtcpSink;
    CRemoteUser remote;
    CTransportPeer t;
};

TEST_F(TransportRemote, FirstPacketTeachesTheSsrcAndPacketsAreFiled) {
    RunListOnly();
    Deliver(Packet(100, 9000, kSsrcA));
    Deliver(Packet(101, 9000, kSsrcA));
    Deliver(Packet(102, 9000, kSsrcA, 0x41) /* same stream */);
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_FIRST_RTP));
    EXPECT_TRUE(remote.IsSSRCKnown());
    EXPECT_EQ(kSsrcA, remote.GetSSRC());
    EXPECT_EQ((std::vector<uint32_t>{100, 101, 102}), ListedSeqs());
    s_NorvelVTdata d;
    ASSERT_EQ(1, remote.GetRecvPacketBuffer()->ReadData(&d, false, 0, 0, 0));
    EXPECT_EQ(kSsrcA, d.ssrc);
    EXPECT_EQ(static_cast<uint32_t>(kPt), d.payloadType);
    EXPECT_EQ(9000u, d.timeStamp);
    // The whole packet is filed, not just its payload: 12 + 30 = 42 bytes, beginning with 0x80,
    // the header byte for version 2 without extension.
    EXPECT_EQ(42u, d.size);
    EXPECT_EQ(static_cast<void*>(&t), d.context);
    EXPECT_EQ(0x80, d.buf[0]);
    d.buf = nullptr;
}

TEST_F(TransportRemote, RemoteUserFollowsTheRetransmissionSwitch) {
    t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    EXPECT_TRUE(remote.IsRetransmissionEnabled());
    // Attaching a user hands it the current switch, and later changes reach just the attached
    // user. That is why remote still reads true after the switch went off, until it is attached
    // again.
    CRemoteUser other;
    t.SetRemoteUserInstance(&other, 0);
    EXPECT_TRUE(other.IsRetransmissionEnabled());
    t.SetAVPFType(1, KMR_AVPF_PLI);
    EXPECT_FALSE(other.IsRetransmissionEnabled());
    EXPECT_TRUE(remote.IsRetransmissionEnabled());
    // Also needed for lifetime: other is destroyed at the end of this test and must not stay
    // attached.
    t.SetRemoteUserInstance(&remote, 0);
    EXPECT_FALSE(remote.IsRetransmissionEnabled());
}

TEST_F(TransportRemote, LatePacketsAreInsertedInOrderAcrossTheWrap) {
    RunListOnly();
    // Order is judged modulo 65536. 1 arrives after 65535 and counts as two ahead of it; 65534
    // then goes in before 65535, and 0 between 65535 and 1.
    for (uint16_t s : {65533, 65535, 1, 65534, 0, 2}) Deliver(Packet(s, 0, kSsrcA));
    EXPECT_EQ((std::vector<uint32_t>{65533, 65534, 65535, 0, 1, 2}), ListedSeqs());
}

TEST_F(TransportRemote, NewSsrcWithoutReceptionIsDroppedAndCountedOn) {
    RunListOnly();
    Deliver(Packet(10, 0, kSsrcA));
    // Reception of the remote user is not started, so the reset that a change of SSRC needs fails.
    // The packet is dropped and the old SSRC and list stay as they were.
    Deliver(Packet(500, 0, kSsrcB, 0x18));  // STAP-A: would switch at once
    EXPECT_TRUE(CRecorder::Get().HasLine("[0] ERROR: failed to reset remoteUser"));
    EXPECT_EQ(kSsrcA, remote.GetSSRC());
    EXPECT_EQ(1u, t.GetDrops().ssrcMismatch);
    EXPECT_EQ((std::vector<uint32_t>{10}), ListedSeqs());
}

TEST_F(TransportRemote, NewSsrcIsTakenAfterFiftyPacketsOrAtOnceForStapA) {
    struct Row {
        uint8_t first;
        int dropped;
    };
    for (Row r : {Row{0x41, 50}, Row{0x18, 0}}) {
        CRecorder::Get().Clear();
        t.StopReceive();
        remote.StopReceive();
        ASSERT_EQ(0, t.StartReceive());
        // Needed here because the switch resets the remote user, which succeeds only while its
        // reception is started.
        StartRemote();
        Deliver(Packet(10, 0, kSsrcA));
        // The drop counter is compared as a difference, so that drops from the row before do not
        // count.
        const uint64_t droppedBefore = t.GetDrops().ssrcMismatch;
        // Sends one packet more than are dropped. For 0x41 that is 900 to 950: fifty are dropped
        // and the 51st switches. For 0x18 the single packet 900 switches.
        for (int i = 0; i <= r.dropped; ++i) Deliver(Packet(static_cast<uint16_t>(900 + i), 0, kSsrcB, r.first));
        EXPECT_EQ(static_cast<uint64_t>(r.dropped), t.GetDrops().ssrcMismatch - droppedBefore) << int(r.first);
        EXPECT_EQ(kSsrcB, remote.GetSSRC()) << int(r.first);
        EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_FIRST_RTP)) << int(r.first);
        EXPECT_TRUE(CRecorder::Get().HasLine("change ssrc stop"));
        // The new stream's statistics start anew with the packet that
        // switched: it is the new source's first, on probation.
        RTP_RECV_STATS_S* stats = RTP_GetRtpRecvStats(t.m_hRtp.load());
        EXPECT_EQ(0u, stats->ui32Received.load());
        // The number right after the packet that switched, 951 or 901. As second in sequence it
        // ends the probation, so it becomes the base and the first one counted.
        const uint16_t next = static_cast<uint16_t>(901 + r.dropped);
        Deliver(Packet(next, 0, kSsrcB, r.first));
        EXPECT_EQ(1u, stats->ui32Received.load());
        EXPECT_EQ(kSsrcB, stats->ui32Ssrc.load());
        EXPECT_EQ(static_cast<uint32_t>(next), stats->ui32BaseSeq.load());
    }
}

// A packet of another SSRC that is dropped is counted apart: it enters
// neither the statistics nor the source that reports and feedback name.
TEST_F(TransportRemote, StrayPacketOfAnotherSsrcChangesNoReportOrFeedback) {
    RunListOnly();
    // Through the stack's socket, as the far end and the stray send them.
    CUdpSink far;
    const uint16_t port = static_cast<uint16_t>(t.m_pRtpSocketInfo->ui16LocalPort);
    RTP_RECV_STATS_S* stats = RTP_GetRtpRecvStats(t.m_hRtp.load());
    for (uint16_t s = 10; s < 20; ++s) far.SendTo(port, Packet(s, 0, kSsrcA));
    // Bounded waits for the stack's receive thread (not measured times).
    for (int i = 0; i < 2500 && stats->ui32ExtHighest.load() != 19; ++i) usleep(2000);
    ASSERT_EQ(19u, stats->ui32ExtHighest.load());
    // Kept from before the stray packet, so that the later checks show a change of exactly one,
    // caused by packet 20.
    const uint32_t received = stats->ui32Received.load();
    far.SendTo(port, Packet(5000, 0, kSsrcB));
    for (int i = 0; i < 2500 && t.GetDrops().ssrcMismatch == 0; ++i) usleep(2000);
    EXPECT_EQ(1u, t.GetDrops().ssrcMismatch);
    EXPECT_EQ(kSsrcA, stats->ui32Ssrc.load());
    EXPECT_EQ(received, stats->ui32Received.load());
    RTCP_STATS_S rtcp{};
    ASSERT_EQ(RTP_OK, RTP_GetRtcpStats(t.m_hRtcp.load(), &rtcp));
    EXPECT_EQ(kSsrcA, rtcp.ui32FarSsrc);
    // The report block and a PLI name the known source.
    RTP_RecoveryInfo(t.m_hRtcp.load(), 0, 1);
    unsigned char* packet = nullptr;
    int length = 0;
    ASSERT_EQ(RTP_OK, RTP_MakeRtcpPacket(t.m_hRtcp.load(), RTCP_KIND_RR | RTCP_KIND_SDES | RTCP_KIND_PLI, &packet,
                                         &length));
    // A receiver report with one block takes 8 + 24 = 32 bytes. The low five bits of its first
    // byte are the block count, and the block's SSRC starts at offset 8.
    ASSERT_GE(length, 32);
    ASSERT_EQ(1, packet[0] & 0x1F);
    EXPECT_EQ(kSsrcA, transporttest::Be32(packet + 8));
    bool pli = false;
    // Walks the compound packet. The length field counts 32-bit words less one, so the 32-byte
    // report holds 7 and the step is 4 * (7 + 1). Type 206 with format 1 is a PLI, with the media
    // source's SSRC at offset 8.
    for (int at = 0; at + 12 <= length; at += 4 * (transporttest::Be16(packet + at + 2) + 1)) {
        if (packet[at + 1] == 206 && (packet[at] & 0x1F) == 1) {
            pli = true;
            EXPECT_EQ(kSsrcA, transporttest::Be32(packet + at + 8));
        }
    }
    EXPECT_TRUE(pli);
    // The next packet of the stream goes on from where it was.
    far.SendTo(port, Packet(20, 0, kSsrcA));
    for (int i = 0; i < 2500 && stats->ui32Received.load() == received; ++i) usleep(2000);
    EXPECT_EQ(received + 1, stats->ui32Received.load());
    EXPECT_EQ(20u, stats->ui32ExtHighest.load());
    EXPECT_EQ(kSsrcA, stats->ui32Ssrc.load());
}

TEST_F(TransportRemote, NewSsrcIsTriedAfterHalfASecond) {
    RunListOnly();
    transporttest::CVirtualClockGuard clock(1000000);
    Deliver(Packet(10, 0, kSsrcA));
    // Starts the half second. Three strange packets are far below the fifty that would force a
    // change, so time alone decides: nothing is tried at exactly 500 ms, but it is at 501.
    Deliver(Packet(900, 0, kSsrcB));
    QOZVirtualClockAdvance(500);
    Deliver(Packet(901, 0, kSsrcB));
    EXPECT_FALSE(CRecorder::Get().HasLine("m_nSSRCMissmatchCnt"));
    QOZVirtualClockAdvance(1);
    Deliver(Packet(902, 0, kSsrcB));
    // Tried on the third packet (501 ms); reception is not started here, so
    // the reset fails and the known SSRC stays.
    EXPECT_TRUE(CRecorder::Get().HasLine("[0] transMgr->m_remoteUser->m_nSSRCMissmatchCnt = 3"));
    EXPECT_TRUE(CRecorder::Get().HasLine("[0] ERROR: failed to reset remoteUser"));
    EXPECT_EQ(kSsrcA, remote.GetSSRC());
    EXPECT_EQ(3u, t.GetDrops().ssrcMismatch);
}

TEST_F(TransportRemote, ReorderingModeSwitchesOnFallingSequences) {
    struct Row {
        std::vector<uint16_t> seqs;
        uint32_t mode;
    };
    std::vector<uint16_t> falling;
    for (int s = 39; s >= 30; --s) falling.push_back(static_cast<uint16_t>(s));
    // The same fall from 38 to 30 as above, but led by 9. It must leave the mode at 0.
    std::vector<uint16_t> withNine = {9, 38, 37, 36, 35, 34, 33, 32, 31, 30};
    std::vector<uint16_t> rising;
    for (int s = 30; s <= 39; ++s) rising.push_back(static_cast<uint16_t>(s));
    const Row rows[] = {{falling, 2}, {withNine, 0}, {rising, 0}};
    for (const Row& r : rows) {
        t.StopReceive();
        ASSERT_EQ(0, t.StartReceive());
        // The remote user is shared by the rows, so a mode set by the first would otherwise show
        // in the next.
        remote.SetReorderMode(0);
        RunListOnly();
        uint32_t ts = 100000;
        for (uint16_t s : r.seqs) {
            Deliver(Packet(s, ts, kSsrcA));
            // The direction comes from the ends of the row. 39 > 30 makes the stamps fall from
            // 100000 to 73000, whereas in the row led by 9 they rise, since 9 < 30, although its
            // later numbers fall.
            ts = r.seqs.front() > r.seqs.back() ? ts - 3000 : ts + 3000;
        }
        EXPECT_EQ(r.mode, remote.GetReorderMode()) << r.seqs.front();
    }
}

TEST_F(TransportRemote, DeclaredLossFreezesOnceAndAsksForAnIFrame) {
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
    EXPECT_EQ(1u, remote.GetFreezeFlags());
    EXPECT_TRUE(CRecorder::Get().HasLine("Intra frame is requested 2"));
    // With the flags already at 3, a further loss must not set them back to 1.
    remote.SetFreezeFlags(3);
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
    EXPECT_EQ(3u, remote.GetFreezeFlags());

    remote.SetFreezeFlags(0);
    // With QoS off a declared loss leaves the picture unfrozen.
    t.EnableQOS(false, nullptr);
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
    EXPECT_EQ(0u, remote.GetFreezeFlags());
}

TEST_F(TransportRemote, OrderedPacketCvoAndFreeze) {
    remote.SetSSRC(kSsrcA);
    // One element in the one-byte form that profile 0xBEDE announces: 0x10 is ID 1 with one data
    // byte, and two zero bytes fill the word. In 0x0B the low two bits give rotation 3 and bit
    // 0x08 the camera.
    const Bytes cvo3 = {0x10, 0x0B, 0x00, 0x00};  // rotation code 3, back camera
    const Bytes cvo1 = {0x10, 0x01, 0x00, 0x00};
    Ordered(Packet(1, 0, kSsrcA, 0x41, 0xBEDE, cvo3, true));
    EXPECT_EQ(3, remote.GetLastCVO());
    // Packets without the extension (all but a frame's last) change nothing.
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
    Ordered(Packet(2, 0, kSsrcA));
    EXPECT_EQ(3, remote.GetLastCVO());
    EXPECT_EQ(1u, remote.GetFreezeFlags());
    // The same orientation again while frozen changes nothing; only a different one, as in the
    // next packet, raises the flags from 1 to 3.
    Ordered(Packet(3, 0, kSsrcA, 0x41, 0xBEDE, cvo3, true));
    EXPECT_EQ(1u, remote.GetFreezeFlags());
    // A new orientation while frozen.
    Ordered(Packet(4, 0, kSsrcA, 0x41, 0xBEDE, cvo1, true));
    EXPECT_EQ(3u, remote.GetFreezeFlags());
    EXPECT_EQ(1, remote.GetLastCVO());
    EXPECT_TRUE(CRecorder::Get().HasLine("cvo change and packet loss. wait i frame"));
    EXPECT_EQ(0u, t.GetDrops().malformed);
}

TEST_F(TransportRemote, OrderedPacketChecksDrop) {
    remote.SetSSRC(kSsrcA);
    const uint64_t before = t.GetDrops().malformed;
    // Each of the four bad inputs up to the null packet adds exactly one to malformed. The wrong
    // SSRC after them is counted separately, under ssrcMismatch.
    Ordered(Packet(1, 0, kSsrcA, 0x41, 0x1000, Bytes{0x01, 0x01, 0x0B, 0x00}));
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]profile 0x1000"));
    Bytes v1 = Packet(2, 0, kSsrcA);
    // The version sits in the top two bits, so 0x40 reads as version 1, where 0x80 would be 2.
    v1[0] = 0x40;
    Ordered(v1);
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]RTP_GetRtpVersion fail. rtpVersion should be 2"));
    Bytes headerOnly = Packet(3, 0, kSsrcA);
    headerOnly.resize(12);
    Ordered(headerOnly);
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]Payload size is 0"));
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_PACKET, nullptr, 0, nullptr);
    EXPECT_TRUE(CRecorder::Get().HasLine("[F#]_put_packet_to_buffer fail, size=0"));
    EXPECT_EQ(before + 4, t.GetDrops().malformed);
    Ordered(Packet(4, 0, kSsrcB));
    EXPECT_TRUE(CRecorder::Get().HasLine("does not match with remoteUser's SSRC"));
    EXPECT_EQ(1u, t.GetDrops().ssrcMismatch);
    EXPECT_EQ(0, remote.GetDepackPacketCount());
}

TEST_F(TransportRemote, IFrameWishIsSentOnceAndRttIsAnswered) {
    remote.SetSSRC(kSsrcA);
    // The wish is only noted here; the next ordered packet sends the request and clears it. Its
    // log line ends in 1, whereas a request after a loss ends in 2.
    remote.RequestIFrame();
    Ordered(Packet(1, 0, kSsrcA));
    EXPECT_FALSE(remote.IsIFrameRequested());
    EXPECT_TRUE(CRecorder::Get().HasLine("Intra frame is requested 1"));
    // Preset to a value other than 0, so that the 0 read back shows the callback wrote it.
    uint32_t rtt = 0xFFFFFFFF;
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_QOS_QUERY, nullptr, 0, &rtt);
    EXPECT_EQ(0u, rtt);  // no report exchanged yet
    t.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_QOS_QUERY, nullptr, 0, nullptr);
}

TEST_F(TransportRemote, DepacketiserGetsThePayloadAndTheRecordsAreFreed) {
    StartRemote();
    remote.SetSSRC(kSsrcA);
    // Three packets with one time stamp and the marker on the last make up a single frame. A
    // packet count of 0 afterwards shows that no record was left waiting.
    for (uint16_t s = 1; s <= 3; ++s) Ordered(Packet(s, 3000, kSsrcA, 0x41, 0, {}, s == 3));
    EXPECT_EQ(0, remote.GetDepackPacketCount());
    RTP_DEP_STATS_S stats{};
    ASSERT_EQ(0, rtp_dep_get_stats(remote.GetDepacketizer(), &stats));
    EXPECT_EQ(1u, stats.frames);
    EXPECT_EQ(0u, stats.badPackets);
    EXPECT_EQ(0u, stats.lostPackets);
}

TEST_F(TransportRemote, TwoTransportsCarryFramesWithTheirOrientation) {
    StartRemote();
    // The far end: its packets go to this transport's RTP port.
    CTransportPeer far;
    // RTP goes straight to the port of the transport under test, while the far end's RTCP ends in
    // the sink.
    transporttest::Address(far, static_cast<uint16_t>(t.m_pRtpSocketInfo->ui16LocalPort), rtcpSink.Port());
    far.SetSendPayloadFormat(kPt);
    far.SetCVOGranularity(1, 1);
    ASSERT_EQ(0, far.StartReceive());
    void* packetiser = transporttest::MakeH264Packetiser(far, 1000);
    ASSERT_NE(nullptr, packetiser);
    Bytes unit = {0, 0, 0, 1, 0x41};
    // At 2500 bytes the unit cannot travel in one packet, as the receive side refuses datagrams of
    // 1600 bytes. Each frame therefore has to be split and put together again.
    unit.resize(2500, 0x33);
    constexpr uint32_t kFrames = 5;
    for (uint32_t f = 0; f < kFrames; ++f) {
        RTP_MEDIA_DSC d{};
        d.pData = unit.data();
        d.nLength = static_cast<int32_t>(unit.size());
        d.nMarker = 1;
        d.nCvo = 0x02;
        d.nCvoFlag = 1;
        // 66 ms apart, about the 15 frames per second given in the receive profile.
        d.nCaptureTime = 1000 + 66 * f;
        ASSERT_EQ(0, rtp_pack_put(packetiser, &d));
    }
    rtp_pack_delete(packetiser);
    // Bounded wait for the receive and reorder threads (not a measured time).
    RTP_DEP_STATS_S stats{};
    for (int i = 0; i < 2500; ++i) {
        rtp_dep_get_stats(remote.GetDepacketizer(), &stats);
        if (stats.frames >= kFrames) break;
        usleep(2000);
    }
    EXPECT_EQ(kFrames, stats.frames);
    EXPECT_EQ(0u, stats.lostPackets);
    EXPECT_EQ(0u, stats.badPackets);
    EXPECT_EQ(far.GetLocalSSRC(), remote.GetSSRC());
    // The orientation 0x02 given to the packetiser has crossed the wire and come out of the header
    // extension.
    EXPECT_EQ(2, remote.GetLastCVO());
    EXPECT_EQ(1, CRecorder::Get().Count(KMR_EVT_FIRST_RTP));
    // This transport is local to the test, so TearDown does not stop it.
    far.StopReceive();
}

}  // namespace
