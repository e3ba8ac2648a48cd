#include "AnnexB.h"

namespace android {
namespace media_internal {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Offset of the next 00 00 01 at or after from, or kNone.
size_t NextStartCode(const uint8_t* data, size_t size, size_t from) {
  for (size_t i = from; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
  }
  return kNone;
}

}  // namespace

int NalType(NalSyntax syntax, uint8_t header) {
  return syntax == NalSyntax::kH264 ? (header & 0x1F) : ((header >> 1) & 0x3F);
}

bool IsDroppedNal(NalSyntax syntax, uint8_t header) {
  int type = NalType(syntax, header);
  if (syntax == NalSyntax::kH264) return type == 6 || type == 9;
  return type == 35 || type == 39 || type == 40;
}

size_t AppendNormalized(NalSyntax syntax, const uint8_t* data, size_t size,
                        std::vector<uint8_t>* out) {
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  size_t written = 0;
  size_t code = NextStartCode(data, size, 0);
  while (code != kNone) {
    size_t start = code + 3;
    size_t next = NextStartCode(data, size, start);
    // The unit ends at the next start code (or the end of the data); zero
    // bytes in front of that code belong to no unit.
    size_t end = next == kNone ? size : next;
    while (end > start && data[end - 1] == 0) --end;
    if (end > start && !IsDroppedNal(syntax, data[start])) {
      out->insert(out->end(), kStartCode, kStartCode + 4);
      out->insert(out->end(), data + start, data + end);
      ++written;
    }
    code = next;
  }
  return written;
}

}  // namespace media_internal
}  // namespace android
