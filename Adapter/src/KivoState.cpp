/*
 * Moves a session from state to state by looking up a constant table, in which a row holds a
 * state's name, value, engine status and successor for each event. One object per row sits in a
 * shared pool, and a manager only points into it. doTransition finds the successor, swaps the
 * pointer and records what happened in a note, which is written at once or later by the caller.
 * initStatePool must run before the first manager is constructed, and managers must not be used
 * after deinitStatePool, which does not reset their pointers.
 */
#include "KivoState.h"

#include "KMRTypes.h"
#include "qoz/QozLog.h"

// Indexed by state value. The slots are null until initStatePool; a manager built before that
// starts with a null state, and its transitions then change nothing.
KivoState* KivoStateManager::sStatePool[KIVO_STATE_COUNT] = {};

namespace {

// Cannot collide with a state, whose values run from 0 to 8.
constexpr int kNone = -1;

// Next state value per event 0..8; kNone leaves the state as it is.
struct StateRow {
    const char* name;
    // Doubles as the index of the row in kStates and of the object in the pool, so the rows must
    // stay in the order of the state values.
    int value;
    int status;
    bool logsEvents;
    // Indexed by EKivoEvent. In the STATE_VIDEO_RX row, entry 6 (EVENT_HOLD) is
    // KIVO_STATE_PAUSE_RX, and in that state's row entry 7 (EVENT_RESUME) leads back to
    // KIVO_STATE_VIDEO_RX.
    int next[9];
};

// clang-format off
const StateRow kStates[KIVO_STATE_COUNT] = {
    {"STATE_INIT", KIVO_STATE_INIT, KMR_STATUS_NSENDRECV, true,
     {KIVO_STATE_VIDEO_TELEPHONY, KIVO_STATE_VIDEO_TX, KIVO_STATE_VIDEO_RX, kNone, kNone, kNone,
      KIVO_STATE_INACTIVE, kNone, kNone}},
    {"STATE_VIDEO_TX", KIVO_STATE_VIDEO_TX, KMR_STATUS_SENDONLY, true,
     {kNone, kNone, kNone, KIVO_STATE_VIDEO_TELEPHONY, kNone, KIVO_STATE_VIDEO_RX, KIVO_STATE_PAUSE_TX,
      kNone, KIVO_STATE_END}},
    {"STATE_VIDEO_TELEPHONY", KIVO_STATE_VIDEO_TELEPHONY, KMR_STATUS_SENDRECV, false,
     {kNone, kNone, kNone, KIVO_STATE_VIDEO_TELEPHONY, KIVO_STATE_VIDEO_TX, KIVO_STATE_VIDEO_RX,
      KIVO_STATE_PAUSE, kNone, KIVO_STATE_END}},
    {"STATE_VIDEO_RX", KIVO_STATE_VIDEO_RX, KMR_STATUS_RECVONLY, false,
     {kNone, kNone, kNone, KIVO_STATE_VIDEO_TELEPHONY, KIVO_STATE_VIDEO_TX, KIVO_STATE_VIDEO_RX,
      KIVO_STATE_PAUSE_RX, kNone, KIVO_STATE_END}},
    {"STATE_PAUSE", KIVO_STATE_PAUSE, KMR_STATUS_NSENDRECV, false,
     {kNone, kNone, kNone, KIVO_STATE_PAUSE, KIVO_STATE_PAUSE_TX, KIVO_STATE_PAUSE_RX, kNone,
      KIVO_STATE_VIDEO_TELEPHONY, KIVO_STATE_END}},
    {"STATE_PAUSE_TX", KIVO_STATE_PAUSE_TX, KMR_STATUS_NSENDRECV, false,
     {kNone, kNone, kNone, KIVO_STATE_PAUSE, KIVO_STATE_PAUSE_TX, KIVO_STATE_PAUSE_RX, kNone,
      KIVO_STATE_VIDEO_TX, KIVO_STATE_END}},
    {"STATE_PAUSE_RX", KIVO_STATE_PAUSE_RX, KMR_STATUS_NSENDRECV, false,
     {kNone, kNone, kNone, KIVO_STATE_PAUSE, KIVO_STATE_PAUSE_TX, KIVO_STATE_PAUSE_RX, kNone,
      KIVO_STATE_VIDEO_RX, KIVO_STATE_END}},
    {"STATE_INACTIVE", KIVO_STATE_INACTIVE, KMR_STATUS_NSENDRECV, false,
     {kNone, kNone, kNone, KIVO_STATE_PAUSE, KIVO_STATE_PAUSE_TX, KIVO_STATE_PAUSE_RX, kNone, kNone,
      KIVO_STATE_END}},
    {"STATE_END", KIVO_STATE_END, KMR_STATUS_NSENDRECV, false,
     {kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone, kNone}},
};
// clang-format on

// The state that follows row's state on event, or null when nothing changes.
KivoState* NextOf(const StateRow& row, EKivoEvent event) {
    // Keeps the index inside the nine entries when a caller has cast some other integer to the
    // enum.
    if (event < EVENT_START_SENDRECV || event > EVENT_STOP) return nullptr;
    const int next = row.next[event];
    return next == kNone ? nullptr : KivoStateManager::sStatePool[next];
}

// One state: its row of the table above.
class TableState : public KivoState {
public:
    explicit TableState(const StateRow& row) : m_row(row) {}
    const char* toString() const override { return m_row.name; }
    int toValue() const override { return m_row.value; }
    int toKMRStatus() const override { return m_row.status; }
    // Only computes the successor; the manager passed in is not moved. doTransition does not come
    // through here but calls NextOf itself, so that the log line can wait in the note.
    KivoState* handleEvent(KivoStateManager& /*manager*/, EKivoEvent event) override {
        if (m_row.logsEvents) VE_LOG(1, "State handleEvent (event=%d)", static_cast<int>(event));
        return NextOf(m_row, event);
    }

private:
    // Refers into the constant table, which has static storage, so the shared objects hold no
    // changeable data of their own.
    const StateRow& m_row;
};

}  // namespace

