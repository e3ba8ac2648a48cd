// A two-way road inside one engine (the camera feeds a sending channel whose
// packets reach a receiving channel on 127.0.0.1): handlers of decoder
// events and of recorded frames may call the engine while another client
// thread stops the channel, and a preview snapshot outlives a terminate.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "EngineTestSupport.h"
#include "HangGuard.h"
#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

namespace {

// The camera sends on one channel to another channel of the same engine,
// which draws into a window.
struct LoopCall {
    EnginePtr engine = MakeGatedEngine();
    android::sp<android::Surface> window = WindowTestCreateSurface();
    int tx = -1;
    int rx = -1;

    bool Open() {
        camera_testing::Reset();
        tx = engine->KMR_CreateChannel();
        rx = engine->KMR_CreateChannel();
        const unsigned short txPort = veports::ClaimPortPair();
        const unsigned short rxPort = veports::ClaimPortPair();
        if (tx < 0 || rx < 0 || txPort == 0 || rxPort == 0 || txPort == rxPort) return false;
        Address(tx, txPort, rxPort);
        Address(rx, rxPort, txPort);
        _stKMR_CodecInfo codec = H264Codec();
        _stKMR_DecoderProfile profile = H264Profile();
        if (engine->KMR_SetSendCodec(tx, &codec) != 0 || engine->KMR_SetRecvCodec(rx, &profile) != 0) return false;
        engine->KMR_SetRemoteWindowHandle(rx, window.get(), 0);
        char camera[] = "cam_back";
        if (engine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, camera, 15, 176, 144) != 0) return false;
        return engine->KMR_StartPreview(KMR_INPUT_SRC_CAMERA) == 0 && engine->KMR_StartTransport(tx) == 0 &&
               engine->KMR_StartTransport(rx) == 0;
    }
    void Address(int channel, unsigned short local, unsigned short remote) {
        engine->KMR_SetLocalIP(channel, "127.0.0.1");
        engine->KMR_SetLocalPort(channel, local);
        engine->KMR_SetRTCPLocalPort(channel, static_cast<unsigned short>(local + 1));
        engine->KMR_SetRemoteIP(channel, "127.0.0.1");
        engine->KMR_SetRemotePort(channel, remote);
        engine->KMR_SetRTCPRemotePort(channel, static_cast<unsigned short>(remote + 1));
        engine->KMR_EnableRTCP(channel, true, 1000, 0);
    }
    void Close() {
        engine->KMR_StopFDSR(tx);
        engine->KMR_StopFDSR(rx);
        engine->KMR_StopPreview(KMR_INPUT_SRC_CAMERA);
        engine->KMR_DeleteChannel(tx);
        engine->KMR_DeleteChannel(rx);
    }
};

// On its first call, holds the calling thread until the client's stop is
// under way (a line of it logged), then calls the engine.
struct ReenteringHandler {
    std::string stopLineA, stopLineB;
    std::function<void()> call;
    bool onHandlerThread = false;  // the call made by the handler's thread itself
    std::atomic<int> entered{0};
    std::atomic<int> returned{0};
    void Handle() {
        if (entered.fetch_add(1) != 0) return;
        vetest::MustHappen("the client's stop", [&] { return vetest::LineIndex(stopLineA, stopLineB) >= 0; });
        if (onHandlerThread) {
            call();  // the caller's own guard bounds it
        } else {
            vetest::MustReturn("an engine call from the handler", call);
        }
        ++returned;
    }
};

ReenteringHandler* g_handler = nullptr;
int g_eventId = 0;
int g_eventChannel = -1;

int EventHandler(void*, int event, int channel, int, int) {
    if (g_handler != nullptr && event == g_eventId && channel == g_eventChannel) g_handler->Handle();
    return 0;
}

int RecordingHandler(void*, int channel, unsigned int, unsigned int, unsigned char*) {
    if (g_handler != nullptr && channel == g_eventChannel) g_handler->Handle();
    return 0;
}

