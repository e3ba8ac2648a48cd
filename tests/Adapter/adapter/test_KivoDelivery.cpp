// The adapter's one road to the client: events, log lines and recorded
// frames are handed over on the adapter's own thread, never under a lock of
// the adapter or the engine, so a client may call back from any of them.
#include <atomic>

#include "AdapterFixture.h"
#include "qoz/qoz.h"

using namespace kivotest;

namespace {

// Exercises the queues between the engine's callbacks and the client's receivers: tests post
// through CallbackEvent, LogDumpCallback and RecordingCallback and check what reaches a listener,
// log handler or recording handler. Several tests park the delivery thread inside a client
// callback at the shared Gate, act while it is stuck there, then open the gate and let the queue
// drain. The receivers report through file-level atomics and mutex-guarded vectors, because plain
// function handlers cannot capture a test's locals. A test that installs a local listener puts the
// fixture's back, or deletes the adapter, before that local dies.
std::atomic<KivoAdapter*> gQueried{nullptr};
std::atomic<int> gQueries{0};

// A client that looks its session up while it files a state-machine line.
void QueryingLogHandler(std::string line) {
    KivoAdapter* adapter = gQueried.load();
    // A null gQueried switches the handler off; lines without the marker are not counted.
    if (!adapter || line.find("doTransition Completed") == std::string::npos) return;
    unsigned int rtp = 0;
    unsigned long ntp = 0;
    KivoGetRtcpTimeInfo(adapter, 44, &rtp, &ntp);
    // Raised only after the query has come back, so a query that blocks is never counted. Its
    // result is ignored.
    gQueries.fetch_add(1);
}

std::atomic<KivoConcreteAdapter*> gWalked{nullptr};
// Stops the recursion that would follow if the walk itself wrote a line. It is per thread, so a
// line written meanwhile on another thread still walks the map.
thread_local bool tInSink = false;

// Stands in for the platform's sink: every line, as it is written, walks the
// session map. A line written while the writer holds the map mutex hangs.
void MapWalkingSink(char* line) {
    KivoConcreteAdapter* adapter = gWalked.load();
    if (adapter && !tInSink) {
        tInSink = true;
        // Neither the argument nor the result matters; the call is made for the map mutex it
        // takes.
        adapter->convertToImsSessionId(0);
        tInSink = false;
    }
    SilentLogCallback(line);
}

}  // namespace

TEST_F(AdapterTest, ALogHandlerThatQueriesItsSessionLetsHoldResumeAndStopReturn) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 44, 3, &config.info), 0);
    gQueries.store(0);
    // Set before the handler goes in, so that the handler's first line already finds the adapter.
    gQueried.store(adapter);
    KivoSetLogDumpHandler(adapter, QueryingLogHandler);
    MustReturn("KivoHoldChannel", [&] { EXPECT_EQ(KivoHoldChannel(adapter, 44), 0); });
    MustReturn("KivoResumeChannel", [&] { EXPECT_EQ(KivoResumeChannel(adapter, 44), 0); });
    MustReturn("KivoStopChannel", [&] { EXPECT_EQ(KivoStopChannel(adapter, 44), 0); });
    // One query at least is expected for each of hold, resume and stop. The lines are handled on
    // the delivery thread, possibly after the operation has returned, so the count is polled.
    EXPECT_TRUE(vetest::Eventually([] { return gQueries.load() >= 3; }));
    // The handler is replaced before the pointer is cleared: once the setter is back,
    // QueryingLogHandler is no longer called.
    KivoSetLogDumpHandler(adapter, LogHandler);
    gQueried.store(nullptr);
}

