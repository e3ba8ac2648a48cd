// Two engines, one per process, hold a call on loopback through the built
// ve_call: both sides must draw the far camera's pictures filling the
// window, with a quality floor, count what they drew as the engine did, print a progress
// line a second and save the engine's snapshots. One-way calls, SRTP with
// re-keys and refused options are run the same way.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CallFiles.h"
#include "TempFolder.h"
#include "ToolProcess.h"

namespace {

constexpr double kPsnrFloorDb = 30.0;
constexpr int kHangGuardSeconds = 120;
// A build many times slower than real time may not get to a line a second,
// and needs longer calls to draw a few pictures.
constexpr bool kSlowBuild = VE_CALL_SLOW_BUILD != 0;

std::string CallSeconds(int seconds) { return std::to_string(kSlowBuild ? 4 * seconds : seconds); }

double Num(const CallValues& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? -1.0 : std::strtod(it->second.c_str(), nullptr);
}

std::string Text(const CallValues& v, const char* key) {
    auto it = v.find(key);
    return it == v.end() ? std::string() : it->second;
}

struct CallCase {
    const char* name;
    const char* codec;
    const char* front;  // "adapter" or "engine"
    bool srtpA;
    bool srtpB;
    std::vector<std::string> extra;   // options of both sides
    std::vector<std::string> extraA;  // of side A only
    std::vector<std::string> extraB;
};

void PrintTo(const CallCase& c, std::ostream* out) { *out << c.name; }

std::vector<std::string> SideArgs(const std::string& name, const std::string& peer, const std::string& dir,
                                  const char* camera, const CallCase& c, bool srtp, const std::vector<std::string>& own,
                                  const char* seconds) {
    // The engine-object front is a program of its own.
    const char* program = std::string(c.front) == "engine" ? VE_CALL_ENGINE_PATH : VE_CALL_PATH;
    std::vector<std::string> args = {program,      "--name", name,  "--peer",  peer,    "--dir",     dir,
                                     "--camera",   camera, "--codec", c.codec, "--front", c.front, "--srtp",
                                     srtp ? "1" : "0", "--seconds", seconds};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), own.begin(), own.end());
    return args;
}

struct CallRun {
    vetest::TempFolder folder{"ve-call-test"};
    std::string dir = folder.Path();
    int ra = -1, rb = -1;
    CallValues sa, sb;
    std::string outA, outB;
};

void RunCall(const CallCase& c, CallRun* run, int seconds = 3) {
    ASSERT_FALSE(run->dir.empty());
    const std::vector<std::string> env = {std::string("VE_AISCALER_DIR=") + VE_CALL_AISCALER_DIR};
    const std::string length = CallSeconds(seconds);
    const pid_t a = vetest::SpawnWith(SideArgs("A", "B", run->dir, "front", c, c.srtpA, c.extraA, length.c_str()),
                                  run->dir + "/A.out", run->dir + "/A.err", env);
    const pid_t b = vetest::SpawnWith(SideArgs("B", "A", run->dir, "back", c, c.srtpB, c.extraB, length.c_str()),
                                  run->dir + "/B.out", run->dir + "/B.err", env);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    run->ra = vetest::Wait(a, kHangGuardSeconds);
    run->rb = vetest::Wait(b, kHangGuardSeconds);
    CallReadValues(run->dir + "/A.stats", &run->sa);
    CallReadValues(run->dir + "/B.stats", &run->sb);
    run->outA = vetest::ReadText(run->dir + "/A.out");
    run->outB = vetest::ReadText(run->dir + "/B.out");
}

// A JPEG file: starts with the start-of-image marker and holds more than it.
bool IsJpeg(const std::string& path) {
    const std::string bytes = vetest::ReadText(path);
    return bytes.size() > 1000 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xD8;
}

