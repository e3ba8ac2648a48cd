// One input or output buffer of a codec: memory, a valid range and the
// buffer's own format ("stride" and "slice-height" of a raw picture).
#ifndef MEDIA_MEDIACODECBUFFER_H
#define MEDIA_MEDIACODECBUFFER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "android/RefBase.h"
#include "media/AMessage.h"
#include "media/MediaErrors.h"

namespace android {

class MediaCodecBuffer : public RefBase {
 public:
  MediaCodecBuffer(const sp<AMessage>& format, size_t capacity);

  uint8_t* base() { return m_data.data(); }
  uint8_t* data() { return m_data.data() + m_offset; }
  size_t capacity() const { return m_data.size(); }
  size_t size() const { return m_size; }
  size_t offset() const { return m_offset; }
  // BAD_VALUE, nothing changed, when the range leaves the capacity.
  status_t setRange(size_t offset, size_t size);
  sp<AMessage> format() const { return m_format; }
  void setFormat(const sp<AMessage>& format) { m_format = format; }
  // The codec's buffers do not move; a bigger size makes a new buffer.
  bool fits(size_t size) const { return size <= m_data.size(); }

 private:
  std::vector<uint8_t> m_data;
  size_t m_offset = 0;
  size_t m_size = 0;
  sp<AMessage> m_format;
};

}  // namespace android

#endif  // MEDIA_MEDIACODECBUFFER_H
