/*
 * Holds a codec buffer's memory and the range of it in use.
 */
#include "media/MediaCodecBuffer.h"

namespace android {

MediaCodecBuffer::MediaCodecBuffer(const sp<AMessage>& format, size_t capacity)
    : m_data(capacity), m_format(format) {}

status_t MediaCodecBuffer::setRange(size_t offset, size_t size) {
  // Comparing with the space left avoids overflow in offset + size.
  if (offset > m_data.size() || size > m_data.size() - offset) return BAD_VALUE;
  m_offset = offset;
  m_size = size;
  return OK;
}

}  // namespace android
