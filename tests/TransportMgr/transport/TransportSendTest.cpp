// The send road with the real payload packetiser and the real stack: what
// reaches a UDP socket on 127.0.0.1 (marker, CVO extension on the last
// packet only, payload intact), the keep-alive, the send history on the
// virtual clock, and SRTP with real libsrtp.
#include <gtest/gtest.h>

#include <cstring>

#include "TransportTestSupport.h"
#include "rtppayload/rtp_payload.h"

using transporttest::Be16;
using transporttest::Be32;
using transporttest::Bytes;
using transporttest::CTransportPeer;
using transporttest::CUdpSink;

namespace {

constexpr int kPayloadType = 100;

// One H.264 IDR NAL unit of size bytes (start code included).
Bytes IdrUnit(size_t size) {
    Bytes unit = {0, 0, 0, 1, 0x65};
    for (size_t i = unit.size(); i < size; ++i) unit.push_back(static_cast<uint8_t>(i * 7 + 3));
    return unit;
}

class TransportSend : public ::testing::Test {
protected:
    void SetUp() override {
        transporttest::Address(t, sink.Port(), rtcpSink.Port());
        t.SetSendPayloadFormat(kPayloadType);
    }
    void TearDown() override {
        if (packetiser) rtp_pack_delete(packetiser);
    }
    void MakePacketiser(uint32_t maxPayload) {
        packetiser = transporttest::MakeH264Packetiser(t, maxPayload);
        ASSERT_NE(nullptr, packetiser);
    }
    void SendFrame(const Bytes& unit, int cvo, bool cvoFlag, int64_t captureMs) {
        RTP_MEDIA_DSC d{};
        d.pData = unit.data();
        d.nLength = static_cast<int32_t>(unit.size());
        d.nMarker = 1;
        d.nCvo = cvo;
        d.nCvoFlag = cvoFlag ? 1 : 0;
        d.nCaptureTime = captureMs;
        ASSERT_EQ(0, rtp_pack_put(packetiser, &d));
    }
    std::vector<Bytes> Receive(size_t count) {
        std::vector<Bytes> out;
        CUdpSink::Datagram d;
        while (out.size() < count && sink.Receive(d)) out.push_back(d.bytes);
        return out;
    }
    // Joins the FU-A payloads of a frame back into the NAL unit.
    static Bytes JoinFuA(const std::vector<Bytes>& packets) {
        Bytes nal;
        for (const Bytes& p : packets) {
            const size_t header = (p[0] & 0x10) ? 12u + 4u + 4u * Be16(&p[14]) : 12u;
            EXPECT_EQ(28, p[header] & 0x1F);
            if (p[header + 1] & 0x80) nal.push_back(static_cast<uint8_t>((p[header] & 0xE0) | (p[header + 1] & 0x1F)));
            nal.insert(nal.end(), p.begin() + static_cast<long>(header) + 2, p.end());
        }
        return nal;
    }

