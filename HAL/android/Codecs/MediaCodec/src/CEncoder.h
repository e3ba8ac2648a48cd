// The video encoder interface of the send pipeline, and the raw-frame
// records that cross it. The only implementation is CMediaCodecEncoder.
#ifndef HAL_CODECS_CENCODER_H
#define HAL_CODECS_CENCODER_H

#include <cstdint>

#include "KMRTypes.h"

// One raw picture for the encoder: NV12, packed (stride = width, chroma
// right after the luma), at the size of the encoder's codec record. The
// encoder may convert it in place, so data must be writable.
struct _stInFrame {
  int64_t captureTime;  // time of day in ms, as the source stamped it
  uint8_t* data;
  uint32_t size;        // width x height x 3 / 2
  uint8_t cvo;          // orientation byte, CVO layout
};

// Out-parameter of EncodeFrame; never filled (encoded data leaves on the
// encoder's output thread).
struct _stOutFrame {};

class CEncoder {
 public:
  CEncoder() = default;
  virtual ~CEncoder() {}

  // 0: the codec runs and its output thread is started.
  virtual int Init(_stKMR_CodecInfo info) = 0;
  virtual int DeInit() = 0;
  virtual int EncodeFrame(_stInFrame frame, _stOutFrame* out, int forceI) = 0;
  virtual int SetFps(unsigned int fps) = 0;
  virtual int SetBps(int bps) = 0;
  // The next output is an IDR frame.
  virtual int SetForceIFrame() = 0;
  virtual int SetResolution(unsigned int width, unsigned int height) = 0;
  virtual int SetGop(int gopLen) = 0;
  // Binds the channel's sender record; always 0.
  virtual int setFpSendData(void* sendData) = 0;
  // The current codec record (size, frame rate, bit rate, GoP); always 0.
  virtual int GetCodecParamInfo(_stKMR_CodecInfo* out) = 0;
  virtual int applyRotation(int degrees) = 0;
  virtual int EnableRecording(int channel, RecordingDataCallback cb, void* user) = 0;
  // No recording callback is made after it returns; always 0.
  virtual int DisableRecording() = 0;
  virtual int RestartEncoder() = 0;
  // True between a successful Init and the next DeInit.
  virtual bool IsEncoderReady() = 0;
  virtual void SetCVOGranularity(bool on) = 0;
  virtual void SetLongTermLossLevel(int level) = 0;

  // A new CMediaCodecEncoder; the caller owns it.
  static CEncoder* createEncoderInstance();
  // The device's encoder types as "H265,H264,H263" (those present, in that
  // order) in buffer; 0 when at least one was written, else 1.
  static int getDeviceCodecCapability(char* buffer, int size);

 private:
  CEncoder(const CEncoder&) = delete;
  CEncoder& operator=(const CEncoder&) = delete;
};

#endif  // HAL_CODECS_CENCODER_H
