// Reads a byte range bit by bit, most significant bit first. It never reads
// past the range: a read that would gives 0 for the missing bits, consumes
// what was left and marks the reader over-read for good.
#ifndef MEDIA_ABITREADER_H
#define MEDIA_ABITREADER_H

#include <cstddef>
#include <cstdint>

namespace android {

class ABitReader {
 public:
  ABitReader(const uint8_t* data, size_t size);

  // n from 0 to 32; more than 32 gives 0 and marks the reader over-read.
  uint32_t getBits(size_t n);
  // Like getBits, but false (nothing consumed, not marked) when fewer than n
  // bits remain or n is above 32.
  bool getBitsGraceful(size_t n, uint32_t* out);
  void skipBits(size_t n);
  size_t numBitsLeft() const { return m_bitsLeft; }
  bool overRead() const { return m_overRead; }
  // The byte holding the next bit, or the end of the range.
  const uint8_t* data() const;

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_bitsLeft;
  bool m_overRead = false;
};

}  // namespace android

#endif  // MEDIA_ABITREADER_H
