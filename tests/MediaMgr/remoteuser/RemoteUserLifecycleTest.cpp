// Remote user life cycle: start, stop, reset, the depacketiser by codec and
// bit rate, the transport's operations, and stop/delete with readers
// blocked in their lists.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "MediaMgrTestSupport.h"
#include "RemoteUserTestSupport.h"

using namespace rutest;

namespace {

// A remote user with its receive codec set, which StartReceive fails without, but not yet started.
// decoder comes before user because members are built in declaration order and user's constructor
// takes the pointer.
struct Started {
    Started(int codec = KMR_CODEC_H264) : decoder(new FakeDecoder), user(decoder) {
        _stKMR_DecoderProfile p = Profile(codec, 176, 144, 15);
        user.SetRecvCodec(&p);
    }
    FakeDecoder* decoder;  // owned by user
    CRemoteUser user;
};

}  // namespace

TEST(RemoteUserLifecycle, StartTwiceStopTwiceAndResetWhileStopped) {
    mediamgrtest::LogCapture log;
    Started s;
    // Reset needs a running reception and answers 1 without one. A repeated start or stop is
    // milder: it returns 0 and only logs.
    EXPECT_EQ(1, s.user.ResetReceive());
    EXPECT_EQ(0, s.user.StartReceive());
    EXPECT_TRUE(s.user.IsReceiveStarted());
    EXPECT_EQ(0, s.user.StartReceive());
    EXPECT_TRUE(log.Has("Already Started!"));
    EXPECT_EQ(0, s.user.StopReceive());
    EXPECT_FALSE(s.user.IsReceiveStarted());
    EXPECT_EQ(0, s.user.StopReceive());
    EXPECT_TRUE(log.Has("Already stopped!"));
    // Stopping drops the depacketiser as well, so the getter must give null and not a stale
    // handle.
    EXPECT_EQ(nullptr, s.user.GetDepacketizer());
}

TEST(RemoteUserLifecycle, StartWithoutCodecFailsAndStartsNothing) {
    mediamgrtest::LogCapture log;
    CRemoteUser user(new FakeDecoder);
    EXPECT_EQ(1, user.StartReceive());
    EXPECT_FALSE(user.IsReceiveStarted());
    EXPECT_TRUE(log.Has("[F#]RTP depacketizer Initialization Fail !! "));
    EXPECT_TRUE(log.Has("InitReceive Failed!"));
    // The failed depacketiser set-up has to end StartReceive before the display-timing thread is
    // launched, so its start line must not appear.
    EXPECT_EQ(0, vetest::CountLines("DTCThread Starts"));
    // The lists stay idle: a packet filed now is refused.
    EXPECT_NE(1, user.GetRecvPacketBuffer()->MoveData(new s_NorvelVTdata(), 2, false));
}

TEST(RemoteUserLifecycle, DepacketiserSizeFollowsBitRateAndKindFollowsCodec) {
    mediamgrtest::LogCapture log;
    CRemoteUser user(new FakeDecoder);
    struct Row {
        int codec;
        int bitrate;
        const char* text;
    } rows[] = {{KMR_CODEC_H263, 500000, "case KMR_CODEC_H263, rtp_dep_create() entry"},
                {KMR_CODEC_H263PLUS, 500001, "case KMR_CODEC_H263PLUS, rtp_dep_create() entry"},
                {KMR_CODEC_H264, 1500001, "case KMR_CODEC_H264, rtp_dep_create() entry"},
                {KMR_CODEC_H265, 1000001, "case KMR_CODEC_H265, rtp_dep_create() entry"}};
    // CreateRtpDepack works on a user that was never started. The returned depacketiser belongs to
    // the caller, so each row deletes its own; the logged text shows which codec branch was taken.
    for (const Row& r : rows) {
        void* dep = user.CreateRtpDepack(r.codec, r.bitrate);
        ASSERT_NE(nullptr, dep) << r.codec;
        EXPECT_TRUE(log.Has(r.text));
        rtp_dep_delete(dep);
    }
    // Codec values without a branch give null. The bit rate is above that of every row, so a low
    // rate cannot be the cause.
    EXPECT_EQ(nullptr, user.CreateRtpDepack(96, 2000000));
    EXPECT_EQ(nullptr, user.CreateRtpDepack(0, 2000000));
}