// Takes the adapter through successful, refused and unwound operations while every written line
// locks the map. A line logged under the mutex shows up as the named step that does not return.
TEST_F(AdapterTest, NoAdapterLineIsWrittenWhileTheSessionMapIsLocked) {
    gWalked.store(concrete);
    QOZSetEngineCallBack(MapWalkingSink);
    SessionConfig a(veports::ClaimPortPair(), veports::ClaimPortPair());
    SessionConfig b(veports::ClaimPortPair(), veports::ClaimPortPair());
    MustReturn("start", [&] { EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &a.info), 0); });
    // Session 50 is running by now, so this covers the refusal of a duplicate id.
    MustReturn("start of a known id", [&] { EXPECT_EQ(KivoStartChannel(adapter, 50, 3, &a.info), -1); });
    b.info.CodecInfo = nullptr;  // unwound after its channel was made
    MustReturn("failed start", [&] { EXPECT_EQ(KivoStartChannel(adapter, 51, 3, &b.info), -1); });
    MustReturn("direction change", [&] { EXPECT_EQ(KivoModifyCall(adapter, 50, 1), 0); });
    MustReturn("hold", [&] { EXPECT_EQ(KivoHoldChannel(adapter, 50), 0); });
    MustReturn("resume", [&] { EXPECT_EQ(KivoResumeChannel(adapter, 50), 0); });
    MustReturn("modification", [&] { EXPECT_EQ(KivoModifyChannel(adapter, 50, &a.info), 0); });
    MustReturn("display surface", [&] { EXPECT_EQ(KivoSetDisplaySurface(adapter, nullptr, 0), 0); });
    MustReturn("stop", [&] { EXPECT_EQ(KivoStopChannel(adapter, 50), 0); });
    QOZSetEngineCallBack(SilentLogCallback);
    gWalked.store(nullptr);
}

namespace {

// Holds the delivery thread inside a client callback until the test opens it.
class Gate {
public:
    // Raises entered before the wait and left after it, so entered at 1 with left at 0 means a
    // callback is inside right now. With the gate already open it passes straight through.
    void Enter() {
        entered.fetch_add(1);
        std::unique_lock<std::mutex> lock(mLock);
        // The predicate covers both a spurious wakeup and an Open() that came before the wait
        // began.
        mOpened.wait(lock, [this] { return mOpen; });
        left.fetch_add(1);
    }
    void Open() {
        std::lock_guard<std::mutex> guard(mLock);
        mOpen = true;
        mOpened.notify_all();
    }
    // Also zeroes the counters for the next round. Nobody may be inside at this point: a thread
    // still waiting would stay shut in, and its exit would be counted in the wrong round.
    void Close() {
        std::lock_guard<std::mutex> guard(mLock);
        mOpen = false;
        entered.store(0);
        left.store(0);
    }
    // Counts entries since the last Close(), including those that have already left.
    bool WaitEntered(int n = 1) {
        return vetest::Eventually([&] { return entered.load() >= n; });
    }
    std::atomic<int> entered{0};
    std::atomic<int> left{0};

private:
    // Guards mOpen only; the counters are atomics so that tests can poll them without the lock.
    std::mutex mLock;
    std::condition_variable mOpened;
    bool mOpen = false;
};

// One gate for the whole file, built on first use, since the handlers are plain functions and
// cannot be handed one.
Gate& TheGate() {
    static Gate gate;
    return gate;
}

// Opens the gate when the test body ends, however it ends, so that the
// delivery thread can finish before the adapter is deleted.
struct GateOpener {
    GateOpener() { TheGate().Close(); }
    ~GateOpener() { TheGate().Open(); }
};

// A frame as the handler saw it. The thread is noted inside the callback, because the test body
// cannot find it out afterwards.
struct Frame {
    unsigned tick;
    std::vector<unsigned char> bytes;
    bool onDeliveryThread;
};
std::mutex gFramesLock;
std::vector<Frame> gFrames;

// Holds the first frame at the gate, then records every frame.
void GatedFrameHandler(int, unsigned tick, unsigned size, unsigned char* data) {
    // Waits before taking gFramesLock; otherwise TakeFrames() would block for as long as the gate
    // is shut.
    if (tick == 0) TheGate().Enter();
    std::lock_guard<std::mutex> guard(gFramesLock);
    gFrames.push_back({tick, std::vector<unsigned char>(data, data + size), KivoDelivery::OnDeliveryThread()});
}

// Empties gFrames as it reads, so a call whose result is ignored serves to discard leftovers.
std::vector<Frame> TakeFrames() {
    std::lock_guard<std::mutex> guard(gFramesLock);
    std::vector<Frame> frames;
    frames.swap(gFrames);
    return frames;
}

}  // namespace

