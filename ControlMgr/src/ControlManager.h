// The control manager: the hub of one engine instance. It embeds the seven
// channel transports (index = channel), the local sender, the local preview
// renderer and the still-image source; it creates and deletes each
// channel's remote user, holds the camera object, the screen capture and the
// process-wide AI scaler, keeps the per-channel table (in use, media
// direction, AI scaler loaded, remote user), and takes frames, rate-control
// requests and AI-scaler events through its three listener interfaces.
//
// Locking: one hub mutex serialises the client threads that configure
// channels; it is a platform mutex locked without time-out and never taken
// twice on one thread. The listener entries (CallBackCapture,
// QosControlHandler, ScalerEventHandler) run on the sources', transports'
// and scaler's threads and never take it, so QosControlHandler may be called
// while a client path (StartSend, StopSend) holds it. The engine event
// callback is called with the hub mutex held for the camera events; it must
// not call back into an operation that takes the hub mutex on that thread.
//
// The stops and deletes of a channel wait for threads (decoder and encoder
// output, display timing, RTCP, timers, the stack's receive callbacks) that
// may be in the client's handlers, which may call the engine: they claim
// the channel (see CChannelClaim) and release the hub mutex while they
// wait. Remote users are shared, so that a snapshot or a stop that runs
// without the hub mutex keeps the one it uses alive.
//
// Files: ControlManager.cpp (construction, channel table, remote users,
// event callback), ControlManagerMedia.cpp (transport and media start and
// stop, direction store, AI scaler), ControlManagerQoS.cpp (QoS requests),
// ControlManagerConfig.cpp (per-channel media configuration),
// ControlManagerSource*.cpp (video input sources),
// ControlManagerCapture*.cpp and ControlManagerSnapshot*.cpp (still image,
// screen share, snapshots, camera passthroughs).
#ifndef CONTROLMGR_CONTROLMANAGER_H
#define CONTROLMGR_CONTROLMANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "KMRTypes.h"
#include "LocalRender.h"
#include "LocalSender.h"
#include "ReplaceImageControl.h"
#include "TransportManager.h"
#include "VideoCapture.h"
#include "qoz/qoz.h"

class CRemoteUser;
class CAIScaler;
class ScreenCapture;
class CControlManagerTestPeer;

class CControlManager : public KMRCaptureListener, public KMRTransportListener, public KMRScalerListener {
public:
    static constexpr int kPathLength = 256;  // file path, device name: 255 characters and a zero

    CControlManager();
    ~CControlManager() override;

    // ---- construction, channel table and remote users ----
    int Init();
    int Terminate();
    int createChannel(int& channel);
    int deleteChannel(int channel);
    int CreateRemoteUser(int channel, unsigned int ssrc);
    int DeleteRemoteUser(int channel);
    void SetEventCallback(EngineEventCallback callback, void* user);
    int GetCodecCapabiliity(char* buffer, int size);

    // ---- per-channel media start and stop ----
    int StartTransport(int channel);
    int StopTransport(int channel);
    int StartSend(int channel);
    int StopSend(int channel);
    int StartReceive(int channel);
    int StopReceive(int channel);
    _KMR_CHANNEL_STATUS GetStatusFDSR(int channel);
    void SetStatusFDSR(int channel, _KMR_CHANNEL_STATUS status);
    void ModifyAIScalerStatus(int channel, _KMR_CHANNEL_STATUS previous, _KMR_CHANNEL_STATUS next);
    // KMRScalerListener: type 0 (library-load task ended) rebuilds the
    // channel's CNAME; other types are ignored.
    void ScalerEventHandler(int channel, _SCALER_EVENT_TYPE type) override;

    // ---- QoS request handler ----
    int SetQoSCbHandler(QosReportCallback callback);
    // KMRTransportListener: applies one rate-control request to the
    // channel's sender; takes no lock of the control manager.
    void QosControlHandler(int channel, _QOS_CONTROL_TYPE type, int value, int extra) override;
    int SetFPS(int channel, int fps);