// Starts the call with the handler on one decoder event of the receiving
// channel, then stops that channel from this thread once the handler is in;
// both must return.
void StopReceivingWhileInHandler(LoopCall& call, ReenteringHandler& handler, int eventId) {
    handler.stopLineA = "Entry Remote StopReceive";
    g_handler = &handler;
    g_eventId = eventId;
    g_eventChannel = call.rx;
    call.engine->KMR_SetEventCallback(&EventHandler, nullptr);
    ASSERT_EQ(0, call.engine->KMR_StartFDSR(call.rx, KMR_STATUS_RECVONLY));
    ASSERT_EQ(0, call.engine->KMR_StartFDSR(call.tx, KMR_STATUS_SENDONLY));
    vetest::MustHappen("the decoder's event", [&] { return handler.entered.load() >= 1; });
    vetest::MustReturn("KMR_StopFDSR of the receiving channel",
                       [&] { EXPECT_EQ(0, call.engine->KMR_StopFDSR(call.rx)); });
    EXPECT_EQ(1, handler.returned.load());
}

// The decoder's output thread raises events 5 and 15; the stop of the
// channel waits for that thread.
class EngineDecoderCallbacks : public ::testing::TestWithParam<int> {};

TEST_P(EngineDecoderCallbacks, AHandlerMayCallTheEngineWhileItsChannelStops) {
    LoopCall call;
    ASSERT_TRUE(call.Open());
    ReenteringHandler handler;
    handler.call = [&] { call.engine->KMR_DisablePeerDimension(call.rx, false); };
    ASSERT_NO_FATAL_FAILURE(StopReceivingWhileInHandler(call, handler, GetParam()));
    call.Close();
    g_handler = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Events, EngineDecoderCallbacks,
                         ::testing::Values(KMR_EVT_FAR_RESOLUTION, KMR_EVT_FIRST_FAR_FRAME),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == KMR_EVT_FAR_RESOLUTION ? "FarResolution" : "FirstFarFrame";
                         });

// From inside a handler of the channel's own decoder, while another client
// thread stops that channel and waits for the decoder, a stop of the same
// channel cannot wait for it: it is refused, and both return.
TEST(EngineDecoderCallbacksOnTheStoppingChannel, AStopFromTheHandlerIsRefusedNotWaitedFor) {
    LoopCall call;
    ASSERT_TRUE(call.Open());
    ReenteringHandler handler;
    int refused = 0;
    handler.call = [&] { refused = call.engine->KMR_StopFDSR(call.rx); };
    handler.onHandlerThread = true;
    ASSERT_NO_FATAL_FAILURE(StopReceivingWhileInHandler(call, handler, KMR_EVT_FIRST_FAR_FRAME));
    EXPECT_EQ(1, refused);
    EXPECT_GE(vetest::LineIndex("StopReceive refused: channel"), 0);
    call.Close();
    g_handler = nullptr;
}

// Two client threads that stop one channel at once: the second waits for
// the first (which waits for the channel's threads), and both succeed.
TEST(EngineConcurrentStops, ASecondStopOfAChannelWaitsForTheFirst) {
    LoopCall call;
    ASSERT_TRUE(call.Open());
    ASSERT_EQ(0, call.engine->KMR_StartFDSR(call.rx, KMR_STATUS_RECVONLY));
    ASSERT_EQ(0, call.engine->KMR_StartFDSR(call.tx, KMR_STATUS_SENDONLY));
    ASSERT_TRUE(WindowTestWaitQueued(call.window.get(), 1));
    vetest::LogGate& gate = vetest::LogGate::Instance();
    gate.Arm("before, DestroyDTCThread");
    const std::string entry = "]Entry channel = " + std::to_string(call.rx);
    int first = -1, second = -1;
    std::thread a([&] { first = call.engine->KMR_StopFDSR(call.rx); });
    vetest::MustHappen("the first stop under way", [&] { return gate.Held(); });
    std::thread b([&] { second = call.engine->KMR_StopFDSR(call.rx); });
    vetest::MustHappen("the second stop", [&] { return vetest::CountLinesWith("KMR_StopFDSR[", entry) >= 2; });
    gate.Open();
    vetest::MustReturn("both stops", [&] {
        a.join();
        b.join();
    });
    EXPECT_EQ(0, first);
    EXPECT_EQ(0, second);
    EXPECT_LT(vetest::LineIndex("refused: channel"), 0);
    call.Close();
}

