// Per-channel media configuration: the device orientation through the
// rotation tables, the AVPF feedback types and the GoP they select, CVO,
// recording and the calls that need a remote user.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MediaTestSupport.h"
#include "RemoteUser.h"
#include "Utility.h"
#include "camera/CameraTesting.h"
#include "properties/PropertiesTesting.h"

using namespace mediatest;

namespace {

// One case of the orientation test. The fields up to rotationLock are what the test sets up; the
// last four are the values the manager must hold afterwards.
struct OrientRow {
    const char* what;
    bool landscapeCamera;
    bool front;
    int width, height;
    int orientation;
    int operatorMode;
    const char* rotationLock;  // "ril.ims.rotation"; null: unset
    int storedOrientation, camIndex, previewRotation, stillRotation;
};

TEST(ConfigTest, DeviceOrientationThroughTheTables) {
    const OrientRow rows[] = {
        {"back portrait, mode 1", false, false, 480, 640, 1, 1, nullptr, 1, 3, 270, 270},
        {"front landscape, lock landscape", false, true, 640, 480, 0, 0, "1", 0, 3, 180, 0},
        {"front landscape, lock portrait", false, true, 640, 480, 1, 0, "0", 1, 0, 90, 270},
        {"back landscape, lock portrait bottom", false, false, 640, 480, 3, 0, "2", 3, 2, 270, 270},
        {"front portrait, lock landscape bottom", false, true, 480, 640, 2, 0, "3", 2, 2, 90, 270},
        {"back qcif in mode 4", false, false, 176, 144, 2, 4, nullptr, 2, 0, 0, 0},
        {"front qcif in mode 4", false, true, 176, 144, 1, 4, nullptr, 1, 0, 0, 0},
        {"landscape camera turns one step", true, false, 640, 480, 3, 1, nullptr, 0, 1, 90, 270},
    };
    // Every row gets its own environment and manager. The environment's constructor clears all
    // properties, so a rotation lock set by one row is gone before the next, and a null
    // rotationLock really means unset.
    for (const OrientRow& row : rows) {
        SCOPED_TRACE(row.what);
        MediaTestEnvironment env;
        camera_testing::Reset();
        // Swaps the camera list for a single back camera with orientation 0. The stored
        // orientation then differs from the one passed in: 3 moves on one step and wraps to 0,
        // which is why this row expects index 1, the entry for 0 rather than for 3.
        if (row.landscapeCamera) {
            camera_testing::ClearCameras();
            camera_testing::CameraConfig back;
            back.id = "0";
            back.orientation = 0;
            ASSERT_TRUE(camera_testing::AddCamera(back));
        }
        if (row.rotationLock != nullptr) properties_testing::Set("ril.ims.rotation", row.rotationLock);
        setOperatorMode(row.operatorMode);
        CControlManager cm;
        cm.Init();
        // The size is written straight into the manager because no input source is opened here. It
        // has to be in place before SetDeviceOrientInfo, since the expected values differ between
        // portrait, landscape and 176 x 144 input.
        CControlManagerTestPeer::SetInputSize(cm, row.width, row.height);
        EXPECT_EQ(cm.SetDeviceOrientInfo(static_cast<unsigned char>(row.orientation), row.front), 0);
        EXPECT_EQ(CControlManagerTestPeer::DeviceOrientation(cm), row.storedOrientation);
        EXPECT_EQ(CControlManagerTestPeer::CamOrientIndex(cm), row.camIndex);
        EXPECT_EQ(CControlManagerTestPeer::PreviewRotation(cm), row.previewRotation);
        EXPECT_EQ(CControlManagerTestPeer::StillRotation(cm), row.stillRotation);
        // The operator mode is set by a free function and so outlives the manager. Putting it back
        // to 0 keeps a row's mode from reaching the next test.
        setOperatorMode(0);
        camera_testing::Reset();
    }
}

TEST(ConfigTest, OrientationOutsideTheTablesChangesNothing) {
    MediaTestEnvironment env;
    CControlManager cm;
    CControlManagerTestPeer::SetInputSize(cm, 480, 640);
    // A valid call first gives a known state, orientation 1 and its index, so that a write by a
    // refused call would show.
    ASSERT_EQ(cm.SetDeviceOrientInfo(1, false), 0);
    const int index = CControlManagerTestPeer::CamOrientIndex(cm);
    // The tables cover orientations 0 to 3. 4 is the first value past them and 255 the largest an
    // unsigned char holds; both return 1, with either camera side.
    EXPECT_EQ(cm.SetDeviceOrientInfo(4, false), 1);
    EXPECT_EQ(cm.SetDeviceOrientInfo(255, true), 1);
    EXPECT_EQ(CControlManagerTestPeer::DeviceOrientation(cm), 1);
    EXPECT_EQ(CControlManagerTestPeer::CamOrientIndex(cm), index);
}

TEST(ConfigTest, AVPFMaskChoosesTheGoP) {
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    ASSERT_EQ(cm.createChannel(channel), 0);
    _stKMR_CodecInfo info = Codec(176, 144, 15);
    // The frame rate must be known before the mask is applied, because the GoP length is the rate
    // times a factor. Codec() starts with a GoP of 15, which none of the rows expects, so each row
    // proves that the length was really set.
    cm.SetEncoderInfo(channel, &info);
    // Pairs of feedback mask and GoP factor. 0x02 together with 0x04 or 0x40 gives 10, 0x04
    // without 0x02 gives 4, and the other rows give 2. At 15 fps, 0x06 therefore yields 150
    // frames, 0x5c yields 60 and an empty mask 30.
    const std::pair<unsigned int, int> rows[] = {
        {0x06, 10}, {0x04, 4}, {0x02, 2}, {0x21, 2}, {0x5c, 4}, {0x42, 10}, {0x00, 2},
    };
    LogCapture log;
    for (const auto& row : rows) {
        cm.SetAVPFType(channel, 1, row.first);
        EXPECT_EQ(CLocalSenderTestPeer::Codec(cm.GetLocalSender(), channel).gopLen, 15 * row.second)
            << std::hex << row.first;
    }
    EXPECT_TRUE(log.Has("ControlManager::Large GoP is used 10"));
    // In a PTT session the mask no longer matters: 0x06, which gave 150 above, now gives 15. The
    // last row left 30, so the change is visible.
    cm.GetTransportManager(channel)->SetSessionType(KMR_SESSION_TYPE_PTT);
    cm.SetAVPFType(channel, 1, 0x06);
    EXPECT_EQ(CLocalSenderTestPeer::Codec(cm.GetLocalSender(), channel).gopLen, 15);
    // The text goes on past the number because "used 1" alone would also match the earlier line
    // for factor 10.
    EXPECT_TRUE(log.Has("ControlManager::Large GoP is used 1 for PTT session"));
    cm.deleteChannel(channel);
}

TEST(ConfigTest, CVOSwitch) {
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    ASSERT_EQ(cm.createChannel(channel), 0);
    CTransportManager* transport = cm.GetTransportManager(channel);
    // The starting mode is read rather than assumed, so the next check holds whatever the
    // transport's default is.
    const int before = transport->GetCVOMode();

    // Channel -1 changes only the manager's own value; the existing channel's transport and sender
    // keep theirs.
    cm.SetCVOGranularity(-1, 1, 0);
    EXPECT_EQ(CControlManagerTestPeer::CVOOn(cm), 1);
    EXPECT_EQ(transport->GetCVOMode(), before);
    EXPECT_FALSE(CLocalSenderTestPeer::CVO(cm.GetLocalSender(), channel));

    // Mode 2 reaches the manager and the transport, but the sender's flag stays off. Of the two
    // modes tried on the channel, 1 alone turns it on.
    cm.SetCVOGranularity(channel, 2, 0);
    EXPECT_EQ(CControlManagerTestPeer::CVOOn(cm), 2);
    EXPECT_EQ(transport->GetCVOMode(), 2);
    EXPECT_FALSE(CLocalSenderTestPeer::CVO(cm.GetLocalSender(), channel));

    cm.SetCVOGranularity(channel, 1, 0);
    EXPECT_EQ(transport->GetCVOMode(), 1);
    EXPECT_TRUE(CLocalSenderTestPeer::CVO(cm.GetLocalSender(), channel));
    // The sender was never started, yet its encoder exists and has been told; the switch is the
    // last call it noted.
    EXPECT_EQ(EncoderOf(cm, channel)->Calls().back().what, "cvo");
    cm.deleteChannel(channel);
}

// Serves as a non-null callback and drops whatever it is given. RecordingEncoder notes only
// whether a callback was passed and does not keep it.
int RecordingSink(void*, int, unsigned int, unsigned int, unsigned char*) { return 0; }

TEST(ConfigTest, RecordingBothDirections) {
    MediaTestEnvironment env;
    CControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    // Starting the channel already left notes such as "init". Without this the size and
    // first-entry checks below would see those.
    encoder->ClearCalls();

    // The last argument picks the direction: true records the local sender, false the remote user.
    EXPECT_EQ(cm.EnableRecording(channel, &RecordingSink, true), 0);
    ASSERT_EQ(encoder->Calls().size(), 1u);
    EXPECT_EQ(encoder->Calls()[0].what, "record");

    // No remote user on this channel: nothing to record, nothing refused.
    EXPECT_EQ(cm.EnableRecording(channel, &RecordingSink, false), 0);

    {
        LogCapture log;
        EXPECT_EQ(cm.EnableRecording(channel, nullptr, true), 1);
        EXPECT_TRUE(log.Has("[F#]EnableLocalRecording Error."));
        // A channel without sender refuses local recording.
        EXPECT_EQ(cm.EnableRecording(4, &RecordingSink, true), 1);
        // The capture is still the same one, so the count covers both refusals: the null callback
        // and channel 4.
        EXPECT_EQ(log.Count("[F#]EnableLocalRecording Error."), 2);
    }

    // Takes no direction. With a sender and no remote user it still succeeds, and the encoder is
    // told to stop.
    EXPECT_EQ(cm.DisableRecording(channel), 0);
    EXPECT_EQ(encoder->Calls().back().what, "unrecord");
    {
        LogCapture log;
        EXPECT_EQ(cm.DisableRecording(4), 1);
        EXPECT_TRUE(log.Has("[F#]DisableLocalRecording Error."));
    }
    StopSendingChannel(cm, channel);
}

TEST(ConfigTest, RemoteUserCallsWithoutRemoteUser) {
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    ASSERT_EQ(cm.createChannel(channel), 0);
    // Marker values: a refused GetLastPlayedTime must return 1 and leave both outputs as they
    // were.
    unsigned int rtp = 77;
    unsigned long ms = 88;
    EXPECT_EQ(cm.GetLastPlayedTime(channel, &rtp, &ms), 1);
    EXPECT_EQ(rtp, 77u);
    EXPECT_EQ(ms, 88ul);
    EXPECT_EQ(cm.SetFrameDelayTime(channel, 40), 1);
    EXPECT_EQ(cm.DisablePeerDimension(channel, true), 1);
    _stKMR_DecoderProfile profile{};
    EXPECT_EQ(cm.SetRecvCodec(channel, &profile), 1);
    EXPECT_EQ(cm.RemoteCapture(channel, "/sdcard/far.jpg"), 1);
    cm.deleteChannel(channel);
}

TEST(ConfigTest, SendCodecRecordReachesTheSender) {
    MediaTestEnvironment env;
    CControlManager cm;
    int channel = -1;
    ASSERT_EQ(cm.createChannel(channel), 0);
    _stKMR_CodecInfo info = Codec(352, 288, 20);
    // Differs from the 256000 that Codec() fills in, so the stored value can only have come from
    // this record.
    info.bitrate = 512000;
    EXPECT_EQ(cm.SetEncoderInfo(channel, &info), 0);
    const _stKMR_CodecInfo stored = CLocalSenderTestPeer::Codec(cm.GetLocalSender(), channel);
    EXPECT_EQ(stored.imgWidth, 352);
    EXPECT_EQ(stored.imgHeight, 288);
    EXPECT_EQ(stored.bitrate, 512000);
    // A null record is refused with 1.
    EXPECT_EQ(cm.SetEncoderInfo(channel, nullptr), 1);
    cm.deleteChannel(channel);
}

}  // namespace