// Frame 0 is held in the handler while ticks 1 to kMaxFrames + 10 are posted. The first kMaxFrames
// of them fill the queue and the last ten are dropped, so kMaxFrames + 1 frames arrive in all,
// with ticks 0 to kMaxFrames.
TEST_F(AdapterTest, RecordedFramesAreCopiedAndAFullQueueDropsWithoutHoldingTheEngine) {
    GateOpener opener;
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 40, 3, &config.info), 0);
    const int channel = ChannelOf(40);
    ASSERT_EQ(KivoStartRecording(adapter, 40, 2, GatedFrameHandler), 0);
    TakeFrames();
    std::vector<unsigned char> buffer(16, 0xAB);
    EXPECT_EQ(RecordingCallback(concrete, channel, 0, 16, buffer.data()), 0);
    // Frame 0 must be out of the queue before the burst starts, or it could take up a place and
    // change the number of drops.
    ASSERT_TRUE(TheGate().WaitEntered());
    // The engine's buffer is reused as soon as its callback returns.
    const int extra = 10;
    const unsigned total = static_cast<unsigned>(KivoDelivery::kMaxFrames) + extra;
    MustReturn("a burst of frames", [&] {
        for (unsigned tick = 1; tick <= total; ++tick) {
            // The same buffer is refilled for each tick, so a queue that kept the pointer instead
            // of the bytes would deliver wrong contents.
            std::fill(buffer.begin(), buffer.end(), static_cast<unsigned char>(tick));
            RecordingCallback(concrete, channel, tick, 16, buffer.data());
        }
    });
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(concrete->DroppedDeliveries().frames, static_cast<uint64_t>(extra));
    TheGate().Open();
    concrete->WaitDelivered();
    const std::vector<Frame> frames = TakeFrames();
    ASSERT_EQ(frames.size(), KivoDelivery::kMaxFrames + 1);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].tick, i);
        EXPECT_TRUE(frames[i].onDeliveryThread);
        // The cast matches the one used for filling: both keep the low byte, so a tick of 300
        // would give 44.
        const unsigned char expected = i == 0 ? 0xAB : static_cast<unsigned char>(i);
        EXPECT_EQ(frames[i].bytes, std::vector<unsigned char>(16, expected)) << i;
    }
    // The text carries the count 1, so it matches the line of the first drop, not one that reports
    // a later total.
    EXPECT_EQ(CountLogged("[F#][Kivo] recorded frame of session 40 dropped: 1 dropped"), 1);
    EXPECT_EQ(KivoStopRecording(adapter, 40), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 40), 0);
}

namespace {

std::mutex gOrderLock;
// Holds eventId * 1000 + p1 from OrderListener, but bare p1 values from BusyListener, so a test
// must not find another's entries in it.
std::vector<int> gOrder;

class OrderListener : public KivoEventListener {
public:
    void notify(int, int eventId, int p1, int) override {
        if (!KivoDelivery::OnDeliveryThread()) offThread.fetch_add(1);
        std::lock_guard<std::mutex> guard(gOrderLock);
        // Event 31 with p1 7 becomes 31007, which the test splits again into channel 31007 / 1000
        // - 30 = 1 and number 7. This works only while p1 stays within 0 to 999.
        gOrder.push_back(eventId * 1000 + p1);
    }
    std::atomic<int> offThread{0};
};

}  // namespace

