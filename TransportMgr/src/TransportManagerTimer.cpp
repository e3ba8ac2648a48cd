// The transport's six supervision timers: RTP and RTCP time-outs, the
// received-video quality indicator, the keep-alive, the poor-network
// downgrade and the no-video time-out.
//
// The RTP, RTCP and no-video timers are created, re-armed and deleted under
// the timer mutex. A deletion takes the handle out under the mutex and
// deletes the timer after releasing it: the delete waits for a running
// callback, and that callback may itself be waiting for the mutex.
#include "TransportManager.h"

#include "TransportManagerRtcpLinks.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Fixed window for the no-video time-out. Unlike the RTP and RTCP time-outs it is not a setting,
// so the zero branch of ArmTimeout is out of reach for it.
constexpr int kNoVideoTimeoutMs = 2000;
constexpr int kQualityPeriodMs = 1000;
constexpr int kDowngradeDelayMs = 10000;
// Gates both creating and starting the no-video timer. It has nothing to do with the quality value
// 33 that QualityIndication returns.
constexpr int kNoVideoOperatorMode = 33;

// Results of ArmTimeout beyond 0 (armed) and 1 (not armed).
constexpr int kArmNoTimer = 2;  // the timer has been deleted (or never made)

// Log formats for one kind of time-out. VE_LOG gets the channel as the single argument, so a text
// must hold exactly one %d.
struct TimeoutTexts {
    const char* zero;      // time-out 0
    const char* expired;   // the window has already elapsed
    const char* noTimer;   // no timer to arm
    const char* started;   // armed
};

constexpr TimeoutTexts kRtpTexts{"[F#][%d] RTP Timeout value is zero", "[%d] RTP Timeout",
                                 "[F#][%d] You try to start with invalid rtp timer handle",
                                 "[%d] Start RTP Timeout timer."};
constexpr TimeoutTexts kRtcpTexts{"[F#][%d] RTCP Timeout value is zero", "[%d] RTCP Timeout",
                                  "[F#][%d] You try to start with invalid rtcp timer handle",
                                  "[%d] Start RTCP Timeout timer"};
// The zero text may be null because the no-video caller passes logZero as false and ArmTimeout
// also tests the pointer before logging.
constexpr TimeoutTexts kNoVideoTexts{nullptr, "[F#][%d] No Video Timeout",
                                     "[F#][%d] You try to start with invalid no video timer handle",
                                     "[%d] Start No Video timer"};

// Milliseconds without a packet at now. The receive thread stores each
// arrival tick as it reads the clock, so the tick may be newer than the
// reading here: that packet has just come, the channel is not idle.
uint64_t IdleMs(uint64_t now, uint64_t lastTick) { return lastTick > now ? 0 : now - lastTick; }

// The re-arm rule shared by the RTP, RTCP and no-video time-outs: the
// deadline is the last packet's tick plus the time-out.
int ArmTimeout(int channel, QOZHANDLE mutex, int timeoutMs, bool logZero, const std::atomic<uint64_t>& lastTick,
               const std::atomic<QOZHANDLE>& timer, std::atomic<uint8_t>& state, QOZTimerCallback callback,
               void* user, const TimeoutTexts& texts) {
    // A time-out of zero or less means supervision is off. The sign has to be tested before the
    // cast below, which would turn -1 into a huge unsigned window.
    if (timeoutMs <= 0) {
        if (logZero && texts.zero != nullptr) VE_LOG(1, texts.zero, channel);
        return 1;
    }
    const uint64_t timeout = static_cast<uint64_t>(timeoutMs);
    // First look, without the mutex. With a time-out of 5000 and the last packet at tick 10000, a
    // reading of 15000 gives idle 5000 and the window counts as elapsed. The callbacks depend on
    // this refusal: it is how they learn that no packet came in time.
    if (IdleMs(QOZGetTickCount(), lastTick.load()) >= timeout) {
        VE_LOG(1, texts.expired, channel);
        return 1;
    }
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] mutex is null", channel);
        return 1;
    }
    {
        CQozMutexGuard lock(mutex);
        // Idle time is measured again because waiting for the mutex may have used up part of the
        // window. With a time-out of 5000 and 1200 ms idle, the timer is started for the remaining
        // 3800 ms. The handle is read under the mutex too, so DeleteTimeout cannot take and delete
        // it between this load and the start.
        const uint64_t idle = IdleMs(QOZGetTickCount(), lastTick.load());
        const QOZHANDLE handle = timer.load();
        if (handle == QOZ_INVALID_HANDLE) {
            VE_LOG(1, texts.noTimer, channel);
            return kArmNoTimer;
        }
        // The window may have closed between the check and the lock: fire
        // as soon as possible, the callback then finds it elapsed.
        const uint32_t delay = idle >= timeout ? 1u : static_cast<uint32_t>(timeout - idle);
        // The timer is a one-shot. Cancelling first makes the new deadline replace a pending one
        // when a start is repeated.
        QOZCancelTimer(handle);
        QOZStartTimer(handle, delay, callback, user);
        // States: 0 stopped or deleted, 1 armed, 2 expired. The change is made under the mutex
        // together with the start, so a stop or delete cannot slip in between and be overwritten
        // by a late 1.
        state = 1;
    }
    VE_LOG(3, texts.started, channel);
    return 0;
}

