// The local sender: the entry of the send road for all seven channels.
//
// Per sending channel a CNetSender record owns the channel's encoder, AI
// down-scaler and RTP packetiser, points to the channel's transport, and
// holds the send-codec record, the frame buffer handed to the encoder and a
// work buffer. PushBuffer prepares every captured frame for each running
// channel on the capture thread (frame-rate limiter, AI down-scaling or
// resizing, NV21 to NV12, rotation when CVO is off) and wakes the one
// "LocalSender Thread", which hands each running channel's new frame to its
// encoder. The encoder's output thread feeds the packetiser, whose payloads
// go to the transport's packetiser callback.
#ifndef MEDIAMGR_LOCALSENDER_H
#define MEDIAMGR_LOCALSENDER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "AIScaler.h"
#include "BaseThread.h"
#include "CEncoder.h"
#include "KMREncoderSendData.h"
#include "KMRSendTransport.h"
#include "KMRTypes.h"
#include "qoz/qoz.h"

// One channel's sender record. Its data starts zeroed; the encoder reaches
// it through KMREncoderSendData (bound with setFpSendData).
class CNetSender : public KMREncoderSendData {
public:
    CNetSender() = default;
    ~CNetSender() override = default;

    // KMREncoderSendData, called by the encoder (also on its output thread).
    void* GetPacketizer() override { return m_hPacketizer.load(); }
    _stKMR_CodecInfo GetSenderCodecInfo() override { return GetCodecInfo(); }
    bool HasTransport() override { return m_pTransport.load() != nullptr; }
    uint32_t GetMaxBitrate() override;
    uint64_t GetEncoderOutputRate() override;
    void SetEncoderOutputRate(uint64_t bitsPerSecond) override;

    // The AI down-scaling step: on success data, width and height describe
    // the half-size picture in the work buffer; otherwise they are unchanged.
    void ProcessVireoDn(const uint8_t*& data, int& width, int& height, int targetWidth, int targetHeight);
    // The down-scaler's state was told to the far end for none yet (a new
    // or stopped sender), for scaling, or for plain resizing.
    enum VireoDnState { VIREO_DN_UNTOLD, VIREO_DN_SCALING, VIREO_DN_RESIZING };

    // The send-codec record is written by control paths and read by the
    // capture thread and the encoder's output thread, so it is copied whole
    // under its own lock.
    _stKMR_CodecInfo GetCodecInfo();
    void SetCodecInfo(const _stKMR_CodecInfo& info);

    CEncoder* m_Encoder = nullptr;                       // owned
    std::atomic<KMRSendTransport*> m_pTransport{nullptr};  // not owned
    CAIScalerDn* m_VireoDn = nullptr;                    // owned
    std::atomic<void*> m_hPacketizer{nullptr};           // owned while started
    int64_t m_nCaptureTime = 0;   // time of day (ms) of the frame in the frame buffer
    int64_t m_nFrcAccum = 0;      // frame-rate limiter accumulator (ms)
    int64_t m_nFrcLastTime = 0;   // capture time of the last frame the limiter saw
    uint32_t m_nFrameSize = 0;    // bytes of the frame in the frame buffer; 0: none yet
    uint8_t* m_pFrameBuf = nullptr;  // NV12 at the encoding size
    uint8_t* m_pWorkBuf = nullptr;   // scratch of the same size
    uint32_t m_nBufSize = 0;         // bytes of each of the two buffers
    uint8_t m_cvo = 0;               // orientation byte of the stored frame
    std::atomic<int> m_nTargetFps{0};
    std::atomic<bool> m_bCVO{false};
    std::atomic<bool> m_bAllowVireoDn{false};
    // The frame buffer holds a frame the encoder has not been given yet.
    bool m_bFrameFresh = false;
    VireoDnState m_eVireoDnState = VIREO_DN_UNTOLD;  // under the sender's mutex

private:
    bool ScaleWithVireoDn(const uint8_t*& data, int& width, int& height, int targetWidth, int targetHeight);
    void TellVireoDnState(bool scaled);

