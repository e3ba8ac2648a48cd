// Per-channel media configuration: time-outs, send codec, windows and
// display geometry, device orientation with the rotation tables, CVO, the
// AVPF feedback types with the GoP they select, the receive codec,
// recording, frame-rate conversion, peer dimension and display timing.
#include "ControlManager.h"
#include "ControlManagerConfigRemote.h"
#include "NdkCamera.h"
#include "ScreenCapture.h"
#include "Utility.h"
#include "qoz/QozLog.h"

namespace {

// Operator modes in which the rotation lock is not consulted.
bool OperatorModeIgnoresRotationLock(int mode) { return mode >= 1 && mode <= 6; }

// The small-picture size for which some devices deliver a landscape
// surface in portrait position.
bool IsQcifLandscapeSurface(int width, int height) {
    // Only exactly 176x144 matches, not 144x176. The size is compared first, so the device is not
    // queried for other sizes.
    return width == 176 && height == 144 && isSurfaceLandscapeForPortraitPosition();
}

// GoP factor in seconds chosen from the AVPF feedback mask.
constexpr unsigned int kIFrameRequestBits = KMR_AVPF_PLI | KMR_AVPF_SLI | KMR_AVPF_FIR | KMR_AVPF_RPSI;

}  // namespace

int CControlManager::SetMediaConfig(int channel, bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive,
                                    int keepAliveInterval, int rtcpTimeout, int mtuSize) {
    // Seconds the transport cannot hold in milliseconds, or below 0, are a
    // bad call: refused, and the stored settings stay.
    const auto inRange = [](int seconds) { return seconds >= 0 && seconds <= CTransportManager::kMaxTimeoutSeconds; };
    // Both limits are inclusive: 0 passes and -1 is refused. The two values are tested before
    // anything is handed on, so one bad value also keeps the good one from being applied.
    if (!inRange(rtpTimeout) || !inRange(rtcpTimeout)) {
        VE_LOG(1, "[F#][%d] time-out out of range: rtpTimeout=%d rtcpTimeout=%d", channel, rtpTimeout, rtcpTimeout);
        return 1;
    }
    CTransportManager* transport = GetTransportManager(channel);
    // A channel without a transport still ends in 0, so that result does not prove that the
    // settings were stored.
    if (transport != nullptr) {
        transport->SetMediaConfig(timeOutOnBoth, rtpTimeout, rtpKeepAlive, keepAliveInterval, rtcpTimeout, mtuSize);
    }
    return 0;
}

int CControlManager::SetEncoderInfo(int channel, _stKMR_CodecInfo* info) {
    VE_LOG(3, "Entry channel(%d)", channel);
    if (info == nullptr) {
        VE_LOG(1, "[F#]codec info is null");
        return 1;
    }
    m_LocalSender.SetEncodingCodecInfo(channel, *info);
    return 0;
}

int CControlManager::GetCurrentEncoderInfo(int channel, _stKMR_CodecInfo* info) {
    return m_LocalSender.GetEncodingCodecInfo(channel, info);
}

// The window and colour are kept as well as applied, because SendStillImage hands the stored pair
// to the local render again when a still image takes over.
int CControlManager::SetLocalWinHandle(void* window, int colour) {
    VE_LOG(3, "Entry window(%p) colour(0x%x)", window, colour);
    Lock();
    m_pLocalWindow = window;
    m_nLocalWindowColour = colour;
    m_ReplaceImage.SetBackgroundColor(colour);
    m_LocalRender.SetWndHandle(window, colour, true);
    Unlock();
    return 0;
}

// Takes no lock itself; the still-image and screen-share paths call it while they hold the
// manager's lock. The value is not stored here, so the next accepted SetDeviceOrientInfo replaces
// it.
int CControlManager::SetLocalDisplayRotation(unsigned int rotation, unsigned int flip) {
    m_LocalRender.SetLocalDisplayRotation(rotation, flip);
    return 0;
}

int CControlManager::SetRemoteWinHandle(int channel, void* window, int colour) {
    VE_LOG(3, "Entry channel(%d) window(%p)", channel, window);
    Lock();
    // The lock covers both the lookup and the call, because the raw pointer holds no share in the
    // remote user. Without a user the window is dropped, not kept for later, and the result is
    // still 0.
    CRemoteUser* user = GetRemoteUser(channel);
    if (user != nullptr) remote_user_calls::SetWindowHandle(user, window, colour);
    Unlock();
    return 0;
}

int CControlManager::SetRemoteDisplayPosition(int channel, unsigned int x, unsigned int y, unsigned int width,
                                              unsigned int height) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    if (user != nullptr) remote_user_calls::SetDisplayPosition(user, x, y, width, height);
    Unlock();
    return 0;
}

