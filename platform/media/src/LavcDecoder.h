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
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace android {
namespace media_internal {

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
  std::vector<uint8_t> m_unit;  // the unit being decoded, padded
};

}  // namespace media_internal
}  // namespace android

#endif  // MEDIA_SRC_LAVCDECODER_H
