// The local sender's records, start and stop, the one send thread and the
// setters, with a recording encoder and transport and real threads.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SenderTestSupport.h"

namespace sendertest {
namespace {

// Drives a sender channel by channel: a test creates a record, gives it a transport and codec
// info, starts it, pushes raw NV12 pictures and then checks what the fake encoder and transport
// recorded. Configure must come before Start, since a channel without a record, a transport or a
// usable width is refused. Encoding happens on the sender's own thread, so tests wait for a frame
// count or a condition before they read results. State without a public getter, such as the skip
// count and the frame buffers, is read through the test peer. Two parameterised suites cover start
// outcomes and resolution changes, and a slowed encoder forces one particular race between a stop
// and a resize.
class LocalSenderTest : public SenderFixture {
protected:
    // A record with a transport and codec info, not started.
    FakeEncoder* Configure(int ch, _stKMR_CodecInfo info) {
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions that return void.
        EXPECT_EQ(sender->CreateSender(ch), ch);
        sender->SetTransportManager(ch, &transport[ch]);
        sender->SetEncodingCodecInfo(ch, info);
        return static_cast<FakeEncoder*>(sender->GetEncoder(ch));
    }
    void Push(int64_t t, int w = 320, int h = 240) {
        // The luma is the low byte of the capture time, so pictures pushed at different times
        // differ: 1000 gives 232 and 1033 gives 9.
        std::vector<uint8_t> p = Uniform(w, h, static_cast<uint8_t>(t), 90, 160);
        sender->PushBuffer(p.data(), w, h, t, KMR_RAW_NV12, 0, 0, nullptr);
    }
};

TEST_F(LocalSenderTest, CreateSenderRefusesBadAndTakenChannels) {
    EXPECT_EQ(sender->CreateSender(7), -1);
    EXPECT_EQ(sender->CreateSender(-1), -1);
    ASSERT_EQ(sender->CreateSender(3), 3);
    CEncoder* first = sender->GetEncoder(3);
    ASSERT_NE(first, nullptr);
    // A refused second create must leave the existing record alone, so the encoder pointer has to
    // be the same one as before.
    EXPECT_EQ(sender->CreateSender(3), -1);
    EXPECT_EQ(sender->GetEncoder(3), first);
    // The encoder reaches the record through the send-data interface.
    CNetSender* record = CLocalSenderTestPeer::Record(*sender, 3);
    // The cast converts to the base interface before comparing, since a base part of an object
    // need not lie at the object's own address.
    EXPECT_EQ(static_cast<FakeEncoder*>(first)->sendData, static_cast<KMREncoderSendData*>(record));
    EXPECT_EQ(sender->DeleteSender(3), 0);
    EXPECT_EQ(sender->GetEncoder(3), nullptr);
    // Deleting a channel that has no record, even one out of range, counts as success.
    EXPECT_EQ(sender->DeleteSender(9), 0);
}

// One setup and what Start must do with it. The expected field is Start's return value, packetizer
// says whether the transport's sender ends up started, and initCalled tells a refusal before the
// encoder's init from one after it.
struct StartCase {
    const char* what;
    bool record;
    bool transport;
    int type;
    int width;
    int initResult;
    int expected;
    bool packetizer;
    bool initCalled;
};

class LocalSenderStartTest : public LocalSenderTest, public ::testing::WithParamInterface<StartCase> {};

// A failed start must leave nothing behind: no reference on the send thread, no running state and
// no started packetizer. The MPEG-4 case is the subtle one, as the encoder is initialised there
// and the start is refused all the same.
TEST_P(LocalSenderStartTest, StartOutcome) {
    const StartCase& c = GetParam();
    FakeEncoder* encoder = nullptr;
    if (c.record) {
        ASSERT_EQ(sender->CreateSender(0), 0);
        encoder = static_cast<FakeEncoder*>(sender->GetEncoder(0));
        encoder->initResult = c.initResult;
        if (c.transport) sender->SetTransportManager(0, &transport[0]);
        sender->SetEncodingCodecInfo(0, CodecInfo(c.type, c.width, 240, 30));
    }
    EXPECT_EQ(sender->Start(0), c.expected) << c.what;
    EXPECT_EQ(transport[0].senderStarted.load(), c.packetizer) << c.what;
    EXPECT_EQ(sender->GetSendThreadRefCount(), c.expected == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(sender->IsRunning(), c.expected == 0) << c.what;
    // Stays null in the case without a record, where there is no encoder to ask.
    if (encoder != nullptr) {
        EXPECT_EQ(encoder->initCalls, c.initCalled ? 1 : 0) << c.what;
        if (c.initCalled) {
            EXPECT_EQ(encoder->lastInit.imgWidth, c.width) << c.what;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalSenderStartTest,
    ::testing::Values(StartCase{"no record", false, false, 105, 320, 0, 1, false, false},
                      StartCase{"no transport", true, false, 105, 320, 0, 1, false, false},
                      StartCase{"width 0", true, true, 105, 0, 0, 1, false, false},
                      StartCase{"encoder init fails", true, true, 105, 320, 1, 1, false, true},
                      StartCase{"MPEG-4 refused", true, true, 96, 320, 0, 1, false, true},
                      StartCase{"H.263", true, true, 34, 352, 0, 0, true, true},
                      StartCase{"H.263+", true, true, 103, 320, 0, 0, true, true},
                      StartCase{"H.264", true, true, 105, 320, 0, 0, true, true},
                      StartCase{"H.265", true, true, 98, 320, 0, 0, true, true}),
    [](const ::testing::TestParamInfo<StartCase>& info) {
        std::string name;
        // gtest accepts only letters, digits and underscores in these names, so "H.263+" becomes
        // "H_263_", still distinct from "H_263". The cast matters because isalnum is undefined for
        // negative char values.
        for (const char* c = info.param.what; *c; ++c) name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// The reference count follows the running channels, 0 to 2 and back to 0, and the thread lives
// exactly as long as the count is above 0.
TEST_F(LocalSenderTest, TwoChannelsShareOneThreadThatEndsWithTheLast) {
    Configure(0, CodecInfo(105, 320, 240, 30));
    Configure(1, CodecInfo(105, 320, 240, 30));
    ASSERT_EQ(sender->Start(0), 0);
    ASSERT_EQ(sender->Start(1), 0);
    EXPECT_EQ(sender->GetSendThreadRefCount(), 2);
    EXPECT_TRUE(sender->IsRunning());
    // A second start of a running channel neither re-initialises its
    // encoder nor counts it twice.
    EXPECT_EQ(sender->Start(1), 0);
    EXPECT_EQ(static_cast<FakeEncoder*>(sender->GetEncoder(1))->initCalls, 1);
    EXPECT_EQ(sender->GetSendThreadRefCount(), 2);

    EXPECT_EQ(sender->Stop(0), 0);
    EXPECT_EQ(sender->GetSendThreadRefCount(), 1);
    EXPECT_TRUE(sender->IsRunning());
    EXPECT_FALSE(transport[0].senderStarted.load());
    EXPECT_TRUE(transport[1].senderStarted.load());

    // Channel 1 still encodes on the same thread.
    Push(1000);
    ASSERT_TRUE(static_cast<FakeEncoder*>(sender->GetEncoder(1))->WaitFrames(1));

    EXPECT_EQ(sender->Stop(1), 0);
    EXPECT_EQ(sender->GetSendThreadRefCount(), 0);
    EXPECT_FALSE(sender->IsRunning());
    // Checked straight after Stop with no wait, so the last Stop may return only once the thread
    // has ended.
    EXPECT_FALSE(sender->IsThreadAlive());

    // A later start makes a new thread.
    ASSERT_EQ(sender->Start(0), 0);
    EXPECT_TRUE(sender->IsRunning());
}

TEST_F(LocalSenderTest, DestroyingASenderThatStillSendsStopsItsThreadFirst) {
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 320, 240, 30));
    ASSERT_EQ(sender->Start(0), 0);
    Push(1000);
    ASSERT_TRUE(encoder->WaitFrames(1));
    // Opened before the reset so that the thread's exit line falls inside the capture. Exactly one
    // such line proves that one thread ended, and did so before the destructor returned.
    vetest::LogCapture log;
    sender.reset();  // no Stop: the thread must not outlive the object
    EXPECT_EQ(vetest::CountLines("Exit Local SenderThread ."), 1);
    sender.reset(new CLocalSender());  // for the fixture's tear-down
}

// The encoder is released once, but the reference count must stay at 0: a stop without a matching
// start has no reference to give back.
TEST_F(LocalSenderTest, StopOfANeverStartedChannelReleasesOnlyTheEncoder) {
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 320, 240, 30));
    EXPECT_EQ(sender->Stop(0), 0);
    EXPECT_EQ(encoder->deinitCalls, 1);
    EXPECT_EQ(sender->GetSendThreadRefCount(), 0);
    EXPECT_FALSE(sender->IsRunning());
}

TEST_F(LocalSenderTest, ResumeAfterHoldStartsWithTheRecordTheEncoderHeld) {
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 640, 480, 30));
    ASSERT_EQ(sender->Start(0), 0);
    sender->SetBPS(0, 200000);
    sender->SetResolution(0, 320, 240);
    sender->Resume();
    // The stop keeps the encoder's current values in the record, so the next start uses 320x240 at
    // 200000 instead of the configured 640x480.
    ASSERT_EQ(sender->Stop(0), 0);
    ASSERT_EQ(sender->Start(0), 0);
    // One init per start: the bitrate, the new size and Resume must not have added another.
    EXPECT_EQ(encoder->initCalls, 2);
    EXPECT_EQ(encoder->lastInit.bitrate, 200000);
    EXPECT_EQ(encoder->lastInit.imgWidth, 320);
    EXPECT_EQ(encoder->lastInit.imgHeight, 240);
}

TEST_F(LocalSenderTest, CodecInfoOnARunningChannelChangesOnlyThePayloadType) {
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 320, 240, 30));
    ASSERT_EQ(sender->Start(0), 0);
    // Differs from the running setup in size, frame rate and payload type, so any field wrongly
    // taken over shows up in the checks below.
    _stKMR_CodecInfo other = CodecInfo(105, 640, 480, 15);
    other.payloadFormat = 111;
    LogCapture log;
    sender->SetEncodingCodecInfo(0, other);
    EXPECT_TRUE(log.Has("Sender[0] is running. changed only payload 111"));
    _stKMR_CodecInfo held = CLocalSenderTestPeer::Record(*sender, 0)->GetSenderCodecInfo();
    EXPECT_EQ(held.payloadFormat, 111);
    EXPECT_EQ(held.imgWidth, 320);
    EXPECT_EQ(held.fps, 30);
    (void)encoder;
}