// The encoder's output thread hands over recorded frames; the stop of the
// sending channel waits for that thread.
TEST(EngineRecordingCallbacks, ARecordingHandlerMayStopTheRecordingWhileItsChannelStops) {
    LoopCall call;
    ASSERT_TRUE(call.Open());
    ReenteringHandler handler;
    handler.stopLineA = "LocalSender: stop channel [" + std::to_string(call.tx) + "]";
    handler.call = [&] { call.engine->KMR_DisableRecording(call.tx); };
    g_handler = &handler;
    g_eventChannel = call.tx;
    // The recording user data is the event callback's.
    call.engine->KMR_SetEventCallback(&EventHandler, &handler);
    ASSERT_EQ(0, call.engine->KMR_EnableRecording(call.tx, &RecordingHandler, true));
    ASSERT_EQ(0, call.engine->KMR_StartFDSR(call.tx, KMR_STATUS_SENDONLY));
    vetest::MustHappen("a recorded frame", [&] { return handler.entered.load() >= 1; });
    vetest::MustReturn("KMR_StopFDSR of the sending channel",
                       [&] { EXPECT_EQ(0, call.engine->KMR_StopFDSR(call.tx)); });
    EXPECT_EQ(1, handler.returned.load());
    call.Close();
    g_handler = nullptr;
}

// The camera object is shared and counted: a preview snapshot keeps it while
// it writes, so a terminate on another thread does not free it under the
// snapshot.
// "/sdcard/" of the engine's files, under a directory of the test's own.
class StorageRoot {
public:
    StorageRoot() {
        char pattern[] = "/tmp/ve_engine_cb_XXXXXX";
        m_root = mkdtemp(pattern) != nullptr ? pattern : "";
        setenv("VE_STORAGE_ROOT", m_root.c_str(), 1);
    }
    ~StorageRoot() {
        unsetenv("VE_STORAGE_ROOT");
        if (!m_root.empty()) std::system(("rm -rf '" + m_root + "'").c_str());
    }

private:
    std::string m_root;
};

TEST(EnginePreviewSnapshot, ATerminateDuringASnapshotLeavesTheCameraToTheSnapshot) {
    StorageRoot storage;
    vetest::LogGate& gate = vetest::LogGate::Instance();
    EnginePtr engine = MakeGatedEngine();
    camera_testing::Reset();
    char camera[] = "cam_back";
    ASSERT_EQ(0, engine->KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, camera, 15, 176, 144));
    android::sp<android::Surface> preview = WindowTestCreateSurface();
    engine->KMR_SetLocalWindowHandle(preview.get(), 0);
    ASSERT_EQ(0, engine->KMR_StartPreview(KMR_INPUT_SRC_CAMERA));
    ASSERT_TRUE(WindowTestWaitQueued(preview.get(), 2));
    gate.Arm("Success to Capture Image: Preview");
    std::thread snapshot([&] { engine->KMR_PreviewCaptureImage("/sdcard/near.jpg"); });
    vetest::MustHappen("the snapshot written", [&] { return gate.Held(); });
    vetest::MustReturn("KMR_Terminate", [&] { engine->KMR_Terminate(); });
    EXPECT_EQ(0, vetest::CountLines("Destruct ")) << "the camera was freed under the snapshot";
    gate.Open();
    snapshot.join();
    EXPECT_EQ(1, vetest::CountLines("Destruct ")) << "the snapshot gives the camera back";
}

}  // namespace
