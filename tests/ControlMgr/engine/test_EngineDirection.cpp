// The media-direction state machine of the engine object over the real
// control manager, sender (real encoder) and remote user: every transition
// of the table, with the start and stop operations it makes in order.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"

namespace {

class EngineDirection : public ::testing::Test {
protected:
    void SetUp() override {
        m_engine = MakeEngine();
        ASSERT_EQ(0, m_engine->KMR_CreateChannel());
        _stKMR_CodecInfo codec = H264Codec();
        ASSERT_EQ(0, m_engine->KMR_SetSendCodec(0, &codec));
        _stKMR_DecoderProfile profile = H264Profile();
        ASSERT_EQ(0, m_engine->KMR_SetRecvCodec(0, &profile));
    }

    CControlManager* Cm() { return m_engine->GetControlManager(); }
    // The channel sends while its sender runs.
    bool Sending() { return Cm()->GetLocalSender().GetSendThreadRefCount() > 0; }

    EnginePtr m_engine;
};

enum Call { START, SETVE, STOP };

struct Transition {
    int from;  // reached with KMR_StartFDSR (0: not started)
    Call call;
    int arg;
    int to;
    int result;
    std::vector<std::string> actions;
};

const char* CallName(Call call) { return call == START ? "StartFDSR" : call == SETVE ? "SetVEStatus" : "StopFDSR"; }

}  // namespace

TEST_F(EngineDirection, EveryTransitionOfTheTable) {
    const Transition table[] = {
        {0, START, 1, 1, 0, {"StartSend"}},
        {0, START, 2, 2, 0, {"StartReceive"}},
        {0, START, 3, 3, 0, {"StartReceive", "StartSend"}},
        {0, START, 0, 0, 0, {}},
        {1, START, 3, 1, 1, {}},
        {3, START, 3, 3, 1, {}},
        {2, START, 1, 2, 1, {}},
        {3, SETVE, 1, 1, 0, {"StopReceive"}},
        {2, SETVE, 1, 1, 0, {"StopReceive", "StartSend"}},
        {3, SETVE, 2, 2, 0, {"StopSend"}},
        {1, SETVE, 2, 2, 0, {"StopSend", "StartReceive"}},
        {1, SETVE, 3, 3, 0, {"StartReceive"}},
        {2, SETVE, 3, 3, 0, {"StartSend"}},
        {3, SETVE, 0, 3, 0, {}},
        {2, SETVE, 2, 2, 0, {}},
        {0, SETVE, 3, 0, 0, {}},
        {1, STOP, 0, 0, 0, {"StopSend"}},
        {2, STOP, 0, 0, 0, {"StopReceive"}},
        {3, STOP, 0, 0, 0, {"StopSend", "StopReceive"}},
        {0, STOP, 0, 0, 0, {}},
        // A status outside 0..3 is refused and changes nothing.
        {0, START, 5, 0, 1, {}},
        {3, SETVE, 7, 3, 1, {}},
        {0, SETVE, -1, 0, 1, {}},
    };
    for (const Transition& t : table) {
        SCOPED_TRACE(std::string(CallName(t.call)) + "(" + std::to_string(t.arg) + ") from " +
                     std::to_string(t.from));
        if (t.from != 0) {
            ASSERT_EQ(0, m_engine->KMR_StartFDSR(0, static_cast<_KMR_CHANNEL_STATUS>(t.from)));
        }
        ASSERT_EQ(t.from, Cm()->GetStatusFDSR(0));
        LogCapture::Clear();
        int result = -1;
        switch (t.call) {
            case START:
                result = m_engine->KMR_StartFDSR(0, static_cast<_KMR_CHANNEL_STATUS>(t.arg));
                break;
            case SETVE:
                result = m_engine->KMR_SetVEStatus(0, static_cast<_KMR_CHANNEL_STATUS>(t.arg));
                break;
            case STOP:
                result = m_engine->KMR_StopFDSR(0);
                break;
        }
        EXPECT_EQ(t.result, result);
        EXPECT_EQ(t.to, Cm()->GetStatusFDSR(0));
        EXPECT_EQ(t.actions, LogCapture::MediaActions(0));
        EXPECT_EQ(t.to == 1 || t.to == 3, Sending());
        // Back to not started for the next row.
        m_engine->KMR_StopFDSR(0);
        ASSERT_EQ(KMR_STATUS_NSENDRECV, Cm()->GetStatusFDSR(0));
        ASSERT_FALSE(Sending());
    }
}