TEST_F(LocalSenderTest, PendingSkipsSpendWholeWakeUps) {
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 320, 240, 30));
    ASSERT_EQ(sender->Start(0), 0);
    sender->RaiseFrameSkipCount(2);
    sender->RaiseFrameSkipCount(1);
    // Raising keeps the larger value: 2 then 1 gives 2, neither the sum 3 nor the latest 1.
    EXPECT_EQ(CLocalSenderTestPeer::SkipCount(*sender), 2);
    Push(1000);
    // Waiting for the count to drop gives each push a wake-up of its own. Without it, two quick
    // pushes could be served by one wake-up and only one skip would be spent.
    ASSERT_TRUE(vetest::Eventually([&] { return CLocalSenderTestPeer::SkipCount(*sender) == 1; }));
    Push(1033);
    ASSERT_TRUE(vetest::Eventually([&] { return CLocalSenderTestPeer::SkipCount(*sender) == 0; }));
    Push(1066);
    ASSERT_TRUE(encoder->WaitFrames(1));
    std::vector<EncodedFrame> frames = encoder->Frames();
    // The frames at 1000 and 1033 paid for the two skips and must not turn up later, so 1066 is
    // the only one encoded.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].captureTime, 1066);
}

// Both channels share each wake-up, so the limited one is also visited when it has stored nothing
// new. It must then be passed over, not given its last frame a second time.
TEST_F(LocalSenderTest, ALimitedChannelIsNotSentItsPreviousFrameAgain) {
    FakeEncoder* slow = Configure(0, CodecInfo(105, 320, 240, 30));
    FakeEncoder* fast = Configure(1, CodecInfo(105, 320, 240, 30));
    ASSERT_EQ(sender->Start(0), 0);
    ASSERT_EQ(sender->Start(1), 0);
    Push(1000);
    ASSERT_TRUE(fast->WaitFrames(1));
    sender->SetFPS(0, 15);
    for (int k = 1; k <= 6; ++k) {
        Push(1000 + 33 * k);
        // Keeps the pushes in step with the send thread. The unlimited channel gets every frame,
        // so its count, 1 + k, shows that push k has been served.
        ASSERT_TRUE(fast->WaitFrames(1 + k));
    }
    std::vector<int64_t> slowTimes;
    for (const EncodedFrame& f : slow->Frames()) slowTimes.push_back(f.captureTime);
    // At 15 fps with a frame every 33 ms, every second one passes: 1033, 1099 and 1165 are
    // dropped. A repeat would show as a doubled time. There is no separate wait for this channel,
    // so the check relies on channel 0 being served by the time channel 1 has its seventh frame.
    EXPECT_EQ(slowTimes, (std::vector<int64_t>{1000, 1066, 1132, 1198}));

    // A new size leaves the channel without a frame until it stores one:
    // its encoder is never handed the old frame or the old size.
    sender->SetResolution(0, 160, 120);
    sender->SetFPS(0, 30);
    Push(1300);
    ASSERT_TRUE(fast->WaitFrames(8));
    ASSERT_TRUE(slow->WaitFrames(5));
    std::vector<EncodedFrame> frames = slow->Frames();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[4].captureTime, 1300);
    // The source is still 320x240, so the frame was scaled to the new size: 160 * 120 * 3 / 2 =
    // 28800 bytes of NV12.
    EXPECT_EQ(frames[4].size, 160u * 120 * 3 / 2);
}

