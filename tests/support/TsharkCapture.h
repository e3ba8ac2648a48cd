// A live tshark capture on the loopback interface, written to a file and
// ended by its packet count (or tshark's own 30 s limit). Tests use it as an
// outside oracle of what went on the wire.
#ifndef VE_TESTS_SUPPORT_TSHARKCAPTURE_H
#define VE_TESTS_SUPPORT_TSHARKCAPTURE_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace vetest {

constexpr const char* kTsharkPath = "/usr/bin/tshark";

class CTsharkCapture {
public:
    CTsharkCapture() = default;
    CTsharkCapture(const CTsharkCapture&) = delete;
    CTsharkCapture& operator=(const CTsharkCapture&) = delete;
    ~CTsharkCapture() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stderr >= 0) close(m_stderr);
    }

    static bool Available() { return access(kTsharkPath, X_OK) == 0; }

    // True once tshark reports that the capture has started.
    bool Start(const std::string& filter, int packets, const std::string& file) {
        int err[2];
        if (pipe(err) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(err[1], 2);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            close(err[0]);
            const std::string count = std::to_string(packets);
            execl(kTsharkPath, "tshark", "-q", "-i", "lo", "-f", filter.c_str(), "-c", count.c_str(), "-a",
                  "duration:30", "-w", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(err[1]);
        m_stderr = err[0];
        if (m_pid < 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_message.find(kStarted) == std::string::npos) {
            pollfd p{m_stderr, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 100) < 0) break;
            if (!(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[256];
            const ssize_t n = read(m_stderr, buf, sizeof(buf));
            if (n <= 0) break;
            m_message.append(buf, static_cast<size_t>(n));
        }
        return m_message.find(kStarted) != std::string::npos;
    }

    // Waits for tshark to stop by itself; true when it ended cleanly.
    bool Finish() {
        int status = 0;
        if (m_pid <= 0 || waitpid(m_pid, &status, 0) != m_pid) return false;
        m_pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // What tshark wrote on standard error up to the start.
    const std::string& Message() const { return m_message; }

private:
    static constexpr const char* kStarted = "Capture started";
    pid_t m_pid = -1;
    int m_stderr = -1;
    std::string m_message;
};

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_TSHARKCAPTURE_H
