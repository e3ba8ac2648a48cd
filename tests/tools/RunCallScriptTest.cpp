// tools/run-call.sh as a newcomer meets it, with the built demo given through
// VE_CALL_BIN (nothing is set up or built) and a private TMPDIR: its help,
// its refusals (one line naming the option and why, a non-zero exit, no
// folder left, no raw shell error) and a short good call.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "ToolProcess.h"

namespace {

// Runs the call script under bash as a child process and checks its exit code, both output streams
// and what it leaves on disk. The fixture makes a private folder with an empty folder inside it
// for the script's TMPDIR, so whatever is found there after a run came from the script. Tests pass
// arguments and extra environment to one helper, which gathers the results, and then compare them.
// A table of bad command lines drives one parameterised test; the help, a bad demo path, the
// engine front and a full call have tests of their own.
struct ScriptRun {
    // Stays -1 when the script cannot be started; Wait also gives -1 when it is killed at the time
    // limit or ended by a signal.
    int rc = -1;
    std::string out, err;
};

class RunCallScript : public ::testing::Test {
protected:
    // A failed ASSERT here makes GoogleTest skip the test body, so no script runs without its
    // private folders.
    void SetUp() override {
        ASSERT_FALSE(m_Dir.empty());
        ASSERT_EQ(0, mkdir(m_Tmp.c_str(), 0700));
    }

    // The output files lie beside the tmp folder, not in it, so LeftInTmp does not count them.
    // They are read after Wait returns, when the script has finished writing.
    ScriptRun Script(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all = {"bash", VE_RUN_CALL_SCRIPT};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> environment = {"VE_CALL_BIN=" VE_CALL_PATH, "TMPDIR=" + m_Tmp,
                                                "VE_AISCALER_DIR=" VE_CALL_AISCALER_DIR};
        // Same names are not merged: when a test gives VE_CALL_BIN, both entries reach bash, and
        // such tests count on the later one, theirs, taking effect.
        environment.insert(environment.end(), env.begin(), env.end());
        ScriptRun run;
        const pid_t pid = vetest::SpawnWith(all, m_Dir + "/out", m_Dir + "/err", environment);
        // Wait must not be given -1: waitpid takes that as any child and returns -1 when there is
        // none, which Wait would read as a clean exit with code 0.
        run.rc = pid > 0 ? vetest::Wait(pid, 120) : -1;
        run.out = vetest::ReadText(m_Dir + "/out");
        run.err = vetest::ReadText(m_Dir + "/err");
        return run;
    }

    // A folder that cannot be opened gives an empty list, the same as an empty folder. Dot files
    // count as left behind; just the two directory entries are skipped.
    std::vector<std::string> LeftInTmp() const {
        std::vector<std::string> names;
        DIR* d = opendir(m_Tmp.c_str());
        for (dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
        }
        if (d) closedir(d);
        return names;
    }

