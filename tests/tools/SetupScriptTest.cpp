// tools/setup.sh's command lines, with stand-in dpkg-query, apt-get, sudo
// and id first on the PATH (nothing is installed): as root apt-get runs as
// itself, as another user through sudo -E, only what is missing is
// installed, nothing runs when all is there, and a set-up that cannot
// install says so in its last line.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "ToolProcess.h"

namespace {

// Each stand-in notes its command line in the log, one line per call.
const char kDpkgQuery[] = R"(#!/bin/sh
pkg=$3
echo "dpkg-query $pkg" >> "$STANDIN_LOG"
case " $STANDIN_INSTALLED " in
  *" $pkg "*) printf 'install ok installed' ;;
  *) echo "dpkg-query: no packages found matching $pkg" >&2; exit 1 ;;
esac
)";
const char kAptGet[] = R"(#!/bin/sh
echo "apt-get $* [uid $(id -u), DEBIAN_FRONTEND=$DEBIAN_FRONTEND]" >> "$STANDIN_LOG"
exit "${STANDIN_APT_RESULT:-0}"
)";
// Logs the call, drops -E and runs the rest, so one apt-get call through sudo leaves two log
// lines: sudo's, then apt-get's. The user is not changed.
const char kSudo[] = R"(#!/bin/sh
echo "sudo $*" >> "$STANDIN_LOG"
[ "$1" = -E ] || { echo "sudo: without -E the environment is lost" >&2; exit 1; }
shift
exec "$@"
)";
const char kId[] = R"(#!/bin/sh
if [ "$1" = -u ]; then echo "$STANDIN_UID"; else exec /usr/bin/id "$@"; fi
)";

struct SetupRun {
    int rc = -1;
    std::string out, err;
    std::vector<std::string> log;
};

class SetupScript : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_Dir.empty());
        const std::string bin = m_Dir + "/bin";
        ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
        const std::pair<const char*, const char*> tools[] = {
            {"dpkg-query", kDpkgQuery}, {"apt-get", kAptGet}, {"sudo", kSudo}, {"id", kId}};
        for (const auto& t : tools) {
            const std::string path = bin + "/" + t.first;
            std::ofstream(path) << t.second;
            ASSERT_EQ(0, chmod(path.c_str(), 0700));
        }
    }

    // A machine without sudo: only the stand-ins (less sudo) and grep.
    std::string PathWithoutSudo() {
        // For one call per test: a second mkdir of the same folder would fail.
        const std::string bin = m_Dir + "/bin-nosudo";
        EXPECT_EQ(0, mkdir(bin.c_str(), 0700));
        for (const char* tool : {"dpkg-query", "apt-get", "id"}) {
            EXPECT_EQ(0, symlink((m_Dir + "/bin/" + tool).c_str(), (bin + "/" + tool).c_str())) << tool;
        }
        const char* grep = access("/usr/bin/grep", X_OK) == 0 ? "/usr/bin/grep" : "/bin/grep";
        EXPECT_EQ(0, symlink(grep, (bin + "/grep").c_str()));
        return bin;
    }

    SetupRun RunSetup(const std::string& uid, const std::string& installed, int aptResult = 0,
                      const std::string& onlyPath = "") {
        const char* path = std::getenv("PATH");
        const std::string searched =
            onlyPath.empty() ? m_Dir + "/bin:" + (path ? path : "/usr/bin:/bin") : onlyPath;
        // The DEBIAN_FRONTEND entry replaces this process's own, so the noninteractive seen in the
        // log was set by the script.
        const std::vector<std::string> env = {
            "PATH=" + searched, "STANDIN_LOG=" + m_Dir + "/log",
            "STANDIN_UID=" + uid, "STANDIN_INSTALLED=" + installed, "STANDIN_APT_RESULT=" + std::to_string(aptResult),
            "DEBIAN_FRONTEND="};
        std::remove((m_Dir + "/log").c_str());
        SetupRun run;
        const pid_t pid = vetest::SpawnWith({"bash", VE_SETUP_SCRIPT}, m_Dir + "/out", m_Dir + "/err", env);
        run.rc = pid > 0 ? vetest::Wait(pid, 60) : -1;
        run.out = vetest::ReadText(m_Dir + "/out");
        run.err = vetest::ReadText(m_Dir + "/err");
        std::istringstream lines(vetest::ReadText(m_Dir + "/log"));
        for (std::string line; std::getline(lines, line);) run.log.push_back(line);
        return run;
    }

    // The packages the script asked dpkg-query about, in its order.
    static std::vector<std::string> Queried(const SetupRun& run) {
        std::vector<std::string> names;
        for (const std::string& line : run.log) {
            // rfind from position 0 is a starts-with test, and 11 is the length of "dpkg-query "
            // with its space: "dpkg-query cmake" gives "cmake".
            if (line.rfind("dpkg-query ", 0) == 0) names.push_back(line.substr(11));
        }
        return names;
    }

    static std::vector<std::string> Others(const SetupRun& run) {
        std::vector<std::string> lines;
        for (const std::string& line : run.log) {
            if (line.rfind("dpkg-query ", 0) != 0) lines.push_back(line);
        }
        return lines;
    }

    static std::string Join(const std::vector<std::string>& words) {
        std::string out;
        for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
        return out;
    }

    vetest::TempFolder m_Folder{"ve-setup-test"};
    const std::string m_Dir = m_Folder.Path();
};

