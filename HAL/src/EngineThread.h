// The POSIX threads the engine starts itself (codec output threads, the
// camera's control thread, the receive threads), beside the platform's tasks.
#ifndef HAL_SRC_ENGINETHREAD_H
#define HAL_SRC_ENGINETHREAD_H

#include <pthread.h>

// Runs body(arg) on a new thread named name (the kernel keeps 15
// characters), at the platform priority (QOZSetThreadPriority: 64 raised, 0
// the default). The priority is set from inside the thread: Linux refuses an
// explicit priority in the attributes of a thread of the normal policy, and a
// refusal must not cost the thread. Detached, or joinable through *thread.
// False, with nothing started, when the thread could not be created.
bool StartEngineThread(const char* name, void* (*body)(void*), void* arg, int priority, bool detached,
                       pthread_t* thread);

#endif  // HAL_SRC_ENGINETHREAD_H