// Takes the handle out under the timer mutex and deletes the timer after
// releasing it. Without a mutex (never in a started session) the timer is
// still deleted, so no callback can outlive the transport.
void DeleteTimeout(int channel, QOZHANDLE mutex, std::atomic<uint64_t>& lastTick, std::atomic<QOZHANDLE>& timer,
                   std::atomic<uint8_t>& state) {
    QOZHANDLE handle = QOZ_INVALID_HANDLE;
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Mutex is NULL", channel);
        // The exchange alone decides who owns the handle here. The tick and the state are left as
        // they are on this path.
        handle = timer.exchange(QOZ_INVALID_HANDLE);
    } else {
        CQozMutexGuard lock(mutex);
        // Handle, tick and state change as one step for whoever holds the mutex. An ArmTimeout
        // that was waiting for it then finds no handle and gives up instead of starting a timer
        // that is about to go.
        lastTick = 0;
        // The exchange hands the handle to one caller only, so a second deletion gets the invalid
        // value and does nothing.
        handle = timer.exchange(QOZ_INVALID_HANDLE);
        if (handle != QOZ_INVALID_HANDLE) QOZCancelTimer(handle);
        state = 0;
    }
    // A callback still running at this point already sees the invalid handle, which the time-out
    // callbacks take as "deleted" and not as an expiry.
    if (handle != QOZ_INVALID_HANDLE) QOZDeleteTimer(handle);
}

int CreateTimeout(int channel, QOZHANDLE mutex, std::atomic<uint64_t>& lastTick, std::atomic<QOZHANDLE>& timer,
                  const char* name, const char* failure) {
    // Makes the timer but does not start it. A repeated call succeeds, keeps the existing timer
    // and only refreshes the tick.
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] mutex is null", channel);
        return 1;
    }
    bool created = false;
    {
        CQozMutexGuard lock(mutex);
        // Silence is counted from creation until the first packet comes. Left at 0, the tick would
        // make the whole tick count look like idle time, and ArmTimeout would refuse to start.
        lastTick = QOZGetTickCount();
        // An existing timer is kept: overwriting the handle would lose the only reference to it.
        if (timer.load() == QOZ_INVALID_HANDLE) timer = QOZCreateTimerEx(name);
        created = timer.load() != QOZ_INVALID_HANDLE;
    }
    if (!created) {
        VE_LOG(1, failure, channel);
        return 1;
    }
    return 0;
}

}  // namespace

// ---- RTP and RTCP time-outs ----

int CTransportManager::RTPTImeoutCreateRTPTimer() {
    return CreateTimeout(m_nChannel, m_hTimerMutex, m_nLastRtpArrivalTick, m_hRtpTimer, "RTP Timer",
                         "[F#][%d] Can't create Timeout timer");
}

