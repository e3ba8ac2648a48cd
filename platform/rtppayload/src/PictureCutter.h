// Cutting an H.263 or H.263+ picture into packets: each packet starts at a
// start code where one lies within reach, so that a lost packet costs only
// the GOBs or slices it carried; a stretch longer than a packet between two
// start codes is split at byte boundaries.
#ifndef RTPPAYLOAD_PICTURECUTTER_H
#define RTPPAYLOAD_PICTURECUTTER_H

#include <stddef.h>
#include <stdint.h>
#include <vector>

#include "StartCodes.h"

namespace rtppayload {

struct PictureSlice {
  size_t offset;
  size_t size;
  bool atStartCode;  // begins with a byte-aligned start code
  bool last;
};

// capacityAtCode / capacity: picture bytes one packet may carry when it
// starts at a start code / elsewhere (both at least 3). emit(PictureSlice).
template <class Emit>
void CutPicture(const uint8_t* data, size_t size, size_t capacityAtCode, size_t capacity,
                std::vector<size_t>& codes, Emit emit) {
  FindH263StartCodes(data, size, codes);
  size_t next = 0;  // first code after the packet's start
  size_t pos = 0;
  while (pos < size) {
    const bool atCode = IsH263StartCode(data, size, pos);
    const size_t reach = pos + (atCode ? capacityAtCode : capacity);
    size_t end = size;
    if (reach < size) {
      end = reach;
      while (next < codes.size() && codes[next] <= pos) ++next;
      size_t furthest = next;
      while (furthest < codes.size() && codes[furthest] <= reach) ++furthest;
      if (furthest > next) end = codes[furthest - 1];
    }
    emit(PictureSlice{pos, end - pos, atCode, end == size});
    pos = end;
  }
}

}  // namespace rtppayload

#endif  // RTPPAYLOAD_PICTURECUTTER_H
