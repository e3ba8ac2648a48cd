// Clients that call back: for every road on which the adapter calls the
// client (each event the engine raises, the log handler, both recording
// roads, the snapshot results) a client that reacts by calling the adapter
// again (a query, a snapshot, a stop, hold or change of its own session, a
// stop of the recording) gets its answer, and the call or the engine work
// that raised the callback goes on. Where the engine can be made to raise
// the road, it runs through the real engine on 127.0.0.1; the few roads that
// need conditions a test cannot make (operator mode 33, an emoji restart, a
// full disk) are posted on the adapter's engine callback from a thread of
// their own, as the engine would.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "AdapterFixture.h"
#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

using namespace kivotest;

namespace {

constexpr int kSender = 10;    // holds the camera and sends
constexpr int kReceiver = 11;  // receives the sender's video
constexpr int kLone = 12;      // a session without a far end
constexpr int kRefused = 13;   // a start whose port is taken

// What the client does when its callback comes.
enum class Action { QUERY, SNAPSHOT, STOP, HOLD, MODIFY, STOP_RECORDING, ROTATE, STOP_PREVIEW };

// What runs before the road is raised.
enum class Scene {
    NONE,        // an adapter and nothing more
    PREVIEW,     // the camera previews for the sender
    CALL,        // the preview, and the sender's video drawn for the receiver
    LONE,        // one send-receive session with a silent far end
};

enum class Road { EVENT, LOG, LOCAL_RECORDING, REMOTE_RECORDING };

struct Row {
    const char* name;
    Road road;
    int eventId;  // for Road::EVENT
    Scene scene;
    Action action;
    // Makes the engine raise the road (or posts it); null when the scene does.
    void (*trigger)();
};

// ---- the client ----

struct Client {
    std::atomic<KivoAdapter*> adapter{nullptr};
    const Row* row = nullptr;
    std::atomic<bool> fired{false};
    std::atomic<bool> done{false};
    std::atomic<int> session{-2};
};

Client& TheClient() {
    static Client client;
    return client;
}

// The lone session's records, which a modification hands in again.
std::unique_ptr<SessionConfig>& LoneConfig() {
    static std::unique_ptr<SessionConfig> config;
    return config;
}

void Act(Action action, int session) {
    KivoAdapter* a = TheClient().adapter.load();
    unsigned int rtp = 0;
    unsigned long when = 0;
    int width = 0, height = 0, fps = 0, camera = -1;
    switch (action) {
        case Action::QUERY:
            KivoGetRtcpTimeInfo(a, session, &rtp, &when);
            KivoGetLastFrameTime(a, session, &rtp, &when);
            KivoGetCameraInfo(a, &width, &height, &fps, &camera);
            break;
        case Action::SNAPSHOT:
            KivoCaptureSurfaceImage(a, "/sdcard/snap/reentry-far.jpg", true);
            KivoCaptureSurfaceImage(a, "/sdcard/snap/reentry-preview.jpg", false);
            break;
        case Action::STOP: KivoStopChannel(a, session); break;
        case Action::HOLD:
            KivoHoldChannel(a, session);
            KivoResumeChannel(a, session);
            break;
        case Action::MODIFY:
            KivoModifyCall(a, session, 2);
            KivoModifyChannel(a, session, &LoneConfig()->info);
            break;
        case Action::STOP_RECORDING:
            KivoStopRecording(a, session);
            KivoStopChannel(a, session);
            break;
        case Action::ROTATE: KivoSetRotation(a, 1); break;
        case Action::STOP_PREVIEW: KivoStopPreview(a); break;
    }
}

// Acts once, on the first callback of the road under test.
void OnRoad(int session) {
    Client& client = TheClient();
    if (client.fired.exchange(true)) return;
    client.session.store(session);
    Act(client.row->action, session);
    client.done.store(true);
}

class ReentrantListener : public RecordingListener {
public:
    void notify(int session, int eventId, int p1, int p2) override {
        const Row* row = TheClient().row;
        if (row && row->road == Road::EVENT && row->eventId == eventId) OnRoad(session);
        RecordingListener::notify(session, eventId, p1, p2);
    }
};

ReentrantListener& TheListener() {
    static ReentrantListener listener;
    return listener;
}

void ReentrantLogHandler(std::string line) {
    const Row* row = TheClient().row;
    if (row && row->road == Road::LOG && line.find("[E#] CHHS : sessionId=12") != std::string::npos) OnRoad(kLone);
    LogHandler(std::move(line));
}

void ReentrantRecordingHandler(int session, unsigned, unsigned, unsigned char*) {
    const Row* row = TheClient().row;
    if (row && (row->road == Road::LOCAL_RECORDING || row->road == Road::REMOTE_RECORDING)) OnRoad(session);
}

// ---- triggers ----

KivoAdapter* A() { return TheClient().adapter.load(); }

// The channel of a session, as the engine knows it.
int ChannelOfSession(int session) {
    auto* concrete = static_cast<KivoConcreteAdapter*>(A());
    for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel)
        if (concrete->convertToImsSessionId(channel) == session) return channel;
    return -1;
}

