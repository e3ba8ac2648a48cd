// The engine object: the one exported front of the video engine. It owns the
// control manager and offers the channel-level KMR_* methods; each checks its
// channel (0..6, else 45) and the control manager (missing: 47), then either
// forwards to the control manager or reaches the channel's transport inside
// it, and passes the callee's result on. The object takes no lock of its
// own; every method runs on the caller's thread.
//
// Files: NorvelVideoEngineLib.cpp (lifecycle, channels, addresses, transport,
// SRTP, rate control, direction state machine, and KMR_SetRecvCodec beside
// the send codec) and NorvelVideoEngineLibMedia*.cpp (media, display, camera
// and capture).
#ifndef CONTROLMGR_NORVELVIDEOENGINELIB_H
#define CONTROLMGR_NORVELVIDEOENGINELIB_H

#include "KMRTypes.h"

class CControlManager;

// Version text of the engine.
#define KMR_ENGINE_VERSION "1.3.0"
// Smallest buffer KMR_GetVersion writes into.
constexpr int KMR_VERSION_BUFFER_MIN = 32;

class NorvelVideoEngineLib {
public:
    // Initialises the platform layer and builds the control manager.
    NorvelVideoEngineLib();
    // Stops every channel, terminates and deletes the control manager and
    // finalises the platform layer.
    ~NorvelVideoEngineLib();

    // ---- lifecycle and process set-up ----
    int KMR_Init();
    int KMR_Terminate();
    int KMR_GetVersion(char* buffer, int length);
    int KMR_SetDebugLevel(int level, EngineLogCallback sink);
    void KMR_SetEventCallback(EngineEventCallback callback, void* user);
    int KMR_GetCodecCapability(char* buffer, int length);

    // ---- channels ----
    int KMR_CreateChannel();
    int KMR_DeleteChannel(int channel);

    // ---- transport start and stop ----
    int KMR_StartTransport(int channel);
    int KMR_StopTransport(int channel);

    // ---- addresses and ports ----
    int KMR_SetRemoteIP(int channel, const char* ip);
    int KMR_SetRemotePort(int channel, unsigned short port);
    int KMR_SetRTCPRemotePort(int channel, unsigned short port);
    int KMR_SetLocalIP(int channel, const char* ip);
    int KMR_SetLocalPort(int channel, unsigned short port);
    int KMR_SetRTCPLocalPort(int channel, unsigned short port);

    // ---- codecs on the transport side ----
    int KMR_SetSendCodec(int channel, _stKMR_CodecInfo* codec);
    int KMR_SetRecvCodec(int channel, _stKMR_DecoderProfile* profile);
    int KMR_GetPacketizeMode(int channel, _KMR_PACKETIZE_MODE* mode);

    // ---- feedback, RTCP and CVO ----
    int KMR_SetCVOGranularity(int channel, int enableOrient, unsigned int granularity);
    int KMR_SetAVPFType(int channel, int enableAVPF, unsigned int supportAVPFType);
    int KMR_EnableRTCP(int channel, bool enable, int interval, int bandwidth);
    int KMR_SetMediaConfig(int channel, bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive,
                           int keepAliveInterval, int rtcpTimeout, int mtuSize);

    // ---- SRTP and SRTCP ----
    // Keying from a crypto suite's key.
    int KMR_EnableSRTP(int channel, int sendProfile, char* sendKey, unsigned int sendKeyLength,
                       int recvProfile, char* recvKey, unsigned int recvKeyLength);
    // AES-GCM keying from key material; recvCsId 0xFF gives the receive side
    // csId as well.
    int KMR_EnableSRTP(int channel, int profile, unsigned int keyId, int keyType, unsigned char csId,
                       unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                       unsigned char* randKey, int randLen, unsigned char recvCsId);
    int KMR_EnableSRTCP(int channel, int profile, unsigned int keyId, int keyType, unsigned char csId,
                        unsigned int csbId, unsigned char* inKey, unsigned int inKeyLen,
                        unsigned char* randKey, int randLen);
    // Closes the SRTP contexts for a re-key; the channel stays protected and
    // drops every packet until KMR_EnableSRTP sets keys again.
    int KMR_DisableSRTP(int channel);
    // Closes the SRTP contexts and switches protection off: packets go in
    // the clear from now on.
    int KMR_DowngradeSRTP(int channel);

