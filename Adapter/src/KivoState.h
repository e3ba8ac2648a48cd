// The per-session state machine: media direction and hold state of one IMS
// session. The nine states are immutable objects shared by every session
// through one pool; each session's manager points at its current state.
#ifndef ADAPTER_KIVOSTATE_H
#define ADAPTER_KIVOSTATE_H

enum EKivoEvent : int {
    EVENT_START_SENDRECV = 0,
    EVENT_START_SENDONLY = 1,
    EVENT_START_RECVONLY = 2,
    EVENT_MODIFY_SENDRECV = 3,
    EVENT_MODIFY_SENDONLY = 4,
    EVENT_MODIFY_RECVONLY = 5,
    EVENT_HOLD = 6,  // also a start with direction 0 (inactive)
    EVENT_RESUME = 7,
    EVENT_STOP = 8,
};

// State values; other operations select sessions by them: 1 and 2 send, 2
// and 3 receive, 0 to 3 are active.
enum {
    KIVO_STATE_INIT = 0,
    KIVO_STATE_VIDEO_TX = 1,
    KIVO_STATE_VIDEO_TELEPHONY = 2,
    KIVO_STATE_VIDEO_RX = 3,
    KIVO_STATE_PAUSE = 4,
    KIVO_STATE_PAUSE_TX = 5,
    KIVO_STATE_PAUSE_RX = 6,
    KIVO_STATE_INACTIVE = 7,
    KIVO_STATE_END = 8,
    KIVO_STATE_COUNT = 9,
};

class KivoStateManager;

class KivoState {
public:
    virtual ~KivoState() {}
    virtual const char* toString() const = 0;
    virtual int toValue() const = 0;
    // The _KMR_CHANNEL_STATUS to ask of the engine in this state.
    virtual int toKMRStatus() const = 0;
    // The next state, or null when the event changes nothing.
    virtual KivoState* handleEvent(KivoStateManager& manager, EKivoEvent event) = 0;
};

// The lines of one transition, kept for a caller that moves the state under
// a lock which the log road must never meet: it writes them after the unlock.
struct KivoTransitionNote {
    const KivoState* from = nullptr;
    const KivoState* to = nullptr;  // null when the event changed nothing
    EKivoEvent event = EVENT_STOP;
    bool logsEvent = false;         // the state from which it came names events
    void Write() const;
};

class KivoStateManager {
public:
    explicit KivoStateManager(int id);
    ~KivoStateManager();

    // Always 0.
    int doTransition(EKivoEvent event);
    // The same transition, its lines kept in note instead of written.
    int doTransition(EKivoEvent event, KivoTransitionNote& note);

    static void initStatePool();
    static void deinitStatePool();
    static KivoState* sStatePool[KIVO_STATE_COUNT];

    int mId;
    KivoState* mCurrentState;

private:
    KivoStateManager(const KivoStateManager&) = delete;
    KivoStateManager& operator=(const KivoStateManager&) = delete;
};

#endif  // ADAPTER_KIVOSTATE_H
