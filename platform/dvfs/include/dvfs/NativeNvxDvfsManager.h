// Client of the device's frequency-management service. Here every request is
// recorded, in order, so that tests can read them back
// (dvfs/DvfsTesting.h).
#ifndef DVFS_NATIVENVXDVFSMANAGER_H
#define DVFS_NATIVENVXDVFSMANAGER_H

#include "android/RefBase.h"
#include "android/String16.h"

namespace android {

class NativeNvxDvfsManager : public RefBase {
public:
    explicit NativeNvxDvfsManager(const String16& clientId);

    // A hint that tells the service which boost profile follows.
    int setHint(int hint);
    // Asks for the boost at the given level.
    int acquire(int value);

    const String16& clientId() const { return m_clientId; }

protected:
    ~NativeNvxDvfsManager() override;

private:
    String16 m_clientId;
};

}  // namespace android

#endif  // DVFS_NATIVENVXDVFSMANAGER_H