    // ---- rate control ----
    int KMR_QOSConfigure(int channel, unsigned int maxBitrate, unsigned int minBitrate, unsigned int maxFPS,
                         unsigned int minFPS, _VFU_TYPE vfuType);
    int KMR_EnableQOS(int channel, bool enable, QosReportCallback callback);
    int KMR_EnableFEC(int channel, bool enable);
    int KMR_SetNetworkQoS(int channel, int ul_bler, int dl_bler, int grant);
    void KMR_SetSessionType(int channel, KMR_SESSION_TYPE type);
    int KMR_GetRtcpTimeInfo(int channel, unsigned int* rtpTimestamp, unsigned long* ntpTimestamp);

    // ---- media-direction state machine ----
    int KMR_StartFDSR(int channel, _KMR_CHANNEL_STATUS status);
    int KMR_SetVEStatus(int channel, _KMR_CHANNEL_STATUS status);
    int KMR_StopFDSR(int channel);

    // ---- media, display, camera and capture ----
    int KMR_SetInputSource(_KMR_INPUT_SRC source, char* name, int fps, int width, int height);
    int KMR_StartPreview(_KMR_INPUT_SRC source);
    int KMR_StopPreview(_KMR_INPUT_SRC source);
    int KMR_SwitchCamera();
    int KMR_RestartCamera(int fps, int width, int height, char* deviceName);
    int KMR_SetLocalWindowHandle(void* window, int colour);
    int KMR_SetRemoteWindowHandle(int channel, void* window, int colour);
    int KMR_SetRemoteDisplayPosition(int channel, unsigned int x, unsigned int y, unsigned int width,
                                     unsigned int height);
    int KMR_SetDeviceOrientation(unsigned char rotation, bool front);
    int KMR_EnableRecording(int channel, RecordingDataCallback callback, bool local);
    int KMR_DisableRecording(int channel);
    void KMR_SetAllowFRC(bool allow);
    int KMR_DisablePeerDimension(int channel, bool off);
    int KMR_GetLastFrameTime(int channel, unsigned int* rtpTimestamp, unsigned long* playTime);
    int KMR_SetFrameDelayTime(int channel, int delay);
    int KMR_PreviewCaptureImage(const char* path);
    int KMR_RemoteCaptureImage(int channel, const char* path);
    int KMR_SendStillImage(const char* path);
    int KMR_StopSendStillImage();
    int KMR_StartScreenSharing();
    int KMR_StopScreenSharing();
    int KMR_SetCameraEffect(int effect);
    void KMR_GetCameraInfo(int* width, int* height, int* fps, int* cameraId);
    void* KMR_StartEmojiEffect(void* surface);
    void KMR_StopEmojiEffect();
    void* KMR_GetImageReader(int width, int height, int fps, int cameraId);
    void KMR_ReleaseImageReader();
    void* KMR_GetFilterSurface();
    void KMR_ReleaseFilterSurface();

    // The control manager (null only when its creation failed); for the
    // engine's own tests and tools.
    CControlManager* GetControlManager() const { return m_pControlManager; }

private:
    friend class NorvelVideoEngineLibTestPeer;
    NorvelVideoEngineLib(const NorvelVideoEngineLib&) = delete;
    NorvelVideoEngineLib& operator=(const NorvelVideoEngineLib&) = delete;

    // The shared checks of every channel method: false (after the failure
    // line) when the channel is outside 0..6 or there is no control manager;
    // result then holds 45 or 47.
    bool CheckChannel(int channel, int& result, const char* function, int line) const;
    bool CheckControlManager(int& result, const char* function, int line) const;

    CControlManager* m_pControlManager;  // owned; never replaced
};

extern "C" {
NorvelVideoEngineLib* CreateInstance();
void DestroyInstance(NorvelVideoEngineLib* engine);
}

#endif  // CONTROLMGR_NORVELVIDEOENGINELIB_H
