// Scope guard for a platform mutex, taken without time-out.
#ifndef VIREO_QOZMUTEXGUARD_H
#define VIREO_QOZMUTEXGUARD_H

#include "qoz/qoz.h"

// Locks in the constructor and unlocks in the destructor, so every return from the enclosing scope
// releases the mutex. Copying is deleted because a copy would unlock it a second time.
class CQozMutexGuard {
public:
    explicit CQozMutexGuard(QOZHANDLE mutex) : m_hMutex(mutex) {
        QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    }
    ~CQozMutexGuard() { QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__); }
    CQozMutexGuard(const CQozMutexGuard&) = delete;
    CQozMutexGuard& operator=(const CQozMutexGuard&) = delete;

private:
    QOZHANDLE m_hMutex;
};

#endif  // VIREO_QOZMUTEXGUARD_H
