// The receive side of one channel: everything between the transport, which
// files RTP packets into the "recvPacket" list, and the decoder, which draws
// the far-end picture.
//
// Threads. The reorder thread (RemoteUserReorder.cpp) takes packets in
// sequence order and hands them to the transport's per-packet handler, whose
// depacketiser calls the frame assembly (RemoteUserAnnexB.cpp,
// RemoteUserH263.cpp) on that same thread; finished frames go to "DTC". The
// display-timing thread runs the decode loop (RemoteUserDecode.cpp). Each
// thread counts itself into its list's wait count for its whole life, so
// destroying the list returns only once the thread has left its loop; the
// stopper then joins it, so no thread outlives what it uses.
//
// Locks. m_hMutex serialises start, stop, reset, the recording switches and
// each decode pass (which only tries it for 1 ms). It is never held while a
// thread of the remote user is waited for, nor while the client is called:
// those threads may be in the client's code, which may call back here.
// Words that the transport, the reorder thread and the decode loop share
// without that lock are atomics; the parameter-set stores have a lock of
// their own (m_paramSetLock), held only while sets are read or written.
#ifndef VE_MEDIAMGR_REMOTEUSER_H
#define VE_MEDIAMGR_REMOTEUSER_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "CDecoder.h"
#include "DTC.h"
#include "KMRRemoteTransport.h"
#include "KMRTypes.h"
#include "NorvelVTBuffer.h"
#include "qoz/qoz.h"
#include "rtppayload/rtp_payload.h"

class CRemoteUser {
public:
    static constexpr uint32_t kFrameBufSize = 256000;
    static constexpr int kMaxDepackPackets = 1000;
    static constexpr int kParamSetStore = 100;

    CRemoteUser();
    // Takes ownership of decoder (the receive pipeline's seam for a decoder
    // other than the platform one); null makes the platform decoder.
    explicit CRemoteUser(CDecoder* decoder);
    ~CRemoteUser();
    CRemoteUser(const CRemoteUser&) = delete;
    CRemoteUser& operator=(const CRemoteUser&) = delete;

    // ---- receive life cycle ----
    int StartReceive();
    int StopReceive();
    int ResetReceive();
    int EnableRecording(RecordingDataCallback callback);
    int DisableRecording();
    int EnableRetransmission(bool on);
    void Reset_depacketizer();

    // ---- identity and wiring ----
    int SetSSRC(uint32_t ssrc);
    uint32_t GetSSRC() const { return m_nSSRC.load(); }
    int SetUserChannel(uint32_t channel);
    int SetUserIndex(uint32_t index);
    int SetTransportManagerHandler(KMRRemoteTransport* transport);
    uint32_t GetUserChannel() const { return m_nChannel; }
    uint32_t GetUserIndex() const { return m_nUserIndex; }
    int GetTransportManagerHandler(KMRRemoteTransport** out) const;
    void GetLastPlayedTime(uint32_t* ts, unsigned long* ms) const;
    uint32_t GetFECRecoverCount() const { return m_nFECRecoverCount.load(); }
    void ClearFECRecoverCount() { m_nFECRecoverCount = 0; }

    // ---- configuration (RemoteUserConfig.cpp) ----
    int SetRecvCodec(_stKMR_DecoderProfile* profile);
    int SetDeviceOrientInfo(uint8_t orientation);
    int SetCVOGranularity(int value);
    void SetWindowHandle(void* window, int colour);
    int SetDisplayPosition(uint32_t x, uint32_t y, uint32_t w, uint32_t h);
    int DisablePeerDimension(bool off);
    int SetAllowVireoUp(bool allow);
    void SetAllowFRC(bool allow);
    int CaptureImage(const char* path);
    void SetEventCallback(EngineEventCallback callback, void* user);
    void SetAVSyncDelay(int delay);
    void SetDisplayRotation(uint32_t rotation, bool flag);

