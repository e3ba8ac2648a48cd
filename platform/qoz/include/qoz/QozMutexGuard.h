// Scope guard for a platform mutex, taken without time-out. A guard on no
// mutex (-1) does nothing.
#ifndef QOZ_QOZMUTEXGUARD_H
#define QOZ_QOZMUTEXGUARD_H

#include "qoz/qoz.h"

class CQozMutexGuard {
public:
    explicit CQozMutexGuard(QOZHANDLE mutex) : m_hMutex(mutex) {
        if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    }
    ~CQozMutexGuard() {
        if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    }
    CQozMutexGuard(const CQozMutexGuard&) = delete;
    CQozMutexGuard& operator=(const CQozMutexGuard&) = delete;

private:
    QOZHANDLE m_hMutex;
};

#endif  // QOZ_QOZMUTEXGUARD_H
