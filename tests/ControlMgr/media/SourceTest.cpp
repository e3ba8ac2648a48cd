// Video input sources: the raw NV21 file read in a loop on the "File_Read"
// task (virtual clock), the camera's start, stop and events, and frames from
// CallBackCapture reaching the sender and the preview.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "JpegUtils.h"
#include "MediaTestSupport.h"
#include "camera/CameraTesting.h"
#include "qoz/QozTesting.h"
#include "window/WindowTesting.h"

using namespace mediatest;

namespace {

struct Delivered {
    uint8_t first;  // first byte of the picture
    uint32_t size, width, height;
    int type;
    int toRender, toEncode;
};

// The control manager, with every frame a source hands it noted on the way.
class ProbedControlManager : public CControlManager {
public:
    void CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) override {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_frames.push_back({frame->pData ? frame->pData[0] : uint8_t(0), frame->size, frame->width,
                                frame->height, static_cast<int>(frame->type), toRender, toEncode});
            m_changed.notify_all();
        }
        CControlManager::CallBackCapture(frame, toRender, toEncode);
    }
    bool WaitFrames(size_t n) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_frames.size() >= n; });
    }
    std::vector<Delivered> Frames() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Delivered> m_frames;
};

// Switches the virtual clock off when the test ends, so that threads asleep
// on it wake and can be stopped.
struct VirtualClockGuard {
    ~VirtualClockGuard() { QOZVirtualClockDisable(); }
};

// Waits (bounded: a hang guard) until a sleep on the virtual clock has
// begun after the given count.
bool WaitForSleepAfter(uint64_t begun) {
    for (int i = 0; i < 10000; ++i) {
        if (QOZVirtualClockWaitsBegun() > begun && QOZVirtualClockWaiters() >= 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Frames of w x h NV21 whose luma is 50 + 40 k for frame k.
bool WriteRawFile(const std::string& path, int w, int h, int frames) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const size_t luma = static_cast<size_t>(w) * h;
    for (int k = 0; k < frames; ++k) {
        std::vector<uint8_t> frame(luma * 3 / 2, 128);
        std::fill(frame.begin(), frame.begin() + luma, static_cast<uint8_t>(50 + 40 * k));
        std::fwrite(frame.data(), 1, frame.size(), f);
    }
    std::fclose(f);
    return true;
}

TEST(SourceTest, RawFileIsReadInALoopAtTheFrameRate) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string path = dir.Path("in.yuv");
    ASSERT_TRUE(WriteRawFile(path, 176, 144, 3));

    ProbedControlManager cm;
    VirtualClockGuard clock;
    QOZVirtualClockEnable(1000);

    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, path.c_str(), 10, 176, 144), 0);
    uint64_t begun = QOZVirtualClockWaitsBegun();
    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    ASSERT_TRUE(cm.WaitFrames(1));
    for (size_t n = 2; n <= 5; ++n) {
        // The reader has handed its frame over and sleeps.
        ASSERT_TRUE(WaitForSleepAfter(begun));
        // 10 frames a second: the reader sleeps 100 ms between frames.
        QOZVirtualClockAdvance(99);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(cm.Frames().size(), n - 1);
        begun = QOZVirtualClockWaitsBegun();
        QOZVirtualClockAdvance(1);
        ASSERT_TRUE(cm.WaitFrames(n));
    }
    const std::vector<Delivered> frames = cm.Frames();
    const uint8_t expected[] = {50, 90, 130, 50, 90};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(frames[i].first, expected[i]) << i;
        EXPECT_EQ(frames[i].size, 38016u);
        EXPECT_EQ(frames[i].type, KMR_RAW_NV21);
        EXPECT_EQ(frames[i].toRender, 1);
        EXPECT_EQ(frames[i].toEncode, 1);
    }
    QOZVirtualClockDisable();
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
}

