// The adapter's life and its roads to the client: instance, listener and
// log-dump handler, event mapping, log forwarding and recorded frames.
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <thread>

#include "AdapterFixture.h"
#include "VeTestSupport.h"

using namespace kivotest;

namespace {

// Checks how events, log lines and recorded frames travel from the engine's callbacks to the
// client. The tests play the engine by calling CallbackEvent, RecordingCallback or LogDumpCallback
// themselves, wait until the adapter's delivery thread has handed everything over, and then look
// at what the listener or handler got. The stores for lines and frames are static and outlive a
// test, so a test empties them before it counts. Two tests call in from a second thread, to show
// that callbacks get along with a client that re-enters the adapter and with sessions that come
// and go.
std::vector<std::string>& OtherLogged() {
    static std::vector<std::string> lines;
    return lines;
}
// Uses the fixture's LogLock(), so a test that reads OtherLogged() under it has first waited for
// the lines posted so far.
void OtherHandler(std::string line) {
    std::lock_guard<std::mutex> guard(LogLock());
    OtherLogged().push_back(std::move(line));
}

struct Recorded {
    int session;
    unsigned tick, size;
};
std::vector<Recorded>& Frames() {
    static std::vector<Recorded> frames;
    return frames;
}
// Takes no lock: the test reads Frames() only after WaitDelivered(). The frame's bytes are not
// looked at.
void FrameHandler(int session, unsigned tick, unsigned size, unsigned char*) {
    Frames().push_back({session, tick, size});
}

// "MM-DD hh:mm:ss.mmm " in front of the line.
bool Prefixed(const std::string& line) {
    // A 0 stands for any digit, and every other character must match exactly: "03-03 09:05:07.042
    // " fits.
    const std::string shape = "00-00 00:00:00.000 ";
    if (line.size() < shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        // isdigit() is undefined for negative values, which a plain char may hold, hence the cast.
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return false;
    }
    return true;
}

}  // namespace

TEST_F(AdapterTest, EveryGetReplacesListenerAndLogHandlerOnTheSameAdapter) {
    RecordingListener other;
    KivoAdapter* again = KivoGetInstance(&other, OtherHandler);
    EXPECT_EQ(again, adapter);

    CallbackEvent(concrete, 15, 3, 640, 480);
    // Events() waits for delivery first, so an empty list means the old listener was passed over,
    // not that the event is late.
    EXPECT_TRUE(listener.Events().empty());
    ASSERT_EQ(other.Events().size(), 1u);
    EXPECT_EQ(other.Events()[0].event, 15);
    EXPECT_EQ(other.Events()[0].p1, 640);
    EXPECT_EQ(other.Events()[0].p2, 480);

    TakeLogged();
    {
        // The block gives the lock back before the next line is forwarded: OtherHandler and
        // CountLogged() take the same mutex, which is not recursive.
        std::lock_guard<std::mutex> guard(LogLock());
        OtherLogged().clear();
    }
    LogDumpCallback("a line for the new handler");
    EXPECT_EQ(CountLogged("a line for the new handler"), 0);
    {
        std::lock_guard<std::mutex> guard(LogLock());
        ASSERT_EQ(OtherLogged().size(), 1u);
    }

    // A null handler stops the forwarding.
    KivoGetInstance(&other, nullptr);
    {
        std::lock_guard<std::mutex> guard(LogLock());
        OtherLogged().clear();
    }
    LogDumpCallback("not forwarded");
    std::lock_guard<std::mutex> guard(LogLock());
    EXPECT_TRUE(OtherLogged().empty());
}

TEST_F(AdapterTest, DeleteWithoutAdapterIsHarmlessAndGetAfterDeleteBuildsAFreshOne) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 12, 3, &config.info), 0);
    // Cleared before the deletion, so that Delivered() cannot reach an adapter that is going away.
    CurrentAdapter().store(nullptr);
    KivoDeleteInstance();
    // The second call finds no adapter left and must do nothing.
    KivoDeleteInstance();
    adapter = KivoGetInstance(&listener, LogHandler);
    concrete = static_cast<KivoConcreteAdapter*>(adapter);
    CurrentAdapter().store(concrete);
    // The new adapter has an empty session map and a new engine whose
    // channels are all free again.
    EXPECT_EQ(ChannelOf(12), -1);
    // Session 12 was never stopped, yet the same id and the same ports must start again after the
    // deletion.
    EXPECT_EQ(KivoStartChannel(adapter, 12, 3, &config.info), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 12), 0);
}

