// Two client threads start, change, hold and stop calls of their own on
// 127.0.0.1 for a few seconds, while camera video flows between the two
// sessions of each call and the client's listener, log handler and recording
// handler call back into the adapter. Nothing may hang: a watchdog ends the
// test with a failure when no operation has come back for a long while.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "AdapterFixture.h"
#include "camera/CameraTesting.h"
#include "window/WindowTesting.h"

using namespace kivotest;

namespace {

// Two client threads run short calls on session ids of their own, 20 to 27 and 40 to 47, so they
// contend inside the one shared adapter and not over a session. A steady call between sessions 10
// and 11 runs beside them. Each step of a round reports to one Watchdog, whose own thread ends the
// process when progress stops. The handlers find the adapter through gAdapter, which is set before
// they are installed and cleared only after others have replaced them.
constexpr auto kRunFor = std::chrono::seconds(3);
constexpr auto kStallLimit = std::chrono::seconds(30);

// The log and recording handlers are plain functions without a context argument, so they need a
// global to reach the adapter. While it is null the handlers make no call into the adapter.
std::atomic<KivoAdapter*> gAdapter{nullptr};
std::atomic<uint64_t> gCallbacks{0};

// Fails the test binary when no operation returns for kStallLimit.
class Watchdog {
public:
    Watchdog() : mThread([this] { Watch(); }) {}
    // mDone changes under the lock, so Watch() cannot miss it between testing its condition and
    // going to sleep. The lock is released before the join, because Watch() must take it again to
    // leave its wait.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(mLock);
            mDone = true;
        }
        mChanged.notify_all();
        mThread.join();
    }
    void Progress() {
        std::lock_guard<std::mutex> guard(mLock);
        ++mProgress;
        mChanged.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(mLock);
        while (!mDone) {
            const uint64_t seen = mProgress;
            // A false result means that 30 seconds went by with mProgress still equal to seen. A
            // single step from either thread ends the wait, and the loop begins a new full period.
            if (!mChanged.wait_for(lock, kStallLimit, [&] { return mDone || mProgress != seen; })) {
                std::fprintf(stdout, "stress: no operation returned for %lld s\n",
                             static_cast<long long>(kStallLimit.count()));
                std::fflush(stdout);
                // A normal exit would run cleanup that could block on the very threads that hang.
                // _Exit skips it and need not flush stdio, hence the flush just before.
                std::_Exit(1);
            }
        }
    }
    std::mutex mLock;
    std::condition_variable mChanged;
    uint64_t mProgress = 0;
    bool mDone = false;
    // Declared last, so that the lock, the condition and both values are initialised before the
    // new thread reads them.
    std::thread mThread;
};

// Reacts to the media events of every session by calling back in.
class CallingBackListener : public KivoEventListener {
public:
    void notify(int session, int eventId, int, int) override {
        KivoAdapter* a = gAdapter.load();
        if (!a || session < 0) return;
        gCallbacks.fetch_add(1);
        unsigned int rtp = 0;
        unsigned long when = 0;
        switch (eventId) {
            case 17: KivoGetRtcpTimeInfo(a, session, &rtp, &when); break;
            case 5: KivoGetLastFrameTime(a, session, &rtp, &when); break;
            case 15:
                KivoHoldChannel(a, session);
                KivoResumeChannel(a, session);
                break;
            case 117: KivoCaptureSurfaceImage(a, "/sdcard/snap/stress.jpg", true); break;
            default: break;
        }
    }
};

void CallingBackLogHandler(std::string line) {
    KivoAdapter* a = gAdapter.load();
    // Only lines with this marker lead to a call back. Reacting to every line could recurse
    // without end if the query logged something itself.
    if (!a || line.find("[E#] CHHS") == std::string::npos) return;
    gCallbacks.fetch_add(1);
    char capacity[64] = {};
    KivoGetCodecCapacity(a, capacity, sizeof(capacity));
}

std::atomic<int> gFramesSeen{0};
void StoppingRecordingHandler(int session, unsigned, unsigned, unsigned char*) {
    KivoAdapter* a = gAdapter.load();
    gCallbacks.fetch_add(1);
    // fetch_add returns the old count, so the 20th, 40th and 60th frames trigger a stop. The count
    // is shared by all recordings, and the stop goes to the session whose frame happened to be the
    // 20th.
    if (a && gFramesSeen.fetch_add(1) % 20 == 19) KivoStopRecording(a, session);
}

