/*
 * Splits Annex-B byte streams into NAL units and reads picture sizes out of H.264 and H.265
 * sequence parameter sets. An H.264 SPS goes from FindAVCDimensions through MakeRbsp to
 * ParseAvcSps; an H.265 buffer is first walked with getNextNALUnit, by way of FindNALForHEVC, and
 * its SPS then goes through MakeRbsp to ParseHevcSps. Both parsers pull fields in bitstream order
 * from one ABitReader, so a field skipped with the wrong length shifts all that follow. Failure
 * travels as a value: parseUE gives kBadUE, a range check turns that into false, and the entry
 * point reports zero sizes. Nothing is kept between calls.
 */
#include "BitstreamParse.h"

#include <vector>

#include "qoz/QozLog.h"

namespace {

// Cannot collide with a decoded value: 31 leading zeros give at most (2^31 - 1) + (2^31 - 1) =
// 0xFFFFFFFE. Being the largest uint32_t, it also fails upper-bound tests such as "> 31", so those
// need no separate error check.
constexpr uint32_t kBadUE = 0xFFFFFFFFu;
constexpr int kMaxSide = 4096;

// The NAL unit without its emulation-prevention bytes: 00 00 03 followed by
// a byte below 4 loses the 03.
std::vector<uint8_t> MakeRbsp(const unsigned char* nal, size_t length) {
  std::vector<uint8_t> rbsp;
  rbsp.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    // 00 00 03 01 becomes 00 00 01. A 03 that is the last byte stays, because the byte after it
    // decides.
    if (i >= 2 && i + 1 < length && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 &&
        nal[i + 1] < 4 && rbsp.size() >= 2 && rbsp[rbsp.size() - 1] == 0 &&
        rbsp[rbsp.size() - 2] == 0) {
      continue;
    }
    rbsp.push_back(nal[i]);
  }
  return rbsp;
}

// se(v) from the bits of a ue(v).
int32_t parseSE(android::ABitReader* reader) {
  // Odd k is positive and even k negative or zero: 1, 2, 3, 4 give 1, -1, 2, -2. A failed read
  // counts as 0; callers find out through overRead().
  uint32_t k = parseUE(reader);
  if (k == kBadUE) return 0;
  return (k & 1) ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
}

// Passes over one scaling list of the H.264 SPS.
void SkipScalingList(android::ABitReader* reader, int size) {
  // Entries are coded as differences from the last one, starting at 8. Once next becomes 0 no more
  // bits belong to the list, so the remaining rounds must not read.
  int32_t last = 8, next = 8;
  for (int j = 0; j < size && !reader->overRead(); ++j) {
    // A delta far outside -128..127 (a damaged SPS) still wraps modulo 256,
    // computed wide enough not to overflow.
    if (next != 0) next = static_cast<int32_t>((static_cast<int64_t>(last) + parseSE(reader) + 256) & 0xFF);
    if (next != 0) last = next;
  }
}

// The profile_idc values whose SPS carries chroma format, bit depths and scaling lists. Leaving
// one out would make ParseAvcSps read those bits as the fields after them.
bool HasChromaFormat(uint32_t profile) {
  switch (profile) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 134: case 135: case 138: case 139: case 144:
      return true;
    default:
      return false;
  }
}

bool ValidSide(int64_t v) { return v >= 16 && v <= kMaxSide && (v & 1) == 0; }

struct AvcSize {
  // cropWidth and cropHeight are the sizes left after cropping, not the amounts cut off.
  int width, height, cropWidth, cropHeight;
  bool flag;
};

