// Counted byte buffer with a valid range (offset, size) inside its capacity.
#ifndef MEDIA_ABUFFER_H
#define MEDIA_ABUFFER_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "android/RefBase.h"

namespace android {

class ABuffer : public RefBase {
 public:
  // Owns capacity bytes, zeroed; the range is the whole buffer.
  explicit ABuffer(size_t capacity);
  // Wraps memory it does not own; the caller keeps it alive.
  ABuffer(void* data, size_t capacity);

  uint8_t* base() { return m_data; }
  uint8_t* data() { return m_data + m_offset; }
  const uint8_t* data() const { return m_data + m_offset; }
  size_t capacity() const { return m_capacity; }
  size_t size() const { return m_size; }
  size_t offset() const { return m_offset; }
  // Refused (false, nothing changed) when the range leaves the capacity.
  bool setRange(size_t offset, size_t size);

 private:
  std::unique_ptr<uint8_t[]> m_owned;
  uint8_t* m_data = nullptr;
  size_t m_capacity = 0;
  size_t m_offset = 0;
  size_t m_size = 0;
};

}  // namespace android

#endif  // MEDIA_ABUFFER_H
