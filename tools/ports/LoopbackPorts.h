// Loopback UDP ports for programs that run side by side on one machine: the
// tests, which ctest runs in parallel, and the call demo's twins.
//
// A port the kernel has handed out (a bind to port 0) and that was let go of
// again can go to any other program's socket before its user binds it, and
// two programs then meet on one port. The ports here come from below the
// kernel's ephemeral range, which no kernel-chosen port reaches, and each
// pair drawn is claimed for the rest of the process by a lock on a file of
// its own: no two processes that draw here are given the same pair, and a
// process that ends, however it ends, gives its pairs back.
#ifndef VE_TOOLS_PORTS_LOOPBACKPORTS_H
#define VE_TOOLS_PORTS_LOOPBACKPORTS_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace veports {

constexpr int kLowestPort = 10000;
constexpr int kUsualEphemeralStart = 32768;

// The first port the kernel may hand out by itself.
inline int EphemeralStart() {
    int low = kUsualEphemeralStart, high = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = kUsualEphemeralStart;
        std::fclose(f);
    }
    return low;
}

// True when the port can be bound on 127.0.0.1 now.
inline bool Bindable(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return free;
}

// Locks the claim file of the pair at port; the descriptor stays open (and
// the pair claimed) until the process ends. A lock held elsewhere, in this
// process too, is refused. Where no claim file can be made the pair is
// taken unclaimed, as a plain probe would.
inline bool Claim(int port) {
    static const std::string folder = "/tmp/ve-loopback-ports";
    mkdir(folder.c_str(), 01777);
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    close(fd);
    return false;
}

// An even port whose odd neighbour is free as well on 127.0.0.1, for one
// session's RTP and RTCP; 0 when none was found.
inline int ClaimPortPair() {
    static std::mutex lock;
    static std::mt19937 draw{std::random_device{}()};
    std::lock_guard<std::mutex> guard(lock);
    const int end = EphemeralStart() > kLowestPort + 2000 ? EphemeralStart() : 65536;
    std::uniform_int_distribution<int> pairs(kLowestPort / 2, end / 2 - 1);
    for (int attempt = 0; attempt < 500; ++attempt) {
        const int port = 2 * pairs(draw);
        // A pair bound elsewhere stays claimed: it is not tried again.
        if (!Claim(port)) continue;
        if (Bindable(port) && Bindable(port + 1)) return port;
    }
    return 0;
}

// One port, the even one of a pair claimed; 0 when none was found.
inline uint16_t ClaimPort() { return static_cast<uint16_t>(ClaimPortPair()); }

}  // namespace veports

#endif  // VE_TOOLS_PORTS_LOOPBACKPORTS_H