// Needs at least two bytes, which FindAVCDimensions ensures; the NAL header byte is stepped over.
// Writes out on success only.
bool ParseAvcSps(const std::vector<uint8_t>& rbsp, AvcSize* out) {
  android::ABitReader br(rbsp.data() + 1, rbsp.size() - 1);
  const uint32_t profile = br.getBits(8);
  br.skipBits(16);
  if (parseUE(&br) > 31) return false;  // seq_parameter_set_id
  // 4:2:0 is what the standard implies when the profile sends no chroma format.
  uint32_t chroma = 1;
  if (HasChromaFormat(profile)) {
    chroma = parseUE(&br);
    if (chroma > 3) return false;
    if (chroma == 3) br.skipBits(1);
    if (parseUE(&br) > 6 || parseUE(&br) > 6) return false;  // bit depths
    br.skipBits(1);
    if (br.getBits(1)) {
      for (int i = 0; i < (chroma == 3 ? 12 : 8); ++i) {
        // The first six lists are 4x4 (16 entries), the rest 8x8 (64).
        if (br.getBits(1)) SkipScalingList(&br, i < 6 ? 16 : 64);
      }
    }
  }
  if (parseUE(&br) > 12) return false;  // log2_max_frame_num_minus4
  const uint32_t pocType = parseUE(&br);
  if (pocType == 0) {
    if (parseUE(&br) > 12) return false;
  } else if (pocType == 1) {
    br.skipBits(1);
    parseUE(&br);
    parseUE(&br);
    const uint32_t cycle = parseUE(&br);
    if (cycle > 255) return false;
    // These offsets are signed, but se(v) and ue(v) have the same length in bits, so parseUE skips
    // them as well.
    for (uint32_t i = 0; i < cycle && !br.overRead(); ++i) parseUE(&br);
  } else if (pocType != 2) {
    return false;
  }
  parseUE(&br);  // max_num_ref_frames
  br.skipBits(1);
  const uint32_t widthMbs = parseUE(&br);
  const uint32_t heightMapUnits = parseUE(&br);
  const uint32_t frameMbsOnly = br.getBits(1);
  // Checked before the arithmetic: 255 is the largest value let through and gives 256 * 16 = 4096.
  // This also catches kBadUE.
  if (widthMbs >= kMaxSide / 16 || heightMapUnits >= kMaxSide / 16) return false;
  const int64_t width = (static_cast<int64_t>(widthMbs) + 1) * 16;
  // Without frame_mbs_only a map unit covers two macroblock rows. For 1088 lines, 67 with the flag
  // set gives 1 * 68 * 16, and 33 with it clear gives 2 * 34 * 16.
  const int64_t height = (2 - frameMbsOnly) * (static_cast<int64_t>(heightMapUnits) + 1) * 16;
  if (!frameMbsOnly) br.skipBits(1);
  br.skipBits(1);
  int64_t cropWidth = width, cropHeight = height;
  if (br.getBits(1)) {
    // Declarators are evaluated from left to right, which keeps the four reads in stream order; as
    // arguments of one call they would have no fixed order.
    const uint32_t left = parseUE(&br), right = parseUE(&br), top = parseUE(&br),
                   bottom = parseUE(&br);
    uint32_t unitX = 1, unitY = 2 - frameMbsOnly;
    // Crop offsets count chroma samples. For progressive 4:2:0 both units are 2, so bottom = 4
    // takes 8 lines off 1088 and leaves 1080.
    if (chroma != 0) {
      unitX = chroma == 3 ? 1 : 2;
      if (chroma == 1) unitY *= 2;
    }
    VE_LOG(1, "frame_crop = (%u, %u, %u, %u), cropUnitX = %u, cropUnitY = %u", left, right, top,
           bottom, unitX, unitY);
    if (left > kMaxSide || right > kMaxSide || top > kMaxSide || bottom > kMaxSide) return false;
    cropWidth = width - static_cast<int64_t>(unitX) * (left + right);
    cropHeight = height - static_cast<int64_t>(unitY) * (top + bottom);
  }
  const bool vui = br.getBits(1) != 0;
  // One overRead() test after the last field covers the plain getBits reads above, whose results
  // are not checked one by one.
  if (br.overRead() || !ValidSide(width) || !ValidSide(height) || !ValidSide(cropWidth) ||
      !ValidSide(cropHeight)) {
    return false;
  }
  *out = {static_cast<int>(width), static_cast<int>(height), static_cast<int>(cropWidth),
          static_cast<int>(cropHeight), !vui && pocType == 0};
  return true;
}

}  // namespace