namespace {

TEST(ConfigTest, RemoteUserCallsReachTheRemoteUser) {
    MediaTestEnvironment env;
    CControlManager cm;
    EventRecorder events;
    // Registered before the remote user exists, so that no event of its decoder is missed. The
    // recorder's address comes back as the callback's user argument.
    cm.SetEventCallback(&EventRecorder::Callback, &events);
    int channel = -1;
    ASSERT_EQ(cm.createChannel(channel), 0);
    ASSERT_EQ(cm.CreateRemoteUser(channel, 0), 0);
    ASSERT_NE(cm.GetRemoteUser(channel), nullptr);

    _stKMR_DecoderProfile profile{};
    profile.codec = KMR_CODEC_H264;
    profile.payloadFormat = 105;
    profile.width = 320;
    profile.height = 240;
    profile.fps = 15;
    EXPECT_EQ(cm.SetRecvCodec(channel, &profile), 0);
    // Only the codec changes from the accepted profile, so the refusal is due to that value alone.
    profile.codec = 50;
    EXPECT_EQ(cm.SetRecvCodec(channel, &profile), 1);
    EXPECT_EQ(cm.SetRecvCodec(channel, nullptr), 1);

    // A null window handle is accepted here, and so is a position set without a window.
    EXPECT_EQ(cm.SetRemoteWinHandle(channel, nullptr, 0), 0);
    EXPECT_EQ(cm.SetRemoteDisplayPosition(channel, 0, 0, 320, 240), 0);
    unsigned int rtp = 77;
    unsigned long ms = 88;
    EXPECT_EQ(cm.GetLastPlayedTime(channel, &rtp, &ms), 0);
    EXPECT_EQ(cm.SetFrameDelayTime(channel, 40), 0);
    EXPECT_EQ(cm.DisablePeerDimension(channel, true), 0);

    EXPECT_EQ(cm.EnableRecording(channel, &RecordingSink, false), 0);
    EXPECT_TRUE(cm.GetRemoteUser(channel)->IsRecordingEnabled());
    EXPECT_EQ(cm.DisableRecording(channel), 0);
    EXPECT_FALSE(cm.GetRemoteUser(channel)->IsRecordingEnabled());

    // Handed to the decoder, which has no far-end picture yet and says so.
    EXPECT_EQ(cm.RemoteCapture(channel, "/sdcard/far.jpg"), 0);
    // The failure event arrives after the call has returned, so the test polls in 1 ms steps for
    // up to 5000 rounds and leaves at the first event. On a timeout the count below is 0 and the
    // check fails.
    for (int i = 0; i < 5000 && events.Count(KMR_EVT_REMOTE_SNAPSHOT_FAIL) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(events.Count(KMR_EVT_REMOTE_SNAPSHOT_FAIL), 1);
    // The remote user goes before the channel it belongs to.
    EXPECT_EQ(cm.DeleteRemoteUser(channel), 0);
    cm.deleteChannel(channel);
}

}  // namespace
