// The remote-user calls of the configuration, source and snapshot paths.
#include "ControlManagerConfigRemote.h"

#include "RemoteUser.h"

namespace remote_user_calls {

// The user pointer is used untested throughout this namespace; the configuration methods test what
// GetRemoteUser returned before they call.
void SetWindowHandle(CRemoteUser* user, void* window, int colour) { user->SetWindowHandle(window, colour); }

void SetDisplayPosition(CRemoteUser* user, unsigned int x, unsigned int y, unsigned int width, unsigned int height) {
    user->SetDisplayPosition(x, y, width, height);
}

// The number is passed as given, whereas the local sender gets only whether it equals 1.
void SetCVOGranularity(CRemoteUser* user, int cvo) { user->SetCVOGranularity(cvo); }

// The turn arrives in the range 0 to 3, already shifted for landscape devices.
void SetDeviceOrientInfo(CRemoteUser* user, unsigned char orientation) { user->SetDeviceOrientInfo(orientation); }

void SetAllowFRC(CRemoteUser* user, bool allow) { user->SetAllowFRC(allow); }

int SetRecvCodec(CRemoteUser* user, _stKMR_DecoderProfile* profile) { return user->SetRecvCodec(profile); }

int EnableRecording(CRemoteUser* user, RecordingDataCallback callback) { return user->EnableRecording(callback); }

int DisableRecording(CRemoteUser* user) { return user->DisableRecording(); }

int DisablePeerDimension(CRemoteUser* user, bool disable) { return user->DisablePeerDimension(disable); }

void GetLastPlayedTime(CRemoteUser* user, unsigned int* rtpTimestamp, unsigned long* timeMs) {
    // The remote user writes a uint32_t, so a local of that type receives it before the copy to
    // the caller's unsigned int. The time goes straight to the caller's pointer, which must not be
    // null.
    uint32_t ts = 0;
    user->GetLastPlayedTime(&ts, timeMs);
    *rtpTimestamp = ts;
}

int SetDelayByAVSync(CRemoteUser* user, int delay) {
    user->SetAVSyncDelay(delay);
    return 0;
}

int CaptureImage(CRemoteUser* user, const char* path) { return user->CaptureImage(path); }

}  // namespace remote_user_calls