// One client thread: calls between its two sessions, again and again.
void RunCalls(KivoAdapter* a, int firstId, Watchdog& watchdog, std::chrono::steady_clock::time_point until,
              std::atomic<int>& rounds) {
    int round = 0;
    while (std::chrono::steady_clock::now() < until) {
        // With firstId 20 the pairs are 20/21, 22/23, 24/25, 26/27 and then 20/21 again, so
        // stopped ids are soon started anew.
        const int caller = firstId + 2 * (round % 4);
        const int callee = caller + 1;
        CrossedSessions call;
        SessionConfig& a1 = call.a;
        SessionConfig& b1 = call.b;
        // The adapter call is evaluated as the argument, so progress is noted only once it has
        // returned. Results are not checked here, since a handler may, for example, have stopped
        // the recording already.
        auto step = [&](int result) {
            watchdog.Progress();
            return result;
        };
        step(KivoStartChannel(a, caller, 3, &a1.info));
        step(KivoStartChannel(a, callee, 3, &b1.info));
        step(KivoStartRecording(a, callee, 2, StoppingRecordingHandler));
        b1.codec.bitrate = 256000 + 1000 * (round % 3);
        step(KivoModifyChannel(a, callee, &b1.info));
        step(KivoModifyCall(a, caller, 1 + round % 3));
        step(KivoHoldChannel(a, caller));
        step(KivoResumeChannel(a, caller));
        step(KivoSetNetworkQoS(a, callee, 1, 2, 3));
        step(KivoStopRecording(a, callee));
        step(KivoStopChannel(a, caller));
        step(KivoStopChannel(a, callee));
        ++round;
        rounds.fetch_add(1);
    }
}

}  // namespace

TEST_F(AdapterTest, TwoClientThreadsRunCallsWhileHandlersCallBack) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char root[] = "/tmp/kivo-stressXXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    const std::string storage = root;
    std::filesystem::create_directory(storage + "/snap");
    setenv("VE_STORAGE_ROOT", storage.c_str(), 1);

    CallingBackListener callingBack;
    gAdapter.store(adapter);
    KivoAddEventListener(adapter, &callingBack);
    KivoSetLogDumpHandler(adapter, CallingBackLogHandler);
    ClientSurfaces surfaces;
    ASSERT_TRUE(ShowFrontCamera(adapter, surfaces, 10));
    // A call that runs throughout, so that media flow all the time.
    CrossedSessions steady;
    ASSERT_EQ(KivoStartChannel(adapter, 10, 3, &steady.a.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 11, 3, &steady.b.info), 0);
    ASSERT_EQ(KivoStartRecording(adapter, 11, 2, StoppingRecordingHandler), 0);
    ASSERT_TRUE(vetest::Eventually([&] { return listener.Has(11, 17) || gCallbacks.load() > 0; }));
    {
        Watchdog watchdog;
        std::atomic<int> rounds{0};
        // The deadline is tested only between rounds, so a round that has begun still stops both
        // its sessions.
        const auto until = std::chrono::steady_clock::now() + kRunFor;
        std::thread first([&] { RunCalls(adapter, 20, watchdog, until, rounds); });
        std::thread second([&] { RunCalls(adapter, 40, watchdog, until, rounds); });
        first.join();
        second.join();
        EXPECT_GE(rounds.load(), 2);
        MustReturn("the steady call's stop", [&] {
            EXPECT_EQ(KivoStopChannel(adapter, 10), 0);
            EXPECT_EQ(KivoStopChannel(adapter, 11), 0);
        });
        MustReturn("the preview stop", [&] { EXPECT_EQ(KivoStopPreview(adapter), 0); });
        watchdog.Progress();
    }
    concrete->WaitDelivered();
    // Covers the steady call and both threads' ids, along with the unused ids between them.
    EXPECT_GT(gCallbacks.load(), 0u);
    // Every session is gone and the adapter still runs calls.
    for (int id = 10; id < 48; ++id) EXPECT_EQ(ChannelOf(id), -1) << id;
    // callingBack lives on this stack frame, so it has to be replaced as listener before the test
    // returns.
    KivoAddEventListener(adapter, &listener);
    KivoSetLogDumpHandler(adapter, LogHandler);
    gAdapter.store(nullptr);
    SessionConfig last(veports::ClaimPortPair(), veports::ClaimPortPair());
    EXPECT_EQ(KivoStartChannel(adapter, 60, 3, &last.info), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 60), 0);
    KivoSetDisplaySurface(adapter, nullptr, 0);
    KivoSetPreviewSurface(adapter, nullptr, 0);
    unsetenv("VE_STORAGE_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(storage, ignored);
}