int CTransportManager::RTPTImeoutCreateRTCPTimer() {
    return CreateTimeout(m_nChannel, m_hTimerMutex, m_nLastRtcpArrivalTick, m_hRtcpTimer, "RTCP Timer",
                         "[F#][%d] Can't create Timeout timer");
}

int CTransportManager::RTPTimeoutStartRTPTimer() {
    // A zero time-out is logged only while m_bMediaConfigReceived is set; the return value is 1
    // either way.
    const int r = ArmTimeout(m_nChannel, m_hTimerMutex, m_nRtpTimeout, m_bMediaConfigReceived, m_nLastRtpArrivalTick,
                             m_hRtpTimer, m_nRtpTimeoutState, &CTransportManager::rtp_timeout_timer, this, kRtpTexts);
    // Folds kArmNoTimer into 1, so callers see just armed or not armed. The callback therefore has
    // to look at the handle itself to tell an expiry from a deletion.
    return r == 0 ? 0 : 1;
}

int CTransportManager::RTPTimeoutStartRTCPTimer() {
    const int r = ArmTimeout(m_nChannel, m_hTimerMutex, m_nRtcpTimeout, m_bMediaConfigReceived,
                             m_nLastRtcpArrivalTick, m_hRtcpTimer, m_nRtcpTimeoutState,
                             &CTransportManager::rtcp_timeout_timer, this, kRtcpTexts);
    return r == 0 ? 0 : 1;
}

// Cancels the timer but keeps the handle, so that RTPTimeoutStartRTCPTimer can arm it again. After
// a deletion it would have to be created first.
int CTransportManager::RTPTimeoutStopRTCPTimer() {
    const QOZHANDLE mutex = m_hTimerMutex;
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] mutex is null", m_nChannel.load());
        return 1;
    }
    CQozMutexGuard lock(mutex);
    const QOZHANDLE handle = m_hRtcpTimer;
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Timer is still not created", m_nChannel.load());
        return 1;
    }
    QOZCancelTimer(handle);
    // State 0 also tells the RTP callback, when time-outs are wanted on both, that there is no
    // running RTCP timer to wait for.
    m_nRtcpTimeoutState = 0;
    return 0;
}

void CTransportManager::RTPTimeoutDeleteRTPTimer() {
    DeleteTimeout(m_nChannel, m_hTimerMutex, m_nLastRtpArrivalTick, m_hRtpTimer, m_nRtpTimeoutState);
}

void CTransportManager::RTPTimeoutDeleteRTCPTimer() {
    DeleteTimeout(m_nChannel, m_hTimerMutex, m_nLastRtcpArrivalTick, m_hRtcpTimer, m_nRtcpTimeoutState);
}

namespace {

// Log formats for a time-out callback, each with one %d for the channel.
struct ExpiryTexts {
    const char* normal;    // re-armed
    const char* bothWait;  // time-out on both, the partner still runs
    const char* timeout;   // the event line
};

constexpr ExpiryTexts kRtpExpiry{"[%d] Normal, Restart RTP timer", "[%d] TimeOutBoth is ON, RTCP timer is not expired",
                                 "[E#] RTO : [%d] RTP Timeout!!!!!!! "};
constexpr ExpiryTexts kRtcpExpiry{"[%d] Normal. Restart RTCP timer",
                                  "[%d] TimeOutBoth is ON, but RTP timer is not expired",
                                  "[E#] RCTO : [%d] RTCP Timeout!!!!!! "};

// What a time-out callback does after its re-arm: nothing when re-armed or
// when the timer was deleted meanwhile (no expiry then), else the expired
// state and the event to raise (0: none).
int OnTimeoutCallback(int rearmed, bool deleted, std::atomic<uint8_t>& state, bool both, uint8_t partnerState,
                      bool haveCallback, int event, int channel, const ExpiryTexts& texts) {
    // Re-armed means a packet arrived after the timer was set. The shot was merely early, and the
    // timer now runs for the rest of the window.
    if (rearmed == 0) {
        VE_LOG(3, texts.normal, channel);
        return 0;
    }
    // Must come before the state change: DeleteTimeout has set the state to 0, and an expired mark
    // would bring a deleted timer back as a timed-out partner.
    if (deleted) return 0;
    // Recorded even when no event follows, because the partner's callback reads it. With both
    // wanted, RTP expiring while RTCP is armed stays silent; when RTCP expires later it finds RTP
    // at 2, not 1, and raises the event.
    state = 2;
    if (both && partnerState == 1) {
        VE_LOG(1, texts.bothWait, channel);
        return 0;
    }
    if (!haveCallback) return 0;
    VE_LOG(1, texts.timeout, channel);
    return event;
}

}  // namespace