TEST_F(SetupScript, AsRootAptGetRunsAsItselfWithEverythingMissing) {
    const SetupRun run = RunSetup("0", "");
    EXPECT_EQ(0, run.rc) << run.err;
    const std::vector<std::string> queried = Queried(run);
    // The expected packages are taken from the script's own queries, so this lower bound keeps an
    // empty or cut-off list from passing.
    ASSERT_GE(queried.size(), 10u);
    const std::string all = Join(queried);
    EXPECT_EQ((std::vector<std::string>{
                  "apt-get update -qq [uid 0, DEBIAN_FRONTEND=noninteractive]",
                  "apt-get install -y -qq --no-install-recommends " + all + " [uid 0, DEBIAN_FRONTEND=noninteractive]"}),
              Others(run));
    EXPECT_EQ("Installing: " + all + "\n", run.out);
    EXPECT_EQ(std::string::npos, run.err.find("command not found")) << run.err;
}

TEST_F(SetupScript, AnotherUserGoesThroughSudoKeepingTheEnvironment) {
    const SetupRun run = RunSetup("1000", "cmake ninja-build");
    EXPECT_EQ(0, run.rc) << run.err;
    std::vector<std::string> missing;
    for (const std::string& p : Queried(run)) {
        if (p != "cmake" && p != "ninja-build") missing.push_back(p);
    }
    // Shows that the script asked about both installed packages, once each: with 12 queries, 10
    // must be missing.
    ASSERT_EQ(Queried(run).size() - 2, missing.size());
    const std::string install = "apt-get install -y -qq --no-install-recommends " + Join(missing);
    EXPECT_EQ((std::vector<std::string>{"sudo -E apt-get update -qq",
                                        "apt-get update -qq [uid 1000, DEBIAN_FRONTEND=noninteractive]",
                                        "sudo -E " + install,
                                        install + " [uid 1000, DEBIAN_FRONTEND=noninteractive]"}),
              Others(run));
}

TEST_F(SetupScript, NothingRunsWhenEverythingIsThere) {
    // A first run with nothing installed learns the full package list, which the next runs then
    // report as installed.
    const SetupRun probe = RunSetup("1000", "");
    const std::string all = Join(Queried(probe));
    for (const char* uid : {"0", "1000"}) {
        const SetupRun run = RunSetup(uid, all);
        EXPECT_EQ(0, run.rc) << uid;
        EXPECT_TRUE(Others(run).empty()) << uid << ": " << Join(Others(run));
        EXPECT_EQ("", run.out) << uid;
        EXPECT_EQ("", run.err) << uid;
    }
}

TEST_F(SetupScript, AFailedInstallFailsTheSetUp) {
    // Each apt-get call returns 100, so the update is the first to fail; had the script gone on,
    // the install would be a second log line.
    const SetupRun run = RunSetup("0", "", 100);
    EXPECT_NE(0, run.rc);
    ASSERT_EQ(1u, Others(run).size());  // stops after the failed update
    EXPECT_EQ(0u, Others(run)[0].rfind("apt-get update", 0));
    // The last line says what failed, whatever apt-get printed before it.
    ASSERT_FALSE(run.err.empty());
    // Searching from size() - 2 steps over the final newline: in "a\nb\n" it finds the one at 1
    // and takes "b\n". With a single line, npos + 1 is 0 and the whole text is taken.
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_EQ(0u, last.rfind("setup.sh: could not install the missing packages", 0)) << run.err;
}

TEST_F(SetupScript, AnotherUserWithoutSudoIsToldWhatToDo) {
    // The spawn itself still finds bash, as posix_spawnp looks on this process's PATH and not on
    // the one handed to the child.
    const SetupRun run = RunSetup("1000", "cmake", 0, PathWithoutSudo());
    EXPECT_EQ(1, run.rc) << run.err;
    EXPECT_TRUE(Others(run).empty()) << Join(Others(run));  // apt-get never ran
    EXPECT_EQ("", run.out);
    EXPECT_EQ(std::string::npos, run.err.find("command not found")) << run.err;
    // One line: what is missing, and the two ways to get it.
    ASSERT_FALSE(run.err.empty());
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(run.err.size() - 1, run.err.find('\n')) << run.err;
    EXPECT_EQ(0u, run.err.rfind("setup.sh: ", 0)) << run.err;
    // The spaces make this a match on the whole name, which must stand between other words in the
    // message.
    EXPECT_NE(std::string::npos, run.err.find(" ninja-build ")) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find(" cmake ")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("as root")) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("sudo")) << run.err;
}

}  // namespace
