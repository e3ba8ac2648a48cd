/*
 * Manages a block of memory, either allocated zero-filled or borrowed from the caller, whose valid
 * range starts as the whole capacity.
 */
#include "media/ABuffer.h"

namespace android {

ABuffer::ABuffer(size_t capacity)
    : m_owned(new uint8_t[capacity ? capacity : 1]()),
      m_data(m_owned.get()),
      m_capacity(capacity),
      m_size(capacity) {}

ABuffer::ABuffer(void* data, size_t capacity)
    : m_data(static_cast<uint8_t*>(data)), m_capacity(data ? capacity : 0), m_size(m_capacity) {}

bool ABuffer::setRange(size_t offset, size_t size) {
  // Subtracting avoids the wrap that offset + size could have.
  if (offset > m_capacity || size > m_capacity - offset) return false;
  m_offset = offset;
  m_size = size;
  return true;
}

}  // namespace android
