// Outside tools (GStreamer, FFmpeg, tshark), the built demo and the
// project's scripts run as child processes by the tests: spawned with their
// output in log files, waited for with a bound, killed when they outstay it.
#ifndef TESTS_SUPPORT_TOOLPROCESS_H
#define TESTS_SUPPORT_TOOLPROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vetest {

// Starts args[0] (looked up in PATH) with stdout and stderr in log; -1 when
// it cannot be started.
inline pid_t Spawn(const std::vector<std::string>& args, const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Starts args[0] (looked up in PATH) with stdin from /dev/null, stdout in
// outPath and stderr in errPath, with `env` (NAME=value entries) in place of
// this process's entries of the same names; -1 when it cannot be started.
inline pid_t SpawnWith(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath,
                       const std::vector<std::string>& env) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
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
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline bool Exited(pid_t pid, int& status) { return waitpid(pid, &status, WNOHANG) == pid; }

// The exit code, or -1 when the process had to be killed after seconds.
inline int Wait(pid_t pid, int seconds) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Exited(pid, status)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a process that runs until it is told to stop.
inline void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (Wait(pid, 10) == -1) return;  // killed by then
}

inline int RunTool(const std::vector<std::string>& args, const std::filesystem::path& log, int seconds = 60) {
    const pid_t pid = Spawn(args, log);
    return pid < 0 ? -1 : Wait(pid, seconds);
}

// gst-launch-1.0 takes its pipeline as words, the way a shell splits it;
// verbose, it prints the caps it settles on.
inline std::vector<std::string> Launch(const std::string& pipeline, bool verbose = false) {
    std::vector<std::string> args = {"gst-launch-1.0", verbose ? "-v" : "-q"};
    std::istringstream words(pipeline);
    for (std::string word; words >> word;) args.push_back(word);
    return args;
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when gst-inspect-1.0 knows every element.
inline bool HaveElements(const std::vector<const char*>& elements, const std::filesystem::path& log) {
    for (const char* element : elements) {
        if (RunTool({"gst-inspect-1.0", "--exists", element}, log, 30) != 0) return false;
    }
    return true;
}

}  // namespace vetest

#endif  // TESTS_SUPPORT_TOOLPROCESS_H
