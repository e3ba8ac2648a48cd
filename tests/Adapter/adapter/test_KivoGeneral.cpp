// General events, the resets, and the per-session queries.
#include <cstring>

#include "AdapterFixture.h"

using namespace kivotest;

// Checks that a reset ends only the sessions of its kind, and that the per-session queries fail
// for an unknown id and succeed once that session runs; ChannelOf() giving -1 is the sign that a
// session is gone.
TEST_F(AdapterTest, ResetsStopTheirOwnKindOfSessions) {
    SessionConfig ims1(veports::ClaimPortPair(), veports::ClaimPortPair());
    SessionConfig ims2(veports::ClaimPortPair(), veports::ClaimPortPair());
    SessionConfig ptt(veports::ClaimPortPair(), veports::ClaimPortPair());
    ptt.qos.rtcpValue1 = 0;
    ASSERT_EQ(KivoStartChannel(adapter, 3, 3, &ims1.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 20, 3, &ims2.info), 0);
    ASSERT_EQ(KivoStartChannel(adapter, 1000, 3, &ptt.info), 0);

    // Event 0 ends sessions 3 and 20 but spares 1000, which takes event 1000 further down.
    EXPECT_EQ(KivoSendGeneralEvent(adapter, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(ChannelOf(3), -1);
    EXPECT_EQ(ChannelOf(20), -1);
    EXPECT_GE(ChannelOf(1000), 0);
    EXPECT_EQ(KivoSendGeneralEvent(adapter, 2, 0, 0, nullptr), 0);  // no such event
    EXPECT_EQ(KivoSendGeneralEvent(adapter, 1000, 0, 0, nullptr), 0);
    EXPECT_EQ(ChannelOf(1000), -1);
    // The reset has already removed the session, so there is nothing left to stop.
    EXPECT_EQ(KivoStopChannel(adapter, 1000), -1);
}

TEST_F(AdapterTest, QueriesNeedAKnownSession) {
    unsigned int rtp = 0;
    unsigned long when = 0;
    EXPECT_EQ(KivoGetLastFrameTime(adapter, 90, &rtp, &when), -1);
    EXPECT_EQ(KivoGetRtcpTimeInfo(adapter, 90, &rtp, &when), -1);
    EXPECT_EQ(KivoSetFrameDelayTime(adapter, 90, 100), -1);
    EXPECT_EQ(KivoSetNetworkQoS(adapter, 90, 1, 2, 3), 0);  // operator mode 0: not used
    // A far-end snapshot with nobody receiving takes nothing and succeeds.
    EXPECT_EQ(KivoCaptureSurfaceImage(adapter, "/sdcard/far.jpg", true), 0);

    SessionConfig config(veports::ClaimPortPair(), veports::ClaimPortPair());
    ASSERT_EQ(KivoStartChannel(adapter, 90, 3, &config.info), 0);
    // The same call was refused above; only the running session makes the difference.
    EXPECT_EQ(KivoSetFrameDelayTime(adapter, 90, 100), 0);
    EXPECT_EQ(KivoGetRtcpTimeInfo(adapter, 90, &rtp, &when), 0);
    EXPECT_EQ(KivoStopChannel(adapter, 90), 0);

    // Zero-filled, so strstr meets a terminator after a text shorter than the buffer.
    char names[32] = {};
    EXPECT_EQ(KivoGetCodecCapacity(adapter, names, sizeof(names)), 0);
    EXPECT_NE(strstr(names, "H264"), nullptr);
}