    transporttest::CPlatform platform;
    CUdpSink sink, rtcpSink;
    CTransportPeer t;
    void* packetiser = nullptr;
};

TEST_F(TransportSend, FrameCarriesCvoOnItsLastPacketOnly) {
    t.SetCVOGranularity(1, 0x17);  // only the low four bits are the element id
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(500);
    const Bytes unit = IdrUnit(1204);
    SendFrame(unit, 0x0B, true, 1000);
    const std::vector<Bytes> packets = Receive(3);
    ASSERT_EQ(3u, packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        const Bytes& p = packets[i];
        const bool last = i == packets.size() - 1;
        EXPECT_EQ(last ? 0x90 : 0x80, p[0]) << i;
        EXPECT_EQ((last ? 0x80 : 0x00) | kPayloadType, p[1]) << i;
        EXPECT_EQ(static_cast<uint16_t>(Be16(&packets[0][2]) + i), Be16(&p[2])) << i;
        EXPECT_EQ(Be32(&packets[0][4]), Be32(&p[4])) << i;
        EXPECT_EQ(t.GetLocalSSRC(), Be32(&p[8])) << i;
    }
    const Bytes ext(packets[2].begin() + 12, packets[2].begin() + 20);
    EXPECT_EQ((Bytes{0xBE, 0xDE, 0x00, 0x01, 0x70, 0x0B, 0x00, 0x00}), ext);
    // Header and extension were written in front of the payload, not over it.
    EXPECT_EQ(Bytes(unit.begin() + 4, unit.end()), JoinFuA(packets));
    EXPECT_EQ(0u, t.GetDrops().sendRefused);
}

TEST_F(TransportSend, NoExtensionWhileCvoIsOff) {
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(500);
    const Bytes unit = IdrUnit(900);
    SendFrame(unit, 0x01, false, 40);
    const std::vector<Bytes> packets = Receive(2);
    ASSERT_EQ(2u, packets.size());
    EXPECT_EQ(0x80, packets[0][0]);
    EXPECT_EQ(0x80, packets[1][0]);
    EXPECT_EQ(0x80 | kPayloadType, packets[1][1]);
    EXPECT_EQ(Bytes(unit.begin() + 4, unit.end()), JoinFuA(packets));
}

TEST_F(TransportSend, PacketiserAndTransportDisagreeingOnCvo) {
    struct Row {
        int cvoMode;    // the transport's
        bool cvoFlag;   // the packetiser's
        uint8_t lastFirstByte;
    };
    // No room for the extension: the packet goes without it, payload intact;
    // room but no extension due: the room is closed up.
    const Row rows[] = {{1, false, 0x80}, {0, true, 0x80}, {1, true, 0x90}};
    for (const Row& r : rows) {
        t.StopReceive();
        t.SetCVOGranularity(r.cvoMode, 3);
        ASSERT_EQ(0, t.StartReceive());
        if (packetiser) rtp_pack_delete(packetiser);
        MakePacketiser(500);
        const Bytes unit = IdrUnit(900);
        SendFrame(unit, 0x01, r.cvoFlag, 40);
        const std::vector<Bytes> packets = Receive(2);
        ASSERT_EQ(2u, packets.size());
        EXPECT_EQ(r.lastFirstByte, packets[1][0]) << r.cvoMode << r.cvoFlag;
        EXPECT_EQ(Bytes(unit.begin() + 4, unit.end()), JoinFuA(packets)) << r.cvoMode << r.cvoFlag;
    }
    EXPECT_EQ(1u, t.GetDrops().cvoRoomMissing);
    EXPECT_EQ(0u, t.GetDrops().sendRefused);
}

TEST_F(TransportSend, KeepAliveIsABareHeaderWithTheNextSequenceNumber) {
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(1200);
    SendFrame(IdrUnit(300), 0, false, 500);
    const std::vector<Bytes> video = Receive(1);
    ASSERT_EQ(1u, video.size());
    t.SendKeepAlive();
    const std::vector<Bytes> keepAlive = Receive(1);
    ASSERT_EQ(1u, keepAlive.size());
    const Bytes& k = keepAlive[0];
    ASSERT_EQ(12u, k.size());
    EXPECT_EQ(0x80, k[0]);
    EXPECT_EQ(0x14, k[1]);
    const uint16_t next = static_cast<uint16_t>(Be16(&video[0][2]) + 1);
    EXPECT_EQ(next, Be16(&k[2]));
    EXPECT_EQ(Be32(&video[0][4]), Be32(&k[4]));
    EXPECT_EQ(t.GetLocalSSRC(), Be32(&k[8]));
    // Not counted as a packet of the stream: the next video packet has the
    // same number.
    SendFrame(IdrUnit(300), 0, false, 540);
    const std::vector<Bytes> after = Receive(1);
    ASSERT_EQ(1u, after.size());
    EXPECT_EQ(next, Be16(&after[0][2]));
}

TEST_F(TransportSend, KeepAliveWithoutSessionSendsNothing) {
    t.SendKeepAlive();  // no mutex, no session: a log line only
    CUdpSink::Datagram d;
    EXPECT_FALSE(sink.Receive(d, 0));
}

TEST_F(TransportSend, SendHistoryKeepsHalfASecond) {
    t.SetAVPFType(1, KMR_AVPF_GENERIC_NACK);
    ASSERT_EQ(0, t.StartReceive());
    // Declared after the transport: the clock is switched off before the
    // transport's destructor stops the retransmission threads.
    transporttest::CVirtualClockGuard clock(100000);
    MakePacketiser(1200);
    SendFrame(IdrUnit(300), 0, false, 0);
    EXPECT_EQ(1, t.m_pSendHistory->Size());
    QOZVirtualClockAdvance(400);
    SendFrame(IdrUnit(300), 0, false, 400);
    EXPECT_EQ(2, t.m_pSendHistory->Size());
    QOZVirtualClockAdvance(200);  // the first is 600 ms old now
    SendFrame(IdrUnit(300), 0, false, 600);
    EXPECT_EQ(2, t.m_pSendHistory->Size());
    s_NorvelVTdata head;
    ASSERT_EQ(1, t.m_pSendHistory->ReadData(&head, false, 0, 0, 0));
    const std::vector<Bytes> sent = Receive(3);
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(Be16(&sent[1][2]), head.sequenceNumber);
    EXPECT_EQ(sent[1].size(), head.size);
    EXPECT_EQ(0, std::memcmp(sent[1].data(), head.buf, head.size));
    EXPECT_EQ(1u, head.kind);  // H.264 IDR
    head.buf = nullptr;
}

TEST_F(TransportSend, NoHistoryWhileRetransmissionIsOff) {
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(1200);
    SendFrame(IdrUnit(300), 0, false, 0);
    EXPECT_EQ(0, t.m_pSendHistory->Size());
    EXPECT_EQ(1u, Receive(1).size());
}

TEST_F(TransportSend, SrtpProtectsVideoButNotTheKeepAlive) {
    char key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<char>(0x40 + i);
    t.SetSRTPOn(true);
    t.SetSRTCPOn(true);
    ASSERT_EQ(0, t.EnableSendSRTP(1, key, sizeof(key)));
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(1200);
    const Bytes unit = IdrUnit(300);
    SendFrame(unit, 0, false, 0);
    t.SendKeepAlive();
    const std::vector<Bytes> sent = Receive(2);
    ASSERT_EQ(2u, sent.size());
    const Bytes& video = sent[0];
    ASSERT_EQ(12u + (unit.size() - 4) + 10u, video.size());  // AES_CM_128_HMAC_SHA1_80 tag
    EXPECT_NE(0, std::memcmp(video.data() + 12, unit.data() + 4, unit.size() - 4));
    EXPECT_EQ(12u, sent[1].size());
    EXPECT_EQ(0x14, sent[1][1]);

    // A second transport with the same key takes it in; one changed byte
    // and it is dropped and counted.
    CTransportPeer b;
    transporttest::Address(b, sink.Port(), rtcpSink.Port());
    b.SetRecvPayloadFormat(kPayloadType);
    b.SetSRTPOn(true);
    ASSERT_EQ(0, b.EnableRecvSRTP(1, key, sizeof(key)));
    ASSERT_EQ(0, b.StartReceive());
    for (int tamper = 0; tamper < 2; ++tamper) {
        Bytes copy = video;
        if (tamper) copy[20] ^= 1;
        std::memcpy(b.m_aRtpRecvBuffer, copy.data(), copy.size());
        RTP_RECV_NOTICE_S notice{b.m_aRtpRecvBuffer, static_cast<uint32_t>(copy.size())};
        CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, &b, &notice, nullptr);
        if (!tamper) {
            EXPECT_EQ(12u + unit.size() - 4, notice.ui32Length);
        }
    }
    EXPECT_EQ(12u + unit.size() - 4, b.m_nBytesReceived.load());
    EXPECT_EQ(1u, b.GetDrops().srtp);
    b.StopReceive();
}

TEST_F(TransportSend, SrtpOnWithoutContextSendsNothing) {
    t.SetSRTPOn(true);
    ASSERT_EQ(0, t.StartReceive());
    MakePacketiser(1200);
    SendFrame(IdrUnit(300), 0, false, 0);
    t.SendKeepAlive();
    const std::vector<Bytes> sent = Receive(1);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(12u, sent[0].size());  // only the keep-alive
    EXPECT_EQ(1u, t.GetDrops().sendRefused);
}

}  // namespace
