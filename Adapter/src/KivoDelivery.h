// The adapter's one road to the client. Engine threads, and the adapter's own
// operations, post events, log lines and recorded frames; one thread of the
// adapter hands them to the client's listener and handlers in the order they
// were posted. No client code therefore runs under a lock of the engine or
// of the adapter, and a client may call any Kivo* function from any callback,
// its own channel's stop, hold or modification included.
//
// A client that is slow to return must neither hold up the engine's threads
// nor make the process grow without end: each kind has a bound, and a post
// that finds its kind full is dropped and counted. Dropped events and frames
// are logged; dropped log lines are only counted, and their number is logged
// once the road has room again.
//
// Replacing a callback (a new or no listener, log handler or recording
// handler) waits until a call of the old one that runs on the delivery thread
// has returned, so that the old one is never called after the setter
// returns. Inside a callback the setter does not wait: the call it would wait
// for is its own.
#ifndef ADAPTER_KIVODELIVERY_H
#define ADAPTER_KIVODELIVERY_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "norvelve/KivoClient.h"
#include "qoz/qoz.h"

class KivoDelivery {
public:
    // What one road may hold at a time; frames are bounded by count and size.
    static constexpr size_t kMaxEvents = 1024;
    static constexpr size_t kMaxLines = 4096;
    static constexpr size_t kMaxFrames = 64;
    static constexpr size_t kMaxFrameBytes = 32u << 20;

    // DROPPED: the kind's queue was full; CLOSED: the road is stopping or
    // has no thread.
    enum PostResult { POSTED, NO_RECEIVER, DROPPED, CLOSED };

    struct Dropped {
        uint64_t events, lines, frames;
    };

    KivoDelivery();
    ~KivoDelivery();
    KivoDelivery(const KivoDelivery&) = delete;
    KivoDelivery& operator=(const KivoDelivery&) = delete;

    // Starts the delivery thread; false when it could not be made.
    bool Start();
    // Delivers what was posted before, refuses later posts and waits for the
    // thread to end. From the delivery thread itself it only asks the thread
    // to end after the current callback.
    void Stop();
    // True on the delivery thread, inside a client callback or between two.
    static bool OnDeliveryThread();

    // Any thread. The engine's frame is copied: it is gone once its
    // callback returns.
    PostResult PostEvent(int sessionId, int eventId, int p1, int p2);
    PostResult PostLine(const char* line);
    PostResult PostFrame(int sessionId, unsigned int tickMs, unsigned int size, const unsigned char* data);

    void SetListener(KivoEventListener* listener);
    void SetLogDumpHandler(KivoLogDumpHandler handler);
    void SetRecordingHandler(KivoRecordingHandler handler);

    // Returns once everything posted before the call has been handed over,
    // or at once on the delivery thread.
    void WaitDelivered();
    Dropped DroppedCounts();

private:
    enum Kind { EVENT, LINE, FRAME, KIND_COUNT };

    struct Item {
        Kind kind = EVENT;
        int sessionId = 0, eventId = 0, p1 = 0, p2 = 0;
        unsigned int tickMs = 0;
        QOZTimeVal written{};
        std::string line;
        std::vector<unsigned char> data;
    };

    // The client's callbacks, as the delivery thread takes them for one item.
    struct Receivers {
        KivoEventListener* listener = nullptr;
        KivoLogDumpHandler logDump = nullptr;
        KivoRecordingHandler recording = nullptr;
    };

    friend int KivoDeliveryTask(void* argument);
    void Run();
    PostResult Post(Item&& item, uint64_t* dropped);
    bool Full(const Item& item) const;
    bool HasReceiver(Kind kind) const;
    void Count(const Item& item, int sign);
    static void Deliver(Item& item, const Receivers& to);
    // Waits until no call of the kind runs with a receiver other than the
    // current one. Holds mQueueMutex through lock.
    void WaitOutOldCall(std::unique_lock<std::mutex>& lock, Kind kind);
    bool CallsOldReceiver(Kind kind) const;

    // Guards every member below it; never held across a client callback or
    // a log line (a line comes back here).
    std::mutex mQueueMutex;
    std::condition_variable mWake;      // items posted, or stop asked for
    std::condition_variable mCallDone;  // a callback returned, or the thread ended
    std::deque<Item> mQueue;
    size_t mQueued[KIND_COUNT] = {};
    size_t mQueuedFrameBytes = 0;
    uint64_t mDropped[KIND_COUNT] = {};
    uint64_t mLinesDroppedReported = 0;
    uint64_t mPosted = 0;     // items taken into the queue
    uint64_t mDelivered = 0;  // items taken out and handed over
    Receivers mReceivers;
    Receivers mCalling;       // the receivers of the call in progress
    bool mInCall = false;
    Kind mCallingKind = EVENT;
    bool mStopping = false;
    bool mRunning = false;    // between Start and the thread's end
    bool mJoining = false;    // a stopper waits for the thread's end
    QOZHANDLE mTask = QOZ_INVALID_HANDLE;
    QOZHANDLE mEndEvent = QOZ_INVALID_HANDLE;
};

int KivoDeliveryTask(void* argument);

// "MM-DD hh:mm:ss.mmm " for a wall-clock time in local time, into out (at
// least 30 bytes); false when the time cannot be turned into local time.
bool KivoFormatLogPrefix(time_t seconds, long nanoseconds, char* out, size_t size);

#endif  // ADAPTER_KIVODELIVERY_H
