/*
 * Reads bits, most significant first, from bytes it does not copy. The position is derived from
 * m_bitsLeft, and reading or skipping too far sets m_overRead.
 */
#include "media/ABitReader.h"

namespace android {

ABitReader::ABitReader(const uint8_t* data, size_t size)
    : m_data(data), m_size(data ? size : 0), m_bitsLeft(m_size * 8) {}

uint32_t ABitReader::getBits(size_t n) {
  uint32_t value = 0;
  if (getBitsGraceful(n, &value)) return value;
  m_overRead = true;
  if (n > 32) {
    m_bitsLeft = 0;
    return 0;
  }
  // What is left, shifted up as if the missing bits were zeros.
  size_t have = m_bitsLeft;
  getBitsGraceful(have, &value);
  // With bits 101 left, getBits(5) gives 10100, which is 20.
  return have == 0 ? 0 : value << (n - have);
}

bool ABitReader::getBitsGraceful(size_t n, uint32_t* out) {
  // Failure here consumes nothing and leaves m_overRead alone.
  if (n > 32 || n > m_bitsLeft) return false;
  uint32_t value = 0;
  size_t pos = m_size * 8 - m_bitsLeft;
  for (size_t i = 0; i < n; ++i, ++pos) {
    uint32_t bit = (m_data[pos >> 3] >> (7 - (pos & 7))) & 1u;
    value = (value << 1) | bit;
  }
  m_bitsLeft -= n;
  if (out) *out = value;
  return true;
}

void ABitReader::skipBits(size_t n) {
  if (n > m_bitsLeft) {
    m_bitsLeft = 0;
    m_overRead = true;
    return;
  }
  m_bitsLeft -= n;
}

const uint8_t* ABitReader::data() const {
  if (!m_data) return nullptr;
  // Rounds down to the byte holding the next unread bit.
  return m_data + (m_size * 8 - m_bitsLeft) / 8;
}

}  // namespace android