// Turns one quarter-turn value into a camera index, a preview rotation and a still-image rotation.
// The row comes from the camera side and picture shape, the column from the device turn or the
// rotation lock. The results then go to the camera, local render, screen capture and remote users.
int CControlManager::SetDeviceOrientInfo(unsigned char orientation, bool front) {
    // The tables have a column per quarter turn only; anything else would
    // read past them, so it changes nothing.
    if (orientation > 3) {
        VE_LOG(1, "[F#]orientation %d out of range", orientation);
        return 1;
    }
    Lock();
    VE_LOG(3, " %d isLand: %d", orientation, m_nLandscapeCam);
    // -1 means the device has not been asked yet; the answer is kept, so later calls skip the
    // query.
    if (m_nLandscapeCam == -1) m_nLandscapeCam = isLandscapeCamOrient() ? 1 : 0;
    int orient = orientation;
    if (m_nLandscapeCam == 1) {
        // Shifts by one quarter turn and wraps: 0 becomes 1 and 3 becomes 0. Everything below,
        // including the remote users, gets the shifted value and not the caller's.
        orient = (orient + 1) % 4;
        VE_LOG(1, "landscape device: %d", orient);
    }
    m_nDeviceOrientation = orient;
    m_nStillImageRotation = 0;

    const bool qcifLandscape = IsQcifLandscapeSurface(m_nInputWidth, m_nInputHeight);
    // A square picture counts as portrait: 480x640 and 480x480 give 1, 640x480 gives 0. The
    // special 176x144 surface gives 1 although it is wider than high.
    const int portrait = (qcifLandscape || m_nInputWidth <= m_nInputHeight) ? 1 : 0;

    // Both columns start at the device turn. A rotation lock replaces only these two; an unlisted
    // lock value leaves them following the device.
    int stillColumn = orient;
    int previewColumn = orient;
    if (!OperatorModeIgnoresRotationLock(getOperatorMode())) {
        const bool oddTurn = orient == 1 || orient == 3;  // front camera mirrors these
        switch (isEnabledAutoRotation()) {
            case 1:
                VE_LOG(1, "DisabledAutoRotation: Portrait");
                stillColumn = 0;
                // With the front camera and orient 1, the preview takes column 2 while the still
                // image keeps 0; with the back camera both use 0. The still image never needs the
                // mirror correction.
                previewColumn = (front && oddTurn) ? 2 : 0;
                break;
            case 4:
                VE_LOG(1, "DisabledAutoRotation: Landscape");
                stillColumn = 1;
                // In the landscape locks the correction applies to the even turns instead: front
                // with orient 0 gives preview column 3, front with orient 1 gives 1.
                previewColumn = (front && !oddTurn) ? 3 : 1;
                break;
            case 3:
                VE_LOG(1, "DisabledAutoRotation: Portrait bottom");
                stillColumn = 2;
                previewColumn = (front && oddTurn) ? 0 : 2;
                break;
            case 2:
                VE_LOG(1, "DisabledAutoRotation: Landscape bottom");
                stillColumn = 3;
                previewColumn = (front && !oddTurn) ? 1 : 3;
                break;
            default:
                break;
        }
    }

    // Rows 0 and 1 are the back camera in landscape and portrait, rows 2 and 3 the front camera.
    // The degree table has two more rows, 4 and 5, for still images.
    const int row = (front ? 2 : 0) + portrait;
    // The camera index follows the device turn even under a rotation lock, which is why it has its
    // own column.
    int indexColumn = orient;
    if (qcifLandscape) {
        VE_LOG(1, "kor 3g");
        // Set after the lock was applied, so this surface uses column 0 whatever the turn or lock.
        indexColumn = previewColumn = stillColumn = 0;
    }
    // For example, front camera, 480x640, orient 1 and no lock: row 3, column 1 for the index and
    // preview, degree row 5, column 1 for the still image, and index row 1, column 1 for its
    // source.
    m_nCamOrientIndex = m_OrientIndexTable[row][indexColumn];
    m_nPreviewRotation = m_RotationDegreeTable[row][previewColumn];
    m_nStillImageRotation = m_RotationDegreeTable[4 + portrait][stillColumn];
    m_ReplaceImage.SetRotation(m_OrientIndexTable[portrait][stillColumn]);

    if (m_pVideoCapture != nullptr) m_pVideoCapture->setCamOrientation(orient, m_nCamOrientIndex);
    // Both rotations are stored above, so starting or stopping a still image can switch between
    // them without computing them again.
    m_LocalRender.SetLocalDisplayRotation(
        static_cast<unsigned int>(m_ReplaceImage.IsReplaceImageSet() ? m_nStillImageRotation : m_nPreviewRotation),
        0);
    if (m_pScreenCapture != nullptr) m_pScreenCapture->SetRotationUpdated();
    for (int ch = 0; ch < KMR_MAX_CHANNEL; ++ch) {
        CRemoteUser* user = GetRemoteUser(ch);
        if (user != nullptr) remote_user_calls::SetDeviceOrientInfo(user, static_cast<unsigned char>(orient));
    }
    Unlock();
    return 0;
}

int CControlManager::SetCVOGranularity(int channel, int cvo, unsigned int granularity) {
    Lock();
    m_nCVOOn = cvo;
    // The cast lets one comparison refuse negative channels too, since -1 becomes a very large
    // unsigned number. Such a call still stores the manager-wide setting, which StartScreenShare
    // reads.
    if (static_cast<unsigned int>(channel) < static_cast<unsigned int>(KMR_MAX_CHANNEL)) {
        GetTransportManager(channel)->SetCVOGranularity(cvo, granularity);
        CRemoteUser* user = GetRemoteUser(channel);
        if (user != nullptr) remote_user_calls::SetCVOGranularity(user, cvo);
        m_LocalSender.SetCVOGranularity(channel, cvo == 1);
    } else {
        VE_LOG(3, "ControlManager::set cvo for 3GVT");
    }
    Unlock();
    return 0;
}

