// Sessions over the real engine on 127.0.0.1: start and stop, refusals, the
// unwinding of a failed start, hold, resume and direction changes, and the
// session type chosen from the id.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "AdapterFixture.h"
#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "TransportManager.h"
#include "camera/CameraTesting.h"

using namespace kivotest;

namespace {

// True while someone holds the UDP port on 127.0.0.1.
bool PortTaken(int port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool taken = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0;
    close(s);
    return taken;
}

}  // namespace

TEST_F(AdapterTest, TwoSessionsOnLoopbackStartAndStop) {
    const int portA = veports::ClaimPortPair();
    const int portB = veports::ClaimPortPair();
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);
    ASSERT_NE(portA, portB);
    SessionConfig a(portA, portB);
    SessionConfig b(portB, portA);
    ASSERT_EQ(KivoStartChannel(adapter, 10, 3, &a.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 11, 3, &b.info), 0);
    EXPECT_EQ(CountLogged("[E#] CHBS : sessionId=10"), 1);
    EXPECT_EQ(CountLogged("[E#] CHBS : sessionId=11"), 1);
    const int channelA = ChannelOf(10);
    const int channelB = ChannelOf(11);
    ASSERT_GE(channelA, 0);
    ASSERT_GE(channelB, 0);
    EXPECT_NE(channelA, channelB);
    // Both transports hold their RTP and RTCP ports.
    EXPECT_TRUE(PortTaken(portA));
    EXPECT_TRUE(PortTaken(portA + 1));
    EXPECT_TRUE(PortTaken(portB));
    EXPECT_EQ(concrete->getSendingSessionId(), 10);

    EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
    EXPECT_EQ(CountLogged("[E#] CHES : sessionId=10"), 1);
    EXPECT_FALSE(PortTaken(portA));
    EXPECT_FALSE(PortTaken(portB));
    EXPECT_EQ(ChannelOf(10), -1);
    EXPECT_EQ(KivoStopChannel(adapter, 10), -1);
    EXPECT_EQ(concrete->getSendingSessionId(), -1);
}

TEST_F(AdapterTest, AKnownSessionIdIsRefusedAndLeftRunning) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 30, 3, &config.info), 0);
    const int channel = ChannelOf(30);
    EXPECT_EQ(KivoStartChannel(adapter, 30, 2, &config.info), -1);
    EXPECT_EQ(CountLogged("[E#] CHBF : Start already!! (sessionId=30)"), 1);
    EXPECT_EQ(ChannelOf(30), channel);
    EXPECT_EQ(concrete->getSendingSessionId(), 30);
    EXPECT_EQ(KivoStopChannel(adapter, 30), 0);
}

TEST_F(AdapterTest, AFailedStartUnwindsTheChannelAndTheRecord) {
    SessionConfig bad(veports::ClaimPortPair(), veports::ClaimPortPair());
    bad.codec.name = "h264";  // no such codec: the codec step fails
    // More failed starts than there are channels: each gives its channel back.
    for (int i = 0; i < KMR_MAX_CHANNEL + 1; ++i) {
        ASSERT_EQ(KivoStartChannel(adapter, 50, 3, &bad.info), -1) << i;
        EXPECT_EQ(ChannelOf(50), -1);
    }
    EXPECT_EQ(CountLogged("[F#][Kivo] Fail ->Transition completed"), KMR_MAX_CHANNEL + 1);
    EXPECT_EQ(KivoStartChannel(adapter, 50, 3, nullptr), -1);
    KivoConfigInfo noConnection = bad.info;
    noConnection.ConnectionInfo = nullptr;
    EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &noConnection), -1);
    EXPECT_EQ(CountLogged("[F#][Kivo] KivoConfigInfo.ConnectionInfo is NULL!!"), 1);

    SessionConfig good(veports::ClaimPortPair(), veports::ClaimPortPair());
    EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &good.info), 0);
    EXPECT_GE(ChannelOf(50), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 50), 0);
}