int CountLines(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

bool AnyFileEndingIn(const std::string& dir, const std::string& suffix) {
    DIR* d = opendir(dir.c_str());
    bool found = false;
    for (dirent* e = d ? readdir(d) : nullptr; e && !found; e = readdir(d)) {
        const std::string name = e->d_name;
        found = name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    if (d) closedir(d);
    return found;
}

// What both sides of every good two-way call show.
void ExpectAGoodSide(const CallValues& s, const std::string& out) {
    const std::string side = Text(s, "name");
    EXPECT_GT(Num(s, "rtp_packets_sent"), 0) << side;
    EXPECT_GT(Num(s, "frames_drawn"), 0) << side;
    EXPECT_GT(Num(s, "frames_readable"), 0) << side << ": no drawn picture carried a frame number";
    EXPECT_EQ(0, Num(s, "frames_wrong_camera")) << side << " drew pictures of its own camera";
    EXPECT_GT(Num(s, "psnr_mean"), kPsnrFloorDb) << side;
    // The far camera's picture fills the window: no bars of a picture turned
    // to fit another shape.
    EXPECT_EQ(Num(s, "drawn_width"), Num(s, "content_width")) << side;
    EXPECT_EQ(Num(s, "drawn_height"), Num(s, "content_height")) << side;
    EXPECT_LE(Num(s, "frames_unreadable"), 0.2 * Num(s, "frames_checked")) << side;
    // The summary's counts agree with the engine's own.
    EXPECT_GE(Num(s, "frames_received"), Num(s, "frames_drawn")) << side;
    EXPECT_GE(Num(s, "frames_drawn_by_engine"), Num(s, "frames_drawn") - 2) << side;
    EXPECT_TRUE(IsJpeg(Text(s, "far_snapshot"))) << side << ": " << Text(s, "far_snapshot");
    EXPECT_TRUE(IsJpeg(Text(s, "preview_snapshot"))) << side << ": " << Text(s, "preview_snapshot");
    if (!kSlowBuild) {
        EXPECT_GE(CountLines(out, "[" + side + "]   1 s: sent "), 1) << out;
        EXPECT_GE(CountLines(out, " s: sent "), 2) << out;
    }
    EXPECT_NE(std::string::npos, out.find("far-end snapshot: " + Text(s, "far_snapshot"))) << out;
}

class CallTest : public ::testing::TestWithParam<CallCase> {};

TEST_P(CallTest, BothSidesDrawTheWholeFarCameraAboveTheQualityFloor) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(RunCall(GetParam(), &run));
    ASSERT_EQ(0, run.ra) << "A drew nothing; logs in " << run.dir;
    ASSERT_EQ(0, run.rb) << "B drew nothing; logs in " << run.dir;
    ExpectAGoodSide(run.sa, run.outA);
    ExpectAGoodSide(run.sb, run.outB);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallTest,
    ::testing::Values(CallCase{"h264", "h264", "adapter", false, false, {}, {}, {}},
                      CallCase{"h265", "h265", "adapter", false, false, {}, {}, {}},
                      CallCase{"h263p", "h263p", "adapter", false, false, {}, {}, {}},
                      CallCase{"h263", "h263", "adapter", false, false, {}, {}, {}},
                      CallCase{"h264_landscape_720p", "h264", "adapter", false, false,
                               {"--width", "1280", "--height", "720", "--bitrate", "2000000"}, {}, {}},
                      CallCase{"h264_srtp_engine_object", "h264", "engine", true, true, {}, {}, {}},
                      CallCase{"h263_engine_object", "h263", "engine", false, false, {}, {}, {}}),
    [](const ::testing::TestParamInfo<CallCase>& info) { return std::string(info.param.name); });

// SRTP fails closed: a side that expects SRTP draws nothing of a far end
// that sends in the clear, and the far end cannot show what it is sent (a
// decoder fed ciphertext may now and then draw noise, never the camera).
TEST(CallSrtp, NoPictureCrossesBetweenAnSrtpSideAndAClearSide) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(RunCall(CallCase{"mismatch", "h264", "adapter", true, false, {}, {}, {}}, &run));
    ASSERT_GT(Num(run.sa, "rtp_packets_received"), 0) << "logs in " << run.dir;
    ASSERT_GT(Num(run.sb, "rtp_packets_received"), 0) << "logs in " << run.dir;
    EXPECT_EQ(1, run.ra) << "the SRTP side drew something; logs in " << run.dir;
    EXPECT_EQ(0, Num(run.sa, "frames_drawn"));
    // Noise may now and then pass for a band, but then it names no camera of
    // this call: what reads back as the far camera is what would be a leak.
    EXPECT_EQ(0, Num(run.sb, "frames_readable") - Num(run.sb, "frames_wrong_camera"))
        << "the clear side showed the SRTP side's camera";
    EXPECT_LE(Num(run.sb, "frames_drawn"), 0.1 * Num(run.sb, "frames_received"));
}

// New keys every second on both sides through the session modification: the
// call goes on across every re-key, and no key file outlives the call.
TEST(CallSrtp, TheCallGoesOnAcrossReKeysEverySecond) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(
        RunCall(CallCase{"rekey", "h264", "adapter", true, true, {"--rekey-every", "1"}, {}, {}}, &run, 4));
    ASSERT_EQ(0, run.ra) << "logs in " << run.dir;
    ASSERT_EQ(0, run.rb) << "logs in " << run.dir;
    for (const CallValues* s : {&run.sa, &run.sb}) {
        const std::string side = Text(*s, "name");
        EXPECT_GE(Num(*s, "rekeys"), 2) << side;
        EXPECT_EQ(0, Num(*s, "rekeys_failed")) << side;
        EXPECT_EQ(0, Num(*s, "rekeys_missed")) << side;
        EXPECT_GT(Num(*s, "frames_drawn_after_last_rekey"), 0) << side << ": nothing drawn after the last re-key";
        EXPECT_GT(Num(*s, "psnr_mean"), kPsnrFloorDb) << side;
    }
    EXPECT_FALSE(AnyFileEndingIn(run.dir, ".keys")) << "a key file was left in " << run.dir;
    EXPECT_FALSE(AnyFileEndingIn(run.dir, ".keys.tmp")) << run.dir;
    EXPECT_NE(std::string::npos, run.outA.find("re-keys (every 1 s)")) << run.outA;
}