TEST_F(AdapterTest, LogLinesReachTheHandlerWithTheTimePrefix) {
    // Drops the lines logged during set-up, so that they cannot stand in for those of the call
    // below.
    TakeLogged();
    KivoSetPreviewResolution(adapter, 176, 144);  // logs at level 1
    std::vector<std::string> lines = TakeLogged();
    ASSERT_FALSE(lines.empty());
    bool sawBegin = false;
    for (const std::string& line : lines) {
        EXPECT_TRUE(Prefixed(line)) << line;
        sawBegin |= line.find("[Kivo] Begin: width: 176 height 144") != std::string::npos;
    }
    EXPECT_TRUE(sawBegin);
}

TEST(KivoLogPrefix, FormatsMonthDayAndMilliseconds) {
    // timegm() reads the fields as UTC, so the local zone is set to UTC as well; otherwise the
    // expected hour would depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    struct tm when {};
    // tm_year counts from 1900 and tm_mon from 0, so month 2 is March, printed as 03.
    when.tm_year = 2026 - 1900;
    when.tm_mon = 2;
    when.tm_mday = 3;
    when.tm_hour = 9;
    when.tm_min = 5;
    when.tm_sec = 7;
    char prefix[30];
    // The time is 42,000,999 ns into the second; the odd 999 ns must be cut off, leaving .042.
    ASSERT_TRUE(KivoFormatLogPrefix(timegm(&when), 42 * 1000000L + 999, prefix, sizeof(prefix)));
    EXPECT_STREQ(prefix, "03-03 09:05:07.042 ");
}

TEST_F(AdapterTest, EventsCarryTheSessionOfTheirChannelOrTheCameraHolder) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 12, 3, &config.info), 0);
    const int channel = ChannelOf(12);
    ASSERT_GE(channel, 0);
    // Session 12 is the only one started, so the next channel has no owner; the modulo wraps the
    // last channel round to 0.
    const int unowned = (channel + 1) % KMR_MAX_CHANNEL;

    CallbackEvent(concrete, 20, channel, -1, -1);  // no camera holder yet
    CallbackEvent(concrete, 6, -1, -1, -1);
    CallbackEvent(concrete, 23, unowned, -1, -1);
    // A still image asked for before any preview makes session 9 the
    // camera holder, whether or not the engine can take the image.
    KivoSendStillImage(adapter, 9, true, "/sdcard/no-such-still-image.jpg");
    // The same event as before the still image: the first is expected with session -1, this one
    // with 9.
    CallbackEvent(concrete, 6, -1, -1, -1);
    // A channel that no session owns: the holder's, whichever channel it is.
    CallbackEvent(concrete, 21, unowned, -1, -1);
    CallbackEvent(concrete, 98, unowned, 7, 4000);
    // Emptied here so that the counts of 0 below cover only the event that follows.
    TakeLogged();
    CallbackEvent(concrete, KIVO_EVENT_SR_RECEIVED, channel, -1, -1);

    auto has = [&](int session, int event, int from) {
        std::vector<Notified> events = listener.Events();
        // Looks for a match anywhere in the list, so further events from the running engine do no
        // harm.
        for (size_t i = static_cast<size_t>(from); i < events.size(); ++i)
            if (events[i].session == session && events[i].event == event) return true;
        return false;
    };
    EXPECT_TRUE(has(12, 20, 0));
    EXPECT_TRUE(has(-1, 6, 0));
    EXPECT_TRUE(has(9, 6, 0));
    EXPECT_TRUE(has(-1, 23, 0));
    EXPECT_TRUE(has(9, 21, 0));
    bool valuesKept = false;
    for (const Notified& n : listener.Events())
        valuesKept |= n.session == 9 && n.event == 98 && n.p1 == 7 && n.p2 == 4000;
    EXPECT_TRUE(valuesKept);
    EXPECT_TRUE(has(12, KIVO_EVENT_SR_RECEIVED, 0));
    // The event has reached the listener by now, but neither of these log texts may have been
    // written for it.
    EXPECT_EQ(CountLogged("DispatchEvent 117"), 0);
    EXPECT_EQ(CountLogged("[Kivo] eventId=117"), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 12), 0);
}