// A change away from a running 640x480 channel. The factorAndCname field covers both the scaling
// factor and the CNAME update, which must happen together or not at all.
struct ResolutionCase {
    int width;
    int height;
    bool allowAi;
    bool factorAndCname;
    bool reallocated;
};

class LocalSenderResolutionTest : public LocalSenderTest,
                                  public ::testing::WithParamInterface<ResolutionCase> {};

TEST_P(LocalSenderResolutionTest, ScalingFactorAndBuffers) {
    const ResolutionCase& c = GetParam();
    FakeEncoder* encoder = Configure(0, CodecInfo(105, 640, 480, 30));
    ASSERT_EQ(sender->Start(0), 0);
    sender->SetAllowVireoDn(0, c.allowAi);
    // The scaler is one instance shared by the whole process, so the factor is cleared before the
    // change and again at the end, to keep one case from leaking into the next.
    CAIScaler::GetInstance()->SetCurrentScalingFactor(AI_SCALE_FACTOR_NOT_SET);
    uint8_t* before = CLocalSenderTestPeer::FrameBuffer(*sender, 0);
    LogCapture log;
    sender->SetResolution(0, c.width, c.height);
    char letter[2] = {0, 0};
    CAIScaler::GetInstance()->GetCurrentScalingFactor(letter);
    EXPECT_EQ(letter[0], c.factorAndCname ? 'B' : 'P');
    EXPECT_EQ(transport[0].cnameUpdates.load(), c.factorAndCname ? 1 : 0);
    // Buffers are replaced only when the byte count changes. 480x640 needs the same 460800 bytes
    // as 640x480 and keeps its buffer, while 320x240 needs 115200 and gets a new one.
    EXPECT_EQ(CLocalSenderTestPeer::FrameBuffer(*sender, 0) != before, c.reallocated);
    // The turned size 480x640 is not the same resolution, although its buffers fit: the encoder
    // must still be told about it.
    const bool same = c.width == 640 && c.height == 480;
    EXPECT_EQ(log.Has("Same resolution(ch: 0, w:640 h:480."), same);
    EXPECT_EQ(encoder->info.imgWidth, c.width);
    EXPECT_EQ(encoder->info.imgHeight, c.height);
    CAIScaler::GetInstance()->SetCurrentScalingFactor(AI_SCALE_FACTOR_NOT_SET);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalSenderResolutionTest,
                         ::testing::Values(ResolutionCase{320, 240, true, true, true},
                                           ResolutionCase{300, 240, true, true, true},
                                           ResolutionCase{320, 240, false, false, true},
                                           ResolutionCase{480, 640, true, false, false},
                                           ResolutionCase{640, 480, true, false, false}),
                         [](const ::testing::TestParamInfo<ResolutionCase>& info) {
                             // The suffix keeps the two 320x240 cases apart, as gtest needs unique
                             // names within a suite.
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                    (info.param.allowAi ? "_ai" : "_plain");
                         });