TEST(RemoteUserLifecycle, ResetForgetsSSRCAndHeldCopiesButKeepsSettings) {
    Started s;
    FakeTransport transport(&s.user);
    s.user.SetTransportManagerHandler(&transport);
    ASSERT_EQ(0, s.user.StartReceive());
    s.user.SetSSRC(0xabcd);
    s.user.SetFreezeFlags(1);
    s.user.SetLastCVO(2);
    // Holding passes ownership to the user, so the test frees none of these. The return value is
    // the number held after the call: 1, 2, 3.
    for (int i = 0; i < 3; ++i) {
        RTP_PAY_MEM* mem = static_cast<RTP_PAY_MEM*>(QOZMallocEx(sizeof(RTP_PAY_MEM), __FILE__, __func__, __LINE__));
        std::memset(mem, 0, sizeof(*mem));
        mem->pay = static_cast<uint8_t*>(QOZMallocEx(8, __FILE__, __func__, __LINE__));
        EXPECT_EQ(i + 1, s.user.HoldDepackPacket(mem));
    }
    // Kept for comparison after the reset, which must go on with the same depacketiser and not
    // create another.
    void* depack = s.user.GetDepacketizer();
    EXPECT_TRUE(s.user.IsSSRCKnown());
    EXPECT_EQ(0, s.user.ResetReceive());
    EXPECT_FALSE(s.user.IsSSRCKnown());
    // Known and value are separate: reset clears the known state but leaves the old number
    // readable.
    EXPECT_EQ(0xabcdu, s.user.GetSSRC());
    EXPECT_EQ(0, s.user.GetDepackPacketCount());
    EXPECT_EQ(depack, s.user.GetDepacketizer());
    EXPECT_EQ(1u, s.user.GetFreezeFlags());
    EXPECT_EQ(2, s.user.GetLastCVO());
    EXPECT_TRUE(s.user.IsReceiveStarted());
    // transport is declared after s and so destroyed before it. The threads have to be stopped by
    // then, or they could call a transport that no longer exists.
    EXPECT_EQ(0, s.user.StopReceive());
}

TEST(RemoteUserLifecycle, HeldCopiesAreBoundedByTheTable) {
    CRemoteUser user(new FakeDecoder);
    std::vector<RTP_PAY_MEM*> extra;
    for (int i = 0; i < CRemoteUser::kMaxDepackPackets; ++i) {
        RTP_PAY_MEM* mem = static_cast<RTP_PAY_MEM*>(QOZMallocEx(sizeof(RTP_PAY_MEM), __FILE__, __func__, __LINE__));
        std::memset(mem, 0, sizeof(*mem));
        ASSERT_EQ(i + 1, user.HoldDepackPacket(mem));
    }
    // A stack object will do here only because a full table refuses it with -1 and leaves it with
    // the caller. Had it been accepted, the release below would treat it like the allocated
    // copies.
    RTP_PAY_MEM spare{};
    EXPECT_EQ(-1, user.HoldDepackPacket(&spare));
    user.ReleaseDepackPackets();
    EXPECT_EQ(0, user.GetDepackPacketCount());
}

TEST(RemoteUserLifecycle, TransportOperations) {
    CRemoteUser user(new FakeDecoder);
    EXPECT_EQ(4, user.GetLastCVO());
    // The call returns the running count, and the first argument is kept as the start: 900 raises
    // the count to 2 but the start stays 500.
    EXPECT_EQ(1u, user.AddSSRCMismatch(500));
    EXPECT_EQ(2u, user.AddSSRCMismatch(900));
    EXPECT_EQ(500u, user.GetSSRCMismatchStart());
    user.ClearSSRCMismatch();
    EXPECT_EQ(0u, user.GetSSRCMismatchStart());
    user.RequestIFrame();
    EXPECT_TRUE(user.IsIFrameRequested());
    // Taking the request also clears it, so the second take finds nothing, whereas
    // IsIFrameRequested only looks.
    EXPECT_TRUE(user.TakeIFrameRequest());
    EXPECT_FALSE(user.TakeIFrameRequest());
    // Sets the flags to 1 only when they are 0; the 2 stored below must survive the second call.
    user.SetFreezeIfIdle();
    EXPECT_EQ(1u, user.GetFreezeFlags());
    user.SetFreezeFlags(2);
    user.SetFreezeIfIdle();
    EXPECT_EQ(2u, user.GetFreezeFlags());
    KMRRemoteTransport* out = nullptr;
    EXPECT_EQ(1, user.GetTransportManagerHandler(&out));
    FakeTransport t;
    user.SetTransportManagerHandler(&t);
    EXPECT_EQ(0, user.GetTransportManagerHandler(&out));
    EXPECT_EQ(&t, out);
}

