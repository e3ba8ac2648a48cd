// The delivery thread of the adapter and the queue it drains.
#include "KivoDelivery.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "qoz/QozLog.h"

namespace {

// One thread drains a single queue of events, log lines and frames, so items of different kinds
// keep the order in which they were posted. A post passes through Post, which checks receiver,
// state and bounds under mQueueMutex; Run takes the item out, copies the current receivers and
// calls Deliver with the mutex released. The setters and WaitDelivered sleep on mCallDone, which
// Run signals after each item and at its end. This flag is thread-local and set by Run, which is
// how these methods notice that they are called from inside a callback and must not wait for
// themselves.
thread_local bool tOnDeliveryThread = false;

constexpr int kDeliveryPriority = 64;

// A drop is logged the first time and then every hundredth time, so that a
// stalled client does not flood its own log road.
bool WorthALine(uint64_t dropped) { return dropped % 100 == 1; }

}  // namespace

// The text takes 19 characters and a terminator. tm_mon counts from 0, hence the + 1, and the
// division cuts rather than rounds: 123999000 nanoseconds print as .123.
bool KivoFormatLogPrefix(time_t seconds, long nanoseconds, char* out, size_t size) {
    struct tm local;
    if (!localtime_r(&seconds, &local)) return false;
    snprintf(out, size, "%02d-%02d %02d:%02d:%02d.%03ld ", local.tm_mon + 1, local.tm_mday, local.tm_hour,
             local.tm_min, local.tm_sec, nanoseconds / 1000000);
    return true;
}

// Touches nothing after Run returns, because the stopper may have freed the object by then.
int KivoDeliveryTask(void* argument) {
    static_cast<KivoDelivery*>(argument)->Run();
    return 0;
}

KivoDelivery::KivoDelivery() = default;

KivoDelivery::~KivoDelivery() { Stop(); }

bool KivoDelivery::OnDeliveryThread() { return tOnDeliveryThread; }

bool KivoDelivery::Start() {
    {
        // mRunning is set before the task exists, so a second Start returns true instead of making
        // another thread, and posts are accepted from here on. The lock is given up while the task
        // is made, as Run takes it first.
        std::lock_guard<std::mutex> guard(mQueueMutex);
        if (mRunning) return true;
        mEndEvent = QOZCreateEventEx(__FILE__, __LINE__);
        if (mEndEvent == QOZ_INVALID_HANDLE) return false;
        mRunning = true;
        // Clears the mark of an earlier Stop; otherwise Post would keep answering CLOSED and the
        // new thread would end as soon as the queue was empty.
        mStopping = false;
    }
    const QOZHANDLE task =
        QOZCreateTaskEx("Kivo Delivery", KivoDeliveryTask, this, 0, 0, kDeliveryPriority, 0, __FILE__, __LINE__);
    std::lock_guard<std::mutex> guard(mQueueMutex);
    if (task == QOZ_INVALID_HANDLE) {
        mRunning = false;
        QOZDeleteEvent(mEndEvent);
        mEndEvent = QOZ_INVALID_HANDLE;
        return false;
    }
    mTask = task;
    return true;
}