    // Must be declared before m_Dir and m_Tmp, whose initialisers read it.
    vetest::TempFolder m_Folder{"ve-run-call-test"};
    const std::string m_Dir = m_Folder.Path();
    const std::string m_Tmp = m_Folder / "tmp";  // the script's TMPDIR
};

// What a shell says when a script goes wrong, never what a user should see.
void ExpectNoRawShellError(const ScriptRun& run) {
    for (const char* raw : {"line ", "unbound variable", "command not found", "syntax error",
                            "integer expression expected", "No such file", "Traceback"}) {
        EXPECT_EQ(std::string::npos, run.err.find(raw)) << run.err;
        EXPECT_EQ(std::string::npos, run.out.find(raw)) << run.out;
    }
}

struct Refusal {
    std::vector<std::string> args;
    const char* line;  // the whole of standard error
};

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RunCallScriptRefusal : public RunCallScript, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RunCallScriptRefusal, NamesTheOptionAndWhyInOneLineAndLeavesNoFolder) {
    const Refusal& r = GetParam();
    const ScriptRun run = Script(r.args);
    EXPECT_NE(0, run.rc);
    // Compares the whole text, final newline included, so one extra line on standard error fails
    // the test.
    EXPECT_EQ(r.line, run.err);
    EXPECT_EQ("", run.out);
    // front() is evaluated just when the check fails, and then the list has an entry.
    EXPECT_TRUE(LeftInTmp().empty()) << LeftInTmp().front();
    ExpectNoRawShellError(run);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Refusal's namespace;
// failures then show the command line instead of raw bytes.
void PrintTo(const Refusal& r, std::ostream* out) {
    for (const std::string& a : r.args) *out << a << " ";
}

// The two --width rows fix an order of checks: 5000 also lacks a --height but must be refused for
// its range, while 640 is in range and is refused for the missing partner.
INSTANTIATE_TEST_SUITE_P(
    Table, RunCallScriptRefusal,
    ::testing::Values(
        Refusal{{"--codec", "vp8"}, "run-call.sh: --codec vp8: must be one of h264, h265, h263p, h263\n"},
        Refusal{{"--seconds", "0"}, "run-call.sh: --seconds 0: must be a whole number from 1 to 3600\n"},
        Refusal{{"--seconds", "abc"}, "run-call.sh: --seconds abc: must be a whole number from 1 to 3600\n"},
        Refusal{{"--seconds"}, "run-call.sh: --seconds: needs a value (N)\n"},
        Refusal{{"--fps", "61"}, "run-call.sh: --fps 61: must be a whole number from 1 to 60\n"},
        Refusal{{"--width", "5000"}, "run-call.sh: --width 5000: must be a whole number from 96 to 4096\n"},
        Refusal{{"--width", "640"}, "run-call.sh: --width and --height go together\n"},
        Refusal{{"--srtp", "yes"}, "run-call.sh: --srtp yes: must be 0 or 1\n"},
        Refusal{{"--bogus"}, "run-call.sh: --bogus: unknown option (--help lists them)\n"},
        Refusal{{"--name", "C"}, "run-call.sh: --name: set by run-call.sh for each side\n"},
        Refusal{{"--dir", "/tmp"}, "run-call.sh: --dir: set by run-call.sh for each side\n"},
        Refusal{{"--remote-port", "5000"},
                "run-call.sh: --remote-port: run-call.sh calls between two engines; for another far end run "
                "ve_call itself (ve_call --help)\n"}));

TEST_F(RunCallScript, HelpListsTheDemosOwnOptionsAndTheSettings) {
    const ScriptRun run = Script({"--help"});
    EXPECT_EQ(0, run.rc) << run.err;
    for (const char* shown : {"--seconds N", "--codec h264|h265|h263p|h263", "--srtp 0|1", "--rekey-every N",
                              "--direction", "--drop-every N", "--front adapter|engine", "VE_CALL_KEEP=1"}) {
        EXPECT_NE(std::string::npos, run.out.find(shown)) << shown;
    }
    // What the script sets for each side is not the user's to give.
    for (const char* hidden : {"--name", "--peer", "--dir ", "--camera", "--summary-file", "--remote-port"}) {
        // "--dir " keeps its trailing space because plain "--dir" would match "--direction", which
        // the help has to show.
        EXPECT_EQ(std::string::npos, run.out.find(hidden)) << hidden;
    }
    EXPECT_EQ("", run.err);
    EXPECT_TRUE(LeftInTmp().empty());
}

TEST_F(RunCallScript, AGivenDemoThatIsNoProgramIsNamed) {
    const ScriptRun run = Script({}, {"VE_CALL_BIN=" + m_Dir + "/none"});
    EXPECT_NE(0, run.rc);
    EXPECT_EQ("run-call.sh: VE_CALL_BIN=" + m_Dir + "/none: not a program\n", run.err);
    ExpectNoRawShellError(run);
}

// The engine-object front is the program beside the given demo.
TEST_F(RunCallScript, TheEngineObjectFrontIsTheProgramBesideTheDemo) {
    // The link stands in a folder without ve_call_engine, so the script has to look beside the
    // path it was given; following the link to the real demo would find the engine program.
    const std::string lone = m_Dir + "/ve_call";
    ASSERT_EQ(0, symlink(VE_CALL_PATH, lone.c_str()));
    ScriptRun run = Script({"--front", "engine"}, {"VE_CALL_BIN=" + lone});
    EXPECT_NE(0, run.rc);
    EXPECT_EQ("run-call.sh: --front engine: no ve_call_engine beside VE_CALL_BIN=" + lone + "\n", run.err);
    ExpectNoRawShellError(run);
    // Without an entry of its own this run uses the fixture's VE_CALL_BIN, the real demo, which
    // does have the engine program beside it.
    run = Script({"--front", "engine", "--seconds", VE_CALL_SLOW_BUILD ? "12" : "2"});
    ASSERT_EQ(0, run.rc) << run.out << run.err;
    for (const char* line : {"[A] h264 480x640 at 30 fps, sendrecv through the engine object",
                             "[B] h264 480x640 at 30 fps, sendrecv through the engine object",
                             "call: both sides did their part"}) {
        EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
    }
    ExpectNoRawShellError(run);
}

// A short call: a progress line a second from each side, then the
// summaries; only the snapshots are kept.
TEST_F(RunCallScript, AGoodCallShowsProgressThenTheSummariesAndKeepsTheSnapshots) {
    const ScriptRun run = Script({"--seconds", VE_CALL_SLOW_BUILD ? "12" : "3"});
    ASSERT_EQ(0, run.rc) << run.out << run.err;
    for (const char* line : {"[A] h264 480x640 at 30 fps", "[B] h264 480x640 at 30 fps",
                             "call: both sides did their part"}) {
        EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
    }
    // The progress comes before the summaries (a build many times slower
    // than real time may not get to a line a second).
    for (const char* line : {"[A]   1 s: sent ", "[B]   1 s: sent ", "[A]   2 s: sent ", "[B]   2 s: sent "}) {
        if (VE_CALL_SLOW_BUILD) break;
        EXPECT_NE(std::string::npos, run.out.find(line)) << line << "\n" << run.out;
        // A missing progress line gives npos, the largest value, so it fails here too. Lines from
        // both sides are measured against the first summary of A.
        EXPECT_LT(run.out.find(line), run.out.find("[A] h264 480x640 at 30 fps"));
    }
    const std::vector<std::string> left = LeftInTmp();
    // An ASSERT, since left[0] is used below.
    ASSERT_EQ(1u, left.size());
    DIR* d = opendir((m_Tmp + "/" + left[0]).c_str());
    std::vector<std::string> kept;
    for (dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
        // Dot files are passed over here, so the count of four covers visible names alone.
        if (e->d_name[0] != '.') kept.push_back(e->d_name);
    }
    if (d) closedir(d);
    EXPECT_EQ(4u, kept.size());
    for (const std::string& name : kept) EXPECT_NE(std::string::npos, name.find(".jpg")) << name;
    EXPECT_NE(std::string::npos, run.out.find("snapshots kept in " + m_Tmp + "/" + left[0])) << run.out;
    ExpectNoRawShellError(run);
}

}  // namespace
