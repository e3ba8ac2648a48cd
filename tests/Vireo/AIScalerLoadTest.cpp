// Loading the AI scaling library on its own task: the listener, missing
// files and functions, the count of users, pending loads and deletion.
#include <thread>

#include "VireoTestUtil.h"

namespace vireo_test {
namespace {

using VireoLoad = ScalerFixture;

TEST_F(VireoLoad, RunsOnItsTaskAndTellsTheListenerWhoCanReadTheLetters) {
    m_scaler->LoadAIScalerLib(3);
    // The load is asynchronous, and the entries at index 0 below exist only once the event has
    // been recorded.
    ASSERT_TRUE(m_listener.WaitFor(1));
    EXPECT_EQ(m_listener.Events(), (std::vector<std::pair<int, int>>{{3, KMR_SCALER_EVENT_LOAD_DONE}}));
    // The kernel keeps 15 characters of the task's name.
    EXPECT_EQ(m_listener.m_threadNames[0], std::string("Load AI Scaler lib").substr(0, 15));
    // Called with the scaler's mutex held: the letters are still readable.
    EXPECT_EQ(m_listener.m_letters[0], "B");
    EXPECT_EQ(m_listener.m_factors[0], "P");
    EXPECT_TRUE(scalerLib.getLibStatus());
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 1);
    EXPECT_EQ(m_standIn.Stats().initEnvironmentCalls, 1);
    EXPECT_TRUE(LogRecorder::Get().Contains("vo_initialize_environment done"));
}

// A directory from which loading must fail, and the start of the log line that tells at which step
// it failed.
struct MissingCase {
    const char* name;
    const char* dir;
    const char* line;
};

class VireoLoadMissing : public ScalerFixture, public ::testing::WithParamInterface<MissingCase> {};

// The event means that the attempt has ended, not that it worked: a failed load sends the same
// one. A listener can tell the difference by the letters, which are null here. A failed load also
// counts no user, so there is nothing to unload afterwards.
TEST_P(VireoLoadMissing, ScalerStaysOffAndTheListenerIsStillTold) {
    UseDirectory(GetParam().dir);
    m_scaler->LoadAIScalerLib(2);
    ASSERT_TRUE(m_listener.WaitFor(1));
    EXPECT_EQ(m_listener.Events(), (std::vector<std::pair<int, int>>{{2, KMR_SCALER_EVENT_LOAD_DONE}}));
    EXPECT_EQ(m_listener.m_letters[0], "(null)");
    EXPECT_TRUE(LogRecorder::Get().Contains(GetParam().line));
    EXPECT_FALSE(scalerLib.getLibStatus());
    // Matters most for the incomplete library, whose file can be opened: the handle must be null
    // again after the missing function is found.
    EXPECT_EQ(scalerLib.m_pLibHandle, nullptr);
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 0);
    EXPECT_EQ(m_scaler->GetSupportedVersion(), nullptr);

    CAIScalerUp up;
    EXPECT_FALSE(up.Init(320, 240));
    EXPECT_TRUE(LogRecorder::Get().Contains("[F#] CAIScalerUp::AIScaler Instance: "));
    // An NV12 picture takes width x height x 3 / 2 bytes, so 115200 in and 460800 out. The fill
    // value 0x22 lets the test see that a refused Process leaves the output untouched.
    std::vector<uint8_t> in(320 * 240 * 3 / 2, 0x11), out(640 * 480 * 3 / 2, 0x22);
    VOU_IMGB inImg, outImg;
    SetVouImgbNV12(&inImg, in.data(), 320, 240);
    SetVouImgbNV12(&outImg, out.data(), 640, 480);
    EXPECT_EQ(up.Process(&inImg, &outImg), 1);
    EXPECT_TRUE(LogRecorder::Get().Contains("Failing to process, Scaler Lib Status is FALSE"));
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0x22));
    EXPECT_FALSE(up.Deinit());
    EXPECT_TRUE(LogRecorder::Get().Contains("Returning, Scaler Lib Status is already FALSE"));

    // A later load tries again and, with the library back, succeeds.
    UseDirectory(VE_AISCALER_TEST_DIR);
    LoadAndWait(2);
    EXPECT_TRUE(scalerLib.getLibStatus());
}

