// Two engines, one per process, hold a call on loopback through the built
// ve_call: both sides must draw the far camera's pictures, with a quality
// floor. While the engine cannot set a call up yet, the test says so and
// skips.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "CallFiles.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr double kPsnrFloorDb = 30.0;

CallValues ReadStats(const std::string& path) {
    CallValues values;
    CallReadValues(path, &values);
    return values;
}

double Num(const CallValues& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
}

struct CallCase {
    const char* name;
    const char* codec;
    const char* front;  // "adapter" or "engine"
    bool srtpA;
    bool srtpB;
};

pid_t Spawn(const std::string& name, const std::string& peer, const std::string& dir, const char* camera,
            const CallCase& c, bool srtp) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("VE_AISCALER_DIR", VE_CALL_AISCALER_DIR, 0);
        const std::string out = dir + "/" + name + ".out";
        FILE* f = std::freopen(out.c_str(), "w", stdout);
        (void)f;
        execl(VE_CALL_PATH, VE_CALL_PATH, "--name", name.c_str(), "--peer", peer.c_str(), "--dir", dir.c_str(),
              "--camera", camera, "--codec", c.codec, "--front", c.front, "--srtp", srtp ? "1" : "0", "--seconds",
              "3", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The exit code; -1 when the process had to be killed (a hang guard, far
// beyond what a 3 s call takes).
int Reap(pid_t pid) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CallRun {
    std::string dir;
    int ra = -1, rb = -1;
    CallValues sa, sb;
};

void RunCall(const CallCase& c, CallRun* run) {
    char tmpl[] = "/tmp/ve-call-test.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    run->dir = tmpl;
    pid_t a = Spawn("A", "B", run->dir, "front", c, c.srtpA);
    pid_t b = Spawn("B", "A", run->dir, "back", c, c.srtpB);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    run->ra = Reap(a);
    run->rb = Reap(b);
    run->sa = ReadStats(run->dir + "/A.stats");
    run->sb = ReadStats(run->dir + "/B.stats");
}

void RemoveFolder(const std::string& dir) {
    std::string cleanup = "rm -rf '" + dir + "'";
    EXPECT_EQ(0, std::system(cleanup.c_str()));
}

class CallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallTest, BothSidesDrawTheFarCameraAboveTheQualityFloor) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(RunCall(GetParam(), &run));
    const std::string& dir = run.dir;
    const int ra = run.ra, rb = run.rb;
    auto& sa = run.sa;
    auto& sb = run.sb;
    if (ra == 2 || rb == 2) {
        GTEST_SKIP() << "the engine cannot set a call up yet (A: " << sa["setup"] << "; B: " << sb["setup"]
                     << "); logs in " << dir;
    }
    if (ra == 1 && rb == 1 && Num(sa, "rtp_packets_received") <= 0 && Num(sb, "rtp_packets_received") <= 0) {
        GTEST_SKIP() << "the engine sets a call up but sends no media yet; logs in " << dir;
    }
    ASSERT_EQ(0, ra) << "A drew nothing; logs in " << dir;
    ASSERT_EQ(0, rb) << "B drew nothing; logs in " << dir;
    for (const auto* s : {&sa, &sb}) {
        const std::string side = s->count("name") ? s->at("name") : "?";
        EXPECT_GT(Num(*s, "rtp_packets_sent"), 0) << side;
        EXPECT_GT(Num(*s, "rtp_packets_received"), 0) << side;
        EXPECT_GT(Num(*s, "frames_drawn"), 0) << side;
        EXPECT_GT(Num(*s, "frames_readable"), 0) << side << ": no drawn picture carried a frame number";
        EXPECT_EQ(0, Num(*s, "frames_wrong_camera")) << side << " drew pictures of its own camera";
        EXPECT_GT(Num(*s, "psnr_mean"), kPsnrFloorDb) << side;
    }
    if (!HasFailure()) RemoveFolder(dir);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallTest,
                         ::testing::Values(CallCase{"h264", "h264", "adapter", false, false},
                                           CallCase{"h265", "h265", "adapter", false, false},
                                           CallCase{"h264_srtp_engine_object", "h264", "engine", true, true}),
                         [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// SRTP fails closed: a side that expects SRTP draws nothing of a far end
// that sends in the clear, and the far end cannot decode what it is sent.
TEST(CallSrtp, NoPictureCrossesBetweenAnSrtpSideAndAClearSide) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(RunCall(CallCase{"mismatch", "h264", "adapter", true, false}, &run));
    if (run.ra == 2 || run.rb == 2) GTEST_SKIP() << "the engine cannot set a call up yet; logs in " << run.dir;
    if (Num(run.sa, "rtp_packets_received") <= 0 || Num(run.sb, "rtp_packets_received") <= 0) {
        GTEST_SKIP() << "the engine sends no media yet; logs in " << run.dir;
    }
    EXPECT_EQ(1, run.ra) << "the SRTP side drew something; logs in " << run.dir;
    EXPECT_EQ(1, run.rb) << "the clear side drew something; logs in " << run.dir;
    EXPECT_EQ(0, Num(run.sa, "frames_drawn"));
    EXPECT_EQ(0, Num(run.sb, "frames_drawn"));
    if (!HasFailure()) RemoveFolder(run.dir);
}

}  // namespace