    // ---- per-channel media configuration ----
    int SetMediaConfig(int channel, bool timeOutOnBoth, int rtpTimeout, int rtpKeepAlive, int keepAliveInterval,
                       int rtcpTimeout, int mtuSize);
    int SetEncoderInfo(int channel, _stKMR_CodecInfo* info);
    int GetCurrentEncoderInfo(int channel, _stKMR_CodecInfo* info);
    int SetLocalWinHandle(void* window, int colour);
    // Takes no lock: its callers hold the hub mutex.
    int SetLocalDisplayRotation(unsigned int rotation, unsigned int flip);
    int SetRemoteWinHandle(int channel, void* window, int colour);
    int SetRemoteDisplayPosition(int channel, unsigned int x, unsigned int y, unsigned int width,
                                 unsigned int height);
    int SetDeviceOrientInfo(unsigned char orientation, bool front);
    int SetCVOGranularity(int channel, int cvo, unsigned int granularity);
    int SetAVPFType(int channel, int avpfOn, unsigned int mask);
    int SetRecvCodec(int channel, _stKMR_DecoderProfile* profile);
    int EnableRecording(int channel, RecordingDataCallback callback, bool local);
    int DisableRecording(int channel);
    void SetAllowFRC(bool allow);
    int DisablePeerDimension(int channel, bool disable);
    int GetLastPlayedTime(int channel, unsigned int* rtpTimestamp, unsigned long* timeMs);
    int SetFrameDelayTime(int channel, int delay);

    // ---- video input sources ----
    int SetInputSource(_KMR_INPUT_SRC src, const char* name, unsigned int fps, unsigned int width,
                       unsigned int height);
    int StartInputSource(_KMR_INPUT_SRC src);
    // src 0 camera, 1 raw file, -1 all sources.
    int StopInputSource(_KMR_INPUT_SRC src);
    int SwitchCamera();
    int RestartCamera(int fps, int width, int height, char* deviceName);
    // "File_Read" task entry; the argument is the control manager.
    static int FileReadTask(void* controlManager);
    // KMRCaptureListener: one frame to the senders and/or the preview; takes
    // no lock of the control manager.
    void CallBackCapture(_stCaptureFrame* frame, int toRender, int toEncode) override;

    // ---- still image, screen share, snapshots and camera passthroughs ----
    int SendStillImage(const char* path);
    int StopSendStillImage();
    int StartScreenShare();
    int StopScreenShare();
    void* GetImageReader(int width, int height, int fps, int cameraId);
    void ReleaseImageReader();
    int PreviewCapture(const char* path);
    int RemoteCapture(int channel, const char* path);
    int SetCameraEffect(int effect);
    void GetCameraInfo(int* width, int* height, int* fps, int* cameraId);
    void* StartEmojiEffect(void* surface);
    void StopEmojiEffect();
    void* GetFilterSurface();
    void ReleaseFilterSurface();

    // ---- what the engine object and tests reach inside ----
    // The transport of a channel 0..6 (null outside).
    CTransportManager* GetTransportManager(int channel);
    // The channel's remote user, or null.
    CRemoteUser* GetRemoteUser(int channel);
    CLocalSender& GetLocalSender() { return m_LocalSender; }
    CLocalRender& GetLocalRender() { return m_LocalRender; }
    int GetChannelCount() const { return m_nChannelCount.load(); }
    bool IsChannelInUse(int channel) const;

private:
    friend class CControlManagerTestPeer;
    CControlManager(const CControlManager&) = delete;
    CControlManager& operator=(const CControlManager&) = delete;

    // The hub mutex for a scope.
    void Lock();
    void Unlock();
    // Raises an engine event when a callback is stored.
    void RaiseEvent(int event, int channel, int p1, int p2);
    // Camera capturing, as it stands now; under the hub mutex.
    bool CameraCapturingLocked();
    // The QVGA AI conditions: far-end video 240 x 320 on a remote user, or a
    // channel encoder at 240 x 320, in the operator modes that allow it.
    bool IsQvgaAIForReceive(CRemoteUser* remoteUser);
    bool IsQvgaAIForSend(int channel);
    // Whether the remote user in a slot belongs to the channel.
    bool IsRemoteUserOfChannel(int slot, int channel);
    // The channel's remote users, kept alive for a caller without the hub
    // mutex; the caller holds it.
    std::vector<std::shared_ptr<CRemoteUser>> RemoteUsersOfChannel(int channel);
    // One start, stop or delete of a channel at a time. Taken before the hub
    // mutex and held while the operation waits for the channel's threads with
    // the hub mutex released. A second one waits for the first, except from
    // inside a client callback, where the first may be waiting for this very
    // thread: there it is refused with a line.
    class CChannelClaim {
    public:
        CChannelClaim(CControlManager& owner, int channel, const char* what);
        ~CChannelClaim();
        CChannelClaim(const CChannelClaim&) = delete;
        CChannelClaim& operator=(const CChannelClaim&) = delete;
        explicit operator bool() const { return m_bHeld; }