    // ---- called by the transport (no lock taken) ----
    CNorvelVTBuffer* GetRecvPacketBuffer() const { return m_recvPacketBuf; }
    bool IsSSRCKnown() const { return m_bSSRCKnown.load() != 0; }
    void ClearSSRCMismatch();
    uint32_t AddSSRCMismatch(uint64_t nowMs);
    uint64_t GetSSRCMismatchStart() const { return m_nSSRCMissmatchTick.load(); }
    bool IsIFrameRequested() const { return m_bIFrameRequest.load() != 0; }
    void ClearIFrameRequest() { m_bIFrameRequest = 0; }
    // Reads and clears a pending I-frame request in one step.
    bool TakeIFrameRequest() { return m_bIFrameRequest.exchange(0) != 0; }
    void RequestIFrame() { m_bIFrameRequest = 1; }
    uint32_t GetFreezeFlags() const { return m_nFreezeFlags.load(); }
    void SetFreezeFlags(uint32_t flags) { m_nFreezeFlags = flags; }
    void OrFreezeFlags(uint32_t bits) { m_nFreezeFlags.fetch_or(bits); }
    // Freeze bit 0, only when no freeze bit is set yet.
    void SetFreezeIfIdle();
    uint8_t GetLastCVO() const { return m_nLastCVO.load(); }
    void SetLastCVO(uint8_t cvo) { m_nLastCVO = cvo; }
    uint32_t GetReorderMode() const { return m_nReorderMode.load(); }
    void SetReorderMode(uint32_t mode) { m_nReorderMode = mode; }
    void* GetDepacketizer() const { return m_hDepack; }
    // Keeps one packet copy (record and payload both from QOZMallocEx) for
    // the depacketiser; returns the count held, or -1 when the table is full
    // (the copy is then not taken).
    int HoldDepackPacket(RTP_PAY_MEM* packet);
    void ReleaseDepackPackets();
    void IncRecvFrameCount() { m_nRecvFrameCount.fetch_add(1); }
    bool IsRecording() const { return m_bRecording.load() != 0; }
    bool IsRecordingEnabled() const { return IsRecording(); }
    bool IsReceiveStarted() const { return m_bReceiveStarted.load() != 0; }
    bool IsReceiving() const { return IsReceiveStarted(); }
    bool IsRetransmissionEnabled() const { return m_bRetransmission.load() != 0; }
    void GetRecvResolution(int& w, int& h) const;
    void GetRecvResolution(int* w, int* h) const;
    void ArmFarFrameEvent();

    // ---- thread bodies and their control ----
    static void* ReorderThread(void* arg);
    static void* DTCThread(void* arg);
    int CreateDTCThread();
    int CreateReorderThread();
    void DestroyDTCThread() { m_DTCThreadRun = 0; }
    void DestroyReorderThread();
    int DecodeVideo();

    // ---- frame assembly (depacketiser callbacks) ----
    static void DepackH264(void* handle, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame);
    static void DepackH265(void* handle, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame);
    static void DepackH263(void* handle, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame);
    static void DepackH263PLUS(void* handle, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame);
    int AllocateNodeAndCopyData(s_NorvelVTdata*& node);
    static int ParsePacketForAnnexBHeader(const unsigned char* data, int length, int& pos);

    // Depacketiser for a codec; the size parameter follows the bit rate.
    void* CreateRtpDepack(int codec, int bitrate);
    void DeInitRemoteUserDump();

    // ---- read-outs for the hub and for tests ----
    const _stKMR_CodecInfo& GetCodecInfo() const { return m_stCodecInfo; }
    int GetMaxDTCFrames() const { return m_nMaxDTCFrames; }
    uint32_t GetMosaicCount() const { return m_nMosaicCount.load(); }
    uint32_t GetNotReadyCount() const { return m_nNotReadyCount.load(); }
    uint32_t GetSkippedFrames() const { return m_nSkippedFrames.load(); }
    bool IsDecoderReady() const { return m_bDecoderReady != 0; }
    uint8_t GetCVO() const { return m_nCVO.load(); }
    int GetDepackPacketCount() const { return m_nDepackPktCount; }
    CNorvelVTBuffer* GetDTCBuffer() const { return m_DTCBuffer; }
    CNorvelVTBuffer* GetRedundantBuffer() const { return m_redundantBuf; }

private:
    void Construct(CDecoder* decoder);
    bool InitReceive();
    void DeinitReceive();
    // The end of a stop, under m_hMutex once the threads have ended.
    void FinishStop();
    // SetRecvCodec under m_hMutex.
    int SetRecvCodecLocked(_stKMR_DecoderProfile* profile);
    void InitRemoteUserDump();
    void FreeHeldPackets();
    bool StartThread(pthread_t* thread, bool* started, void* (*body)(void*), int priority, const char* name);
    void JoinThread(pthread_t* thread, bool* started);