// Three threads post at once, each for its own channel. Only the order within a channel is
// checked; how the channels interleave is left open.
TEST_F(AdapterTest, EachChannelsEventsArriveInTheirOrderOnTheDeliveryThread) {
    OrderListener order;
    KivoAddEventListener(adapter, &order);
    constexpr int kPerThread = 300;
    std::vector<std::thread> engineThreads;
    for (int channel = 0; channel < 3; ++channel) {
        engineThreads.emplace_back([&, channel] {
            // The test starts no session, so the event number, 30 to 32, is what tells the
            // channels apart.
            for (int i = 0; i < kPerThread; ++i) CallbackEvent(concrete, 30 + channel, channel, i, -1);
        });
    }
    for (std::thread& t : engineThreads) t.join();
    concrete->WaitDelivered();
    // Done before reading gOrder and before the local listener goes out of scope.
    KivoAddEventListener(adapter, &listener);
    std::lock_guard<std::mutex> guard(gOrderLock);
    int next[3] = {0, 0, 0};
    int seen = 0;
    for (int code : gOrder) {
        const int channel = code / 1000 - 30;
        // These two stop the test before a foreign event could index outside next.
        ASSERT_GE(channel, 0);
        ASSERT_LT(channel, 3);
        EXPECT_EQ(code % 1000, next[channel]) << "channel " << channel;
        // Follows the number actually seen, so one gap fails once: after 3, a 5 is reported, and
        // then 6 is expected.
        next[channel] = code % 1000 + 1;
        ++seen;
    }
    // The event queue is bounded; 900 events fit.
    EXPECT_EQ(seen, 3 * kPerThread);
    EXPECT_EQ(order.offThread.load(), 0);
    gOrder.clear();
}