int CControlManager::SetAVPFType(int channel, int avpfOn, unsigned int mask) {
    CTransportManager* transport = GetTransportManager(channel);
    if (transport == nullptr) return 1;
    Lock();
    transport->SetAVPFType(avpfOn, mask);
    // A push-to-talk session gets 1 whatever the mask. Otherwise generic NACK with PLI gives 10,
    // PLI alone gives 4, and NACK alone stays at 2.
    int factor = 2;
    if (transport->GetSessionType() == KMR_SESSION_TYPE_PTT) {
        factor = 1;
        VE_LOG(1, "ControlManager::Large GoP is used 1 for PTT session");
    } else if ((mask & KMR_AVPF_GENERIC_NACK) != 0 && (mask & kIFrameRequestBits) != 0) {
        factor = 10;
        VE_LOG(1, "ControlManager::Large GoP is used 10");
    } else if ((mask & kIFrameRequestBits) != 0) {
        factor = 4;
        VE_LOG(1, "ControlManager::Large GoP is used 4");
    } else {
        VE_LOG(1, "ControlManager::Large GoP is used 2");
    }
    m_LocalSender.SetLargeGoP(channel, factor);
    Unlock();
    return 0;
}

int CControlManager::SetRecvCodec(int channel, _stKMR_DecoderProfile* profile) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    // A missing user or a null profile gives 1 without reaching the decoder side.
    const int result = (user != nullptr && profile != nullptr) ? remote_user_calls::SetRecvCodec(user, profile) : 1;
    Unlock();
    return result;
}

int CControlManager::EnableRecording(int channel, RecordingDataCallback callback, bool local) {
    VE_LOG(3, "Entry channel(%d) local(%d)", channel, local ? 1 : 0);
    // A recording without a handler would be called through null later.
    if (callback == nullptr) {
        VE_LOG_HOOK(local ? "[F#]EnableLocalRecording Error." : "[F#]EnableRemoteRecording Error.");
        return 1;
    }
    Lock();
    if (local) {
        // The local sender also gets the event user pointer, while the remote user gets the
        // callback alone. Each failure path must unlock before it returns.
        if (m_LocalSender.EnableRecording(channel, callback, m_pEventUser.load()) != 0) {
            Unlock();
            VE_LOG_HOOK("[F#]EnableLocalRecording Error.");
            return 1;
        }
    } else {
        CRemoteUser* user = GetRemoteUser(channel);
        if (user != nullptr && remote_user_calls::EnableRecording(user, callback) != 0) {
            Unlock();
            VE_LOG_HOOK("[F#]EnableRemoteRecording Error.");
            return 1;
        }
    }
    Unlock();
    return 0;
}

// The call does not say which side was recording, so both are asked to stop, the remote user
// first. A failure there returns before the local sender is reached.
int CControlManager::DisableRecording(int channel) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    if (user != nullptr && remote_user_calls::DisableRecording(user) != 0) {
        Unlock();
        VE_LOG_HOOK("[F#]DisableRemoteRecording Error.");
        return 1;
    }
    if (m_LocalSender.DisableRecording(channel) != 0) {
        Unlock();
        VE_LOG_HOOK("[F#]DisableLocalRecording Error.");
        return 1;
    }
    Unlock();
    return 0;
}

void CControlManager::SetAllowFRC(bool allow) {
    Lock();
    // Kept in the manager as well as passed to the remote users that exist now.
    m_bAllowFRC = allow;
    for (int ch = 0; ch < KMR_MAX_CHANNEL; ++ch) {
        CRemoteUser* user = GetRemoteUser(ch);
        if (user != nullptr) remote_user_calls::SetAllowFRC(user, allow);
    }
    Unlock();
}

int CControlManager::DisablePeerDimension(int channel, bool disable) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    // Unlike the window and position setters, a missing remote user is reported as 1 here.
    const int result = user != nullptr ? remote_user_calls::DisablePeerDimension(user, disable) : 1;
    Unlock();
    return result;
}

int CControlManager::GetLastPlayedTime(int channel, unsigned int* rtpTimestamp, unsigned long* timeMs) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    int result = 1;
    // When the result is 1, neither output has been written, so the caller must not read them.
    if (user != nullptr && rtpTimestamp != nullptr && timeMs != nullptr) {
        remote_user_calls::GetLastPlayedTime(user, rtpTimestamp, timeMs);
        result = 0;
    }
    Unlock();
    return result;
}

int CControlManager::SetFrameDelayTime(int channel, int delay) {
    Lock();
    CRemoteUser* user = GetRemoteUser(channel);
    const int result = user != nullptr ? remote_user_calls::SetDelayByAVSync(user, delay) : 1;
    Unlock();
    return result;
}
