// Two client threads, each on a session of its own, meet on the adapter's
// process-wide fields. The cases are written for ThreadSanitizer, which
// reports a field the two threads share without a guard; built without it
// they only show that the operations go through side by side.
#include <thread>

#include "AdapterFixture.h"
#include "qoz/qoz.h"

using namespace kivotest;

namespace {

constexpr int kRounds = 20;

// Runs a(i) and b(i) for i in 0..rounds-1 on two threads at once.
template <typename A, typename B>
void OnTwoThreads(int rounds, A a, B b) {
    std::thread first([&] {
        for (int i = 0; i < rounds; ++i) a(i);
    });
    std::thread second([&] {
        for (int i = 0; i < rounds; ++i) b(i);
    });
    first.join();
    second.join();
}

class AdapterRaceTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        a.qos.operatorMode = 2;
        b.qos.operatorMode = 3;
        ASSERT_EQ(KivoStartChannel(adapter, 31, 3, &a.info), 0);
        ASSERT_EQ(KivoStartChannel(adapter, 32, 3, &b.info), 0);
        // Quiet: every forwarded line passes a lock, which would order the
        // two threads and hide from the sanitizer what they share unguarded.
        KivoSetLogDumpHandler(adapter, nullptr);
        mLevel = GetDebugPriority();
        QOZSetDebugLevel(0);
    }
    void TearDown() override {
        QOZSetDebugLevel(mLevel);
        KivoSetLogDumpHandler(adapter, LogHandler);
        KivoStopChannel(adapter, 31);
        KivoStopChannel(adapter, 32);
        AdapterTest::TearDown();
    }
    SessionConfig a{veports::ClaimPortPair(), veports::ClaimPortPair()};
    SessionConfig b{veports::ClaimPortPair(), veports::ClaimPortPair()};
    int mLevel = 0;
};

}  // namespace

TEST_F(AdapterRaceTest, OperatorModeOfOneSessionMeetsTheNetworkHintOfAnother) {
    OnTwoThreads(
        kRounds, [&](int) { KivoResumeChannel(adapter, 31); },
        [&](int) { KivoSetNetworkQoS(adapter, 32, 1, 2, 3); });
    OnTwoThreads(
        kRounds, [&](int) { KivoResumeChannel(adapter, 31); }, [&](int) { KivoResumeChannel(adapter, 32); });
}

TEST_F(AdapterRaceTest, TwoModificationsKeepOneLastBitRate) {
    OnTwoThreads(
        kRounds,
        [&](int i) {
            a.codec.bitrate = 384000 + (i % 2) * 1000;
            KivoModifyChannel(adapter, 31, &a.info);
        },
        [&](int i) {
            b.codec.bitrate = 256000 + (i % 2) * 1000;
            KivoModifyChannel(adapter, 32, &b.info);
        });
}

TEST_F(AdapterRaceTest, TwoCameraRestartsShareTheDefaultCameraAndTheHoldRecord) {
    // A still image before any preview holds the camera without starting it.
    KivoSendStillImage(adapter, 31, true, "/sdcard/no-such-still-image.jpg");
    OnTwoThreads(
        kRounds, [&](int i) { concrete->RestartCamera(480, 640, 30 - (i % 2)); },
        [&](int i) { concrete->RestartCamera(240, 320, 15 - (i % 2)); });
}

TEST_F(AdapterRaceTest, AnImageReaderMeetsACameraRestartOfAnotherSession) {
    OnTwoThreads(
        kRounds, [&](int i) { KivoGetImageReader(adapter, 31, 480, 640, 15 + (i % 2), 1); },
        [&](int i) { concrete->RestartCamera(240, 320, 15 - (i % 2)); });
    KivoReleaseImageReader(adapter);
}

TEST_F(AdapterRaceTest, TwoSessionsSwitchTheStillImage) {
    OnTwoThreads(
        kRounds, [&](int i) { KivoSendStillImage(adapter, 31, i % 2 == 0, "/sdcard/no-such-still-image.jpg"); },
        [&](int i) { KivoSendStillImage(adapter, 32, i % 2 == 1, "/sdcard/no-such-still-image.jpg"); });
    KivoSendStillImage(adapter, 31, false, nullptr);
}
