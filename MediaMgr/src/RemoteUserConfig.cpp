// Remote user configuration: the receive codec, orientation, CVO, window,
// display rectangle and the switches passed on to the decoder.
#include <algorithm>
#include <cstring>

#include "RemoteUser.h"
#include "Utility.h"
#include "qoz/QozLog.h"

// Keeps the remote user's receive and display settings and passes them on to m_Decoder when there
// is one. The codec path runs from here under m_hMutex into SetRecvCodecLocked, which fills
// m_stCodecInfo, the record the decode pass later hands to the decoder's Init, and then stores the
// parameter sets. The display setters write their fields without that mutex. SetDeviceOrientInfo
// works from the size that SetDisplayPosition stored last, so a new rectangle affects the
// orientation only at the next orientation call.
int CRemoteUser::SetRecvCodec(_stKMR_DecoderProfile* profile) {
    VE_LOG(3, "Entry\n");
    if (profile == nullptr) return 1;
    // The decode pass reads the codec record and the display timing under
    // the mutex (a codec change while receiving).
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZLockMutexTimeoutEx(m_hMutex, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
    const int result = SetRecvCodecLocked(profile);
    if (m_hMutex != QOZ_INVALID_HANDLE) QOZUnlockMutexEx(m_hMutex, __FILE__, __LINE__);
    return result;
}

// Expects the caller to hold m_hMutex. An unknown codec returns 1 before any field changes, so the
// previous setup stays in force.
int CRemoteUser::SetRecvCodecLocked(_stKMR_DecoderProfile* profile) {
    const int codec = profile->codec;
    if (codec == KMR_CODEC_H263 || codec == KMR_CODEC_H265 || codec == KMR_CODEC_H263PLUS || codec == KMR_CODEC_H264) {
        m_stCodecInfo.type = codec;
        m_nRecvCodecType = codec;
    } else if (codec == KMR_CODEC_MPEG4_VALUE) {
        VE_LOG(1, "[F#]not supported packetize mode \n");
    } else {
        VE_LOG(1, "[F#]not supported packetize mode \n");
        return 1;
    }
    SetRecvSize(profile->width, profile->height);
    m_stCodecInfo.fps = profile->fps;
    // Holds the backlog limit between 15 and 30 frames: 10 fps gives 15, 24 gives 24 and 60 gives
    // 30. The decode pass trims "DTC" once it holds more than this.
    m_nMaxDTCFrames = std::min(30, std::max(15, static_cast<int>(profile->fps)));
    KMRRemoteTransport* transport = m_pTransportManager.load();
    const bool fast = transport != nullptr && transport->GetSessionType() == KMR_SESSION_TYPE_PTT;
    m_DTC.SetFPSforDTC(profile->fps, fast);
    // One missing dimension replaces both, so 640x0 becomes 240x320. Decoder Init reads the size
    // from m_stCodecInfo and would otherwise start with a zero in it.
    if (profile->width == 0 || profile->height == 0) {
        SetRecvSize(240, 320);
        VE_LOG(1, "Width height received as 0 in Start Recv, using default width = %d, height = %d\n", 240, 320);
    }
    // Without a decoder the result is 1, but the settings above and the parameter sets below are
    // kept all the same.
    const int result = m_Decoder != nullptr ? m_Decoder->SetDecodeProfile(profile) : 1;
    StoreProfileSets(*profile);
    VE_LOG(3, "Exit SetRecvCodec : set width : %d, height : %d\n", m_stCodecInfo.imgWidth, m_stCodecInfo.imgHeight);
    return result;
}

// The negotiated parameter sets stand in for in-band ones that a peer never
// sends (Annex-B frame assembly puts them in front of key pictures); sets
// that arrived in band since reception started win. A set that does not fit
// its store (or claims a bad length) is not taken.
void CRemoteUser::StoreProfileSets(const _stKMR_DecoderProfile& profile) {
    // Covers the received flags as well as the copies, so no other holder of this lock can come
    // between the test and the store.
    std::lock_guard<std::mutex> sets(m_paramSetLock);
    if (profile.codec == KMR_CODEC_H264) {
        // A length above the maximum becomes -1, which StoreParamSet refuses as a bad length.
        const int spsLen = profile.h264SpsLen <= KMR_H264_SPS_MAX ? profile.h264SpsLen : -1;
        const int ppsLen = profile.h264PpsLen <= KMR_H264_PPS_MAX ? profile.h264PpsLen : -1;
        if (!m_bSPSReceived) StoreParamSet(m_SPS, m_nSPSLen, profile.h264Sps, spsLen, "sps");
        if (!m_bPPSReceived) StoreParamSet(m_PPS, m_nPPSLen, profile.h264Pps, ppsLen, "pps");
    } else if (profile.codec == KMR_CODEC_H265) {
        if (!m_bVPSReceived) StoreParamSet(m_VPS, m_nVPSLen, profile.h265Vps, profile.h265VpsLen, "vps");
        if (!m_bSPSReceived) StoreParamSet(m_SPS, m_nSPSLen, profile.h265Sps, profile.h265SpsLen, "sps");
        if (!m_bPPSReceived) StoreParamSet(m_PPS, m_nPPSLen, profile.h265Pps, profile.h265PpsLen, "pps");
    }
}

// Picks a row by display shape and a column by orientation, then sends the matching entries of
// both tables to the decoder. The portrait rule is updated even when there is no decoder and the
// call returns 1.
int CRemoteUser::SetDeviceOrientInfo(uint8_t orientation) {
    const int mode = getOperatorMode();
    m_bPortraitRule = (mode == 4 || mode == 5 || mode == 6) ? 1 : 0;
    if (m_Decoder == nullptr) {
        VE_LOG(1, "[F#]Decoder is not created.");
        return 1;
    }
    // Orientations beyond 0..3 wrap onto them rather than index past the tables.
    uint32_t orient = orientation & 3u;
    // A square or still unset (0x0) display counts as portrait. The next line adds one
    // landscape-sized exception, 176x144 on a surface reported as landscape for the portrait
    // position.
    bool portrait = m_nDispWidth <= m_nDispHeight;
    if (m_nDispWidth == 176 && m_nDispHeight == 144 && isSurfaceLandscapeForPortraitPosition()) portrait = true;
    if (!m_bPortraitRule) {
        // A locked rotation overrides the device's orientation. The lock codes are not in table
        // order: 1, 4, 3, 2 select columns 0, 1, 2, 3. Any other value keeps the device's own
        // orientation.
        switch (isEnabledAutoRotation()) {
            case 1:
                orient = 0;
                VE_LOG(1, "DisabledAutoRotation: Portrait");
                break;
            case 4:
                orient = 1;
                VE_LOG(1, "DisabledAutoRotation: Landscape");
                break;
            case 3:
                orient = 2;
                VE_LOG(1, "DisabledAutoRotation: Portrait bottom");
                break;
            case 2:
                orient = 3;
                VE_LOG(1, "DisabledAutoRotation: Landscape bottom");
                break;
            default:
                break;
        }
    }
    const int row = portrait ? 1 : 0;
    // Under the portrait rule a portrait display stays at column 0 however the device is turned; a
    // landscape one still follows the device.
    if (portrait && m_bPortraitRule) {
        VE_LOG(1, "kor port");
        orient = 0;
    }
    m_Decoder->SetDeviceOrient(static_cast<int>(m_nDeviceOrientTable[row][orient]));
    m_Decoder->applyRotation(m_nRotationTable[row][orient], false);
    return 0;
}

int CRemoteUser::SetCVOGranularity(int value) {
    if (m_Decoder != nullptr) m_Decoder->SetCVOGranularity(value);
    // The decode pass writes m_nCVO again from the next frame it reads, so this clears only the
    // value held now.
    if (value == 0) m_nCVO = 0;
    return 0;
}

void CRemoteUser::SetWindowHandle(void* window, int colour) {
    if (m_Decoder != nullptr) m_Decoder->SetWindow(window, colour);
}

// The rectangle is stored even without a decoder, when the call returns 1; only the size, not the
// position, goes to the decoder.
int CRemoteUser::SetDisplayPosition(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    m_nDispX = x;
    m_nDispY = y;
    m_nDispWidth = w;
    m_nDispHeight = h;
    return m_Decoder != nullptr ? m_Decoder->SetRenderResolution(w, h) : 1;
}

int CRemoteUser::DisablePeerDimension(bool off) {
    VE_LOG(3, "remoteUser OnPeerDimension off %d\n", off ? 1 : 0);
    if (m_Decoder != nullptr) m_Decoder->DisablePeerDimension(off);
    return 0;
}

int CRemoteUser::SetAllowVireoUp(bool allow) {
    if (m_Decoder == nullptr) {
        VE_LOG(1, "[F#] m_Decoder == NULL \n");
        return 1;
    }
    m_Decoder->SetAllowVireoUp(allow);
    return 0;
}

void CRemoteUser::SetAllowFRC(bool allow) {
    VE_LOG(1, "Allow %d", allow ? 1 : 0);
    m_bAllowFRC = allow ? 1 : 0;
}

int CRemoteUser::CaptureImage(const char* path) {
    if (m_Decoder == nullptr) return 1;
    m_Decoder->CaptureImage(path);
    return 0;
}

void CRemoteUser::SetEventCallback(EngineEventCallback callback, void* user) {
    m_pfnEvent = callback;
    // DeliverRecording passes this same pointer to the recording callback, so it has to stay valid
    // for recordings as well as for events.
    m_pEventUser = user;
    if (m_Decoder != nullptr) m_Decoder->SetEventCallback(callback, user, static_cast<int>(m_nChannel));
}

void CRemoteUser::SetAVSyncDelay(int delay) { m_DTC.SetDelayByAVSync(delay); }

// Values below 1000 pass through as degrees. Larger ones are codes: 1001 becomes 270, for example,
// and an unlisted code such as 1002 returns without touching the current rotation.
void CRemoteUser::SetDisplayRotation(uint32_t rotation, bool flag) {
    uint32_t degrees = rotation;
    if (rotation >= 1000) {
        switch (rotation) {
            case 1000: case 3000: degrees = 90; break;
            case 1001: case 3001: degrees = 270; break;
            case 2000: case 4000: degrees = 0; break;
            case 2001: case 4001: degrees = 360; break;
            default: return;
        }
    }
    if (m_Decoder != nullptr) m_Decoder->applyRotation(degrees, flag);
}