TEST(SourceTest, RawFileFramesReachSenderAndPreview) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string path = dir.Path("in.yuv");
    ASSERT_TRUE(WriteRawFile(path, 176, 144, 3));
    auto surface = WindowTestCreateSurface();
    ProbedControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 30);
    ASSERT_GE(channel, 0);
    cm.SetLocalWinHandle(surface.get(), 0);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, path.c_str(), 30, 176, 144), 0);
    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);

    // The sender gets them as NV12 at the encoding size, the preview draws them.
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    ASSERT_TRUE(encoder->WaitFrames(3));
    for (const Frame& encoded : encoder->Frames()) {
        ASSERT_EQ(encoded.bytes.size(), 38016u);
        EXPECT_TRUE(encoded.bytes[0] == 50 || encoded.bytes[0] == 90 || encoded.bytes[0] == 130);
    }
    EXPECT_TRUE(WindowTestWaitQueued(surface.get(), 2));
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    StopSendingChannel(cm, channel);
}

TEST(SourceTest, OneRawReaderAtATime) {
    MediaTestEnvironment env;
    TempDir dir;
    const std::string path = dir.Path("in.yuv");
    ASSERT_TRUE(WriteRawFile(path, 176, 144, 1));
    ProbedControlManager cm;
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, path.c_str(), 30, 176, 144), 0);
    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 1);
    ASSERT_TRUE(cm.WaitFrames(2));
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    EXPECT_EQ(cm.StopInputSource(static_cast<_KMR_INPUT_SRC>(-1)), 0);
}

// Opens the FIFO for writing once a reader has it open (bounded); -1 when
// none came.
int OpenFifoWriter(const std::string& path) {
    for (int i = 0; i < 10000; ++i) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

// The client may set another file source while the reader starts: the
// reader keeps the path and size it was started with. A FIFO holds the
// reader in its open until the new source has been set.
TEST(SourceTest, TheRawReaderKeepsThePathAndSizeItWasStartedWith) {
    struct Row {
        const char* change;
        bool otherPath;
        unsigned width, height;
    } rows[] = {{"another path", true, 176, 144}, {"another size", false, 352, 288}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.change);
        MediaTestEnvironment env;
        TempDir dir;
        const std::string fifo = dir.Path("in.fifo");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ProbedControlManager cm;
        ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, fifo.c_str(), 30, 176, 144), 0);
        ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
        const std::string next = r.otherPath ? dir.Path("other.yuv") : fifo;
        ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, next.c_str(), 10, r.width, r.height), 0);
        const int fd = OpenFifoWriter(fifo);
        EXPECT_GE(fd, 0) << "the reader never opened the file it was started with";
        if (fd >= 0) {
            // Four frames of the size the reader was started with.
            std::vector<uint8_t> frame(38016, 128);
            for (int k = 0; k < 4; ++k) {
                std::fill(frame.begin(), frame.begin() + 176 * 144, static_cast<uint8_t>(50 + 40 * k));
                EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
            }
            ASSERT_TRUE(cm.WaitFrames(1));
            const Delivered first = cm.Frames()[0];
            EXPECT_EQ(first.width, 176u);
            EXPECT_EQ(first.height, 144u);
            EXPECT_EQ(first.size, 38016u);
            EXPECT_EQ(first.first, 50);
            ::close(fd);
        }
        EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    }
}

TEST(SourceTest, UnreadableRawFileEndsTheReader) {
    MediaTestEnvironment env;
    ProbedControlManager cm;
    LogCapture log;
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, "/nonexistent/dir/in.yuv", 15, 176, 144), 0);
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_YUV_FILE), 0);
    EXPECT_TRUE(log.Has("[F#]Can't open the file(/nonexistent/dir/in.yuv)."));
    EXPECT_TRUE(cm.Frames().empty());
}

TEST(SourceTest, RawFileNeedsASize) {
    MediaTestEnvironment env;
    ProbedControlManager cm;
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, "/tmp/x.yuv", 15, 0, 144), 0);
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 1);
    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_YUV_FILE, "/tmp/x.yuv", 15, 8192, 144), 0);
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_YUV_FILE), 1);
    EXPECT_EQ(cm.SetInputSource(static_cast<_KMR_INPUT_SRC>(2), "x", 15, 176, 144), 1);
    EXPECT_EQ(cm.StartInputSource(static_cast<_KMR_INPUT_SRC>(2)), 1);
}