// Runs on each shot of the RTP timer. With a time-out of 5000, a timer armed at tick 0 and a
// packet at 3000, the shot at 5000 finds 2000 ms idle and re-arms for 3000 more. Without that
// packet it is not re-armed and the expiry is handled.
void CTransportManager::rtp_timeout_timer(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return;
    const int rearmed = self->RTPTimeoutStartRTPTimer();
    const int event = OnTimeoutCallback(rearmed, self->m_hRtpTimer.load() == QOZ_INVALID_HANDLE, self->m_nRtpTimeoutState,
                                        self->m_bTimeOutOnBoth, self->m_nRtcpTimeoutState,
                                        self->HasEventCallback(), 20, self->m_nChannel, kRtpExpiry);
    // ArmTimeout has released the timer mutex by now, so the event handler does not run under it.
    if (event != 0) self->RaiseEvent(event, -1, -1);
}

void CTransportManager::rtcp_timeout_timer(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return;
    const int rearmed = self->RTPTimeoutStartRTCPTimer();
    // Read once, so that the partner rule and the event number below follow the same setting even
    // if it changes meanwhile.
    const bool both = self->m_bTimeOutOnBoth;
    // RTCP has its own event 21 only when it is judged alone. With both wanted the result is the
    // common event 20, the same as from the RTP callback.
    const int event = OnTimeoutCallback(rearmed, self->m_hRtcpTimer.load() == QOZ_INVALID_HANDLE,
                                        self->m_nRtcpTimeoutState, both, self->m_nRtpTimeoutState,
                                        self->HasEventCallback(), both ? 20 : 21, self->m_nChannel,
                                        kRtcpExpiry);
    if (event != 0) self->RaiseEvent(event, -1, -1);
}

// ---- quality indicator ----

int CTransportManager::QIndicatorCreateTimer() {
    // The new timer is made before the old one is given up, so a failed creation leaves the
    // existing timer in place.
    const QOZHANDLE handle = QOZCreateTimerEx("Quality Indicator Timer");
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Can't create Quality Indicator timer (%lld)", m_nChannel.load(),
               static_cast<long long>(handle));
        return 1;
    }
    // This timer does not use the timer mutex; the atomic exchange settles who deletes the old
    // handle. The new timer is idle until QIndicatorStartTimer, even if the old one was running.
    const QOZHANDLE old = m_hQIndicatorTimer.exchange(handle);
    if (old != QOZ_INVALID_HANDLE) QOZDeleteTimer(old);
    return 0;
}

int CTransportManager::QIndicatorStartTimer() {
    const QOZHANDLE handle = m_hQIndicatorTimer;
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] You try to start with invalid quality indicator timer handle ", m_nChannel.load());
        return 1;
    }
    // Cancelling first makes a repeated start begin a new period instead of relying on the timer's
    // earlier state.
    QOZCancelTimer(handle);
    QOZStartPeriodicTimer(handle, kQualityPeriodMs, &CTransportManager::quality_indicator_timer, this);
    return 0;
}

// Keeps the handle, so the indicator can be started again without a new create.
int CTransportManager::QIndicatorStopTimer() {
    const QOZHANDLE handle = m_hQIndicatorTimer;
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] You try to stop with invalid quality indicator timer handle ", m_nChannel.load());
        return 1;
    }
    QOZCancelTimer(handle);
    return 0;
}