uint32_t parseUE(android::ABitReader* reader) {
  // The bits 00101 have two leading zeros, then the marker 1, then 01: 1 + (4 - 1) = 4.
  int zeros = 0;
  while (reader->getBits(1) == 0) {
    if (reader->overRead() || ++zeros > 31) return kBadUE;
  }
  if (reader->overRead()) return kBadUE;
  if (zeros == 0) return 0;
  const uint32_t v = reader->getBits(static_cast<size_t>(zeros));
  if (reader->overRead()) return kBadUE;
  return v + ((1u << zeros) - 1);
}

void FindAVCDimensions(const unsigned char* sps, int length, int* width, int* height,
                       int* cropWidth, int* cropHeight, bool& flag) {
  AvcSize size{0, 0, 0, 0, false};
  // A null pointer or fewer than two bytes skips the parser and reports zeros without a log line.
  if (sps && length >= 2 && !ParseAvcSps(MakeRbsp(sps, static_cast<size_t>(length)), &size)) {
    VE_LOG(1, "[F#]SPS is truncated or out of range (%d bytes)", length);
    size = {0, 0, 0, 0, false};
  }
  if (width) *width = size.width;
  if (height) *height = size.height;
  if (cropWidth) *cropWidth = size.cropWidth;
  if (cropHeight) *cropHeight = size.cropHeight;
  flag = size.flag;
}

namespace {

constexpr unsigned long kNotFound = static_cast<unsigned long>(-1);

// Gives the index of the 00 00 01 itself. With a four-byte start code the extra zero lies before
// that index, and getNextNALUnit trims it off the preceding unit.
unsigned long FindStartCode(const unsigned char* p, unsigned long size, unsigned long from) {
  for (unsigned long i = from; i + 3 <= size; ++i) {
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
  }
  return kNotFound;
}

}  // namespace

int getNextNALUnit(const unsigned char** data, unsigned long* size, const unsigned char** nalStart,
                   unsigned long* nalSize, bool startCodeFollows) {
  *nalStart = nullptr;
  *nalSize = 0;
  const unsigned char* p = *data;
  const unsigned long n = p ? *size : 0;
  if (n < 3) return -11;
  const unsigned long i = FindStartCode(p, n, 0);
  // The last two bytes are kept because they may be the first zeros of a start code that continues
  // in the caller's next data.
  if (i == kNotFound) {
    *data = p + (n - 2);
    *size = 2;
    return -11;
  }
  const unsigned long begin = i + 3;
  if (begin >= n) return -11;  // a start code with no unit behind it yet
  unsigned long e = FindStartCode(p, n, begin);
  // Without a second start code the unit may still be growing. Unless startCodeFollows says the
  // data is complete, -11 is returned with data and size untouched, so the caller can append and
  // retry.
  const bool atEnd = e == kNotFound;
  if (atEnd) {
    if (!startCodeFollows) return -11;
    e = n;
  }
  // At least the header byte, also when the next start code follows at once.
  unsigned long end = e > begin ? e : begin + 1;
  while (end > begin + 1 && p[end - 1] == 0) --end;
  *nalStart = p + begin;
  *nalSize = end - begin;
  // Null tells the caller's loop to stop. Otherwise data points at the next start code, not behind
  // it, since the next call searches for it again.
  if (atEnd || n - (e + 3) <= 1) {
    *data = nullptr;
    *size = 0;
  } else {
    *data = p + e;
    *size = n - e;
  }
  return 0;
}

android::sp<android::ABuffer> FindNALForHEVC(const unsigned char* data, unsigned long size,
                                              unsigned type) {
  const unsigned char* p = data;
  unsigned long left = data ? size : 0;
  const unsigned char* nal;
  unsigned long nalSize;
  // Passing true lets the last unit count although no start code follows it.
  while (p && getNextNALUnit(&p, &left, &nal, &nalSize, true) == 0) {
    // The type is in bits 1 to 6 of the first header byte: 0x42 >> 1 = 33, an SPS. A returned unit
    // has at least one byte, so nal[0] exists.
    if (((nal[0] >> 1) & 0x3F) == type) {
      android::sp<android::ABuffer> copy = new android::ABuffer(nalSize);
      std::copy(nal, nal + nalSize, copy->data());
      return copy;
    }
  }
  return nullptr;
}