TEST(SourceTest, CaptureCallbackAcceptsNV12AndNV21Only) {
    MediaTestEnvironment env;
    ProbedControlManager cm;
    const int channel = StartSendingChannel(cm, 176, 144, 15);
    ASSERT_GE(channel, 0);
    RecordingEncoder* encoder = EncoderOf(cm, channel);
    std::vector<uint8_t> picture(38016, 100);
    _stCaptureFrame frame{};
    frame.size = 38016;
    frame.width = 176;
    frame.height = 144;
    frame.pData = picture.data();
    frame.timestamp = 1000;

    LogCapture log;
    frame.type = KMR_RAW_I420;
    cm.CallBackCapture(&frame, 1, 1);
    EXPECT_TRUE(log.Has("Input Source Type is not supported! so, Can't Encoding."));

    _stCaptureFrame empty = frame;
    empty.pData = nullptr;
    empty.type = KMR_RAW_NV12;
    cm.CallBackCapture(&empty, 1, 1);
    EXPECT_EQ(log.Count("Input Source Type is not supported!"), 1);

    frame.type = KMR_RAW_NV12;
    cm.CallBackCapture(&frame, 0, 1);
    ASSERT_TRUE(encoder->WaitFrames(1));
    EXPECT_EQ(encoder->Frames()[0].bytes[0], 100);
    StopSendingChannel(cm, channel);
}

// A client whose handler calls the engine again from inside a camera event.
struct ReentrantClient {
    CControlManager* cm = nullptr;
    EventRecorder events;
    static int Callback(void* user, int event, int channel, int p1, int p2) {
        ReentrantClient* self = static_cast<ReentrantClient*>(user);
        self->cm->SetQoSCbHandler(nullptr);  // takes the hub mutex
        return EventRecorder::Callback(&self->events, event, channel, p1, p2);
    }
};

TEST(SourceTest, CameraStartStopAndEvents) {
    MediaTestEnvironment env;
    camera_testing::Reset();
    ProbedControlManager cm;
    ReentrantClient client;
    client.cm = &cm;
    cm.SetEventCallback(&ReentrantClient::Callback, &client);

    LogCapture log;
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 1);
    EXPECT_TRUE(log.Has("width(0) height(0)"));

    // The send codec's size counts only before the camera is set up.
    EXPECT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, 352, 288), 0);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 352);
    EXPECT_FALSE(CControlManagerTestPeer::CameraInitialized(cm));
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 1);
    EXPECT_TRUE(log.Has("Camera param is not set"));
    EXPECT_TRUE(client.events.Events().empty());

    ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "cam_back", 15, 640, 480), 0);
    EXPECT_TRUE(CControlManagerTestPeer::CameraInitialized(cm));
    EXPECT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "", 0, 176, 144), 0);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 640);

    ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
    EXPECT_EQ(client.events.Events(), std::vector<int>({KMR_EVT_CAMERA_STARTED}));
    EXPECT_TRUE(CControlManagerTestPeer::CameraCapturing(cm));
    ASSERT_TRUE(cm.WaitFrames(2));

    // Already running: the event again, nothing started.
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
    EXPECT_EQ(client.events.Count(KMR_EVT_CAMERA_STARTED), 2);
    EXPECT_TRUE(log.Has("Camera Start OK.. only event"));

    // While capturing, a new size is stored but the camera keeps its own.
    EXPECT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "cam_back", 15, 320, 240), 0);
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 320);
    EXPECT_TRUE(CControlManagerTestPeer::CameraCapturing(cm));

    EXPECT_EQ(cm.SwitchCamera(), 0);
    EXPECT_EQ(client.events.Count(KMR_EVT_CAMERA_SWITCHED), 1);

    // The same picture turned a quarter keeps the camera running; another
    // size or rate restarts it.
    EXPECT_EQ(cm.RestartCamera(15, 240, 320, nullptr), 0);
    EXPECT_TRUE(log.Has("Camera resolution change"));
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 240);
    EXPECT_EQ(cm.RestartCamera(30, 176, 144, nullptr), 0);
    EXPECT_TRUE(log.Has("Camera restart 240 320 -> 176 144"));
    EXPECT_EQ(CControlManagerTestPeer::InputWidth(cm), 176);

    // A preview snapshot is written by the camera, which reports it.
    TempDir dir;
    const std::string snapshot = dir.Path("preview.jpg");
    const size_t before = cm.Frames().size();
    ASSERT_TRUE(cm.WaitFrames(before + 4));
    EXPECT_EQ(cm.PreviewCapture(snapshot.c_str()), 0);
    for (int i = 0; i < 5000 && client.events.Count(KMR_EVT_PREVIEW_SNAPSHOT_DONE) +
                                        client.events.Count(KMR_EVT_PREVIEW_SNAPSHOT_FAIL) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(client.events.Count(KMR_EVT_PREVIEW_SNAPSHOT_DONE), 1);
    int w = 0, h = 0;
    unsigned char* rgb = nullptr;
    if (decompressFromJPEG(snapshot.c_str(), &w, &h, &rgb)) {
        EXPECT_GT(w, 0);
        QOZMemFreeEx(rgb, __FILE__, __LINE__);
    } else {
        ADD_FAILURE() << "no snapshot at " << snapshot;
    }

    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_CAMERA), 0);
    EXPECT_EQ(client.events.Count(KMR_EVT_CAMERA_STOPPED), 1);
    EXPECT_FALSE(CControlManagerTestPeer::CameraCapturing(cm));
    EXPECT_FALSE(CControlManagerTestPeer::CameraInitialized(cm));

    // Not started: only the event.
    EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_CAMERA), 0);
    EXPECT_EQ(client.events.Count(KMR_EVT_CAMERA_STOPPED), 2);
    EXPECT_TRUE(log.Has("Camera Stop OK.. only event"));

    // A stopped camera needs a new set-up before it starts again.
    EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 1);

    EXPECT_EQ(cm.SwitchCamera(), 1);
    EXPECT_EQ(client.events.Count(KMR_EVT_CAMERA_SWITCH_FAIL), 1);
    EXPECT_EQ(cm.RestartCamera(15, 480, 640, nullptr), 1);
    EXPECT_TRUE(log.Has("[F#] Camera is not running"));
    cm.Terminate();
}

}  // namespace