TEST_F(AdapterTest, RecordedFramesCarryTheSessionOfTheirChannel) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 40, 3, &config.info), 0);
    const int channel = ChannelOf(40);
    ASSERT_GE(channel, 0);
    ASSERT_EQ(KivoStartRecording(adapter, 40, 2, FrameHandler), 0);
    Frames().clear();
    unsigned char data[4] = {0, 0, 0, 1};
    EXPECT_EQ(RecordingCallback(concrete, channel, 1234, 4, data), 0);
    // A channel without a session is still accepted; its frame arrives with session -1.
    EXPECT_EQ(RecordingCallback(concrete, (channel + 1) % KMR_MAX_CHANNEL, 99, 4, data), 0);
    // A null adapter is refused and adds no frame, which is why two are expected below.
    EXPECT_EQ(RecordingCallback(nullptr, channel, 1, 4, data), -1);
    concrete->WaitDelivered();
    ASSERT_EQ(Frames().size(), 2u);
    EXPECT_EQ(Frames()[0].session, 40);
    EXPECT_EQ(Frames()[0].tick, 1234u);
    EXPECT_EQ(Frames()[1].session, -1);

    // Direction 3 is refused; stopping an unknown session still drops the handler.
    EXPECT_EQ(KivoStartRecording(adapter, 40, 3, FrameHandler), -1);
    EXPECT_EQ(KivoStopRecording(adapter, 41), -1);
    RecordingCallback(concrete, channel, 5, 4, data);
    // Without this wait an unwanted third frame could still be on its way when the count is taken.
    concrete->WaitDelivered();
    EXPECT_EQ(Frames().size(), 2u);
    EXPECT_EQ(KivoStopChannel(adapter, 40), 0);
}

namespace {

// Null turns the re-entry off; atomic because the test sets it while the handler runs on another
// thread.
std::atomic<KivoConcreteAdapter*> gReentered{nullptr};
std::atomic<int> gReentries{0};

// A client whose log handler calls back into the adapter, as a client that
// looks up its sessions while it files a line would.
void ReenteringHandler(std::string line) {
    KivoConcreteAdapter* adapter = gReentered.load();
    if (adapter && line.find(", channelId=") != std::string::npos) {
        adapter->getSendingSessionId();
        // Counted after the call has returned, so a count of 1 proves that a re-entry came back.
        gReentries.fetch_add(1);
    }
}

}  // namespace

TEST_F(AdapterTest, TheSessionLockIsNotHeldWhileTheClientIsCalled) {
    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 44, 3, &config.info), 0);
    const int channel = ChannelOf(44);
    gReentered.store(concrete);
    KivoSetLogDumpHandler(adapter, ReenteringHandler);
    std::atomic<bool> done{false};
    // The event is sent from a thread of its own, so that a deadlock shows as a timeout here
    // instead of hanging the test.
    std::thread engineThread([&] {
        CallbackEvent(concrete, 20, channel, -1, -1);
        done.store(true);
    });
    const bool finished = vetest::Eventually([&] { return done.load(); });
    // Destroying a joinable std::thread ends the program, and the ASSERT below returns early, so
    // the thread is let go first.
    if (!finished) engineThread.detach();  // deadlocked: leave it, report the failure
    ASSERT_TRUE(finished);
    engineThread.join();
    // The thread's end only shows that the event was posted; the handler and listener are called
    // later, on the delivery thread.
    concrete->WaitDelivered();
    EXPECT_GE(gReentries.load(), 1);
    EXPECT_TRUE(listener.Has(44, 20));
    KivoSetLogDumpHandler(adapter, LogHandler);
    gReentered.store(nullptr);
    EXPECT_EQ(KivoStopChannel(adapter, 44), 0);
}

TEST_F(AdapterTest, EventsFromAnEngineThreadMeetSessionsStartingAndStopping) {
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread engineThread([&] {
        unsigned char frame[8] = {};
        while (!stop.load()) {
            // Starts at -1 to include events that belong to no channel.
            for (int channel = -1; channel < KMR_MAX_CHANNEL; ++channel) {
                CallbackEvent(concrete, 22, channel, -1, -1);
                RecordingCallback(concrete, channel, 1, sizeof(frame), frame);
            }
            sent.fetch_add(1);
        }
    });
    for (int round = 0; round < 3; ++round) {
        SessionConfig a(veports::ClaimPortPair(), veports::ClaimPortPair());
        SessionConfig b(veports::ClaimPortPair(), veports::ClaimPortPair());
        // EXPECT rather than ASSERT while the thread runs: an early return would destroy it
        // unjoined and end the program.
        EXPECT_EQ(KivoStartChannel(adapter, 100 + round, 3, &a.info), 0);
        EXPECT_EQ(KivoStartChannel(adapter, 200 + round, 2, &b.info), 0);
        EXPECT_EQ(KivoHoldChannel(adapter, 100 + round), 0);
        EXPECT_EQ(KivoStopChannel(adapter, 100 + round), 0);
        EXPECT_EQ(KivoStopChannel(adapter, 200 + round), 0);
    }
    // One more full sweep after the last stop shows that the thread is not stuck on a lock.
    const int before = sent.load();
    EXPECT_TRUE(vetest::Eventually([&] { return sent.load() > before; }));
    stop.store(true);
    engineThread.join();
    for (const Notified& n : listener.Events()) {
        if (n.event == 22) {
            // The sessions here are 100 to 102 and 200 to 202; -1 is right for a channel that was
            // free at that moment.
            EXPECT_TRUE(n.session == -1 || n.session >= 100) << n.session;
        }
    }
}
