// Helpers for tests that run programs: the built demo, the project's scripts
// and outside peers such as gst-launch-1.0. Every wait is bounded (a hang
// guard far beyond what the program needs, not a timing rule).
#ifndef VE_TESTS_SUPPORT_VEPROCESS_H
#define VE_TESTS_SUPPORT_VEPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vetest {

// Starts a program found on the PATH with stdout to outPath and stderr to
// errPath (the same file when errPath is empty), with `env` (NAME=value
// entries) added to this process's environment; -1 when it cannot start.
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath = "",
                   const std::vector<std::string>& env = {}) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // `env` replaces this process's entries of the same names.
    std::vector<std::string> environment(env);
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : env) replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (errPath.empty()) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit code; -1 when the process had to be killed after `seconds`, or
// ended by a signal.
inline int Wait(pid_t pid, int seconds) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int RunTool(const std::vector<std::string>& args, const std::string& log, int seconds = 60) {
    const pid_t pid = Spawn(args, log);
    return pid < 0 ? -1 : Wait(pid, seconds);
}

// gst-launch-1.0 takes its pipeline as words, the way a shell splits it.
inline std::vector<std::string> GstLaunch(const std::string& pipeline, bool verbose = false) {
    std::vector<std::string> args = {"gst-launch-1.0", verbose ? "-v" : "-q"};
    std::istringstream words(pipeline);
    for (std::string word; words >> word;) args.push_back(word);
    return args;
}

// True when every element exists (gst-inspect-1.0 answers for each).
inline bool HaveGstElements(const std::vector<const char*>& elements, const std::string& log) {
    for (const char* element : elements) {
        if (RunTool({"gst-inspect-1.0", "--exists", element}, log, 30) != 0) return false;
    }
    return true;
}

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_VEPROCESS_H