    // Frame assembly helpers (RemoteUserAnnexB.cpp).
    void ClearFrame() { m_nFrameLen = 0; }
    bool AppendStartCode();
    bool AppendBytes(const uint8_t* data, int len);
    void StoreParamSet(uint8_t* store, int& storeLen, const uint8_t* data, int len, const char* what);
    void StoreProfileSets(const _stKMR_DecoderProfile& profile);
    // Start code and parameter set into the frame, and the set into its store.
    void AppendParamSet(uint8_t* store, int& storeLen, const uint8_t* nal, int len, const char* what);
    void AppendSlice(const RTP_DEP_FRAME_S* frame, int piece, int offset);
    void FileFrame(const RTP_DEP_FRAME_S* frame, uint32_t kind, bool invalidOnCvoFreeze);
    void NoteNotReady(bool counts);
    // Counts and logs a frame with lost packets; true when it is skipped.
    bool SkipLostFrame(const RTP_DEP_FRAME_S* frame);
    // The remote user when an H.264/H.265 frame passes the entry checks.
    static CRemoteUser* AcceptAnnexBFrame(void* user, RTP_DEP_NOTIFY_REASON_E reason, const void* frame,
                                          const char* nullText);
    // What the walk over a frame's NAL units does after one of them.
    enum NalStep { NAL_NEXT, NAL_PIECE_DONE, NAL_SLICE, NAL_UNKNOWN };
    static int NalExtent(const uint8_t* data, int size, int off, int& next);
    NalStep PassOverNal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type, int& next);
    int WalkNals(const RTP_DEP_FRAME_S* frame, bool h265, bool& slice);
    NalStep HandleH264Nal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type, int& next);
    NalStep HandleH265Nal(const RTP_DEP_FRAME_S* frame, int piece, int off, int type, int& next);
    int FirstNalType(bool h265) const;
    void H264IdrParamSets();
    void H265IrapParamSets();
    void AssembleH264(const RTP_DEP_FRAME_S* frame);
    void AssembleH265(const RTP_DEP_FRAME_S* frame);
    void AssembleH263(const RTP_DEP_FRAME_S* frame, bool plus);
    void PutStoredH264ParamSets();

    // Decode loop helpers (RemoteUserDecode.cpp).
    // A frame handed to the recording callback after the pass: the handler
    // runs with no lock held, so that it may call back into the engine.
    struct PendingRecording {
        RecordingDataCallback callback = nullptr;
        s_NorvelVTdata frame{};  // still at the head of "DTC" until recorded
    };
    int DecodeVideoLocked(PendingRecording* recording);
    void DeliverRecording(PendingRecording& recording);
    // DeInit waits for the decoder's output thread, which may be in the
    // client's event handler: the pass lets go of m_hMutex meanwhile.
    void DeInitDecoderUnlocked();
    void TrimDTCBuffer();
    void SearchIFrameInDTC();
    int FindIFrameFromTail(int newest, int oldest);
    uint32_t FreezeWaitTime();
    void HandleIFrame(s_NorvelVTdata& frame);
    void ReinitDecoder();
    void SetRecvSize(int width, int height);

    // Reorder thread (RemoteUserReorder.cpp).
    void RunReorder();
    void RunDTC();

    std::atomic<uint8_t> m_bIFrameRequest{0};
    CDecoder* m_Decoder = nullptr;
    std::atomic<uint8_t> m_bRecording{0};
    RecordingDataCallback m_pfnRecording = nullptr;
    _stKMR_CodecInfo m_stCodecInfo;
    uint32_t m_nDispX = 0;
    uint32_t m_nDispY = 0;
    uint32_t m_nDispWidth = 0;
    uint32_t m_nDispHeight = 0;
    void* m_hDepack = nullptr;
    uint8_t* m_pFrameBuf = nullptr;
    uint32_t m_nFrameLen = 0;
    uint8_t m_bWaitIFrame = 0;
    // Stored H.265 sets went in front of the key picture of the current call.
    uint8_t m_bStoredSetsInFront = 0;
    uint8_t m_bDecoderReady = 0;
    uint8_t m_bIFrameSeen = 0;
    uint64_t m_nIFrameNoSPSTick = 0;
    std::atomic<uint32_t> m_nRecvFrameCount{0};
    uint8_t m_bDecoderInit = 0;
    std::atomic<uint8_t> m_bSSRCKnown{0};
    QOZHANDLE m_hMutex = QOZ_INVALID_HANDLE;
    QOZHANDLE m_hDTCEndEvent = QOZ_INVALID_HANDLE;
    FILE* m_pDumpFile = nullptr;
    CNorvelVTBuffer* m_recvPacketBuf = nullptr;
    RTP_PAY_MEM* m_pDepackPkt[kMaxDepackPackets];
    int m_nDepackPktCount = 0;
    std::atomic<uint8_t> m_bReorderThreadRun{0};
    std::atomic<uint8_t> m_DTCThreadRun{0};
    CNorvelVTBuffer* m_DTCBuffer = nullptr;
    CDTC m_DTC;
    std::atomic<uint8_t> m_isDTCThreadEnd{1};
    int m_nMaxDTCFrames = 15;
    CNorvelVTBuffer* m_redundantBuf = nullptr;
    std::atomic<uint32_t> m_nFreezeFlags{0};
    std::atomic<uint8_t> m_nLastCVO{4};
    uint64_t m_nFreezeStartTick = 0;
    std::atomic<uint32_t> m_nNotReadyCount{0};
    std::atomic<uint8_t> m_bRetransmission{0};
    std::atomic<uint8_t> m_bReceiveStarted{0};
    // The stop or reset under way (written under m_hMutex).
    enum { kNoChange, kStopping, kResetting };
    std::atomic<int> m_nReceiveChange{kNoChange};
    std::atomic<uint32_t> m_nSkippedFrames{0};
    std::atomic<uint32_t> m_nSSRCMissmatchCnt{0};
    std::atomic<uint64_t> m_nSSRCMissmatchTick{0};
    uint64_t m_nLastPlayTick = 0;
    std::atomic<uint32_t> m_nReorderMode{0};
    // The parameter-set stores and the in-band flags: the reorder thread's
    // frame assembly and a modification's SetRecvCodec both use them, each
    // under m_paramSetLock (taken after m_hMutex, never the other way).
    std::mutex m_paramSetLock;
    uint8_t m_bVPSReceived = 0;
    uint8_t m_bSPSReceived = 0;
    uint8_t m_bPPSReceived = 0;
    uint8_t m_VPS[kParamSetStore];
    int m_nVPSLen = 0;
    uint8_t m_SPS[kParamSetStore];
    int m_nSPSLen = 0;
    uint8_t m_PPS[kParamSetStore];
    int m_nPPSLen = 0;
    std::atomic<uint32_t> m_nLastPlayedTS{0};
    std::atomic<uint64_t> m_nLastPlayedTime{0};
    std::atomic<uint32_t> m_nSSRC{0};
    uint32_t m_nUserIndex = 0;
    uint32_t m_nChannel = 0;
    std::atomic<KMRRemoteTransport*> m_pTransportManager{nullptr};
    std::atomic<uint8_t> m_nCVO{0};
    uint8_t m_bPortraitRule = 0;
    EngineEventCallback m_pfnEvent = nullptr;
    void* m_pEventUser = nullptr;
    uint8_t m_bRecordFromIFrame = 0;
    std::atomic<uint32_t> m_nMosaicCount{0};
    uint8_t m_bNoSleep = 0;
    std::atomic<uint8_t> m_bAllowFRC{1};
    uint32_t m_nDeviceOrientTable[2][4];
    uint32_t m_nRotationTable[2][4];
    std::atomic<uint32_t> m_nFECRecoverCount{0};
    // Far-end picture size as last learnt, for readers on other threads
    // (m_stCodecInfo itself belongs to the hub's setters and the decode loop).
    std::atomic<int> m_nRecvWidth{0};
    std::atomic<int> m_nRecvHeight{0};
    // The receive codec, for the frame assembly on the reorder thread while
    // a session modification sets it again.
    std::atomic<int> m_nRecvCodecType{0};

    // The two receive threads, joined once their list has let them go.
    pthread_t m_reorderThread{};
    bool m_bReorderThreadStarted = false;
    pthread_t m_dtcThread{};
    bool m_bDTCThreadStarted = false;
};

// Whether the codec is one of the four video codecs; then iframe tells
// whether the frame is an I-frame (H.264/H.265: it begins with its SPS/VPS),
// and sliceOk is cleared for an H.264 P slice not starting at macroblock 0.
bool IsIntraFrame(int codec, const uint8_t* data, uint32_t size, uint32_t kind, bool& iframe, bool& sliceOk);
// Picture size from an H.263 picture header: its source format, or with an
// extended PTYPE the standard or custom format it gives; 0 x 0 when the
// picture carries no size.
void GetH263Resolution(const uint8_t* data, uint32_t size, int& width, int& height);

// Picture kind of an H.263 or H.263+ picture: 1 I, 2 P, 0 not a picture.
int VideoUtil_Check_append_H263_Stream(unsigned char* data, int length);

#endif  // VE_MEDIAMGR_REMOTEUSER_H