INSTANTIATE_TEST_SUITE_P(
    Vireo, VireoLoadMissing,
    ::testing::Values(MissingCase{"NoFile", VE_AISCALER_TEST_EMPTY_DIR, "[F#] loadLib cannot open "},
                      MissingCase{"NoFunction", VE_AISCALER_TEST_INCOMPLETE_DIR,
                                  "[F#] Function load vou_api_set_config failed, dlsym error: "}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

TEST_F(VireoLoad, TheLastOfThreeUsersClosesTheLibrary) {
    LoadAndWait(0);
    m_scaler->LoadAIScalerLib(1);
    m_scaler->LoadAIScalerLib(2);
    // Read without waiting: once the library is open, a further load is counted within the call
    // itself and starts no task.
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 3);
    m_scaler->UnloadAIScalerLib();
    m_scaler->UnloadAIScalerLib();
    EXPECT_TRUE(scalerLib.getLibStatus());
    EXPECT_EQ(m_standIn.Stats().releaseEnvironmentCalls, 0);
    // The third unload brings the count to zero, and only that one releases the environment and
    // closes the library.
    m_scaler->UnloadAIScalerLib();
    EXPECT_FALSE(scalerLib.getLibStatus());
    EXPECT_EQ(m_standIn.Stats().releaseEnvironmentCalls, 1);
    EXPECT_TRUE(LogRecorder::Get().Contains("vo_release_environment done | UnloadLib done"));
    // One extra unload changes nothing.
    m_scaler->UnloadAIScalerLib();
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 0);
    EXPECT_EQ(m_standIn.Stats().releaseEnvironmentCalls, 1);
    EXPECT_EQ(m_listener.Events().size(), 1u);  // only the first load had a task
    EXPECT_EQ(m_standIn.Stats().initEnvironmentCalls, 1);
}

TEST_F(VireoLoad, UnloadWhileTheTaskIsPendingCancelsTheLoad) {
    TaskGate::Get().Close();
    m_scaler->LoadAIScalerLib(5);
    // From here the task is known to be held at the gate, so the unload falls between the request
    // and the load.
    TaskGate::Get().WaitArrived(1);
    m_scaler->UnloadAIScalerLib();
    // A cancelled load sends no event, so the end of the task is seen by polling the pending flag
    // instead of waiting on the listener.
    TaskGate::Get().Open();
    // The cancelled task ends without loading and without telling anyone.
    while (CAIScalerTestPeer::LoadPending(m_scaler)) std::this_thread::yield();
    EXPECT_FALSE(scalerLib.getLibStatus());
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 0);
    EXPECT_TRUE(m_listener.Events().empty());
    EXPECT_EQ(m_standIn.Stats().initEnvironmentCalls, 0);
    // The next load starts afresh.
    LoadAndWait(6);
    EXPECT_EQ(m_listener.Events(), (std::vector<std::pair<int, int>>{{6, KMR_SCALER_EVENT_LOAD_DONE}}));
}

// Channels that join before the load has run share its single task, yet each gets its own event,
// in the order of the requests. This differs from joining an open library, which adds a user
// without any event.
TEST_F(VireoLoad, ChannelsLoadingWhileTheTaskIsPendingAreCountedAndToldOnce) {
    TaskGate::Get().Close();
    m_scaler->LoadAIScalerLib(0);
    TaskGate::Get().WaitArrived(1);
    m_scaler->LoadAIScalerLib(4);
    m_scaler->LoadAIScalerLib(6);
    TaskGate::Get().Open();
    ASSERT_TRUE(m_listener.WaitFor(3));
    EXPECT_EQ(m_listener.Events(), (std::vector<std::pair<int, int>>{{0, 0}, {4, 0}, {6, 0}}));
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 3);
    EXPECT_EQ(m_standIn.Stats().initEnvironmentCalls, 1);
    for (int i = 0; i < 3; ++i) m_scaler->UnloadAIScalerLib();
    EXPECT_FALSE(scalerLib.getLibStatus());
}

TEST_F(VireoLoad, DeleteInstanceWaitsForAPendingTaskAndCancelsIt) {
    TaskGate::Get().Close();
    m_scaler->LoadAIScalerLib(1);
    TaskGate::Get().WaitArrived(1);
    // DeleteInstance blocks until the task has ended. On the test's own thread it would wait for a
    // gate that nobody is left to open.
    std::thread deleter([] { CAIScaler::DeleteInstance(); });
    // The object lives until the task has ended, which the gate holds back.
    while (!CAIScalerTestPeer::LoadCancelled(m_scaler)) std::this_thread::yield();
    // Opened only after the cancellation is visible; otherwise the task could pass the gate and
    // complete the load first.
    TaskGate::Get().Open();
    deleter.join();
    EXPECT_TRUE(m_listener.Events().empty());
    EXPECT_FALSE(scalerLib.getLibStatus());
}

