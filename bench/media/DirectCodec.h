// libavcodec driven directly, beside the codec layer: the same encoder or
// decoder configuration (opened through the layer's own set-up functions from
// the same format), with the copies the layer's user makes (the picture or
// coded unit in, the result out). Shared by the benchmarks that measure the
// codec's own time per frame next to the code that runs it.
#ifndef BENCH_MEDIA_DIRECTCODEC_H
#define BENCH_MEDIA_DIRECTCODEC_H

#include <cstdint>
#include <vector>

#include "LavcEncoder.h"
#include "media/AMessage.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace benchcodec {

using Pictures = std::vector<std::vector<uint8_t>>;

// A libavcodec context with its frame and packet.
struct Direct {
  AVCodecContext* ctx = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  Direct();
  ~Direct();
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;
};

// Each side: ok() after set-up, code(n) codes input n % count, and result()
// is what the last input gave, in the form the layer's user gets it.
class DirectEncoder {
 public:
  // pictures: packed NV12 at the format's size.
  DirectEncoder(const android::media_internal::EncoderKind& kind, const android::AMessage& format,
                const Pictures& pictures);
  bool ok() const { return m_ok; }
  // The layer rewrites H.264 and H.265 units (start codes, no SEI).
  std::vector<uint8_t> result() const;
  // The parameter sets (H.264, H.265), as the layer's codec-config output.
  std::vector<uint8_t> config() const;
  void code(int64_t n);

 private:
  int m_w = 0, m_h = 0;
  const android::media_internal::EncoderKind& m_kind;
  const Pictures& m_pictures;
  Direct m_d;
  bool m_ok = false;
  std::vector<uint8_t> m_unit;
};

class DirectDecoder {
 public:
  // units: the coded units, parameter sets in front of the first.
  DirectDecoder(int codecId, const android::AMessage& format, int width, int height, const Pictures& units);
  bool ok() const { return m_ok; }
  const std::vector<uint8_t>& result() const { return m_picture; }
  void code(int64_t n);

 private:
  int m_w = 0, m_h = 0;
  const Pictures& m_units;
  Direct m_d;
  bool m_ok = false;
  std::vector<uint8_t> m_padded;
  std::vector<uint8_t> m_picture;
};

}  // namespace benchcodec

#endif  // BENCH_MEDIA_DIRECTCODEC_H
