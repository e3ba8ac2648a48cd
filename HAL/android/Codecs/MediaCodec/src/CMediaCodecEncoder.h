// The MediaCodec encoder behind CEncoder: one per sending channel. Raw NV12
// pictures go in on the sender's thread (EncodeFrame); the encoder's own
// output thread drains the platform codec, guards the uplink against huge
// frames and an excessive output rate, caches the parameter sets, slices and
// paces each frame into the channel's RTP packetiser, and feeds the optional
// local recording stream.
#ifndef HAL_CODECS_CMEDIACODECENCODER_H
#define HAL_CODECS_CMEDIACODECENCODER_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "CEncoder.h"
#include "KMREncoderSendData.h"
#include "android/Vector.h"
#include "media/ALooper.h"
#include "media/AMessage.h"
#include "media/MediaCodec.h"
#include "media/MediaCodecBuffer.h"
#include "qoz/qoz.h"
#include "rtppayload/rtp_payload.h"

class CMediaCodecEncoder : public CEncoder {
 public:
  CMediaCodecEncoder();
  ~CMediaCodecEncoder() override;

  int Init(_stKMR_CodecInfo info) override;
  int DeInit() override;
  int EncodeFrame(_stInFrame frame, _stOutFrame* out, int forceI) override;
  int SetFps(unsigned int fps) override;
  int SetBps(int bps) override;
  int SetForceIFrame() override;
  int SetResolution(unsigned int width, unsigned int height) override;
  int SetGop(int gopLen) override;
  // sendData is the channel's KMREncoderSendData (or null).
  int setFpSendData(void* sendData) override;
  int GetCodecParamInfo(_stKMR_CodecInfo* out) override;
  int applyRotation(int degrees) override;
  int EnableRecording(int channel, RecordingDataCallback cb, void* user) override;
  int DisableRecording() override;
  int RestartEncoder() override;
  bool IsEncoderReady() override;
  void SetCVOGranularity(bool on) override;
  void SetLongTermLossLevel(int level) override;

  void SetIFrameRatio(int ratio);
  int SetExpectedBits();
  void InitEncoderDump(int codecType);
  void DeInitEncoderDump();
  unsigned int GetFps() const { return m_current_fps.load(); }

  // Asks the codec list for HEVC, AVC and H.263 encoders and writes the
  // labels of those present, comma-separated, into buffer. A label that
  // does not fit with its separator and the terminating zero is left out
  // and logged. 0 when a label was written, 1 otherwise (also for a null
  // buffer or a size below 1, which are left untouched).
  static int getDeviceCodecCapability(char* buffer, int size);

 private:
  friend class CMediaCodecEncoderTestPeer;

  // Set-up shared by Init and the restarts; a restart keeps the base bit
  // rate that the frame-rate scaling works from.
  int InitCodec(const _stKMR_CodecInfo& info, bool restart);
  int Restart(const char* what);
  static const char* MimeOf(int type);
  bool CreateCodec(const char* mime);
  void BuildFormat(const char* mime);
  int StartCodec();
  // Arms the output side (countdown, presentation times, rate window,
  // expected sizes) and starts the output thread; false when it cannot run.
  bool ArmOutputSide();
  void ChooseProfileAndLevel();
  void SetRateControlMode();
  void FailInit();
  bool StartOutputThread();
  // One picture into a codec input buffer: a plane copy for NV12 input, a
  // conversion for I420 input. 0 on success.
  int CopyBuffer(int srcWidth, int srcHeight, int dstStride, int dstSliceHeight, int width,
                 int height, unsigned char* src, unsigned char* dst);
  // Bytes of a codec input buffer up to the end of the picture's last
  // chroma row, in the buffer's layout.
  uint64_t NeededBytes(int width, int height, int stride, int sliceHeight) const;
  // Gives a dequeued input buffer back to the codec without a picture.
  void ReturnInputBuffer(size_t index);

  // ---- Output side ----
  static void* EncOutThread(void* self);
  bool SendEncoded();
  // SendEncoded whose dequeue may wait up to waitUs for the codec's next
  // output; *dequeued: the tick the dequeue returned at; *timedOut: the wait
  // ran out with nothing.
  bool SendEncoded(int64_t waitUs, uint64_t* dequeued, bool* timedOut);
  int CalculateActualEncoderBitrate(unsigned long now, unsigned long size);
  void ApplyHugeFrameRule(int nalType, int expected, uint32_t size);
  void CheckSendRate(uint64_t now, uint32_t size, int expected, int64_t ptsUs);
  void TakeFrameTags(int64_t ptsUs);
  // Whether the frame in the work buffer is an I-frame, by its first NAL
  // header; its NAL type (0 for H.263) goes to nalType.
  bool ClassifyFrame(uint32_t size, int* nalType) const;
  void ReleaseOutput(size_t index);

