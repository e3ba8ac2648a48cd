// Marks the threads that are running the client's code: an event handler,
// a recording handler. A call that would wait for an operation under way on
// the engine may be called from such a handler while that operation waits
// for this very thread; it refuses instead of waiting when IsInClientCall().
#ifndef HAL_CLIENTCALL_H
#define HAL_CLIENTCALL_H

// Held around each call of a client callback.
class CClientCallScope {
public:
    CClientCallScope();
    ~CClientCallScope();
    CClientCallScope(const CClientCallScope&) = delete;
    CClientCallScope& operator=(const CClientCallScope&) = delete;
};

// Whether this thread is inside a client callback now.
bool IsInClientCall();

#endif  // HAL_CLIENTCALL_H
