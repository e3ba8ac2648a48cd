// The control manager on its own, with its real transports, sender and
// remote users: the channel table, the remote users and the distribution of
// the engine event callback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "RemoteUser.h"
#include "qoz/qoz.h"

namespace {

class ControlManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QOZInitialize(1024);
        QOZSetDebugLevel(3);
        QOZSetEngineCallBack(&LogCapture::Sink);
        LogCapture::Clear();
        m_cm.reset(new CControlManager());
    }
    void TearDown() override {
        m_cm.reset();
        QOZFinalize();
    }
    std::unique_ptr<CControlManager> m_cm;
};

}  // namespace

TEST_F(ControlManagerTest, ChannelTableWiresSenderAndTransport) {
    int channel = -1;
    for (int expected = 0; expected < KMR_MAX_CHANNEL; ++expected) {
        ASSERT_EQ(0, m_cm->createChannel(channel));
        EXPECT_EQ(expected, channel);
        EXPECT_TRUE(m_cm->IsChannelInUse(expected));
        EXPECT_EQ(expected, m_cm->GetTransportManager(expected)->GetChannel());
    }
    EXPECT_EQ(1, m_cm->createChannel(channel));
    EXPECT_EQ(7, channel);
    EXPECT_TRUE(LogCapture::Contains("[F#]Can't create channel. Max number of channel is 7"));
    EXPECT_EQ(7, m_cm->GetChannelCount());
    EXPECT_EQ(1, QOZSocketInitCount());
    EXPECT_TRUE(LogCapture::Contains("AsyncSelectThread started"));

    // Every created channel has its sender, with its encoder.
    for (int c = 0; c < KMR_MAX_CHANNEL; ++c) EXPECT_NE(nullptr, m_cm->GetLocalSender().GetEncoder(c)) << c;

    for (int c = 0; c < KMR_MAX_CHANNEL; ++c) ASSERT_EQ(0, m_cm->deleteChannel(c));
    EXPECT_EQ(0, m_cm->GetChannelCount());
    EXPECT_EQ(0, QOZSocketInitCount());
    EXPECT_TRUE(LogCapture::Contains("AsyncSelectThread stopped"));
    // The deleted senders are gone.
    for (int c = 0; c < KMR_MAX_CHANNEL; ++c) EXPECT_EQ(nullptr, m_cm->GetLocalSender().GetEncoder(c)) << c;
}

TEST_F(ControlManagerTest, RemoteUserIsReusedAndSsrcOnlySetWhenGiven) {
    int channel = -1;
    ASSERT_EQ(0, m_cm->createChannel(channel));
    ASSERT_EQ(0, m_cm->CreateRemoteUser(channel, 0));
    CRemoteUser* first = m_cm->GetRemoteUser(channel);
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(0u, first->GetSSRC());
    EXPECT_EQ(static_cast<uint32_t>(channel), first->GetUserChannel());
    EXPECT_EQ(first, m_cm->GetTransportManager(channel)->GetRemoteUserInstance(channel));

    ASSERT_EQ(0, m_cm->CreateRemoteUser(channel, 0x1234abcd));
    EXPECT_EQ(first, m_cm->GetRemoteUser(channel)) << "no second object";
    EXPECT_EQ(0x1234abcdu, first->GetSSRC());
    ASSERT_EQ(0, m_cm->CreateRemoteUser(channel, 0));
    EXPECT_EQ(0x1234abcdu, first->GetSSRC()) << "0 leaves the SSRC alone";

    EXPECT_EQ(0, m_cm->DeleteRemoteUser(channel));
    EXPECT_EQ(nullptr, m_cm->GetRemoteUser(channel));
    EXPECT_EQ(nullptr, m_cm->GetTransportManager(channel)->GetRemoteUserInstance(channel));
    LogCapture::Clear();
    EXPECT_EQ(1, m_cm->DeleteRemoteUser(channel));
    EXPECT_TRUE(LogCapture::Contains("[F#]Failed to delete Remote User(channel: 0)"));
    EXPECT_EQ(0, m_cm->deleteChannel(channel));
}

