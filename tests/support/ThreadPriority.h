// The scheduling priority of the calling thread, for tests of the threads'
// priority: its nice value, and whether this process may raise a thread.
#ifndef VE_TESTS_SUPPORT_THREADPRIORITY_H
#define VE_TESTS_SUPPORT_THREADPRIORITY_H

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vetest {

inline int ThreadNice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

// Root, CAP_SYS_NICE or a high enough RLIMIT_NICE; tried on a thread of its own.
inline bool MayRaiseThreads() {
    bool allowed = false;
    std::thread([&] { allowed = setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -10) == 0; })
        .join();
    return allowed;
}

}  // namespace vetest

#endif  // VE_TESTS_SUPPORT_THREADPRIORITY_H