TEST_F(EngineDirection, LogLinesOfTheNoChangeAndStartedPaths) {
    EXPECT_EQ(0, m_engine->KMR_StopFDSR(0));
    EXPECT_TRUE(LogCapture::Contains("not started yet. "));
    EXPECT_EQ(0, m_engine->KMR_SetVEStatus(0, KMR_STATUS_SENDRECV));
    EXPECT_TRUE(LogCapture::Contains("same status. no change."));
    ASSERT_EQ(0, m_engine->KMR_StartFDSR(0, KMR_STATUS_SENDRECV));
    EXPECT_EQ(1, m_engine->KMR_StartFDSR(0, KMR_STATUS_SENDRECV));
    EXPECT_TRUE(LogCapture::Contains("[F#]started already. "));
    EXPECT_EQ(0, m_engine->KMR_StopFDSR(0));
}

// A channel without a send codec cannot start sending, one without a
// receive codec cannot start receiving.
TEST_F(EngineDirection, FailedStartLeavesChannelNotStartedAndRetryable) {
    ASSERT_EQ(1, m_engine->KMR_CreateChannel());
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogCapture::Clear();
        EXPECT_EQ(1, m_engine->KMR_StartFDSR(1, KMR_STATUS_SENDONLY));
        EXPECT_EQ(KMR_STATUS_NSENDRECV, Cm()->GetStatusFDSR(1));
        EXPECT_EQ(std::vector<std::string>{"StartSend"}, LogCapture::MediaActions(1));
        EXPECT_TRUE(LogCapture::Contains("[F#]Fail at LocalUsr_StartRun()"));
        EXPECT_TRUE(LogCapture::Contains("[F#] Exit with Error"));
    }
    // Without a receive codec the remote user cannot start either.
    for (int attempt = 0; attempt < 2; ++attempt) {
        LogCapture::Clear();
        EXPECT_EQ(1, m_engine->KMR_StartFDSR(1, KMR_STATUS_RECVONLY));
        EXPECT_EQ(KMR_STATUS_NSENDRECV, Cm()->GetStatusFDSR(1));
        EXPECT_EQ(std::vector<std::string>{"StartReceive"}, LogCapture::MediaActions(1));
        EXPECT_TRUE(LogCapture::Contains("[F#]Error StartReceive"));
    }
    _stKMR_DecoderProfile profile = H264Profile();
    ASSERT_EQ(0, m_engine->KMR_SetRecvCodec(1, &profile));
    // Both directions: receiving had started when sending failed; it is
    // stopped again, so that no receiving is left behind a status of 0.
    LogCapture::Clear();
    EXPECT_EQ(1, m_engine->KMR_StartFDSR(1, KMR_STATUS_SENDRECV));
    EXPECT_EQ(KMR_STATUS_NSENDRECV, Cm()->GetStatusFDSR(1));
    EXPECT_EQ((std::vector<std::string>{"StartReceive", "StartSend", "StopReceive"}), LogCapture::MediaActions(1));
    // A direction change whose start fails reports it; the new status stays.
    ASSERT_EQ(0, m_engine->KMR_StartFDSR(1, KMR_STATUS_RECVONLY));
    LogCapture::Clear();
    EXPECT_EQ(1, m_engine->KMR_SetVEStatus(1, KMR_STATUS_SENDONLY));
    EXPECT_EQ(KMR_STATUS_SENDONLY, Cm()->GetStatusFDSR(1));
    EXPECT_EQ((std::vector<std::string>{"StopReceive", "StartSend"}), LogCapture::MediaActions(1));
    EXPECT_TRUE(LogCapture::Contains("[F#]StartSend() error"));
    EXPECT_EQ(0, m_engine->KMR_StopFDSR(1));
    // The channel with a codec is unaffected.
    EXPECT_EQ(0, m_engine->KMR_StartFDSR(0, KMR_STATUS_SENDONLY));
    EXPECT_TRUE(Sending());
}

// The direction store gives the status to the transport and leaves the AI
// scaler alone on a channel that has no scaler support.
TEST_F(EngineDirection, StatusStoreWithoutScalerSupport) {
    LogCapture::Clear();
    Cm()->SetStatusFDSR(0, KMR_STATUS_SENDRECV);
    EXPECT_EQ(KMR_STATUS_SENDRECV, Cm()->GetStatusFDSR(0));
    EXPECT_TRUE(LogCapture::Contains("No Action required for channel : 0"));
    Cm()->SetStatusFDSR(0, KMR_STATUS_NSENDRECV);
    EXPECT_EQ(2, LogCapture::Count("No Action required for channel : 0"));
}