TEST_F(LocalSenderTest, SettersOfAnEncoderThatIsNotReady) {
    _stKMR_CodecInfo info = CodecInfo(105, 320, 240, 15);
    FakeEncoder* encoder = Configure(0, info);
    LogCapture log;
    sender->SetBPS(0, 100000);
    EXPECT_EQ(encoder->bpsCalls, 0);
    EXPECT_TRUE(log.Has("[F#]m_NetSender[0]->m_Encoder->IsEncoderReady() == false"));
    sender->SetForceGoP(0, 2);
    // The GoP length is seconds times frame rate: 2 * 15 = 30. The encoder is not ready, yet the
    // value is kept, and the start below hands it over.
    EXPECT_TRUE(log.Has("IsEncoderReady() == false. gopTime(2) gopLen(30)"));
    sender->SetBPS(5, 100000);
    EXPECT_TRUE(log.Has("[F#]m_NetSender[5] == NULL"));
    ASSERT_EQ(sender->Start(0), 0);
    EXPECT_EQ(encoder->lastInit.gopLen, 30);
    sender->SetLargeGoP(0, 10);
    // 10 seconds at 15 fps give 150, which goes into the sender's record only. The running encoder
    // keeps its 30.
    EXPECT_EQ(CLocalSenderTestPeer::Record(*sender, 0)->GetSenderCodecInfo().gopLen, 150);
    EXPECT_EQ(encoder->info.gopLen, 30);
}

