// RTCP field encodings shared by the compound writer and reader: packet
// types, NTP time, the TMMBR exponent/mantissa form (RFC 5104 4.2.1) and the
// generic NACK PID/BLP form (RFC 4585 6.2.1).
#ifndef RTP_SRC_RTCPFORMAT_H
#define RTP_SRC_RTCPFORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtpstack {

enum : uint8_t {
  kPtSr = 200,
  kPtRr = 201,
  kPtSdes = 202,
  kPtBye = 203,
  kPtApp = 204,
  kPtRtpfb = 205,
  kPtPsfb = 206,
};
enum : uint8_t { kFmtNack = 1, kFmtTmmbr = 3, kFmtTmmbn = 4 };
enum : uint8_t { kFmtPli = 1, kFmtSli = 2, kFmtRpsi = 3, kFmtFir = 4 };

// NTP time of a time of day given in microseconds since 1970.
struct CNtpTime {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
  // The middle 32 bits (1/65536 s), as LSR, DLSR and the RTT use them.
  uint32_t Short() const { return seconds << 16 | fraction >> 16; }
};
CNtpTime NtpFromMicros(uint64_t microsSince1970);
// The platform time of day (virtual while the virtual clock runs).
uint64_t TimeOfDayMicros();

// Maximum bit rate as a 6-bit exponent and 17-bit mantissa (bps = m << e),
// with the smallest exponent that fits.
void EncodeBitrate(uint64_t bps, uint8_t& exponent, uint32_t& mantissa);
uint64_t DecodeBitrate(uint8_t exponent, uint32_t mantissa);  // saturates

// Sorts sequence numbers in wrap-aware order around the first of them and
// removes repeats.
void SortSequenceNumbers(std::vector<uint16_t>& seqs);

struct CNackFci {
  uint16_t pid;
  uint16_t blp;
};
// PID/BLP items for sorted, unique sequence numbers (each item covers its PID
// and the 16 numbers after it).
std::vector<CNackFci> PackNack(const std::vector<uint16_t>& sorted);
// The sequence numbers one item stands for, in order; at most `room` are
// written to out. Returns how many were written.
size_t ExpandNack(const CNackFci& fci, uint32_t* out, size_t room);

}  // namespace rtpstack

#endif  // RTP_SRC_RTCPFORMAT_H
