// Bounded reader over received bytes: knows how many bytes remain and fails
// instead of reading past the end. Every byte from the wire is read through
// it.
#ifndef RTPPAYLOAD_BYTEREADER_H
#define RTPPAYLOAD_BYTEREADER_H

#include <stddef.h>
#include <stdint.h>

namespace rtppayload {

class CByteReader {
 public:
  CByteReader(const uint8_t* data, size_t size) : m_pData(data), m_nLeft(data ? size : 0) {}

  size_t Remaining() const { return m_nLeft; }
  bool Empty() const { return m_nLeft == 0; }
  // The unread bytes; valid for Remaining() bytes.
  const uint8_t* Peek() const { return m_pData; }

  bool ReadU8(uint8_t& out) {
    if (m_nLeft < 1) return false;
    out = m_pData[0];
    Advance(1);
    return true;
  }
  bool ReadU16(uint16_t& out) {  // network order
    if (m_nLeft < 2) return false;
    out = static_cast<uint16_t>((m_pData[0] << 8) | m_pData[1]);
    Advance(2);
    return true;
  }
  bool Skip(size_t n) {
    if (m_nLeft < n) return false;
    Advance(n);
    return true;
  }
  // Hands out the next n bytes and moves past them.
  bool Take(size_t n, const uint8_t*& out) {
    if (m_nLeft < n) return false;
    out = m_pData;
    Advance(n);
    return true;
  }

 private:
  void Advance(size_t n) {
    m_pData += n;
    m_nLeft -= n;
  }

  const uint8_t* m_pData;
  size_t m_nLeft;
};

}  // namespace rtppayload

#endif  // RTPPAYLOAD_BYTEREADER_H
