// Bounded big-endian reader and writer: every byte from the wire goes
// through CByteReader, every byte written for the wire through CByteWriter. A
// read or write past the end fails, leaves the position alone and makes Ok()
// false for good, so a chain of reads can be checked once at its end.
#ifndef BYTES_BYTEIO_H
#define BYTES_BYTEIO_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ve {

class CByteReader {
 public:
  CByteReader(const uint8_t* data, size_t size) : m_data(data), m_size(data ? size : 0) {}

  bool Ok() const { return m_ok; }
  size_t Remaining() const { return m_size - m_pos; }
  bool Empty() const { return m_pos == m_size; }
  size_t Position() const { return m_pos; }
  const uint8_t* Current() const { return m_data + m_pos; }

  bool U8(uint8_t& v) { return Take(1) ? (v = m_data[m_pos - 1], true) : false; }
  bool U16(uint16_t& v) {
    if (!Take(2)) return false;
    const uint8_t* p = m_data + m_pos - 2;
    v = static_cast<uint16_t>(p[0] << 8 | p[1]);
    return true;
  }
  bool U32(uint32_t& v) {
    if (!Take(4)) return false;
    const uint8_t* p = m_data + m_pos - 4;
    v = static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
        static_cast<uint32_t>(p[2]) << 8 | p[3];
    return true;
  }
  bool Skip(size_t n) { return Take(n); }
  // A view of the next n bytes, consumed.
  bool Bytes(size_t n, const uint8_t*& out) {
    if (!Take(n)) return false;
    out = m_data + m_pos - n;
    return true;
  }
  // A reader over the next n bytes, consumed from this one.
  bool Sub(size_t n, CByteReader& out) {
    const uint8_t* p = nullptr;
    if (!Bytes(n, p)) return false;
    out = CByteReader(p, n);
    return true;
  }

 private:
  bool Take(size_t n) {
    if (!m_ok || n > m_size - m_pos) {
      m_ok = false;
      return false;
    }
    m_pos += n;
    return true;
  }

  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
  bool m_ok = true;
};

class CByteWriter {
 public:
  CByteWriter(uint8_t* data, size_t capacity) : m_data(data), m_cap(data ? capacity : 0) {}

  bool Ok() const { return m_ok; }
  size_t Size() const { return m_pos; }
  size_t Remaining() const { return m_cap - m_pos; }
  uint8_t* At(size_t pos) { return m_data + pos; }

  bool U8(uint32_t v) {
    if (!Take(1)) return false;
    m_data[m_pos - 1] = static_cast<uint8_t>(v);
    return true;
  }
  bool U16(uint32_t v) {
    if (!Take(2)) return false;
    Put16(m_pos - 2, v);
    return true;
  }
  bool U32(uint32_t v) {
    if (!Take(4)) return false;
    uint8_t* p = m_data + m_pos - 4;
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return true;
  }
  bool Bytes(const void* src, size_t n) {
    if (!Take(n)) return false;
    if (n) std::memcpy(m_data + m_pos - n, src, n);
    return true;
  }
  bool Zeros(size_t n) {
    if (!Take(n)) return false;
    std::memset(m_data + m_pos - n, 0, n);
    return true;
  }
  // Rewrites two bytes already written (a length field).
  void Put16(size_t pos, uint32_t v) {
    if (pos + 2 > m_pos) return;
    m_data[pos] = static_cast<uint8_t>(v >> 8);
    m_data[pos + 1] = static_cast<uint8_t>(v);
  }
  // Forgets everything from pos on (a message that turned out empty).
  void Truncate(size_t pos) {
    if (pos <= m_pos) m_pos = pos;
  }

 private:
  bool Take(size_t n) {
    if (!m_ok || n > m_cap - m_pos) {
      m_ok = false;
      return false;
    }
    m_pos += n;
    return true;
  }

  uint8_t* m_data;
  size_t m_cap;
  size_t m_pos = 0;
  bool m_ok = true;
};

}  // namespace ve

#endif  // BYTES_BYTEIO_H
