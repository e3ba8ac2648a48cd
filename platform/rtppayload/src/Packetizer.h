// Packetiser: the part every payload format shares (the packet buffer, the
// header room, the marker and the notice) and the shape of a format's
// payload cutter.
#ifndef RTPPAYLOAD_PACKETIZER_H
#define RTPPAYLOAD_PACKETIZER_H

#include <atomic>
#include <memory>
#include <stddef.h>
#include <stdint.h>

#include "rtppayload/rtp_payload.h"

namespace rtppayload {

// Room the CVO header extension takes on a frame's last packet.
constexpr uint32_t kCvoExtensionBytes = 8;
// Kept free behind every payload for the SRTP tag, the MKI and the
// roll-over trailer.
constexpr uint32_t kTrailerRoom = 32;
// Smallest payload limit that still leaves room for data behind any
// payload header.
constexpr uint32_t kMinPayload = 64;

// Builds one packet at a time in the caller's buffer and hands it over.
class CPacketWriter {
 public:
  CPacketWriter(uint8_t* buffer, uint32_t bufferSize, uint32_t headerRoom,
                RTP_PACK_CALLBACK callback, void* user, void* handle);

  // The unit whose payloads follow.
  void BeginUnit(const RTP_MEDIA_DSC& unit) { m_pUnit = &unit; }
  // One payload: a payload header of headerSize bytes, then size bytes of
  // the unit. last: the unit's final payload.
  void Emit(const uint8_t* header, size_t headerSize, const uint8_t* data, size_t size, bool last);

 private:
  uint8_t* const m_pBuffer;
  const uint32_t m_nHeaderRoom;
  const uint32_t m_nPayloadRoom;
  const RTP_PACK_CALLBACK m_fpCallback;
  void* const m_pUser;
  void* const m_pHandle;
  const RTP_MEDIA_DSC* m_pUnit = nullptr;
};

// One payload format's sending side.
class CPackFormat {
 public:
  virtual ~CPackFormat() = default;
  // Cuts the unit into payloads of at most maxPayload bytes; false (and
  // nothing sent) when the unit is unusable.
  virtual bool Pack(const uint8_t* data, size_t size, size_t maxPayload, CPacketWriter& out) = 0;
};

class CRtpPacketizer {
 public:
  CRtpPacketizer(std::unique_ptr<CPackFormat> format, const RTP_PACK_PARAM_S& param,
                 uint32_t maxPayload, RTP_PACK_CALLBACK callback, void* user, void* handle);

  int Put(const RTP_MEDIA_DSC& unit);
  void SetMaxPayload(uint32_t size) { m_nMaxPayload = size; }

 private:
  std::unique_ptr<CPackFormat> m_pFormat;
  CPacketWriter m_writer;
  // Written by the rate control's thread, read by the encoder's.
  std::atomic<uint32_t> m_nMaxPayload;
};

// The largest payload a buffer of bufferSize with headerRoom in front holds.
uint32_t PayloadRoom(uint32_t bufferSize, uint32_t headerRoom);

}  // namespace rtppayload

#endif  // RTPPAYLOAD_PACKETIZER_H