namespace {

// Waits (bounded: a hang guard) until the event has been raised.
bool WaitEvent(EventRecorder& events, int event) {
    for (int i = 0; i < 20000 && events.Count(event) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return events.Count(event) > 0;
}

// A camera that stops by itself, because its device is lost or because a
// restart fails on the camera's own thread, tells the client so; it is no
// longer taken for running, and the next start really opens it again.
TEST(SourceTest, ACameraThatStopsByItselfIsReportedAndStartsAgain) {
    struct Row {
        const char* what;
        bool lost;
        int event;
    };
    for (const Row& row : {Row{"device lost", true, KMR_EVT_CAMERA_ERROR},
                           Row{"restart failed", false, KMR_EVT_CAMERA_START_FAIL}}) {
        SCOPED_TRACE(row.what);
        MediaTestEnvironment env;
        camera_testing::Reset();
        ProbedControlManager cm;
        EventRecorder events;
        cm.SetEventCallback(&EventRecorder::Callback, &events);
        ASSERT_EQ(cm.SetInputSource(KMR_INPUT_SRC_CAMERA, "cam_back", 15, 320, 240), 0);
        ASSERT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
        ASSERT_TRUE(cm.WaitFrames(2));
        if (row.lost) {
            ASSERT_TRUE(camera_testing::Disconnect("0"));
        } else {
            camera_testing::FailCall(camera_testing::Op::kCreateSession);
            EXPECT_EQ(cm.RestartCamera(15, 640, 480, nullptr), 0);  // the camera's thread restarts it
        }
        ASSERT_TRUE(WaitEvent(events, row.event));
        EXPECT_FALSE(camera_testing::IsOpen("0"));

        LogCapture log;
        EXPECT_EQ(cm.RestartCamera(15, 176, 144, nullptr), 1);
        EXPECT_TRUE(log.Has("[F#] Camera is not running"));
        EXPECT_EQ(cm.StartInputSource(KMR_INPUT_SRC_CAMERA), 0);
        EXPECT_FALSE(log.Has("Camera Start OK.. only event"));
        EXPECT_TRUE(camera_testing::IsOpen("0"));
        const size_t before = cm.Frames().size();
        EXPECT_TRUE(cm.WaitFrames(before + 2));
        EXPECT_EQ(events.Count(KMR_EVT_CAMERA_STARTED), 2);
        EXPECT_EQ(events.Count(row.event), 1);
        EXPECT_EQ(cm.StopInputSource(KMR_INPUT_SRC_CAMERA), 0);
        cm.Terminate();
    }
}

}  // namespace