namespace {

std::atomic<int> gOldCalls{0};
std::atomic<int> gNewCalls{0};

// What the test posts carries a mark; the engine's own traffic does not.
constexpr int kMark = 4242;

// The old receiver of each road waits at the gate on its first call.
class GatedListener : public KivoEventListener {
public:
    // Only the first marked call waits at the gate; later ones are counted and return. Unmarked
    // events are not even counted, because the mark is tested first.
    void notify(int, int, int p1, int) override {
        if (p1 == kMark && gOldCalls.fetch_add(1) == 0) TheGate().Enter();
    }
};
class CountingListener : public KivoEventListener {
public:
    void notify(int, int, int p1, int) override {
        if (p1 == kMark) gNewCalls.fetch_add(1);
    }
};
// File-level objects, so that the captureless lambdas in kRoads can name them.
GatedListener gOldListener;
CountingListener gNewListener;

void GatedLogHandler(std::string line) {
    if (line.find("road under test") == std::string::npos) return;
    if (gOldCalls.fetch_add(1) == 0) TheGate().Enter();
}
void CountingLogHandler(std::string line) {
    if (line.find("road under test") != std::string::npos) gNewCalls.fetch_add(1);
}
void GatedRecordingHandler(int, unsigned tick, unsigned, unsigned char*) {
    if (tick == kMark && gOldCalls.fetch_add(1) == 0) TheGate().Enter();
}
void CountingRecordingHandler(int, unsigned tick, unsigned, unsigned char*) {
    if (tick == kMark) gNewCalls.fetch_add(1);
}

// One way to swap a receiver, as plain function pointers that the test runs in the order
// installOld, post, replace, post.
struct ReplacedRoad {
    const char* name;
    bool removes;  // the replacement is no receiver at all
    void (*installOld)(KivoAdapter*, int sessionId);
    void (*replace)(KivoAdapter*, int sessionId);  // by the new receiver or none
    void (*post)(KivoConcreteAdapter*, int channel);
};

unsigned char gFrameBytes[4] = {0, 0, 0, 1};

// Each road appears twice, once with a successor and once with none. In the first row it is
// KivoRemoveEventListener that installs gNewListener: its second argument is the listener from
// then on, and null leaves none.
const ReplacedRoad kRoads[] = {
    {"listener", false, [](KivoAdapter* a, int) { KivoAddEventListener(a, &gOldListener); },
     [](KivoAdapter* a, int) { KivoRemoveEventListener(a, &gNewListener); },
     [](KivoConcreteAdapter* c, int channel) { CallbackEvent(c, 22, channel, kMark, -1); }},
    {"listener removed", true, [](KivoAdapter* a, int) { KivoAddEventListener(a, &gOldListener); },
     [](KivoAdapter* a, int) { KivoRemoveEventListener(a, nullptr); },
     [](KivoConcreteAdapter* c, int channel) { CallbackEvent(c, 22, channel, kMark, -1); }},
    {"log handler", false, [](KivoAdapter* a, int) { KivoSetLogDumpHandler(a, GatedLogHandler); },
     [](KivoAdapter* a, int) { KivoSetLogDumpHandler(a, CountingLogHandler); },
     [](KivoConcreteAdapter*, int) { LogDumpCallback("road under test"); }},
    {"log handler removed", true, [](KivoAdapter* a, int) { KivoSetLogDumpHandler(a, GatedLogHandler); },
     [](KivoAdapter* a, int) { KivoSetLogDumpHandler(a, nullptr); },
     [](KivoConcreteAdapter*, int) { LogDumpCallback("road under test"); }},
    {"recording handler", false, [](KivoAdapter* a, int id) { KivoStartRecording(a, id, 2, GatedRecordingHandler); },
     [](KivoAdapter* a, int id) { KivoStartRecording(a, id, 2, CountingRecordingHandler); },
     [](KivoConcreteAdapter* c, int channel) { RecordingCallback(c, channel, kMark, 4, gFrameBytes); }},
    {"recording stopped", true, [](KivoAdapter* a, int id) { KivoStartRecording(a, id, 2, GatedRecordingHandler); },
     [](KivoAdapter* a, int id) { KivoStopRecording(a, id); },
     [](KivoConcreteAdapter* c, int channel) { RecordingCallback(c, channel, kMark, 4, gFrameBytes); }},
};

}  // namespace

// Each road gets three posts. The first is held in the old receiver, the second waits in the queue
// and may go to either side, and the third comes after the swap and must not reach the old one.
// With a successor the calls add up to 3; after a removal the new count stays 0.
TEST_F(AdapterTest, AReplacedReceiverIsNeverCalledAfterItsSetterReturns) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 45, 3, &config.info), 0);
    const int channel = ChannelOf(45);
    for (const ReplacedRoad& road : kRoads) {
        SCOPED_TRACE(road.name);
        GateOpener opener;
        gOldCalls.store(0);
        gNewCalls.store(0);
        road.installOld(adapter, 45);
        road.post(concrete, channel);
        ASSERT_TRUE(TheGate().WaitEntered());
        // Posted while the old receiver is busy: for whichever receiver is
        // set when it comes out of the queue.
        road.post(concrete, channel);
        std::atomic<bool> replaced{false};
        std::atomic<int> oldCallsAtReturn{-1};
        // The setter needs a thread of its own: it blocks until the old receiver is out, and this
        // thread has to open the gate.
        std::thread client([&] {
            road.replace(adapter, 45);
            // Keeps -1 if the old receiver had not left the gate when the setter returned, which
            // fails the ASSERT_GE below.
            oldCallsAtReturn.store(TheGate().left.load() == 1 ? gOldCalls.load() : -1);
            replaced.store(true);
        });
        // The setter must not come back while the old receiver is inside.
        for (int i = 0; i < 2000; ++i) {
            // That something does not happen can only be sampled; the yields give a setter that
            // fails to wait the chance to finish.
            EXPECT_FALSE(replaced.load());
            std::this_thread::yield();
        }
        TheGate().Open();
        EXPECT_TRUE(vetest::Eventually([&] { return replaced.load(); }));
        client.join();
        ASSERT_GE(oldCallsAtReturn.load(), 1);
        road.post(concrete, channel);
        concrete->WaitDelivered();
        // Compared with the count at the setter's return, not with 1, since the old receiver may
        // rightly have taken the second post too.
        EXPECT_EQ(gOldCalls.load(), oldCallsAtReturn.load());
        if (road.removes) {
            EXPECT_EQ(gNewCalls.load(), 0);
        } else {
            EXPECT_EQ(gOldCalls.load() + gNewCalls.load(), 3);
        }
    }
    KivoAddEventListener(adapter, &listener);
    KivoSetLogDumpHandler(adapter, LogHandler);
    EXPECT_EQ(KivoStopChannel(adapter, 45), 0);
}

