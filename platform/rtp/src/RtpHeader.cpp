/*
 * Turns header fields into the leading bytes of an RTP packet and back, and finds single elements
 * in a header extension. RtpHeaderSize counts what WriteRtpHeader will emit, so a caller can check
 * for room before writing. ParseRtpHeader yields pointers into the packet, not copies, so the
 * packet must outlive the result. Its extension profile, data and length are what FindExtElement
 * then walks.
 */
#include "RtpHeader.h"

#include "bytes/ByteIO.h"

namespace rtpstack {

using ve::CByteReader;
using ve::CByteWriter;

size_t RtpHeaderSize(const CRtpHeaderOut& h) {
  // Two extension words give 12 + 4 + 8 = 24 bytes.
  return kRtpFixedHeader + (h.extWords > 0 ? 4u + 4u * static_cast<size_t>(h.extWords) : 0u);
}

bool WriteRtpHeader(const CRtpHeaderOut& h, uint8_t* out, size_t capacity) {
  CByteWriter w(out, capacity);
  const bool ext = h.extWords > 0;
  // Version 2 with no padding and no CSRCs: 0x80, or 0x90 with an extension.
  w.U8(0x80u | (ext ? 0x10u : 0u));
  w.U8((h.marker ? 0x80u : 0u) | (h.payloadType & 0x7Fu));
  w.U16(h.seq);
  w.U32(h.timestamp);
  w.U32(h.ssrc);
  if (ext) {
    w.U16(h.extProfile);
    w.U16(static_cast<uint32_t>(h.extWords));
    if (h.extData) {
      w.Bytes(h.extData, 4u * static_cast<size_t>(h.extWords));
    } else {
      w.Zeros(4u * static_cast<size_t>(h.extWords));
    }
  }
  return w.Ok();
}

bool ParseRtpHeader(const uint8_t* data, size_t length, CRtpHeaderIn& out) {
  out = CRtpHeaderIn();
  CByteReader r(data, length);
  uint8_t b0 = 0, b1 = 0;
  if (!r.U8(b0) || !r.U8(b1) || !r.U16(out.seq) || !r.U32(out.timestamp) || !r.U32(out.ssrc)) {
    return false;
  }
  out.version = static_cast<uint8_t>(b0 >> 6);
  if (out.version != 2) return false;
  const bool padding = (b0 & 0x20) != 0;
  out.extension = (b0 & 0x10) != 0;
  out.csrcCount = b0 & 0x0F;
  out.marker = (b1 & 0x80) != 0;
  out.payloadType = b1 & 0x7F;
  for (uint8_t i = 0; i < out.csrcCount; ++i) {
    if (!r.U32(out.csrc[i])) return false;
  }
  if (out.extension) {
    uint16_t words = 0;
    if (!r.U16(out.extProfile) || !r.U16(words)) return false;
    out.extLength = 4u * words;
    if (!r.Bytes(out.extLength, out.extData)) return false;
  }
  out.headerLength = r.Position();
  size_t rest = r.Remaining();
  if (padding) {
    if (rest == 0) return false;
    out.paddingLength = data[length - 1];
    // The last byte counts itself among the padding, so 0 is invalid. With 100 bytes left and a
    // count of 4 the payload is 96; a count of 100 leaves an empty payload and is accepted.
    if (out.paddingLength == 0 || out.paddingLength > rest) return false;
    rest -= out.paddingLength;
  }
  out.payload = data + out.headerLength;
  out.payloadLength = rest;
  out.packetLength = length;
  return true;
}

namespace {

// One element of either form: id, data. False at the end or on a bad length.
bool NextElement(CByteReader& r, bool twoByte, int& id, const uint8_t*& data, size_t& len,
                 bool& malformed) {
  while (r.Remaining() > 0) {
    uint8_t head = 0;
    r.U8(head);
    if (head == 0) continue;  // padding between elements
    if (twoByte) {
      uint8_t l = 0;
      if (!r.U8(l)) break;
      id = head;
      len = l;
    } else {
      // The low four bits hold the length minus one: 0x32 is id 3 with 3 bytes.
      id = head >> 4;
      // malformed stays false, so an id not found before this point is reported as absent.
      if (id == 15) return false;  // reserved id: stop reading
      len = static_cast<size_t>(head & 0x0F) + 1u;
    }
    if (!r.Bytes(len, data)) break;
    return true;
  }
  // A break above follows a read that ran out of data, which leaves the reader not Ok; a plain end
  // leaves it Ok.
  malformed = !r.Ok();
  return false;
}

}  // namespace

ExtResult FindExtElement(uint16_t profile, const uint8_t* data, size_t length, int id,
                         const uint8_t*& element, size_t& elementLength) {
  bool twoByte = false;
  if (profile == kExtProfileOneByte) {
    if (id < 1 || id > 14) return ExtResult::kAbsent;
  } else if ((profile & kExtProfileTwoByteMask) == kExtProfileTwoByte) {
    twoByte = true;
    if (id < 1 || id > 255) return ExtResult::kAbsent;
  } else {
    return ExtResult::kAbsent;
  }
  CByteReader r(data, length);
  int elemId = 0;
  const uint8_t* elemData = nullptr;
  size_t elemLen = 0;
  bool malformed = false;
  // The first match wins, so a duplicate or damage behind it goes unnoticed.
  while (NextElement(r, twoByte, elemId, elemData, elemLen, malformed)) {
    if (elemId == id) {
      element = elemData;
      elementLength = elemLen;
      return ExtResult::kFound;
    }
  }
  return malformed ? ExtResult::kMalformed : ExtResult::kAbsent;
}

}  // namespace rtpstack