// A remote user deleted while both receive threads are blocked in their lists
// (no StopReceive first) stops them before it frees what they use.
TEST(RemoteUserLifecycle, DeleteWithReadersBlocked) {
    for (int round = 0; round < 20; ++round) {
        FakeDecoder* decoder = new FakeDecoder;
        CRemoteUser* user = new CRemoteUser(decoder);
        FakeTransport transport(user);
        user->SetTransportManagerHandler(&transport);
        _stKMR_DecoderProfile p = Profile(KMR_CODEC_H264, 176, 144, 15);
        user->SetRecvCodec(&p);
        ASSERT_EQ(0, user->StartReceive());
        // Even rounds delete straight after the start, with nothing filed. Odd rounds first see
        // one packet delivered, so the reorder thread is then waiting for a successor.
        if (round % 2 == 1) {
            Filer filer(*user);
            filer.File(100, 9000);
            ASSERT_TRUE(transport.WaitEvents(1));
        }
        // This frees the decoder too. transport lives until the end of the loop body, so it is
        // still there while the threads are being stopped.
        delete user;
    }
}

TEST(RemoteUserLifecycle, StopWithReorderThreadWaitingForAGap) {
    mediamgrtest::LogCapture log;
    Started s;
    FakeTransport transport(&s.user);
    s.user.SetTransportManagerHandler(&transport);
    ASSERT_EQ(0, s.user.StartReceive());
    Filer filer(s.user);
    filer.File(10, 3000);
    ASSERT_TRUE(transport.WaitEvents(1));
    filer.File(12, 6000);  // 11 missing: the thread waits for it
    EXPECT_EQ(0, s.user.StopReceive());
    EXPECT_TRUE(log.Has("ReorderThread End"));
    EXPECT_TRUE(log.Has("DTCThread Ends"));
    // Both loss counts stay 0: stopping ends the wait for 11 without counting it as lost.
    EXPECT_TRUE(log.Has("[S#] final_lost/original_lost= 0/0 Recovery_Rate = 0 Mosaic_Count 0"));
}

// The far end changed its SSRC: the transport resets reception on its
// receive thread; both threads start over and the new stream flows.
TEST(RemoteUserLifecycle, ResetMidStreamStartsTheNewStreamAfresh) {
    Started s;
    FakeTransport transport(&s.user);
    s.user.SetTransportManagerHandler(&transport);
    s.user.EnableRetransmission(true);
    ASSERT_EQ(0, s.user.StartReceive());
    s.user.SetSSRC(0x1111);
    {
        // Each stream has its own Filer, since a Filer remembers the highest number filed. The
        // second one takes 500 as a first packet without comparing it with 12.
        Filer filer(s.user);
        for (uint16_t seq = 1; seq <= 12; ++seq) filer.File(seq, 3000u * seq);
        ASSERT_TRUE(transport.WaitEvents(12));
    }
    int result = -1;
    // Joined at once, so result is read without a race and no packet is filed during the reset.
    std::thread receiveThread([&] { result = s.user.ResetReceive(); });
    receiveThread.join();
    EXPECT_EQ(0, result);
    EXPECT_FALSE(s.user.IsSSRCKnown());
    s.user.SetSSRC(0x2222);
    Filer filer(s.user);
    for (uint16_t seq = 500; seq < 512; ++seq) filer.File(seq, 777000u + 3000u * seq);
    ASSERT_TRUE(transport.WaitEvents(24));
    // The transport's record is not reset, so the new stream follows the old one from index 12.
    // With no -1 between them, the step from 12 to 500 was not taken for a loss.
    const std::vector<int> events = transport.Events();
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(i + 1, events[i]);
        EXPECT_EQ(500 + i, events[12 + i]);
    }
    EXPECT_EQ(0, s.user.StopReceive());
}

TEST(RemoteUserLifecycle, StartStopLoopWithPacketsFlowing) {
    Started s;
    FakeTransport transport(&s.user);
    s.user.SetTransportManagerHandler(&transport);
    for (int round = 0; round < 30; ++round) {
        ASSERT_EQ(0, s.user.StartReceive());
        Filer filer(s.user);
        // Nothing waits for delivery, so the stop can meet the threads at any stage. Numbers move
        // on by 100 a round (round 2 files 200 to 211) while time stamps start again at 0.
        for (uint16_t seq = 0; seq < 12; ++seq) filer.File(static_cast<uint16_t>(round * 100 + seq), 3000u * seq);
        EXPECT_EQ(0, s.user.StopReceive());
    }
}