void CTransportManager::QIndicatorDeleteTimer() {
    const QOZHANDLE handle = m_hQIndicatorTimer.exchange(QOZ_INVALID_HANDLE);
    if (handle != QOZ_INVALID_HANDLE) QOZDeleteTimer(handle);
}

// Samples the receive statistics once per period, has QualityIndication turn them into a verdict
// and reports that verdict only when it changes.
void CTransportManager::quality_indicator_timer(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return;
    const int channel = self->m_nChannel;
    VE_LOG(3, "%d check quality=%d", channel, self->m_nLastQualityIndicator.load());
    CRemoteUser* remote = self->m_remoteUser;
    const RTCP_HANDLE rtcp = self->m_hRtcp;
    // No verdict is formed until a remote is receiving and the RTCP handle has an RTP session. The
    // null tests come first because the calls after them use these pointers.
    if (remote == nullptr || !ve_transport::RemoteIsReceiving(remote) || rtcp == nullptr ||
        RTP_GetRtcpRtpSession(rtcp) == nullptr) {
        return;
    }
    const RTCP_STATS_S stats = ve_transport::RtcpStats(rtcp);
    const int tmmbr = static_cast<int>(stats.ui32TmmbrInForce);
    const int received = static_cast<int>(stats.percBps);
    // frac_retx counts 256ths, so 26 gives 2600, and the log line divides by 256 to show 10
    // percent. QualityIndication gets the raw fraction and does the same scaling itself.
    const int loss = static_cast<int>(stats.frac_retx) * 100;  // 1/256 percent
    unsigned width = 0;
    unsigned height = 0;
    ve_transport::RemoteRecvResolution(remote, &width, &height);
    const int quality =
        ve_transport::QualityIndication(tmmbr, received, stats.frac_retx, width, height, getOperatorMode() == 2);
    // Zero means "no verdict". The last indicator is kept, so the same verdict returning after a
    // gap raises no new event.
    if (quality == 0) return;
    // Without this test the listener would get the same event every period.
    if (quality == self->m_nLastQualityIndicator.load()) return;
    VE_LOG(1,
           "[E#] VQI : [%d] new quality indicator %d. tmmbr max bitrate (%d) Received Bitrate (%d) Loss_Rate (%d) ",
           channel, quality, tmmbr, received, loss / 256);
    // Stored before the event goes out, so a handler that reads the indicator sees the new value.
    // The verdict itself, 30 to 33, serves as the event number.
    self->m_nLastQualityIndicator = quality;
    self->RaiseEvent(quality, -1, -1);
}

// ---- keep-alive ----

int CTransportManager::KeepAliveStartTimer() {
    const int channel = m_nChannel;
    // The handle doubles as the running flag, since this timer is created on start and deleted on
    // stop. A start while it runs counts as success but does not take up a changed interval; that
    // needs a stop first.
    if (m_hKeepAliveTimer.load() != QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Keep Alive Timer is already running ", channel);
        return 0;
    }
    // Copied once, so the value that passes the check is the value the timer is started with.
    const int interval = m_nKeepAliveInterval;
    if (interval <= 0) {
        VE_LOG(1, "[F#][%d] Can't start Keep Alive timer: Invalid Interval(%d)", channel, interval);
        return 1;
    }
    const QOZHANDLE handle = QOZCreateTimerEx("Keep Alive Timer");
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Can't create Keep Alive timer (%lld)", channel, static_cast<long long>(handle));
        return 1;
    }
    QOZHANDLE none = QOZ_INVALID_HANDLE;
    // Two callers may both have passed the first check and made a timer. Only one can swap out the
    // invalid handle; the other deletes its own timer, which was never started.
    if (!m_hKeepAliveTimer.compare_exchange_strong(none, handle)) {
        // Another caller started it meanwhile.
        QOZDeleteTimer(handle);
        VE_LOG(1, "[F#][%d] Keep Alive Timer is already running ", channel);
        return 0;
    }
    // The first keep-alive goes out at once on the caller's thread; the later ones come from the
    // timer callback.
    SendKeepAlive();
    QOZStartPeriodicTimer(handle, static_cast<uint32_t>(interval), &CTransportManager::keep_alive_timer, this);
    return 0;
}