TEST_F(LocalSenderTest, PacketSizeOnlyForH264AndH265) {
    Configure(0, CodecInfo(34, 352, 288, 30));
    ASSERT_EQ(sender->Start(0), 0);
    LogCapture log;
    sender->SetPacketSize(0, 800);
    EXPECT_TRUE(log.Has("SetPacketSize is not supported for current codec"));
}

TEST_F(LocalSenderTest, RecordingCallsWithoutARecord) {
    LogCapture log;
    EXPECT_EQ(sender->EnableRecording(2, nullptr, nullptr), 1);
    EXPECT_EQ(sender->DisableRecording(2), 1);
    EXPECT_TRUE(log.Has("m_NetSender info is null , channel 2"));
    _stKMR_CodecInfo out;
    // Only the return value is checked, since out is never initialised here and must not be read
    // after a failure.
    EXPECT_EQ(sender->GetEncodingCodecInfo(2, &out), 1);
}

// An encoder whose codec record, once read by a stop, is handed back only
// after a resolution change has reached it (or after a bounded wait when
// the change cannot come in meanwhile).
class SlowSnapshotEncoder : public FakeEncoder {
public:
    int GetCodecParamInfo(_stKMR_CodecInfo* out) override {
        // The copy is made before the hold, so the caller ends up with the old size even though
        // the change has since reached the encoder.
        FakeEncoder::GetCodecParamInfo(out);
        std::unique_lock<std::mutex> g(m_gate);
        if (m_holdNext) {
            // Only one read is held per arming, so later reads pass straight through.
            m_holdNext = false;
            m_snapshotTaken = true;
            m_gateChanged.notify_all();
            // The wait releases m_gate, which lets SetResolution set the flag. The one-second
            // limit is needed because a sender that keeps resolution changes out during a stop
            // would otherwise never get past this point.
            m_gateChanged.wait_for(g, std::chrono::seconds(1), [&] { return m_resized; });
        }
        return 0;
    }
    int SetResolution(unsigned int width, unsigned int height) override {
        // The base class changes the size before the flag is set, so a released snapshot is
        // certain to be older than the encoder's size.
        FakeEncoder::SetResolution(width, height);
        std::lock_guard<std::mutex> g(m_gate);
        m_resized = true;
        m_gateChanged.notify_all();
        return 0;
    }
    void HoldNextSnapshot() {
        std::lock_guard<std::mutex> g(m_gate);
        m_holdNext = true;
    }
    bool WaitSnapshotTaken() {
        std::unique_lock<std::mutex> g(m_gate);
        // Bounded so that a stop which never reads the record fails the test instead of hanging
        // it.
        return m_gateChanged.wait_for(g, std::chrono::seconds(20), [&] { return m_snapshotTaken; });
    }
    static CEncoder* Create() { return new SlowSnapshotEncoder(); }

private:
    std::mutex m_gate;
    std::condition_variable m_gateChanged;
    bool m_holdNext = false;
    bool m_snapshotTaken = false;
    // Never cleared, so a hold armed after any resize would not block. One object can stage the
    // race once.
    bool m_resized = false;
};