namespace {

struct HevcSize {
  int width, height;
  bool window;
  int left, right, top, bottom;
};

bool ParseHevcSps(const std::vector<uint8_t>& rbsp, HevcSize* out) {
  if (rbsp.size() < 3) return false;
  // An H.265 NAL header has two bytes, hence the three-byte minimum above.
  android::ABitReader br(rbsp.data() + 2, rbsp.size() - 2);
  br.skipBits(4);
  const uint32_t subLayers = br.getBits(3);
  if (subLayers > 6) return false;
  // One nesting flag, then the general profile (88 bits) and level (8 bits).
  br.skipBits(1 + 96);
  if (subLayers > 0) {
    bool profile[8], level[8];
    for (uint32_t i = 0; i < subLayers; ++i) {
      profile[i] = br.getBits(1) != 0;
      level[i] = br.getBits(1) != 0;
    }
    // The flag pairs are padded to eight entries: with 2 sub-layers, 4 flag bits and 12 padding
    // bits. The padding exists only when there is at least one sub-layer.
    br.skipBits(2 * (8 - subLayers));
    for (uint32_t i = 0; i < subLayers; ++i) {
      if (profile[i]) br.skipBits(88);
      if (level[i]) br.skipBits(8);
    }
  }
  if (parseUE(&br) > 15) return false;  // sps_seq_parameter_set_id
  const uint32_t chroma = parseUE(&br);
  if (chroma > 3) return false;
  if (chroma == 3) br.skipBits(1);
  const uint32_t width = parseUE(&br), height = parseUE(&br);
  HevcSize s{static_cast<int>(width), static_cast<int>(height), false, 0, 0, 0, 0};
  if (br.getBits(1)) {
    const uint32_t l = parseUE(&br), r = parseUE(&br), t = parseUE(&br), b = parseUE(&br);
    if (l > kMaxSide || r > kMaxSide || t > kMaxSide || b > kMaxSide) return false;
    s.window = true;
    s.left = static_cast<int>(l);
    s.right = static_cast<int>(r);
    s.top = static_cast<int>(t);
    s.bottom = static_cast<int>(b);
    VE_LOG(1, "HEVC : l = %d r = %d t = %d b = %d", s.left, s.right, s.top, s.bottom);
  }
  // Unlike H.264, the size is coded directly in luma samples. The window offsets are doubled below
  // to reach the same unit.
  if (br.overRead() || !ValidSide(width) || !ValidSide(height)) return false;
  // The shown picture must stay a valid size too.
  if (!ValidSide(static_cast<int64_t>(width) - 2 * (int64_t{s.left} + s.right)) ||
      !ValidSide(static_cast<int64_t>(height) - 2 * (int64_t{s.top} + s.bottom))) {
    return false;
  }
  *out = s;
  return true;
}

}  // namespace

void MakeHEVCCodecSpecificData(const unsigned char* data, unsigned long size, int* width,
                               int* height, int* left, int* right, int* top, int* bottom) {
  android::sp<android::ABuffer> sps = FindNALForHEVC(data, size, 33);
  if (!sps) {
    VE_LOG(1, "[F#]can't find sps_nut");
    return;
  }
  HevcSize s{0, 0, false, 0, 0, 0, 0};
  if (!ParseHevcSps(MakeRbsp(sps->data(), sps->size()), &s)) {
    VE_LOG(1, "[F#]SPS is truncated or out of range (%d bytes)", static_cast<int>(sps->size()));
    s = {0, 0, false, 0, 0, 0, 0};
  }
  if (width) *width = s.width;
  if (height) *height = s.height;
  // Offsets stay as the caller set them when there is no window, so a caller that subtracts them
  // must preset them to 0, as GetResolution does.
  if (s.window) {
    if (left) *left = s.left;
    if (right) *right = s.right;
    if (top) *top = s.top;
    if (bottom) *bottom = s.bottom;
  }
  VE_LOG(1, "HEVC : width = %d height = %d", s.width, s.height);
}
