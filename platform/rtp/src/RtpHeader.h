// The RTP fixed header (RFC 3550 section 5.1) and RFC 8285 header
// extension elements: writing and bounded parsing, free of session state.
#ifndef RTP_SRC_RTPHEADER_H
#define RTP_SRC_RTPHEADER_H

#include <cstddef>
#include <cstdint>

namespace rtpstack {

enum : size_t { kRtpFixedHeader = 12 };
enum : uint16_t { kExtProfileOneByte = 0xBEDE, kExtProfileTwoByteMask = 0xFFF0,
                  kExtProfileTwoByte = 0x1000 };

struct CRtpHeaderOut {
  uint8_t payloadType = 0;
  bool marker = false;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint16_t extProfile = 0;
  const uint8_t* extData = nullptr;  // 4 x extWords bytes
  int extWords = 0;                  // 0: no extension
};

// Header bytes that WriteRtpHeader writes for these fields.
size_t RtpHeaderSize(const CRtpHeaderOut& h);
// Writes the header at out; false when it does not fit in capacity.
bool WriteRtpHeader(const CRtpHeaderOut& h, uint8_t* out, size_t capacity);

struct CRtpHeaderIn {
  uint8_t version = 0;
  bool extension = false;
  uint8_t csrcCount = 0;
  bool marker = false;
  uint8_t payloadType = 0;
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t csrc[15] = {};
  uint16_t extProfile = 0;
  const uint8_t* extData = nullptr;  // behind the 4-byte extension header
  size_t extLength = 0;              // bytes
  size_t headerLength = 0;
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  uint8_t paddingLength = 0;
  size_t packetLength = 0;
};

// Parses one whole packet: version 2, CSRCs, extension and padding inside the
// packet, padding count at least 1. False for anything else.
bool ParseRtpHeader(const uint8_t* data, size_t length, CRtpHeaderIn& out);

enum class ExtResult { kFound, kAbsent, kMalformed };
// Looks up element id in the extension data of the given profile (one-byte
// 0xBEDE or two-byte 0x100x form; any other profile has no elements).
ExtResult FindExtElement(uint16_t profile, const uint8_t* data, size_t length, int id,
                         const uint8_t*& element, size_t& elementLength);

}  // namespace rtpstack

#endif  // RTP_SRC_RTPHEADER_H
