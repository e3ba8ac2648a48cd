// Ports drawn by processes running side by side: never the same pair for two
// living processes, none the kernel would hand out by itself, and the pairs
// of a process that has ended free again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "LoopbackPorts.h"

namespace {

// Far more pairs than two draws at random from the range would give without
// ever meeting.
constexpr int kDraws = 1500;

// A child process that draws kDraws pairs, writes them to the pipe and holds
// them until the parent closes its end of the second pipe.
class DrawingChild {
public:
    DrawingChild() {
        if (pipe(m_ports) != 0 || pipe(m_hold) != 0) return;
        m_pid = fork();
        if (m_pid != 0) {
            close(m_ports[1]);
            close(m_hold[0]);
            return;
        }
        close(m_ports[0]);
        close(m_hold[1]);
        for (int i = 0; i < kDraws; ++i) {
            const int port = veports::ClaimPortPair();
            if (write(m_ports[1], &port, sizeof(port)) != static_cast<ssize_t>(sizeof(port))) _exit(2);
        }
        close(m_ports[1]);
        char c;
        while (read(m_hold[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    ~DrawingChild() { End(); }

    bool Started() const { return m_pid > 0; }

    // Every port the child drew; it holds them until End().
    std::vector<int> Ports() {
        std::vector<int> ports;
        int port = 0;
        while (read(m_ports[0], &port, sizeof(port)) == static_cast<ssize_t>(sizeof(port))) ports.push_back(port);
        return ports;
    }

    // Lets the child end; its exit status.
    int End() {
        if (m_pid <= 0) return m_status;
        close(m_hold[1]);
        close(m_ports[0]);
        waitpid(m_pid, &m_status, 0);
        m_pid = 0;
        return m_status;
    }

private:
    int m_ports[2] = {-1, -1};
    int m_hold[2] = {-1, -1};
    pid_t m_pid = -1;
    int m_status = -1;
};

TEST(LoopbackPorts, TwoLivingProcessesAreNeverGivenTheSamePair) {
    DrawingChild child;
    ASSERT_TRUE(child.Started());
    const std::vector<int> theirs = child.Ports();
    ASSERT_EQ(static_cast<size_t>(kDraws), theirs.size());
    std::set<int> ours;
    for (int i = 0; i < kDraws; ++i) ours.insert(veports::ClaimPortPair());
    EXPECT_EQ(static_cast<size_t>(kDraws), ours.size()) << "one process was given a pair twice";
    int shared = 0;
    for (int port : theirs) shared += ours.count(port) != 0;
    EXPECT_EQ(0, shared);
    EXPECT_EQ(0, child.End());
}

TEST(LoopbackPorts, APairIsEvenBindableAndBelowTheKernelsOwnPorts) {
    const int port = veports::ClaimPortPair();
    ASSERT_GT(port, 0);
    EXPECT_EQ(0, port % 2);
    EXPECT_GE(port, veports::kLowestPort);
    EXPECT_LT(port + 1, veports::EphemeralStart());
    EXPECT_TRUE(veports::Bindable(port));
    EXPECT_TRUE(veports::Bindable(port + 1));
    EXPECT_FALSE(veports::Claim(port));  // held by this process already
}

TEST(LoopbackPorts, ThePairsOfAnEndedProcessAreFreeAgain) {
    DrawingChild child;
    ASSERT_TRUE(child.Started());
    const std::vector<int> theirs = child.Ports();
    ASSERT_FALSE(theirs.empty());
    ASSERT_EQ(0, child.End());
    EXPECT_TRUE(veports::Claim(theirs.front()));
}

}  // namespace