  // ---- NAL processing ----
  int ProcessH264(unsigned int size, unsigned char cvo);
  int ProcessHEVC(unsigned int size, unsigned char cvo);
  int ProcessH263andH263Plus(unsigned int size, unsigned char cvo);
  RTP_MEDIA_DSC FrameDescriptor(bool h263);
  void SendFrameToPacketize(RTP_MEDIA_DSC dsc, unsigned int len, const unsigned char* data);
  void SliceSNUFrameAndSend(RTP_MEDIA_DSC dsc, unsigned int len, const unsigned char* data);
  void ComputeSleepTime(const RTP_MEDIA_DSC& dsc, unsigned int len, int& pause, int& k);
  // Hands over, whole, every parameter set in front of the buffer's last
  // unit, skips the other units there, and leaves data and len on that last
  // unit; a buffer shorter than a start code is left as it is.
  void SliceOneNalDataAndSend(RTP_MEDIA_DSC dsc, unsigned int& len, const unsigned char*& data);
  void SendFrameBody(const RTP_MEDIA_DSC& dsc, unsigned int len, const unsigned char* data);
  void SendParameterSets(const RTP_MEDIA_DSC& dsc, bool withVps);
  // Caches the leading parameter sets of a buffer and sends the picture that
  // follows them (from its first slice on), when it is an IDR.
  void ProcessParameterSetLed(const RTP_MEDIA_DSC& dsc, unsigned int size, bool hevc, bool cacheVps);
  bool StoreParameterSet(unsigned char* cache, int& cacheLen, int capacity, const unsigned char* data,
                         unsigned int len, const char* what);
  // A buffer led by a PPS: its first unit is cached, nothing is sent.
  void CacheLeadingPps(unsigned int size);
  void RewriteSpsConstraint();
  bool IsParameterSet(unsigned char header) const;
  bool IsH263IFrame(int size) const;

  // ---- Recording stream ----
  // The pieces of one frame are chosen under m_mutex and handed to the
  // client after it, so that neither the handler nor a registration change
  // on another thread waits for the other; a change stops the delivery of
  // every piece after it.
  struct RecordingPiece {
    const unsigned char* data;
    unsigned int size;
    std::vector<unsigned char> annexB;  // a parameter set given its start code
  };
  bool IsRecordingRegistered();
  void SendRecordingCallback(int type, bool isI, unsigned int size);
  void DeliverRecording(int type, bool isI, const unsigned char* data, unsigned int size);
  void ChooseRecordingPieces(int type, bool isI, const unsigned char* data, unsigned int size,
                             std::vector<RecordingPiece>* pieces);
  void AddParameterSet(const unsigned char* cache, int len, const char* plainText,
                       const char* annexBText, std::vector<RecordingPiece>* pieces);
  template <typename Change>
  void ChangeRecording(Change change);

  // ---- Members ----
  android::Vector<android::sp<android::MediaCodecBuffer>> m_inputBuffers;
  android::Vector<android::sp<android::MediaCodecBuffer>> m_outputBuffers;
  android::sp<android::MediaCodec> m_codec;
  android::sp<android::ALooper> m_looper;
  android::sp<android::AMessage> m_format;
  // Guards the recording registration and the two presentation-time maps.
  std::mutex m_mutex;
  std::map<int64_t, int64_t> m_captureTimeMap;  // pts (us) -> capture time (ms)
  std::map<int64_t, int> m_cvoMap;              // pts (us) -> CVO byte
  std::multimap<uint64_t, uint64_t> m_outputBitsWindow;  // tick (ms) -> bytes x 4
  FILE* m_pInputDump = nullptr;
  FILE* m_pOutputDump = nullptr;
  // Guards the codec handle and the codec record against the control calls
  // that arrive on the rate-control and client threads while a restart
  // replaces the codec. Never held while waiting for the output thread.
  std::mutex m_controlMutex;
  _stKMR_CodecInfo m_codecInfo{};
  std::atomic<int> m_longTermLossLevel{2};
  int m_nTargetBoard = 15;
  RecordingDataCallback m_recordingCallback = nullptr;
  KMREncoderSendData* m_pSendData = nullptr;
  void* m_pRecordingUser = nullptr;
  QOZHANDLE m_hEndEvent = QOZ_INVALID_HANDLE;
  unsigned char m_vps[272];
  int m_vpsLen = 0;
  unsigned char m_sps[272];
  int m_spsLen = 0;
  unsigned char m_pps[256];
  int m_ppsLen = 0;
  uint64_t m_rateCheckTick = 0;
  bool m_bRateCheckStarted = false;
  uint64_t m_firstOutputTick = 0;
  uint64_t m_totalOutputBytes = 0;
  int64_t m_nextPts = 0;
  int64_t m_outputCaptureTime = 0;
  uint32_t m_ptsStep = 0;
  uint32_t m_outputFrameCount = 0;
  uint32_t m_init_fps = 0;
  std::atomic<uint32_t> m_current_fps{0};
  // The bit rate before frame-rate scaling (what SetBps and the codec record
  // give); the codec is sent this rate raised by init fps / current fps.
  uint32_t m_baseBitrate = 0;
  // The rate last given to the codec: the floor of the send-rate guard.
  std::atomic<uint32_t> m_sentBitrate{0};
  uint32_t m_outputBufSize = 0;
  uint8_t* m_outputBuf = nullptr;
  int m_profile = 0;
  int m_level = 0;
  int m_colorFormat = 0;
  int m_recordingChannel = -1;
  int m_outputCvo = 0;
  int m_rotation = 0;
  int m_nInitForceIFrame = 0;
  std::atomic<int> m_skipInputCount{0};
  std::atomic<int> m_sendTimeFactor{0};
  std::atomic<uint32_t> m_expectedIBits{0};
  std::atomic<uint32_t> m_expectedPBits{0};
  bool m_bIsC2 = false;
  bool m_bMultiSlice = false;
  std::atomic<bool> m_bIsInitialized{false};
  // Counts the recording registrations (EnableRecording, DisableRecording).
  std::atomic<uint32_t> m_recordingGeneration{0};
  bool m_bIsRecorderReady = false;
  bool m_bVpsPosted = false;
  std::atomic<bool> m_bAllowSendTimeIncrease{true};
  bool m_bDynamicRateAllowed = true;
  std::atomic<bool> m_bCVO{false};
  std::atomic<bool> m_bIsRun{false};
  std::atomic<bool> m_bThreadEnded{true};
  // An output thread was started by the last Init and has not been waited for.
  bool m_bThreadStarted = false;
};

#endif  // HAL_CODECS_CMEDIACODECENCODER_H