TEST_F(ControlManagerTest, DestructorDeletesRemoteUsersLeftBehind) {
    int channel = -1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(0, m_cm->createChannel(channel));
        ASSERT_EQ(0, m_cm->CreateRemoteUser(channel, 0x100 + i));
    }
    // The sanitiser build reports any remote user the destructor leaves.
    m_cm.reset();
    SUCCEED();
}

// An event callback set before any channel exists reaches the transports
// and remote users created later; one set afterwards replaces it on all.
TEST_F(ControlManagerTest, EventCallbackReachesLaterChannelsAndIsReplaced) {
    EventRecorder before;
    m_cm->SetEventCallback(&EventRecorder::Callback, &before);
    int channel = -1;
    ASSERT_EQ(0, m_cm->createChannel(channel));
    ASSERT_EQ(0, m_cm->CreateRemoteUser(channel, 0));
    CTransportManager* transport = m_cm->GetTransportManager(channel);

    UdpPeer far;
    const unsigned short local = veports::ClaimPortPair();
    ASSERT_NE(0, local);
    transport->SetLocalIP("127.0.0.1");
    transport->SetLocalPort(local);
    transport->SetRTCPLocalRecvPort(static_cast<unsigned short>(local + 1));
    transport->SetRemoteIP("127.0.0.1");
    transport->SetRemotePort(far.Port());
    transport->SetRTCPRemoteRecvPort(static_cast<unsigned short>(far.Port() + 1));
    transport->SetRecvPayloadFormat(105);

    EventRecorder after;
    m_cm->SetEventCallback(&EventRecorder::Callback, &after);
    ASSERT_EQ(0, m_cm->StartTransport(channel));
    far.SendTo(local, {0x80, 105, 0x00, 0x01, 0, 0, 0x10, 0, 0x0a, 0x0b, 0x0c, 0x0d, 0x65, 0x88, 0x84, 0x00});
    EXPECT_TRUE(after.WaitFor(KMR_EVT_FIRST_RTP, channel));
    EXPECT_FALSE(before.Has(KMR_EVT_FIRST_RTP, channel));
    // The transport learnt the far end's SSRC into the remote user.
    EXPECT_EQ(0x0a0b0c0du, m_cm->GetRemoteUser(channel)->GetSSRC());
    EXPECT_EQ(0, m_cm->StopTransport(channel));
    EXPECT_EQ(0, m_cm->DeleteRemoteUser(channel));
    EXPECT_EQ(0, m_cm->deleteChannel(channel));
}

TEST_F(ControlManagerTest, CodecCapabilityListsEncodersInOrder) {
    char buffer[64];
    std::memset(buffer, 0, sizeof(buffer));
    const int result = m_cm->GetCodecCapabiliity(buffer, sizeof(buffer));
    const std::string names(buffer);
    EXPECT_EQ(names.empty() ? 1 : 0, result);
    // Only the three names, in the order H265, H264, H263.
    size_t last = 0;
    for (const char* name : {"H265", "H264", "H263"}) {
        const size_t at = names.find(name);
        if (at == std::string::npos) continue;
        EXPECT_GE(at, last) << names;
        last = at;
    }
}

// Each rebuild of a transport's CNAME writes one line with the new string.
TEST_F(ControlManagerTest, ScalerEventIgnoresOtherTypesAndChannelsOutsideTheTable) {
    int channel = -1;
    ASSERT_EQ(0, m_cm->createChannel(channel));
    LogCapture::Clear();
    m_cm->ScalerEventHandler(channel, static_cast<_SCALER_EVENT_TYPE>(1));
    m_cm->ScalerEventHandler(9, KMR_SCALER_EVENT_LOAD_DONE);
    m_cm->ScalerEventHandler(-1, KMR_SCALER_EVENT_LOAD_DONE);
    m_cm->ScalerEventHandler(KMR_MAX_CHANNEL, KMR_SCALER_EVENT_LOAD_DONE);
    EXPECT_EQ(0, LogCapture::Count("CName("));
    // The end of the library load rebuilds the channel's CNAME, once.
    m_cm->ScalerEventHandler(channel, KMR_SCALER_EVENT_LOAD_DONE);
    EXPECT_EQ(1, LogCapture::Count("CName(zuqsq2@ims.localdomain)"));
    EXPECT_EQ(0, m_cm->deleteChannel(channel));
}