// Deletion does not wait for the count to reach zero: with two users left, the library is closed
// and its environment released once.
TEST_F(VireoLoad, DeleteInstanceReleasesALibraryThatStillHasUsers) {
    LoadAndWait(0);
    m_scaler->LoadAIScalerLib(1);
    ASSERT_NE(m_scaler->GetSupportedVersion(), nullptr);
    CAIScaler::DeleteInstance();
    EXPECT_FALSE(scalerLib.getLibStatus());
    EXPECT_EQ(m_standIn.Stats().releaseEnvironmentCalls, 1);
    // A new object starts clean.
    CAIScaler* fresh = CAIScaler::GetInstance();
    // The checks go through the new pointer because m_scaler still refers to the deleted object.
    EXPECT_EQ(CAIScalerTestPeer::UserCount(fresh), 0);
    EXPECT_EQ(fresh->GetCurrentVersion(), 0);
    char factor[2];
    EXPECT_TRUE(fresh->GetCurrentScalingFactor(factor));
    EXPECT_STREQ(factor, "P");
}

TEST_F(VireoLoad, ConcurrentFirstCallsMakeOneObject) {
    // The object already made for the test has to go first, or the threads would merely fetch it
    // instead of racing to create one.
    CAIScaler::DeleteInstance();
    std::vector<CAIScaler*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes its own element of a vector that is not resized, so the results need
        // no lock.
        threads.emplace_back([&seen, i] { seen[i] = CAIScaler::GetInstance(); });
    }
    for (auto& t : threads) t.join();
    for (CAIScaler* s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace vireo_test

namespace vireo_test {
namespace {

using VireoLoadPerChannel = ScalerFixture;

// Uses are kept per channel, so an unload for a channel takes away only what that channel holds.
// Channel 1 failed to load and holds nothing; its unload leaves the count at 1, and the library
// closes when channel 2 leaves.
TEST_F(VireoLoadPerChannel, AChannelWhoseLoadFailedCannotCloseTheLibraryOfAnother) {
    UseDirectory(VE_AISCALER_TEST_EMPTY_DIR);
    LoadAndWait(1);
    ASSERT_FALSE(scalerLib.getLibStatus());
    UseDirectory(VE_AISCALER_TEST_DIR);
    LoadAndWait(2);
    ASSERT_TRUE(scalerLib.getLibStatus());
    m_scaler->UnloadAIScalerLib(1);  // channel 1 never got a use
    EXPECT_TRUE(scalerLib.getLibStatus());
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 1);
    m_scaler->UnloadAIScalerLib(2);
    EXPECT_FALSE(scalerLib.getLibStatus());
    m_scaler->UnloadAIScalerLib(7);  // out of range: refused
    EXPECT_TRUE(LogRecorder::Get().Contains("[F#] UnloadAIScalerLib: channel 7 out of range"));
}

// Unloading a waiting channel cancels the task only when no other channel waits. Here channel 0
// leaves and gets no event, while the load goes on for channel 3.
TEST_F(VireoLoadPerChannel, UnloadOfOneWaitingChannelKeepsTheOthersLoad) {
    TaskGate::Get().Close();
    m_scaler->LoadAIScalerLib(0);
    TaskGate::Get().WaitArrived(1);
    m_scaler->LoadAIScalerLib(3);
    m_scaler->UnloadAIScalerLib(0);  // the first one leaves: channel 3 still waits
    TaskGate::Get().Open();
    ASSERT_TRUE(m_listener.WaitFor(1));
    EXPECT_EQ(m_listener.Events(), (std::vector<std::pair<int, int>>{{3, KMR_SCALER_EVENT_LOAD_DONE}}));
    EXPECT_EQ(CAIScalerTestPeer::UserCount(m_scaler), 1);
    // Channel 0 has already left, so a second unload for it must not take the use of channel 3.
    m_scaler->UnloadAIScalerLib(0);
    EXPECT_TRUE(scalerLib.getLibStatus());
    m_scaler->UnloadAIScalerLib(3);
    EXPECT_FALSE(scalerLib.getLibStatus());
}

}  // namespace
}  // namespace vireo_test