    CNetSender(const CNetSender&) = delete;
    CNetSender& operator=(const CNetSender&) = delete;

    std::mutex m_infoMutex;  // guards m_codecInfo
    _stKMR_CodecInfo m_codecInfo{};
};

class CLocalSender : public CBaseThread {
public:
    CLocalSender();
    ~CLocalSender() override;

    int CreateSender(int channel);
    int DeleteSender(int channel);
    int SetTransportManager(int channel, KMRSendTransport* transport);
    void SetEncodingCodecInfo(int channel, _stKMR_CodecInfo info);
    int GetEncodingCodecInfo(int channel, _stKMR_CodecInfo* out);
    int Start(int channel);
    int Stop(int channel);

    // One captured NV12 or NV21 frame for every running channel; the last
    // two arguments are not read.
    void PushBuffer(const uint8_t* data, int width, int height, int64_t captureTime,
                    _eRawDataType type, uint8_t orientation, int extra, _RegBounds* bounds);

    void AddSendThreadRefCount();
    void SubSendThreadRefCount();
    int GetSendThreadRefCount() { return m_nSendThreadRefCount.load(); }
    void Pause() { m_bPause.store(true); }
    void Resume() { m_bPause.store(false); }
    void RaiseFrameSkipCount(int count);
    CEncoder* GetEncoder(int channel);

    void SetPacketSize(int channel, int size);
    void SetAllowVireoDn(int channel, bool allow);
    void SetBPS(int channel, int bps);
    void SetFPS(int channel, int fps);
    void SetIRefresh(int channel);
    void SetResolution(int channel, int width, int height);
    void SetCVOGranularity(int channel, bool enable);
    void SetLargeGoP(int channel, int factor);
    void SetForceGoP(int channel, int seconds);
    void RestartEncoder(int channel);
    int EnableRecording(int channel, RecordingDataCallback callback, void* user);
    int DisableRecording(int channel);
    int GetCodecCapabiliity(char* buffer, int length);

    // Where records get their encoder; CEncoder::createEncoderInstance
    // unless a test puts another factory in place before CreateSender.
    typedef CEncoder* (*EncoderFactory)();
    static void SetEncoderFactory(EncoderFactory factory);

protected:
    void Run() override;

private:
    friend class CLocalSenderTestPeer;
    CLocalSender(const CLocalSender&) = delete;
    CLocalSender& operator=(const CLocalSender&) = delete;

    // The channel's record, or null (also for a channel outside 0..6).
    CNetSender* Record(int channel);
    // The record when it has an encoder that is ready; logs the failure
    // lines otherwise.
    CNetSender* ReadyRecord(int channel);
    CNetSender* RestartableRecord(int channel);
    bool IsChannelRunning(int channel);
    void ReleaseRecord(CNetSender* sender);
    // Stop's first step: the encoder's codec record replaces the stored one.
    void KeepEncoderRecord(int channel, CNetSender* sender);
    // Frees and reallocates both buffers for the new size (the work buffer
    // only when it exists); the frame buffer then holds no frame.
    void ResizeBuffers(CNetSender* sender, int width, int height);
    // Encodes the fresh frame of every running channel, one channel under
    // the mutex at a time.
    void EncodePass();

    // Frame preparation for one channel; true when the channel stored it.
    bool PrepareFrame(CNetSender* sender, const uint8_t* data, int width, int height,
                      int64_t captureTime, _eRawDataType type, uint8_t orientation);
    bool FrameRateLimiterPasses(CNetSender* sender, int64_t captureTime);
    void TurnUpright(CNetSender* sender, int width, int height, uint8_t orientation);

    CNetSender* m_NetSender[KMR_MAX_CHANNEL];
    std::atomic<int> m_nFrameSkipCount;
    std::atomic<int> m_nSendThreadRefCount;
    std::atomic<bool> m_bChannelRunning[KMR_MAX_CHANNEL];
    std::atomic<bool> m_bPause;
    QOZHANDLE m_hSendEvent;
    QOZHANDLE m_hMutex;  // guards the record table, the buffers and the packetisers
};

#endif  // MEDIAMGR_LOCALSENDER_H