// The nine state classes, each a row of the table.
#define KIVO_STATE_CLASS(name, index) \
    class name : public TableState {  \
    public:                           \
        name() : TableState(kStates[index]) {} \
    };
KIVO_STATE_CLASS(InitState, KIVO_STATE_INIT)
KIVO_STATE_CLASS(VideoTxState, KIVO_STATE_VIDEO_TX)
KIVO_STATE_CLASS(VTState, KIVO_STATE_VIDEO_TELEPHONY)
KIVO_STATE_CLASS(VideoRxState, KIVO_STATE_VIDEO_RX)
KIVO_STATE_CLASS(PauseState, KIVO_STATE_PAUSE)
KIVO_STATE_CLASS(PauseTxState, KIVO_STATE_PAUSE_TX)
KIVO_STATE_CLASS(PauseRxState, KIVO_STATE_PAUSE_RX)
KIVO_STATE_CLASS(InactiveState, KIVO_STATE_INACTIVE)
KIVO_STATE_CLASS(EndState, KIVO_STATE_END)
#undef KIVO_STATE_CLASS

KivoStateManager::KivoStateManager(int id) : mId(id), mCurrentState(sStatePool[KIVO_STATE_INIT]) {
    VE_LOG(3, "Constructor... %d/%p", mId, static_cast<void*>(mCurrentState));
}

KivoStateManager::~KivoStateManager() {
    VE_LOG(3, "Destructor... %d", mId);
    // The state belongs to the pool and other sessions may point at it, so it is not deleted here.
    mCurrentState = nullptr;
}

int KivoStateManager::doTransition(EKivoEvent event) {
    KivoTransitionNote note;
    doTransition(event, note);
    note.Write();
    return 0;
}

// Must be serialised by the caller, since the current state is read and replaced without a lock.
// Nothing is logged here, which lets it run under a lock that logging must not meet.
int KivoStateManager::doTransition(EKivoEvent event, KivoTransitionNote& note) {
    // A note used for an earlier transition must not carry its old target into this one.
    note = KivoTransitionNote();
    note.from = mCurrentState;
    note.event = event;
    if (!mCurrentState) return 0;
    const int value = mCurrentState->toValue();
    // The value comes from a virtual call and is about to index kStates, so it is checked first.
    if (value < 0 || value >= KIVO_STATE_COUNT) return 0;
    note.logsEvent = kStates[value].logsEvents;
    KivoState* next = NextOf(kStates[value], event);
    if (next) mCurrentState = next;
    // A row may name its own state: EVENT_MODIFY_SENDRECV in STATE_VIDEO_TELEPHONY gives a
    // non-null target, so Write reports a completed transition although the state is the same.
    note.to = next;
    return 0;
}

// Reads the names through the stored pointers, so it has to run while the pool still exists.
void KivoTransitionNote::Write() const {
    VE_LOG(3, "doTransition(): current=%p, event=%d", static_cast<const void*>(from), static_cast<int>(event));
    if (!from) return;
    if (logsEvent) VE_LOG(1, "State handleEvent (event=%d)", static_cast<int>(event));
    if (to) VE_LOG(1, "doTransition Completed: %s --> %s", from->toString(), to->toString());
}

void KivoStateManager::initStatePool() {
    VE_LOG(3, "initStatePool()...");
    // Position decides the slot, so this list must follow the state values exactly as the table
    // does.
    KivoState* made[KIVO_STATE_COUNT] = {new InitState(),    new VideoTxState(), new VTState(),
                                         new VideoRxState(), new PauseState(),   new PauseTxState(),
                                         new PauseRxState(), new InactiveState(), new EndState()};
    for (int i = 0; i < KIVO_STATE_COUNT; ++i) {
        delete sStatePool[i];  // a pool made twice replaces the first
        sStatePool[i] = made[i];
    }
}

void KivoStateManager::deinitStatePool() {
    VE_LOG(3, "deinitStatePool()...");
    for (KivoState*& state : sStatePool) {
        delete state;
        // Cleared slots make a repeated call do nothing and let initStatePool fill the pool again.
        state = nullptr;
    }
}
