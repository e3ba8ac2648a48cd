// The libavcodec decoder behind every decoder component: pictures come out
// in input order with their input's presentation time, in the layout the
// configured colour format asks for.
#ifndef MEDIA_SRC_LAVCDECODER_H
#define MEDIA_SRC_LAVCDECODER_H

#include <deque>
#include <memory>
#include <vector>

#include "CodecBackend.h"

extern "C" {
struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace android {
namespace media_internal {

// True when the format asks for each picture as soon as it is decoded.
bool LowLatencyAsked(const AMessage& format);
// Makes and opens the libavcodec decoder that the decoder components run
// (one thread, so that pictures leave in input order; lowDelay: none held
// back by the decoder), for the codecs and for anything that has to run the
// very same decoder beside them. Null context on failure.
status_t OpenDecoderContext(int codecId, bool lowDelay, AVCodecContext** ctx);
// Writes a decoded 8-bit 4:2:0 picture into dst as NV12 or I420 planes of
// stride bytes a row, the chroma rows rows below the first luma row.
void WritePicture(const AVFrame& frame, bool nv12, int stride, int rows, uint8_t* dst);

class LavcDecoder : public CodecBackend {
 public:
  LavcDecoder(int codecId, const char* mime) : m_codecId(codecId), m_mime(mime) {}
  ~LavcDecoder() override;

  status_t configure(const AMessage& format, InputLayout* layout,
                     sp<AMessage>* outputFormat) override;
  void process(const uint8_t* data, size_t size, int64_t ptsUs, uint32_t flags,
               std::deque<CodecOutput>* out) override;
  void flush() override;

 private:
  void close();
  // Puts a copy of the unit, padded, into m_packet; false without memory.
  bool loadUnit(const uint8_t* data, size_t size);
  void receive(std::deque<CodecOutput>* out);
  void release(size_t keep, std::deque<CodecOutput>* out);
  sp<AMessage> makeFormat(int width, int height);
  CodecOutput makePicture(const std::shared_ptr<AVFrame>& frame);

  const int m_codecId;
  const char* m_mime;
  AVCodecContext* m_ctx = nullptr;
  AVPacket* m_packet = nullptr;
  int32_t m_colorFormat = 21;
  bool m_nv12 = true;      // layout written into the output buffers
  uint32_t m_strideAlign = 16;
  uint32_t m_sliceAlign = 16;
  size_t m_delay = 0;      // pictures held back
  int m_width = 0;         // size of the current output format, 0 before one
  int m_height = 0;
  int m_stride = 0;
  int m_sliceHeight = 0;
  sp<AMessage> m_bufferFormat;
  std::deque<std::shared_ptr<AVFrame>> m_held;
  std::shared_ptr<AVFrame> m_spare;  // empty, for the next picture
  AVBufferRef* m_unit = nullptr;  // the unit being decoded, padded; reused once free
};

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_LAVCDECODER_H