void CTransportManager::KeepAliveStopTimer() {
    // Taking the handle out first lets just one of several stops delete the timer, and makes the
    // next start create a new one.
    const QOZHANDLE handle = m_hKeepAliveTimer.exchange(QOZ_INVALID_HANDLE);
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] You try to stop with invalid keep alive timer handle ", m_nChannel.load());
        return;
    }
    QOZDeleteTimer(handle);
}

void CTransportManager::keep_alive_timer(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self != nullptr) self->SendKeepAlive();
}

// ---- poor-network downgrade ----

int CTransportManager::RADowngradeCreateTimer() {
    const QOZHANDLE handle = QOZCreateTimerEx("Download Timer");
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[F#][%d] Can't create Downgrade timer (%lld)", m_nChannel.load(), static_cast<long long>(handle));
        return 1;
    }
    const QOZHANDLE old = m_hDowngradeTimer.exchange(handle);
    if (old != QOZ_INVALID_HANDLE) QOZDeleteTimer(old);
    // The new timer has not been started. A flag left set by the old one would make
    // RADowngradeStartTimer skip the start and still return 0.
    m_bDowngradeRunning = false;
    return 0;
}

int CTransportManager::RADowngradeStartTimer() {
    const QOZHANDLE handle = m_hDowngradeTimer;
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[%d] You try to start with invalid Downgrade timer handle ", m_nChannel.load());
        return 1;
    }
    // Repeated starts do not push the deadline back: started at 0 s and again at 4 s, the timer
    // still fires at 10 s. The exchange lets only the first of several callers start it.
    if (!m_bDowngradeRunning.exchange(true)) {
        QOZCancelTimer(handle);
        QOZStartTimer(handle, kDowngradeDelayMs, &CTransportManager::poor_NW_down_timer, this);
        VE_LOG(1, "[%d] Start Downgrade timer", m_nChannel.load());
    }
    return 0;
}

int CTransportManager::RADowngradeStopTimer() {
    const QOZHANDLE handle = m_hDowngradeTimer;
    if (handle == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "[%d] You try to stop with invalid Downgrade timer handle ", m_nChannel.load());
        return 1;
    }
    // Cancels only a running countdown. The next start then waits the full delay again, not the
    // rest of the old one.
    if (m_bDowngradeRunning.exchange(false)) {
        QOZCancelTimer(handle);
        VE_LOG(1, "[%d] Stopped Downgrade timer", m_nChannel.load());
    }
    return 0;
}

void CTransportManager::RADowngradeDeleteTimer() {
    const QOZHANDLE handle = m_hDowngradeTimer.exchange(QOZ_INVALID_HANDLE);
    if (handle != QOZ_INVALID_HANDLE) QOZDeleteTimer(handle);
    m_bDowngradeRunning = false;
}

void CTransportManager::poor_NW_down_timer(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return;
    // The one-shot is spent. Clearing the flag before the event lets a new countdown be started
    // while the handler is still running.
    self->m_bDowngradeRunning = false;
    if (self->HasEventCallback()) {
        VE_LOG(1, "[%d] Downgrade Timeout.", self->m_nChannel.load());
        // The same number and arguments as the RTP time-out event, so a listener cannot tell the
        // two apart by them.
        self->RaiseEvent(20, -1, -1);
    }
}

// ---- no video ----

int CTransportManager::NoVideoTimeoutCreateTimer() {
    // Any other mode gives 1 without a log line, so a caller cannot tell "not wanted" from
    // "failed".
    if (m_nOperatorMode != kNoVideoOperatorMode) return 1;
    return CreateTimeout(m_nChannel, m_hTimerMutex, m_nLastVideoArrivalTick, m_hNoVideoTimer, "No Video Timer",
                         "[F#][%d] Can't create no video timer");
}

int CTransportManager::NoVideoTimeoutStartTimer() {
    if (m_nOperatorMode != kNoVideoOperatorMode) return 1;
    const int r = ArmTimeout(m_nChannel, m_hTimerMutex, kNoVideoTimeoutMs, false, m_nLastVideoArrivalTick,
                             m_hNoVideoTimer, m_nNoVideoState, &CTransportManager::no_video_timer_function, this,
                             kNoVideoTexts);
    return r == 0 ? 0 : 1;
}

