// A client may call back into the remote user from its recording handler,
// and from the decoder's event handler while the decode loop waits for the
// decoder: no lock of the remote user is held while its threads are in the
// client's code or are waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "HangGuard.h"
#include "RemoteUserTestSupport.h"

using namespace rutest;

namespace {

Bytes IFrame(uint8_t id) { return {0, 0, 0, 1, 0x67, 66, 0xc0, 30, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88, id}; }

// A receiving remote user with a fake decoder; frames are filed straight
// into "DTC", as the frame assembly does.
class ReceivingUser {
public:
    ReceivingUser() : decoder(new FakeDecoder), user(decoder) {
        _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
        user.SetRecvCodec(&p);
        user.SetUserChannel(2);
    }
    ~ReceivingUser() { user.StopReceive(); }
    // Receives with recording on and files the first I-frame.
    void RecordWith(RecordingDataCallback handler) {
        user.EnableRecording(handler);
        ASSERT_EQ(0, user.StartReceive());
        File(IFrame(1), 9000);
    }
    void File(const Bytes& data, uint32_t ts) { FileFrame(user, data, ts); }
    FakeDecoder* decoder;
    CRemoteUser user;
};

ReceivingUser* g_rig = nullptr;
std::atomic<int> g_handled{0};

// Stops the recording from inside the recording handler.
int StopFromHandler(void*, int, unsigned int, unsigned int, unsigned char*) {
    g_rig->user.DisableRecording();
    ++g_handled;
    return 0;
}

TEST(RemoteUserCallbacks, TheRecordingHandlerMayStopTheRecording) {
    ReceivingUser rig;
    g_rig = &rig;
    g_handled = 0;
    ASSERT_NO_FATAL_FAILURE(rig.RecordWith(&StopFromHandler));
    vetest::MustHappen("the recording handler's stop", [] { return g_handled.load() == 1; });
    rig.File(IFrame(2), 18000);
    ASSERT_TRUE(vetest::Eventually([&] { return rig.decoder->FrameCount() >= 2; }));
    EXPECT_FALSE(rig.user.IsRecording());
    EXPECT_EQ(1, g_handled.load()) << "nothing recorded after the stop";
    vetest::MustReturn("StopReceive", [&] { EXPECT_EQ(0, rig.user.StopReceive()); });
}

// The handler is busy while reception stops: it waits for the stop to be
// under way and then changes the recording, as a client whose handler calls
// the engine does.
int StopDuringStop(void*, int, unsigned int, unsigned int, unsigned char*) {
    if (g_handled.fetch_add(1) != 0) return 0;
    vetest::MustHappen("reception's stop", [] { return vetest::CountLines("before, DestroyDTCThread") > 0; });
    vetest::MustReturn("DisableRecording while reception stops", [] { g_rig->user.DisableRecording(); });
    return 0;
}

TEST(RemoteUserCallbacks, StopReceiveDoesNotHoldItsLockWhileTheRecordingHandlerEnds) {
    vetest::LogCapture log;
    ReceivingUser rig;
    g_rig = &rig;
    g_handled = 0;
    ASSERT_NO_FATAL_FAILURE(rig.RecordWith(&StopDuringStop));
    vetest::MustHappen("the recording handler", [] { return g_handled.load() >= 1; });
    vetest::MustReturn("StopReceive", [&] { EXPECT_EQ(0, rig.user.StopReceive()); });
    EXPECT_FALSE(rig.user.IsRecording());
}

// The decode loop re-initialises the decoder for a low-latency stream; its
// DeInit waits for an output thread that is in the client's handler, which
// changes the recording meanwhile.
TEST(RemoteUserCallbacks, TheDecodeLoopDoesNotHoldItsLockWhileTheDecoderEnds) {
    ReceivingUser rig;
    rig.decoder->askLowLatency = true;
    std::atomic<int> changes{0};
    rig.decoder->onDeInit = [&] {
        if (changes.load() != 0) return;
        vetest::MustReturn("EnableRecording while the decoder ends", [&] {
            rig.user.EnableRecording(&StopFromHandler);
            rig.user.DisableRecording();
        });
        ++changes;
    };
    ASSERT_EQ(0, rig.user.StartReceive());
    rig.File(IFrame(1), 9000);
    ASSERT_TRUE(vetest::Eventually([&] { return rig.decoder->FrameCount() >= 1; }));
    EXPECT_EQ(1, changes.load());
    EXPECT_TRUE(rig.decoder->lowLatencyRequired.load());
}

}  // namespace