// Raised as the engine would, from a thread that is not the client's.
void Post(int eventId, int channel, int p1, int p2) {
    auto* concrete = static_cast<KivoConcreteAdapter*>(A());
    std::thread engineThread([=] { CallbackEvent(concrete, eventId, channel, p1, p2); });
    engineThread.join();
}

template <int Event>
void PostForLone() {
    Post(Event, ChannelOfSession(kLone), -1, -1);
}
template <int Event>
void PostForCamera() {
    Post(Event, -1, -1, -1);
}
void PostPreviewSnapshotFailed() { Post(2, -1, 1, -1); }

bool WaitLong(const std::function<bool()>& ready) {
    for (int i = 0; i < 3; ++i)
        if (vetest::Eventually(ready)) return true;
    return false;
}

void PreviewSnapshot() {
    ASSERT_TRUE(WaitLong([] { return TheListener().Has(kSender, 8); }));
    KivoCaptureSurfaceImage(A(), "/sdcard/snap/reentry-preview.jpg", false);
}
void FarEndSnapshot() {
    ASSERT_TRUE(WaitLong([] { return TheListener().Has(kReceiver, 5); }));
    KivoCaptureSurfaceImage(A(), "/sdcard/snap/reentry-far.jpg", true);
}
void FarEndSnapshotWithoutAFrame() { KivoCaptureSurfaceImage(A(), "/sdcard/snap/reentry-far.jpg", true); }
void StopThePreview() { KivoStopPreview(A()); }
void SwitchTheCamera() {
    ASSERT_TRUE(WaitLong([] { return TheListener().Has(kSender, 6); }));
    KivoSwitchCamera(A());
}
void SwitchWithoutACamera() { KivoSwitchCamera(A()); }
void FailTheCamera() {
    camera_testing::FailCall(camera_testing::Op::kOpenCamera, 0, -1);
    KivoStartPreview(A(), kSender, 1);
}
void BreakTheCamera() {
    ASSERT_TRUE(WaitLong([] { return TheListener().Has(kSender, 6); }));
    ASSERT_TRUE(vetest::Eventually([] { return camera_testing::IsOpen("1"); }));
    // Error 6 on this product family is a failed camera, not a lost one.
    properties_testing::Set("ro.product.name", "kx7d");
    camera_testing::RaiseDeviceError("1", 6);
}
void HoldTheLoneSession() { KivoHoldChannel(A(), kLone); }
void RecordTheSender() { KivoStartRecording(A(), kSender, 1, ReentrantRecordingHandler); }
void RecordTheReceiver() { KivoStartRecording(A(), kReceiver, 2, ReentrantRecordingHandler); }

