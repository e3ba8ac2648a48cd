// The video decoder interface of the receive pipeline, and the access-unit
// record that crosses it. The only implementation is CMediaCodecDecoder.
#ifndef HAL_CODECS_CDECODER_H
#define HAL_CODECS_CDECODER_H

#include <cstdint>

#include "KMRTypes.h"

// Render states of _stFrameInfo.
enum {
  KMR_RENDER_NORMAL = 1,
  KMR_RENDER_CLOSE_TIMING = 2,  // OR-ed in: within 20 ms after the previous frame
  KMR_RENDER_FREEZE_SHOWN = 3,  // not an I-frame, shown once the freeze wait ran out
  KMR_RENDER_FREEZING = 4,      // decode, but do not draw
};

// One access unit for DecodeNAL: a whole H.263 picture, or H.264/H.265 NAL
// units in Annex-B form.
struct _stFrameInfo {
  uint8_t* data;
  int64_t playTime;      // display time in ms
  uint32_t size;
  uint32_t cvo;          // rotation code 0..3 of the CVO extension, 4 when none came
  uint32_t renderState;  // 1, 3, 4 or 6
};

class CDecoder {
 public:
  CDecoder() = default;
  virtual ~CDecoder() {}

  // 0 marks the decoder usable; data and length are not read.
  virtual int Init(_stKMR_CodecInfo* info, char* data, unsigned int length) = 0;
  virtual int DeInit() = 0;
  // 0 when the unit reached the codec, 1 when no input buffer could be had
  // or it was too small.
  virtual int DecodeNAL(_stFrameInfo& frame) = 0;
  virtual int SetWindow(void* window, int rgb) = 0;
  virtual int SetDecodeProfile(_stKMR_DecoderProfile* profile) = 0;
  virtual int SetDeviceOrient(int orient) = 0;
  virtual int SetCVOGranularity(int on) = 0;
  virtual int SetRenderResolution(unsigned int width, unsigned int height) = 0;
  // Size and low-latency flag from the parameter sets of an access unit;
  // the outputs are always written (0, 0, false when none is found).
  virtual int GetResolution(char* data, unsigned int length, int* width, int* height,
                            bool& flag) = 0;
  virtual int applyRotation(unsigned int rotation, bool flag) = 0;
  virtual int DisablePeerDimension(bool disable) = 0;
  virtual void CaptureImage(const char* path) = 0;
  virtual void SetEventCallback(EngineEventCallback cb, void* user, int channel) = 0;
  virtual void SetSendFarFrameEvent(bool on) = 0;
  virtual void SetAllowVireoUp(bool allow) = 0;
  virtual void SetLowLatencyRequired(bool required) = 0;
  virtual bool GetLowLatencyStatus() = 0;

  // A new CMediaCodecDecoder; the caller owns it.
  static CDecoder* createDecoderInstance();

 private:
  CDecoder(const CDecoder&) = delete;
  CDecoder& operator=(const CDecoder&) = delete;
};

#endif  // HAL_CODECS_CDECODER_H