TEST_F(AdapterTest, HoldResumeAndDirectionChangeFollowTheStateMachine) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 20, 3, &config.info), 0);
    EXPECT_EQ(concrete->getSendingSessionId(), 20);
    EXPECT_EQ(concrete->getReceivedSessionId(), 20);

    EXPECT_EQ(KivoHoldChannel(adapter, 20), 0);
    EXPECT_EQ(concrete->getSendingSessionId(), -1);
    EXPECT_EQ(concrete->getReceivedSessionId(), -1);
    EXPECT_EQ(KivoHoldChannel(adapter, 20), 0);  // nothing to stop: still 0
    // A direction change while held takes effect on resume.
    EXPECT_EQ(KivoModifyCall(adapter, 20, 2), 0);
    EXPECT_EQ(concrete->getReceivedSessionId(), -1);
    EXPECT_EQ(KivoResumeChannel(adapter, 20), 0);
    EXPECT_EQ(CountLogged("[E#] CHRS : sessionId=20"), 1);
    EXPECT_EQ(concrete->getSendingSessionId(), -1);
    EXPECT_EQ(concrete->getReceivedSessionId(), 20);
    // Resuming a running session: the engine refuses the second start.
    EXPECT_EQ(KivoResumeChannel(adapter, 20), -1);
    EXPECT_EQ(CountLogged("[E#] CHRF : KMR_StartFDSR() Failed"), 1);

    EXPECT_EQ(KivoModifyCall(adapter, 20, 3), 0);
    EXPECT_EQ(concrete->getSendingSessionId(), 20);
    EXPECT_EQ(KivoModifyCall(adapter, 20, 1), 0);
    EXPECT_EQ(concrete->getReceivedSessionId(), -1);
    EXPECT_EQ(KivoModifyCall(adapter, 20, 0), -1);
    EXPECT_EQ(KivoModifyCall(adapter, 77, 3), -1);
    EXPECT_EQ(KivoHoldChannel(adapter, 77), -1);
    EXPECT_EQ(KivoResumeChannel(adapter, 77), -1);
    EXPECT_EQ(KivoStopChannel(adapter, 20), 0);
}

TEST_F(AdapterTest, AnInactiveStartComesAliveOnlyThroughADirectionChangeAndResume) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 21, 0, &config.info), 0);
    EXPECT_EQ(concrete->getReceivedSessionId(), -1);
    EXPECT_EQ(KivoResumeChannel(adapter, 21), 0);  // inactive stays inactive
    EXPECT_EQ(concrete->getReceivedSessionId(), -1);
    EXPECT_EQ(KivoModifyCall(adapter, 21, 3), 0);
    EXPECT_EQ(KivoResumeChannel(adapter, 21), 0);
    EXPECT_EQ(concrete->getSendingSessionId(), 21);
    EXPECT_EQ(KivoStopChannel(adapter, 21), 0);
}

TEST_F(AdapterTest, AFailedCodecChangeLeavesTheMediaStopped) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 60, 3, &config.info), 0);
    const int channel = ChannelOf(60);
    ASSERT_GE(channel, 0);
    // A still image asked for before any preview holds the camera without
    // opening it; a camera that cannot be opened then fails the camera
    // restart of the codec change, after the media were stopped for it.
    KivoSendStillImage(adapter, 60, true, "/sdcard/no-such-still-image.jpg");
    camera_testing::FailCall(camera_testing::Op::kManagerCreate, 0, -1);
    config.codec.width = 480;
    config.codec.height = 640;
    EXPECT_EQ(KivoModifyChannel(adapter, 60, &config.info), -1);
    EXPECT_EQ(CountLogged("[F#][Kivo] KMR_SetInputSource() Failed!! -> Exit"), 1);
    camera_testing::ClearFailures();
    // Stopped media take a new start; running ones would refuse it.
    EXPECT_EQ(concrete->GetEngine()->KMR_StartFDSR(channel, KMR_STATUS_SENDRECV), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 60), 0);
    camera_testing::Reset();
}