void StartOnATakenPort() {
    const int port = veports::ClaimPortPair();
    int held = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    SessionConfig config(port, veports::ClaimPortPair());
    EXPECT_EQ(KivoStartChannel(A(), kRefused, 3, &config.info), -1);
    close(held);
}

// clang-format off
const Row kRows[] = {
    {"PreviewSnapshotWritten",     Road::EVENT, 1,   Scene::PREVIEW, Action::SNAPSHOT,     PreviewSnapshot},
    {"PreviewSnapshotFailed",      Road::EVENT, 2,   Scene::PREVIEW, Action::SNAPSHOT,     PostPreviewSnapshotFailed},
    {"FarSnapshotWritten",         Road::EVENT, 3,   Scene::CALL,    Action::STOP,         FarEndSnapshot},
    {"FarSnapshotFailed",          Road::EVENT, 4,   Scene::LONE,    Action::HOLD,         FarEndSnapshotWithoutAFrame},
    {"FirstFarFrame",              Road::EVENT, 5,   Scene::CALL,    Action::HOLD,         nullptr},
    {"CameraStarted",              Road::EVENT, 6,   Scene::PREVIEW, Action::QUERY,        nullptr},
    {"CameraStartFailed",          Road::EVENT, 7,   Scene::NONE,    Action::STOP_PREVIEW, FailTheCamera},
    {"FirstPreviewFrame",          Road::EVENT, 8,   Scene::PREVIEW, Action::ROTATE,       nullptr},
    {"CameraStopped",              Road::EVENT, 9,   Scene::PREVIEW, Action::QUERY,        StopThePreview},
    {"CameraSwitched",             Road::EVENT, 10,  Scene::PREVIEW, Action::STOP_PREVIEW, SwitchTheCamera},
    {"CameraSwitchFailed",         Road::EVENT, 11,  Scene::NONE,    Action::QUERY,        SwitchWithoutACamera},
    {"NoVideo",                    Road::EVENT, 14,  Scene::LONE,    Action::HOLD,         PostForLone<14>},
    {"FarSize",                    Road::EVENT, 15,  Scene::CALL,    Action::STOP,         nullptr},
    {"CameraDeviceError",          Road::EVENT, 16,  Scene::PREVIEW, Action::STOP_PREVIEW, BreakTheCamera},
    {"FirstRtp",                   Road::EVENT, 17,  Scene::CALL,    Action::STOP,         nullptr},
    {"RtpTimeout",                 Road::EVENT, 20,  Scene::LONE,    Action::STOP,         nullptr},
    {"RtcpTimeout",                Road::EVENT, 21,  Scene::LONE,    Action::HOLD,         nullptr},
    {"RtpAgain",                   Road::EVENT, 22,  Scene::LONE,    Action::MODIFY,       PostForLone<22>},
    {"RtcpAgain",                  Road::EVENT, 23,  Scene::LONE,    Action::SNAPSHOT,     PostForLone<23>},
    {"QualityThird",               Road::EVENT, 30,  Scene::LONE,    Action::MODIFY,       PostForLone<30>},
    {"QualitySecond",              Road::EVENT, 31,  Scene::LONE,    Action::QUERY,        PostForLone<31>},
    {"QualityBest",                Road::EVENT, 32,  Scene::LONE,    Action::STOP,         PostForLone<32>},
    {"QualityWorst",               Road::EVENT, 33,  Scene::LONE,    Action::HOLD,         PostForLone<33>},
    {"EmojiChanged",               Road::EVENT, 74,  Scene::PREVIEW, Action::STOP_PREVIEW, PostForCamera<74>},
    {"SessionNotCreated",          Road::EVENT, 98,  Scene::NONE,    Action::STOP,         StartOnATakenPort},
    {"SenderReport",               Road::EVENT, 117, Scene::CALL,    Action::QUERY,        nullptr},
    {"LogLine",                    Road::LOG,   0,   Scene::LONE,    Action::HOLD,         HoldTheLoneSession},
    {"LocalRecording",             Road::LOCAL_RECORDING,  0, Scene::CALL, Action::STOP_RECORDING, RecordTheSender},
    {"RemoteRecording",            Road::REMOTE_RECORDING, 0, Scene::CALL, Action::STOP_RECORDING, RecordTheReceiver},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class ReentryTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        properties_testing::Set("ro.debuggable", "1");
        char root[] = "/tmp/kivo-reentryXXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        mRoot = root;
        // Snapshots go one level down: the engine measures the free space of
        // the file's own directory.
        std::filesystem::create_directory(mRoot + "/snap");
        setenv("VE_STORAGE_ROOT", mRoot.c_str(), 1);
        camera_testing::Reset();
        Client& client = TheClient();
        client.row = &GetParam();
        client.fired.store(false);
        client.done.store(false);
        client.session.store(-2);
        mAdapter = KivoGetInstance(&TheListener(), ReentrantLogHandler);
        client.adapter.store(mAdapter);
        CurrentAdapter().store(static_cast<KivoConcreteAdapter*>(mAdapter));
    }
    void TearDown() override {
        if (HasFailure()) PrintFailureLines();
        MustReturn("the clean-up", [this] {
            for (int id : {kSender, kReceiver, kLone, kRefused}) KivoStopChannel(mAdapter, id);
            KivoStopPreview(mAdapter);
            KivoSetDisplaySurface(mAdapter, nullptr, 0);
            KivoSetPreviewSurface(mAdapter, nullptr, 0);
            CurrentAdapter().store(nullptr);
            KivoDeleteInstance();
        });
        TheClient().row = nullptr;
        camera_testing::Reset();
        unsetenv("VE_STORAGE_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(mRoot, ignored);
        properties_testing::ClearAll();
    }

    void Build(Scene scene) {
        if (scene == Scene::NONE) return;
        if (scene == Scene::LONE) {
            LoneConfig().reset(new SessionConfig(veports::ClaimPortPair(), veports::ClaimPortPair()));
            SessionConfig& lone = *LoneConfig();
            lone.qos.rtpTimeout = 1;
            lone.qos.rtcpTimeout = 1;
            ASSERT_EQ(KivoStartChannel(mAdapter, kLone, 3, &lone.info), 0);
            return;
        }
        ASSERT_TRUE(ShowFrontCamera(mAdapter, mSurfaces, kSender));
        if (scene == Scene::PREVIEW) return;
        mCall.reset(new CrossedSessions());
        ASSERT_EQ(KivoStartChannel(mAdapter, kSender, 1, &mCall->a.info), 0);
        ASSERT_EQ(KivoStartChannel(mAdapter, kReceiver, 2, &mCall->b.info), 0);
    }

    KivoAdapter* mAdapter = nullptr;
    std::string mRoot;
    ClientSurfaces mSurfaces;
    std::unique_ptr<CrossedSessions> mCall;
};

}  // namespace

TEST_P(ReentryTest, TheClientsCallBackReturnsAndSoDoesWhatRaisedIt) {
    const Row& row = GetParam();
    MustReturn("the scene", [&] { Build(row.scene); });
    if (row.trigger) MustReturn("the trigger", [&] { row.trigger(); });
    ASSERT_TRUE(WaitLong([] { return TheClient().fired.load(); })) << "the road was not raised";
    ASSERT_TRUE(vetest::Eventually([] { return TheClient().done.load(); })) << "the client's call back did not return";
    // The adapter still answers the client.
    MustReturn("a later query", [&] {
        char capacity[64] = {};
        EXPECT_EQ(KivoGetCodecCapacity(mAdapter, capacity, sizeof(capacity)), 0);
    });
}

INSTANTIATE_TEST_SUITE_P(EveryRoad, ReentryTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