    private:
        CControlManager& m_owner;
        int m_nChannel;
        bool m_bHeld;
    };
    // Closes the channel's transport when it is open; 0, or 1 when it does
    // not close. Waits for the transport's threads: no lock may be held.
    int CloseTransport(int channel);
    // StartTransport and StopTransport with the channel claimed.
    int ChangeTransport(int channel, bool start);
    // Gives back the GPU clock boosts the channel's transport start took
    // (hub mutex held).
    void GiveBackGpuBoosts(int channel);
    // The slot as a new channel finds it (hub mutex held).
    void ResetChannelSlot(int channel);

    // ---- embedded parts (constructed first, destroyed last) ----
    CTransportManager m_TransportManager[KMR_MAX_CHANNEL];
    CLocalSender m_LocalSender;
    CLocalRender m_LocalRender;

    QOZHANDLE m_hMutex;  // the hub mutex; -1 once deleted

    // ---- channel table ----
    int m_nInUse[KMR_MAX_CHANNEL];
    std::atomic<_KMR_CHANNEL_STATUS> m_eStatus[KMR_MAX_CHANNEL];
    bool m_bAIScalerLoaded[KMR_MAX_CHANNEL];
    // GPU clock boosts taken at the channel's transport start, given back at
    // its stop whatever the far end's size is by then.
    int m_nGpuBoosts[KMR_MAX_CHANNEL];
    std::shared_ptr<CRemoteUser> m_pRemoteUser[KMR_MAX_CHANNEL];
    // The channel claims; taken before the hub mutex, never under it.
    std::mutex m_ClaimLock;  // guards m_bChannelClaimed
    std::condition_variable m_ClaimReleased;
    bool m_bChannelClaimed[KMR_MAX_CHANNEL];
    std::atomic<int> m_nChannelCount;

    // Written under the hub mutex, read without it.
    std::atomic<QosReportCallback> m_pfnQosReport;

    // ---- video input ----
    int m_nInputSource;  // _KMR_INPUT_SRC of the current source, -1 none
    _stCamParameters m_CamParam;
    android::CVideoCapture* m_pVideoCapture;  // not owned: the process-wide camera object
    ScreenCapture* m_pScreenCapture;          // owned while screen sharing
    bool m_bImageReaderMode;
    bool m_bCameraInitialized;
    bool m_bCameraCapturing;
    bool m_bPreviewStarted;
    QOZHANDLE m_hFileTask;
    QOZHANDLE m_hFileEndEvent;
    std::atomic<bool> m_bFileTaskRunning;
    char m_szFilePath[kPathLength];
    int m_nInputWidth;
    int m_nInputHeight;
    int m_nInputFps;
    // The file, size and rate the "File_Read" task works with: copied under
    // the hub mutex before the task starts and not written while it runs, so
    // a client that sets another source meanwhile changes nothing under it.
    struct _stFileReadParam {
        char path[kPathLength];
        int width;
        int height;
        int fps;
    };
    _stFileReadParam m_FileRead;

    // ---- orientation and display ----
    int m_nStillImageRotation;    // degrees
    int m_nDeviceOrientation;     // 0..3 after the landscape-camera step
    void* m_pLocalWindow;
    int m_nCamOrientIndex;
    int m_nPreviewRotation;       // degrees
    int m_nCVOOn;                 // last CVO switch, for any channel number
    int m_nLocalWindowColour;

    ReplaceImageControl m_ReplaceImage;

    int m_nLandscapeCam;  // -1 until asked
    CAIScaler* m_pScalerInstance;
    bool m_bAllowFRC;

    // The callback and its user data are written together by
    // SetEventCallback and read by every path that raises an event.
    std::atomic<EngineEventCallback> m_pfnEventCallback;
    std::atomic<void*> m_pEventUser;

    // Per-instance copies of the orientation tables: rows by front camera x 2
    // plus portrait (rows 4 and 5 of the degree table: still image,
    // landscape and portrait input), columns by orientation.
    int m_OrientIndexTable[4][4];
    int m_RotationDegreeTable[6][4];
};

#endif  // CONTROLMGR_CONTROLMANAGER_H
