// The calls the control manager's configuration, source and snapshot paths
// make on a channel's remote user, gathered in one file so that the paths
// themselves need not know the remote user's class. A null remote user is
// never passed in.
#ifndef CONTROLMGR_CONTROLMANAGERCONFIGREMOTE_H
#define CONTROLMGR_CONTROLMANAGERCONFIGREMOTE_H

#include "KMRTypes.h"

class CRemoteUser;

namespace remote_user_calls {

void SetWindowHandle(CRemoteUser* user, void* window, int colour);
void SetDisplayPosition(CRemoteUser* user, unsigned int x, unsigned int y, unsigned int width, unsigned int height);
void SetCVOGranularity(CRemoteUser* user, int cvo);
void SetDeviceOrientInfo(CRemoteUser* user, unsigned char orientation);
void SetAllowFRC(CRemoteUser* user, bool allow);
int SetRecvCodec(CRemoteUser* user, _stKMR_DecoderProfile* profile);
int EnableRecording(CRemoteUser* user, RecordingDataCallback callback);
int DisableRecording(CRemoteUser* user);
int DisablePeerDimension(CRemoteUser* user, bool disable);
void GetLastPlayedTime(CRemoteUser* user, unsigned int* rtpTimestamp, unsigned long* timeMs);
// The A/V-sync delay of the remote user's display-timing control; 1 when it
// has none.
int SetDelayByAVSync(CRemoteUser* user, int delay);
// Hands the path to the decoder; 1 without one.
int CaptureImage(CRemoteUser* user, const char* path);

}  // namespace remote_user_calls

#endif  // CONTROLMGR_CONTROLMANAGERCONFIGREMOTE_H