TEST_F(AdapterTest, SessionIdRangesGiveTheSessionType) {
    struct Row {
        int id;
        KMR_SESSION_TYPE type;
    };
    const Row rows[] = {{5, KMR_SESSION_TYPE_0}, {7, KMR_SESSION_TYPE_DEFAULT}, {999, KMR_SESSION_TYPE_DEFAULT},
                        {1000, KMR_SESSION_TYPE_PTT}};
    CControlManager* control = concrete->GetEngine()->GetControlManager();
    ASSERT_NE(control, nullptr);
    for (const Row& row : rows) {
        SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
        ASSERT_EQ(KivoStartChannel(adapter, row.id, 3, &config.info), 0) << row.id;
        const int channel = ChannelOf(row.id);
        ASSERT_GE(channel, 0);
        EXPECT_EQ(control->GetTransportManager(channel)->GetSessionType(), row.type) << row.id;
        EXPECT_EQ(KivoStopChannel(adapter, row.id), 0);
    }
}

TEST_F(AdapterTest, ARotationOutsideTheQuarterTurnsIsRefusedAndLaterSessionsStillStart) {
    EXPECT_EQ(KivoSetRotation(adapter, 1), 0);
    EXPECT_EQ(KivoSetRotation(adapter, 4), -1);
    EXPECT_EQ(KivoSetRotation(adapter, -1), -1);
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    EXPECT_EQ(KivoStartChannel(adapter, 33, 3, &config.info), 0);  // its QoS step sets the orientation
    EXPECT_EQ(KivoStopChannel(adapter, 33), 0);
}

// A resume has found its session's channel and is slow in its camera
// restart when another client thread stops the session and the next
// session is given the channel back. The stop waits until the resume is
// done: the resume never starts the media of a channel given back, which
// the next session may hold already.
TEST_F(AdapterTest, AResumeThatMeetsTheStopOfItsSessionLeavesTheChannelClean) {
    ClientSurfaces surfaces;
    ASSERT_TRUE(ShowFrontCamera(adapter, surfaces, 10));
    SessionConfig resumed(veports::ClaimPortPair(), veports::ClaimPortPair());
    SessionConfig larger(veports::ClaimPortPair(), veports::ClaimPortPair());
    larger.codec.width = 640;
    larger.codec.height = 480;
    ASSERT_EQ(KivoStartChannel(adapter, 10, 3, &resumed.info), 0);
    ASSERT_EQ(KivoHoldChannel(adapter, 10), 0);
    // The camera now runs at the other session's size: the resume of the
    // first restarts it at its own, and the camera takes its time to open.
    ASSERT_EQ(KivoStartChannel(adapter, 11, 3, &larger.info), 0);
    camera_testing::ClearCallLog();
    camera_testing::SetOpenDelay(1000);
    auto opening = [] {
        for (const std::string& call : camera_testing::CallLog())
            if (call.find("ACameraManager_openCamera") != std::string::npos) return true;
        return false;
    };
    TakeLogged();
    std::thread resume([&] { KivoResumeChannel(adapter, 10); });
    const bool reopened = vetest::Eventually(opening);
    EXPECT_TRUE(reopened) << "the resume did not restart the camera";
    EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
    EXPECT_EQ(ChannelOf(10), -1);
    // The next session, given the channel back, starts while the resume may
    // still be on its way: the resume leaves the channel alone.
    SessionConfig next(veports::ClaimPortPair(), veports::ClaimPortPair());
    EXPECT_EQ(KivoStartChannel(adapter, 12, 3, &next.info), 0);
    resume.join();
    camera_testing::SetOpenDelay(0);
    EXPECT_EQ(CountLogged("CHRF : KMR_StartFDSR() Failed"), 0) << "the resume started the media of a channel given back";
    EXPECT_EQ(KivoStopChannel(adapter, 12), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
    EXPECT_EQ(KivoStopPreview(adapter), 0);
    KivoSetDisplaySurface(adapter, nullptr, 0);
    KivoSetPreviewSurface(adapter, nullptr, 0);
}
