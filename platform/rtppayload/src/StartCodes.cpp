/*
 * Locates start codes in encoded video, using memchr to jump between candidate bytes. The spans
 * SplitAnnexB yields point into the caller's data and live only as long as it does.
 */
#include "StartCodes.h"

#include <string.h>

namespace rtppayload {

namespace {

// Offset of the next 00 00 01 at or after from, or size.
size_t FindStartCode(const uint8_t* data, size_t size, size_t from) {
  // The search is for the 01 byte, so it begins two further on; both zeros then lie at or after
  // from.
  size_t pos = from + 2;
  while (pos < size) {
    const void* one = memchr(data + pos, 1, size - pos);
    if (!one) return size;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(one) - data);
    if (data[pos - 1] == 0 && data[pos - 2] == 0) return pos - 2;
    pos += 1;
  }
  return size;
}

}  // namespace

bool SplitAnnexB(const uint8_t* data, size_t size, std::vector<ByteSpan>& nals) {
  nals.clear();
  size_t lead = 0;
  while (lead < size && data[lead] == 0) ++lead;
  if (lead < 2 || lead >= size || data[lead] != 1) return false;

  size_t begin = lead + 1;
  while (begin < size) {
    size_t end = FindStartCode(data, size, begin);
    // Taken before end is trimmed: in 00 00 01 65 AA 00 00 00 01 41, end is 6 and next 9, then
    // trimming leaves the unit 65 AA.
    const size_t next = end == size ? size : end + 3;
    while (end > begin && data[end - 1] == 0) --end;  // trailing zeros and a 4-byte code's lead
    if (end > begin) nals.push_back(ByteSpan{data + begin, end - begin});
    begin = next;
  }
  return true;
}

void FindH263StartCodes(const uint8_t* data, size_t size, std::vector<size_t>& offsets) {
  offsets.clear();
  // A code at offset 0 is not listed.
  size_t pos = 1;
  while (pos + 2 < size) {
    const void* zero = memchr(data + pos, 0, size - pos - 2);
    if (!zero) return;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(zero) - data);
    if (IsH263StartCode(data, size, pos)) {
      offsets.push_back(pos);
      pos += 3;
    } else {
      pos += 1;
    }
  }
}

}  // namespace rtppayload