// Called on the delivery thread, this leaves mTask set, so that a later Stop from another thread,
// the destructor's included, still waits for the end and deletes both handles. The wait lasts as
// long as the queued items need, client callbacks included.
void KivoDelivery::Stop() {
    QOZHANDLE task = QOZ_INVALID_HANDLE;
    QOZHANDLE end = QOZ_INVALID_HANDLE;
    {
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mStopping = true;
        mWake.notify_all();
        // The delivery thread cannot wait for its own end; one stopper waits.
        if (OnDeliveryThread() || mTask == QOZ_INVALID_HANDLE || mJoining) return;
        mJoining = true;
        task = mTask;
        end = mEndEvent;
    }
    // No lock is held here: the thread may still be inside a client callback.
    QOZWaitEventTimeoutEx(end, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    {
        // The members are cleared before the handles are deleted, so no other caller can pick up a
        // handle that is about to die.
        std::lock_guard<std::mutex> guard(mQueueMutex);
        mTask = QOZ_INVALID_HANDLE;
        mEndEvent = QOZ_INVALID_HANDLE;
        mJoining = false;
    }
    QOZDeleteTask(task);
    QOZDeleteEvent(end);
}

void KivoDelivery::Run() {
    tOnDeliveryThread = true;
    std::unique_lock<std::mutex> lock(mQueueMutex);
    // Copied while the object surely exists; after the final unlock no member may be read.
    const QOZHANDLE end = mEndEvent;
    for (;;) {
        mWake.wait(lock, [this] { return !mQueue.empty() || mStopping; });
        // Stopping alone does not end the loop: the thread leaves only when the queue is empty, so
        // items accepted before Stop are still handed over.
        if (mQueue.empty()) break;
        Item item = std::move(mQueue.front());
        mQueue.pop_front();
        // Room is freed before the callback runs, so the bounds cover waiting items only and the
        // one being delivered comes on top.
        Count(item, -1);
        uint64_t unreportedLines = 0;
        // Waits until fewer than 2048 lines are queued, since the report is itself a log line and
        // would be dropped by a full queue. With 4096 waiting and 10 lost, one report of 10
        // follows once 2047 are left; later reports count only newer losses.
        if (mDropped[LINE] > mLinesDroppedReported && mQueued[LINE] < kMaxLines / 2) {
            unreportedLines = mDropped[LINE] - mLinesDroppedReported;
            mLinesDroppedReported = mDropped[LINE];
        }
        // A receiver removed since the post gets nothing.
        const bool wanted = HasReceiver(item.kind);
        const Receivers to = mReceivers;
        // Published under the same lock that read the receivers. A setter thus either comes first
        // and its receiver is used, or it finds mInCall set and can wait.
        mCalling = to;
        mCallingKind = item.kind;
        mInCall = wanted;
        lock.unlock();
        if (wanted) Deliver(item, to);
        // Logged without the lock, because the line comes back through PostLine, which takes
        // mQueueMutex.
        if (unreportedLines != 0)
            VE_LOG(1, "[F#][Kivo] %" PRIu64 " log lines dropped: the log-dump handler fell behind", unreportedLines);
        lock.lock();
        mInCall = false;
        // Items without a receiver count as well; otherwise WaitDelivered would wait for a total
        // that is never reached.
        ++mDelivered;
        mCallDone.notify_all();
    }
    mRunning = false;
    // Wakes those in WaitDelivered, whose condition also accepts a thread that has ended.
    mCallDone.notify_all();
    lock.unlock();
    QOZSetEvent(end);  // the last act: the stopper may free this object now
}

// Runs without the lock, so it uses the copy in to and not mReceivers. The caller has checked that
// the receiver of this kind is set.
void KivoDelivery::Deliver(Item& item, const Receivers& to) {
    switch (item.kind) {
        case EVENT: to.listener->notify(item.sessionId, item.eventId, item.p1, item.p2); break;
        case LINE: {
            char prefix[30];
            // The prefix shows when the line was posted, not when it is delivered. Microseconds
            // become nanoseconds first: 123456 turns into 123456000 and prints as .123. A time
            // that cannot be converted loses the line.
            if (!KivoFormatLogPrefix(static_cast<time_t>(item.written.tv_sec),
                                     static_cast<long>(item.written.tv_usec) * 1000, prefix, sizeof(prefix)))
                return;
            to.logDump(std::string(prefix) + item.line);
            break;
        }
        case FRAME:
            to.recording(item.sessionId, item.tickMs, static_cast<unsigned int>(item.data.size()),
                         item.data.empty() ? nullptr : item.data.data());
            break;
        default: break;
    }
}

bool KivoDelivery::HasReceiver(Kind kind) const {
    switch (kind) {
        case EVENT: return mReceivers.listener != nullptr;
        case LINE: return mReceivers.logDump != nullptr;
        case FRAME: return mReceivers.recording != nullptr;
        default: return false;
    }
}

// Needs mQueueMutex. The limits stand in the order of Kind, which indexes them.
bool KivoDelivery::Full(const Item& item) const {
    static const size_t kLimits[KIND_COUNT] = {kMaxEvents, kMaxLines, kMaxFrames};
    if (mQueued[item.kind] >= kLimits[item.kind]) return true;
    // A frame that fills the 33554432 bytes exactly still fits. One that is larger by itself is
    // refused even when no frame is queued.
    return item.kind == FRAME && mQueuedFrameBytes + item.data.size() > kMaxFrameBytes;
}

// Each +1 needs one -1 for the same item with its data unchanged. The counters are unsigned, so
// one removal too many would wrap to a huge value and make the kind look full.
void KivoDelivery::Count(const Item& item, int sign) {
    if (sign > 0) {
        ++mQueued[item.kind];
        if (item.kind == FRAME) mQueuedFrameBytes += item.data.size();
    } else {
        --mQueued[item.kind];
        if (item.kind == FRAME) mQueuedFrameBytes -= item.data.size();
    }
}

// The receiver is checked before the state, so a post without one gets NO_RECEIVER even on a
// stopped road. dropped is written only for DROPPED. Nothing is logged here, as the lock is held;
// the callers do that.
KivoDelivery::PostResult KivoDelivery::Post(Item&& item, uint64_t* dropped) {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    if (!HasReceiver(item.kind)) return NO_RECEIVER;
    if (mStopping || !mRunning) return CLOSED;
    if (Full(item)) {
        *dropped = ++mDropped[item.kind];
        return DROPPED;
    }
    // Must come before the move, which takes the frame's bytes out of item and would leave a size
    // of 0 to count.
    Count(item, +1);
    mQueue.push_back(std::move(item));
    ++mPosted;
    mWake.notify_one();
    return POSTED;
}

KivoDelivery::PostResult KivoDelivery::PostEvent(int sessionId, int eventId, int p1, int p2) {
    Item item;
    item.kind = EVENT;
    item.sessionId = sessionId;
    item.eventId = eventId;
    item.p1 = p1;
    item.p2 = p2;
    uint64_t dropped = 0;
    const PostResult result = Post(std::move(item), &dropped);
    // Post has released the lock by now, so the log line may enter PostLine. Drops 1, 101 and 201
    // are logged, those between are not.
    if (result == DROPPED && WorthALine(dropped))
        VE_LOG(1, "[F#][Kivo] event %d of session %d dropped: %" PRIu64 " dropped, the listener fell behind", eventId,
               sessionId, dropped);
    return result;
}

// A drop is not logged here, since that would post one more line to the full queue; Run reports
// the number later. The handler may go away after the first check, so Post checks again.
KivoDelivery::PostResult KivoDelivery::PostLine(const char* line) {
    if (!line) return NO_RECEIVER;
    {
        // Most lines meet no handler; they cost no copy.
        std::lock_guard<std::mutex> guard(mQueueMutex);
        if (!mReceivers.logDump) return NO_RECEIVER;
    }
    Item item;
    item.kind = LINE;
    QOZGetTimeOfDay(&item.written);
    item.line = line;
    uint64_t dropped = 0;
    return Post(std::move(item), &dropped);
}

KivoDelivery::PostResult KivoDelivery::PostFrame(int sessionId, unsigned int tickMs, unsigned int size,
                                                 const unsigned char* data) {
    {
        // An early look that saves the copy when nobody records. The copy itself is made without
        // the lock, so a large frame does not hold up other posts.
        std::lock_guard<std::mutex> guard(mQueueMutex);
        if (!mReceivers.recording) return NO_RECEIVER;
    }
    Item item;
    item.kind = FRAME;
    item.sessionId = sessionId;
    item.tickMs = tickMs;
    // Null data or a size of 0 still posts a frame; the handler then gets size 0 and a null
    // pointer.
    if (data && size > 0) item.data.assign(data, data + size);
    uint64_t dropped = 0;
    const PostResult result = Post(std::move(item), &dropped);
    if (result == DROPPED && WorthALine(dropped))
        VE_LOG(1,
               "[F#][Kivo] recorded frame of session %d dropped: %" PRIu64
               " dropped, the recording handler fell behind",
               sessionId, dropped);
    return result;
}

// Compares the receiver of the running call with the current one, so setting the same receiver
// again waits for nothing.
bool KivoDelivery::CallsOldReceiver(Kind kind) const {
    if (!mInCall || mCallingKind != kind) return false;
    switch (kind) {
        case EVENT: return mCalling.listener != mReceivers.listener;
        case LINE: return mCalling.logDump != mReceivers.logDump;
        case FRAME: return mCalling.recording != mReceivers.recording;
        default: return false;
    }
}

// The wait releases the lock, which Run needs to finish its call. The caller must have stored the
// new receiver already, or the comparison would find no difference.
void KivoDelivery::WaitOutOldCall(std::unique_lock<std::mutex>& lock, Kind kind) {
    if (OnDeliveryThread()) return;
    mCallDone.wait(lock, [this, kind] { return !CallsOldReceiver(kind); });
}

// The listener is replaced before the wait, so a call that begins meanwhile already goes to the
// new one.
void KivoDelivery::SetListener(KivoEventListener* listener) {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    mReceivers.listener = listener;
    WaitOutOldCall(lock, EVENT);
}

void KivoDelivery::SetLogDumpHandler(KivoLogDumpHandler handler) {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    mReceivers.logDump = handler;
    WaitOutOldCall(lock, LINE);
}

void KivoDelivery::SetRecordingHandler(KivoRecordingHandler handler) {
    std::unique_lock<std::mutex> lock(mQueueMutex);
    mReceivers.recording = handler;
    WaitOutOldCall(lock, FRAME);
}

void KivoDelivery::WaitDelivered() {
    if (OnDeliveryThread()) return;
    std::unique_lock<std::mutex> lock(mQueueMutex);
    // The target is fixed at entry, so posts made during the wait do not prolong it. With 10
    // posted and 7 delivered it returns at 10, which suffices because the queue is first in, first
    // out.
    const uint64_t posted = mPosted;
    mCallDone.wait(lock, [this, posted] { return mDelivered >= posted || !mRunning; });
}

// Read under one lock, so the three totals belong to the same moment. They are not reset by Start
// or Stop.
KivoDelivery::Dropped KivoDelivery::DroppedCounts() {
    std::lock_guard<std::mutex> guard(mQueueMutex);
    return Dropped{mDropped[EVENT], mDropped[LINE], mDropped[FRAME]};
}