void CTransportManager::NoVideoTimeoutDeleteTimer() {
    // A timer made in operator mode 33 is deleted even when the mode has
    // changed since, so that its callback cannot outlive the transport.
    if (m_nOperatorMode != kNoVideoOperatorMode && m_hNoVideoTimer.load() == QOZ_INVALID_HANDLE) return;
    DeleteTimeout(m_nChannel, m_hTimerMutex, m_nLastVideoArrivalTick, m_hNoVideoTimer, m_nNoVideoState);
}

// The no-video form of the time-out callback, with no partner to wait for. A packet within the
// window re-arms the timer, and a missing handle means it was deleted; neither is an expiry. The
// state becomes 2 even when nobody listens for event 14.
void CTransportManager::no_video_timer_function(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return;
    if (self->NoVideoTimeoutStartTimer() == 0) return;
    if (self->m_hNoVideoTimer.load() == QOZ_INVALID_HANDLE) return;
    self->m_nNoVideoState = 2;
    if (self->HasEventCallback()) {
        VE_LOG(1, "[%d] no video Timeout", self->m_nChannel.load());
        self->RaiseEvent(14, -1, -1);
    }
}

namespace ve_transport {

// Returns 0 for no verdict, otherwise 33, 30, 31 or 32 from worst to best; the numbers are not in
// order of quality. Operator mode 2 judges by loss and received rate, the other modes by the TMMBR
// limit alone.
int QualityIndication(int tmmbrKbps, int receivedKbps, int fracRetx, unsigned width, unsigned height,
                      bool operatorMode2) {
    // Without a TMMBR limit there is nothing to compare, except in operator mode 2, which does not
    // use it.
    if (tmmbrKbps == 0 && !operatorMode2) return 0;
    // Rate limits in kbps, falling from t1 to t3 in each row. The tests further down rely on that
    // order. Operator mode 2 uses t3 only.
    struct Row {
        int t1, t2, t3;
    };
    static constexpr Row kLow{300, 220, 192};
    Row row = kLow;
    // Chosen by pixel count, so 480x640 gets the row of 640x480. The width is widened before the
    // multiplication so that large values cannot overflow 32 bits.
    switch (static_cast<uint64_t>(width) * height) {
        case 176u * 144u:
        case 352u * 288u:
        case 1920u * 1080u:
            break;
        case 320u * 240u:
            if (operatorMode2) row = {300, 220, 100};
            break;
        case 640u * 480u:
            row = {550, 440, 320};
            break;
        case 960u * 720u:
        case 1280u * 720u:
            row = {1200, 1000, 700};
            break;
        default:
            // An unlisted size is logged but still judged, with the low row. 640x360 has 230400
            // pixels and ends up here.
            VE_LOG(1, "[E#] Unsupported Resolution");
            break;
    }
    const int loss = fracRetx * 100;  // 1/256 percent
    if (operatorMode2) {
        // The limits 3840, 2560 and 1280 are 15, 10 and 5 percent in 256ths. At 640x480 a fraction
        // of 39 gives 3900: with 300 kbps received the result is 33, with 400 kbps it is 30,
        // because 33 needs a low rate as well. A fraction of 13 gives 1300 and so 31, and 12 gives
        // 1200 and so 32.
        if (receivedKbps <= row.t3 && loss > 3839) return 33;
        if (loss >= 2560) return 30;
        if (loss >= 1280) return 31;
        return 32;
    }
    // Tested from the lowest limit up, so the first match is the worst that applies. For 640x480 a
    // limit of 320 gives 33, 440 gives 30, 500 gives 31 and 551 gives 32.
    if (tmmbrKbps <= row.t3) return 33;
    if (tmmbrKbps <= row.t2) return 30;
    if (tmmbrKbps <= row.t1) return 31;
    return 32;
}

}  // namespace ve_transport