namespace {

// A client that ends everything from inside a callback.
class DeletingListener : public KivoEventListener {
public:
    void notify(int, int eventId, int, int) override {
        if (eventId != 22) return;
        // Deletion waits for the callback in progress, so from in here it would wait for itself.
        // It is refused and returns instead.
        KivoDeleteInstance();
        // The adapter is still there: it answers.
        char capacity[64] = {};
        answered.store(KivoGetCodecCapacity(KivoGetInstance(this, LogHandler), capacity, sizeof(capacity)) == 0);
    }
    std::atomic<bool> answered{false};
};

// A callback still running when the client deletes the instance on another
// thread; it keeps calling in until the gate opens.
class BusyListener : public KivoEventListener {
public:
    // Event 0 stays at the gate and then calls back into the adapter; the others are only
    // recorded. Its own 0 is recorded after those calls, so it comes first in gOrder only if the
    // later events wait for it.
    void notify(int, int eventId, int p1, int) override {
        if (eventId != 22) return;
        if (p1 == 0) {
            TheGate().Enter();
            // By now another thread is inside KivoDeleteInstance(). These calls must still return,
            // or the deletion waiting for this callback could never end.
            KivoAdapter* again = KivoGetInstance(this, LogHandler);
            unsigned int rtp = 0;
            unsigned long ntp = 0;
            KivoGetRtcpTimeInfo(again, 46, &rtp, &ntp);
            KivoStopChannel(again, 46);
        }
        std::lock_guard<std::mutex> guard(gOrderLock);
        gOrder.push_back(p1);
    }
};

}  // namespace

TEST_F(AdapterTest, DeleteInstanceFromACallbackIsRefusedAndTheAdapterGoesOn) {
    DeletingListener deleting;
    KivoAddEventListener(adapter, &deleting);
    CallbackEvent(concrete, 22, -1, -1, -1);
    EXPECT_TRUE(vetest::Eventually([&] { return deleting.answered.load(); }));
    EXPECT_EQ(CountLogged("[F#][Kivo] deleteInstance() refused inside a client callback"), 1);
    KivoAddEventListener(adapter, &listener);
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    // A complete start and stop shows that the refused deletion left the adapter working.
    EXPECT_EQ(KivoStartChannel(adapter, 47, 3, &config.info), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 47), 0);
}