// A QoS resolution change that comes while a stop keeps the encoder's codec
// record: the record kept and the buffers stay of one size, so that after
// the next start the frames are taken.
TEST_F(LocalSenderTest, AResolutionChangeDuringAStopLeavesRecordAndBuffersOfOneSize) {
    // Must precede Configure, which creates the encoder: the downcast below is valid only if this
    // factory made it.
    CLocalSender::SetEncoderFactory(&SlowSnapshotEncoder::Create);
    auto* encoder = static_cast<SlowSnapshotEncoder*>(Configure(0, CodecInfo(105, 640, 480, 30)));
    ASSERT_NE(encoder, nullptr);
    ASSERT_EQ(sender->Start(0), 0);
    // Armed only after the start, so that the read it catches is the one made by the stop.
    encoder->HoldNextSnapshot();
    std::thread stopper([&] { sender->Stop(0); });
    ASSERT_TRUE(encoder->WaitSnapshotTaken());
    std::thread qos([&] { sender->SetResolution(0, 320, 240); });
    stopper.join();
    qos.join();
    ASSERT_EQ(sender->Start(0), 0);
    // Either order of stop and resize is allowed, so the test takes whichever size the encoder was
    // started with and pushes a picture to match: 640x480 gives 460800 bytes, 320x240 gives
    // 115200. What fails is a record and buffers of different sizes.
    const int w = encoder->lastInit.imgWidth;
    const int h = encoder->lastInit.imgHeight;
    Push(1000, w, h);
    ASSERT_TRUE(encoder->WaitFrames(1)) << "frames refused after a start at " << w << "x" << h;
    EXPECT_EQ(encoder->Frames()[0].size, static_cast<uint32_t>(w * h * 3 / 2));
}

}  // namespace
}  // namespace sendertest
