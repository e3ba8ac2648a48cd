// The session state machine against its transition table.
#include <gtest/gtest.h>

#include "KivoState.h"
#include "LogLines.h"

namespace {

// Checks the state machine by putting managers into pooled states, sending events and reading back
// the state, its status and the log. A manager's current state is a pointer into the static pool,
// so the fixture builds the pool before each test and removes it afterwards. One test compares all
// pairs of state and event with a table, and the others walk through whole call flows.
class StateMachine : public ::testing::Test {
protected:
    void SetUp() override { KivoStateManager::initStatePool(); }
    void TearDown() override { KivoStateManager::deinitStatePool(); }
};

const char* const kNames[KIVO_STATE_COUNT] = {"STATE_INIT",     "STATE_VIDEO_TX", "STATE_VIDEO_TELEPHONY",
                                              "STATE_VIDEO_RX", "STATE_PAUSE",    "STATE_PAUSE_TX",
                                              "STATE_PAUSE_RX", "STATE_INACTIVE", "STATE_END"};
// Sending counts 1 and receiving 2, so telephony gives 3. Paused states give 0 whichever direction
// they will resume.
const int kStatus[KIVO_STATE_COUNT] = {0, 1, 3, 2, 0, 0, 0, 0, 0};

constexpr int X = -1;  // the event is ignored
// Next state per state (row) and event 0..8 (column).
const int kNext[KIVO_STATE_COUNT][9] = {
    {2, 1, 3, X, X, X, 7, X, X},  // init
    {X, X, X, 2, X, 3, 5, X, 8},  // video tx
    {X, X, X, 2, 1, 3, 4, X, 8},  // video telephony
    {X, X, X, 2, 1, 3, 6, X, 8},  // video rx
    {X, X, X, 4, 5, 6, X, 2, 8},  // pause
    {X, X, X, 4, 5, 6, X, 1, 8},  // pause tx
    {X, X, X, 4, 5, 6, X, 3, 8},  // pause rx
    {X, X, X, 4, 5, 6, X, X, 8},  // inactive
    {X, X, X, X, X, X, X, X, X},  // end
};

TEST_F(StateMachine, EveryStateAnswersItsNameValueAndStatus) {
    for (int s = 0; s < KIVO_STATE_COUNT; ++s) {
        KivoState* state = KivoStateManager::sStatePool[s];
        ASSERT_NE(state, nullptr);
        EXPECT_STREQ(state->toString(), kNames[s]);
        EXPECT_EQ(state->toValue(), s);
        EXPECT_EQ(state->toKMRStatus(), kStatus[s]) << kNames[s];
    }
}

TEST_F(StateMachine, EveryStateAndEventFollowsTheTable) {
    for (int s = 0; s < KIVO_STATE_COUNT; ++s) {
        // Runs one past each end of the table: events -1 and 9 must leave the state alone and
        // still return 0.
        for (int e = -1; e <= 9; ++e) {
            KivoStateManager m(1);
            m.mCurrentState = KivoStateManager::sStatePool[s];
            LogLines log;
            EXPECT_EQ(m.doTransition(static_cast<EKivoEvent>(e)), 0);
            // The range test comes first because it guards the column index.
            const int expected = (e < 0 || e > 8 || kNext[s][e] == X) ? s : kNext[s][e];
            EXPECT_EQ(m.mCurrentState->toValue(), expected) << kNames[s] << " event " << e;
            const int completed = LogLines::Count("doTransition Completed: ");
            // The whole "or" is the condition of the ?: here. A transition back into the same
            // state still logs a completion: telephony with event 3 goes from 2 to 2 and expects
            // 1. An ignored event, such as 4 in video tx, expects 0.
            EXPECT_EQ(completed, expected != s || (e >= 0 && e <= 8 && kNext[s][e] == s) ? 1 : 0);
        }
    }
}

TEST_F(StateMachine, CallFlowsLogTheirTransitions) {
    LogLines log;
    KivoStateManager m(42);
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_INIT");
    EXPECT_EQ(m.mCurrentState->toKMRStatus(), 0);
    m.doTransition(EVENT_START_SENDRECV);
    EXPECT_EQ(m.mCurrentState->toKMRStatus(), 3);
    m.doTransition(EVENT_HOLD);
    EXPECT_EQ(m.mCurrentState->toKMRStatus(), 0);
    m.doTransition(EVENT_RESUME);
    EXPECT_EQ(m.mCurrentState->toKMRStatus(), 3);
    EXPECT_EQ(LogLines::Count("doTransition Completed: STATE_INIT --> STATE_VIDEO_TELEPHONY"), 1);
    EXPECT_EQ(LogLines::Count("doTransition Completed: STATE_VIDEO_TELEPHONY --> STATE_PAUSE"), 1);
    EXPECT_EQ(LogLines::Count("doTransition Completed: STATE_PAUSE --> STATE_VIDEO_TELEPHONY"), 1);
    // The initial and send-only states log each event they are given.
    EXPECT_EQ(LogLines::Count("State handleEvent (event=0)"), 1);
    m.doTransition(EVENT_MODIFY_SENDONLY);
    m.doTransition(EVENT_MODIFY_SENDONLY);  // ignored in the send-only state
    // Two such events were sent, but the first was handled by the telephony state, which does not
    // log it. Only the second reached the send-only state.
    EXPECT_EQ(LogLines::Count("State handleEvent (event=4)"), 1);
    EXPECT_EQ(LogLines::Count("doTransition Completed: STATE_VIDEO_TX --> STATE_VIDEO_TX"), 0);
    EXPECT_EQ(LogLines::Count("Constructor... 42/"), 1);
}

TEST_F(StateMachine, AnInactiveStartBecomesActiveOnlyAfterADirectionAndAResume) {
    KivoStateManager m(3);
    m.doTransition(EVENT_HOLD);  // started with direction 0
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_INACTIVE");
    // An inactive session has no direction to return to, so resuming changes nothing until a
    // modify event picks one.
    m.doTransition(EVENT_RESUME);
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_INACTIVE");
    m.doTransition(EVENT_MODIFY_RECVONLY);
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_PAUSE_RX");
    m.doTransition(EVENT_RESUME);
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_VIDEO_RX");
    EXPECT_EQ(m.mCurrentState->toKMRStatus(), 2);
    // The end state is final: the start event that follows is ignored.
    m.doTransition(EVENT_STOP);
    m.doTransition(EVENT_START_SENDRECV);
    EXPECT_STREQ(m.mCurrentState->toString(), "STATE_END");
}

}  // namespace