// Of five events, 0 is held in the callback and 1 to 4 are queued when the deletion begins. It
// must not return before the gate opens, and all five must have been recorded by the time it does.
TEST_F(AdapterTest, DeleteInstanceWaitsForTheCallbackInsideAndDeliversWhatWasPosted) {
    GateOpener opener;
    BusyListener busy;
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 46, 3, &config.info), 0);
    KivoAddEventListener(adapter, &busy);
    {
        std::lock_guard<std::mutex> guard(gOrderLock);
        gOrder.clear();
    }
    for (int i = 0; i < 5; ++i) CallbackEvent(concrete, 22, -1, i, -1);
    ASSERT_TRUE(TheGate().WaitEntered());
    // Cleared first, so that it is not left pointing at a deleted adapter.
    CurrentAdapter().store(nullptr);
    std::atomic<bool> deleted{false};
    std::thread client([&] {
        KivoDeleteInstance();
        deleted.store(true);
    });
    for (int i = 0; i < 2000; ++i) {
        EXPECT_FALSE(deleted.load());
        std::this_thread::yield();
    }
    TheGate().Open();
    MustReturn("the deletion", [&] { client.join(); });
    EXPECT_TRUE(deleted.load());
    std::lock_guard<std::mutex> guard(gOrderLock);
    EXPECT_EQ(gOrder, (std::vector<int>{0, 1, 2, 3, 4}));
    gOrder.clear();
}

namespace {

std::atomic<int> gDropReports{0};

// Holds the first marked line at the gate; counts the drop reports.
void GatedLineHandler(std::string line) {
    // Keeps the delivery thread busy so that the flood piles up in the queue.
    if (line.find("first of a flood") != std::string::npos) TheGate().Enter();
    if (line.find("log lines dropped: the log-dump handler fell behind") != std::string::npos) gDropReports.fetch_add(1);
}

}  // namespace

TEST_F(AdapterTest, AFullLineQueueCountsItsDropsAndSaysSoOnceThereIsRoom) {
    GateOpener opener;
    gDropReports.store(0);
    KivoSetLogDumpHandler(adapter, GatedLineHandler);
    LogDumpCallback("first of a flood");
    ASSERT_TRUE(TheGate().WaitEntered());
    const int extra = 25;
    MustReturn("a flood of lines", [&] {
        for (size_t i = 0; i < KivoDelivery::kMaxLines + extra; ++i) LogDumpCallback("a line of the flood");
    });
    // A lower bound only, since other log lines may pass through the same queue and be dropped
    // with the flood.
    EXPECT_GE(concrete->DroppedDeliveries().lines, static_cast<uint64_t>(extra));
    TheGate().Open();
    // The report goes to the very handler that fell behind, so it can be seen only after the gate
    // has opened.
    EXPECT_TRUE(vetest::Eventually([] { return gDropReports.load() >= 1; }));
    KivoSetLogDumpHandler(adapter, LogHandler);
}

// Event 22 is held in the listener, then kMaxEvents + 5 events 23 are posted: five are dropped,
// and the listener is called kMaxEvents + 1 times.
TEST_F(AdapterTest, AFullEventQueueDropsCountsAndLogsTheEvent) {
    GateOpener opener;
    // Must be zero beforehand, because gOldListener stops at the gate only on the call that finds
    // the counter at 0.
    gOldCalls.store(0);
    KivoAddEventListener(adapter, &gOldListener);  // waits at the gate on its first marked event
    CallbackEvent(concrete, 22, -1, kMark, -1);
    ASSERT_TRUE(TheGate().WaitEntered());
    const int extra = 5;
    // Only the level-1 lines of the event road, so that the line road keeps
    // room for the drop's own line.
    const int level = GetDebugPriority();
    QOZSetDebugLevel(1);
    MustReturn("a burst of events", [&] {
        for (size_t i = 0; i < KivoDelivery::kMaxEvents + extra; ++i) CallbackEvent(concrete, 23, -1, kMark, -1);
    });
    QOZSetDebugLevel(level);
    EXPECT_EQ(concrete->DroppedDeliveries().events, static_cast<uint64_t>(extra));
    TheGate().Open();
    concrete->WaitDelivered();
    EXPECT_EQ(gOldCalls.load(), static_cast<int>(KivoDelivery::kMaxEvents) + 1);
    EXPECT_EQ(CountLogged("[F#][Kivo] event 23 of session -1 dropped: 1 dropped, the listener fell behind"), 1);
    KivoAddEventListener(adapter, &listener);
}