// A sends only, B receives only: each does its half and reports only it.
TEST(CallDirection, ASendOnlySideFeedsARecvOnlySide) {
    CallRun run;
    ASSERT_NO_FATAL_FAILURE(RunCall(
        CallCase{"oneway", "h264", "adapter", false, false, {}, {"--direction", "sendonly"}, {"--direction", "recvonly"}},
        &run));
    ASSERT_EQ(0, run.ra) << "logs in " << run.dir;
    ASSERT_EQ(0, run.rb) << "logs in " << run.dir;
    EXPECT_GT(Num(run.sa, "frames_sent"), 0);
    EXPECT_EQ(0, Num(run.sa, "frames_drawn"));
    EXPECT_EQ("", Text(run.sa, "far_snapshot"));
    EXPECT_TRUE(IsJpeg(Text(run.sa, "preview_snapshot")));
    EXPECT_EQ(0, Num(run.sb, "frames_sent"));
    EXPECT_EQ(0, Num(run.sb, "frames_captured"));
    EXPECT_GT(Num(run.sb, "frames_drawn"), 0);
    EXPECT_GT(Num(run.sb, "psnr_mean"), kPsnrFloorDb);
    EXPECT_TRUE(IsJpeg(Text(run.sb, "far_snapshot")));
    EXPECT_EQ("", Text(run.sb, "preview_snapshot"));
    EXPECT_NE(std::string::npos, run.outA.find("sendonly")) << run.outA;
    EXPECT_EQ(std::string::npos, run.outA.find("received ")) << run.outA;
    EXPECT_EQ(std::string::npos, run.outB.find(" sent ")) << run.outB;
}

// The session functions are ve_call's and the engine object is
// ve_call_engine's, each its front by default; the other front is refused
// in one line naming the program that has it.
TEST(CallOptionsOfTheProgram, EachFrontIsAProgramOfItsOwn) {
    vetest::TempFolder folder("ve-call-test");
    const std::string dir = folder.Path();
    ASSERT_FALSE(dir.empty());
    struct Row {
        const char* program;
        std::vector<std::string> args;
        int rc;
        const char* line;
    };
    const Row rows[] = {
        {VE_CALL_PATH, {}, 0, ""},
        {VE_CALL_ENGINE_PATH, {}, 0, ""},
        {VE_CALL_PATH, {"--front", "engine"}, 3, "ve_call: --front engine: that front is the program ve_call_engine\n"},
        {VE_CALL_ENGINE_PATH, {"--front", "adapter"}, 3, "ve_call: --front adapter: that front is the program ve_call\n"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> args = {row.program, "--check", "--name", "A", "--peer", "B", "--dir", dir};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const pid_t pid = vetest::SpawnWith(args, dir + "/out", dir + "/err", {});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(row.rc, vetest::Wait(pid, 10)) << row.program << " " << row.line;
        EXPECT_EQ(row.line, vetest::ReadText(dir + "/err"));
    }
}

// A wrong option is refused at once, in one line naming it, before any call.
TEST(CallOptionsOfTheProgram, AWrongValueIsRefusedAtOnceInOneLine) {
    vetest::TempFolder folder("ve-call-test");
    const std::string dir = folder.Path();
    ASSERT_FALSE(dir.empty());
    struct Row {
        std::vector<std::string> args;
        const char* line;
    };
    const Row rows[] = {{{"--srtp", "yes"}, "ve_call: --srtp yes: must be 0 or 1\n"},
                        {{"--dump-pictures", "true"}, "ve_call: --dump-pictures true: must be 0 or 1\n"},
                        {{"--rekey-every", "5"}, "ve_call: --rekey-every 5: needs --srtp 1\n"}};
    for (const Row& row : rows) {
        std::vector<std::string> args = {VE_CALL_PATH, "--name", "A", "--peer", "B", "--dir", dir};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const pid_t pid = vetest::SpawnWith(args, dir + "/out", dir + "/err", {});
        ASSERT_GT(pid, 0);
        EXPECT_EQ(3, vetest::Wait(pid, 10)) << row.line;
        EXPECT_EQ(row.line, vetest::ReadText(dir + "/err"));
        EXPECT_EQ("", vetest::ReadText(dir + "/out"));
        EXPECT_FALSE(AnyFileEndingIn(dir, ".ports")) << "a call was begun";
    }
}

}  // namespace
