/*
 * Converts between host values and RTCP field forms: NTP time, exponent/mantissa bit rates and
 * NACK items. Sequence arithmetic is done in 16 bits throughout so that it survives the wrap, and
 * PackNack relies on the order SortSequenceNumbers produces.
 */
#include "RtcpFormat.h"

#include <algorithm>

#include "qoz/qoz.h"

namespace rtpstack {

namespace {
constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800ull;  // 1900 to 1970
}

CNtpTime NtpFromMicros(uint64_t micros) {
  CNtpTime t;
  t.seconds = static_cast<uint32_t>(micros / 1000000u + kNtpEpochOffsetSeconds);
  // The remainder is below 2^20, so the shift by 32 fits in 64 bits; 500000 us gives 0x80000000,
  // half a second.
  t.fraction = static_cast<uint32_t>(((micros % 1000000u) << 32) / 1000000u);
  return t;
}

uint64_t TimeOfDayMicros() {
  QOZTimeVal tv{};
  QOZGetTimeOfDay(&tv);
  return tv.tv_sec * 1000000u + tv.tv_usec;
}

// Bits shifted out are lost, so the rate rounds down. 1000000 bps needs e = 3, giving mantissa
// 125000.
void EncodeBitrate(uint64_t bps, uint8_t& exponent, uint32_t& mantissa) {
  uint8_t e = 0;
  while (e < 63 && (bps >> e) > 0x1FFFFu) ++e;
  exponent = e;
  mantissa = static_cast<uint32_t>(bps >> e) & 0x1FFFFu;
}

uint64_t DecodeBitrate(uint8_t exponent, uint32_t mantissa) {
  mantissa &= 0x1FFFFu;
  // Tested before the exponent, so a zero mantissa means 0 even where a large exponent would
  // saturate.
  if (mantissa == 0) return 0;
  if (exponent > 46) return UINT64_MAX;  // 17 + 46 bits is the most that fits
  return static_cast<uint64_t>(mantissa) << exponent;
}

void SortSequenceNumbers(std::vector<uint16_t>& seqs) {
  if (seqs.empty()) return;
  // Keys relative to half a cycle before the first number: numbers up to
  // 32768 either side of it keep their order across the wrap.
  const uint16_t base = static_cast<uint16_t>(seqs.front() - 0x8000u);
  // With 65535 first, base is 32767: 65535 gets key 32768 and 0 gets 32769, so 0 sorts after it.
  auto key = [base](uint16_t s) { return static_cast<uint16_t>(s - base); };
  std::sort(seqs.begin(), seqs.end(), [&](uint16_t a, uint16_t b) { return key(a) < key(b); });
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
}

std::vector<CNackFci> PackNack(const std::vector<uint16_t>& sorted) {
  std::vector<CNackFci> out;
  for (uint16_t s : sorted) {
    if (!out.empty()) {
      // The 16-bit difference crosses the wrap: 1 after PID 65535 gives delta 2, which sets bit 1.
      const uint16_t delta = static_cast<uint16_t>(s - out.back().pid);
      if (delta >= 1 && delta <= 16) {
        out.back().blp = static_cast<uint16_t>(out.back().blp | (1u << (delta - 1)));
        continue;
      }
    }
    out.push_back(CNackFci{s, 0});
  }
  return out;
}

size_t ExpandNack(const CNackFci& fci, uint32_t* out, size_t room) {
  size_t n = 0;
  if (n < room) out[n++] = fci.pid;
  for (unsigned bit = 0; bit < 16 && n < room; ++bit) {
    if (fci.blp & (1u << bit)) out[n++] = static_cast<uint16_t>(fci.pid + bit + 1);
  }
  return n;
}

}  // namespace rtpstack
