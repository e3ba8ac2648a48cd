/*
 * Turns encoded units into packet payloads, one at a time, in a single caller-supplied buffer. Put
 * hands the writer the unit and then lets the format cut it; the format calls Emit for each piece,
 * and Emit runs the callback before returning. Each Emit overwrites the same buffer, so a callback
 * that needs the bytes later has to copy them. BeginUnit must come before Emit, which reads the
 * marker, CVO and capture time from the unit.
 */
#include "Packetizer.h"

#include <string.h>

#include "qoz/QozLog.h"

namespace rtppayload {

uint32_t PayloadRoom(uint32_t bufferSize, uint32_t headerRoom) {
  // Summed in 64 bits so that a huge headerRoom cannot wrap round. A 1500-byte buffer with
  // headerRoom 12 leaves 1500 - 12 - 8 - 32 = 1448.
  const uint64_t reserved = uint64_t{headerRoom} + kCvoExtensionBytes + kTrailerRoom;
  return bufferSize > reserved ? static_cast<uint32_t>(bufferSize - reserved) : 0;
}

CPacketWriter::CPacketWriter(uint8_t* buffer, uint32_t bufferSize, uint32_t headerRoom,
                             RTP_PACK_CALLBACK callback, void* user, void* handle)
    : m_pBuffer(buffer),
      m_nHeaderRoom(headerRoom),
      m_nPayloadRoom(PayloadRoom(bufferSize, headerRoom)),
      m_fpCallback(callback),
      m_pUser(user),
      m_pHandle(handle) {}

void CPacketWriter::Emit(const uint8_t* header, size_t headerSize, const uint8_t* data,
                         size_t size, bool last) {
  if (headerSize + size > m_nPayloadRoom) {  // a cutter's fault; never write past the buffer
    VE_LOG(1, "[F#]payload of %zu bytes does not fit, dropped", headerSize + size);
    return;
  }
  const bool marker = last && m_pUnit->nMarker != 0;
  // The transport writes the header, and on a marked packet with CVO on the
  // extension too, into the room in front of the payload.
  const uint32_t room = m_nHeaderRoom + ((marker && m_pUnit->nCvoFlag) ? kCvoExtensionBytes : 0);
  // The payload moves back 8 bytes on a marked CVO packet; it still fits because PayloadRoom
  // reserves those bytes for every packet.
  uint8_t* payload = m_pBuffer + room;
  if (headerSize) memcpy(payload, header, headerSize);
  if (size) memcpy(payload + headerSize, data, size);

  RTP_PACK_NOTIFY_S notice;
  memset(&notice, 0, sizeof(notice));
  notice.nLength = static_cast<int32_t>(headerSize + size);
  notice.pBuffer = m_pBuffer;
  notice.pPayload = payload;
  notice.headerRoom = room;
  notice.nMarker = marker ? 1 : 0;
  notice.cvo = static_cast<uint8_t>(m_pUnit->nCvo);
  notice.nTimestamp = static_cast<uint64_t>(m_pUnit->nCaptureTime);
  if (m_fpCallback) m_fpCallback(m_pHandle, RTP_PACK_NOTIFY_PACKET, m_pUser, &notice);
}

CRtpPacketizer::CRtpPacketizer(std::unique_ptr<CPackFormat> format, const RTP_PACK_PARAM_S& param,
                               uint32_t maxPayload, RTP_PACK_CALLBACK callback, void* user,
                               void* handle)
    : m_pFormat(std::move(format)),
      m_writer(param.buffer, param.bufferSize, param.headerRoom, callback, user, handle),
      m_nMaxPayload(maxPayload) {}

int CRtpPacketizer::Put(const RTP_MEDIA_DSC& unit) {
  if (!unit.pData || unit.nLength <= 0) {
    VE_LOG(1, "[F#]rtp_pack_put: empty unit (%p, %d)", static_cast<const void*>(unit.pData),
           unit.nLength);
    return -1;
  }
  m_writer.BeginUnit(unit);
  // The limit is loaded once per unit, so a change from another thread takes effect at the next
  // Put.
  if (!m_pFormat->Pack(unit.pData, static_cast<size_t>(unit.nLength), m_nMaxPayload.load(),
                       m_writer)) {
    VE_LOG(1, "[F#]rtp_pack_put: unit of %d bytes refused", unit.nLength);
    return -1;
  }
  return 0;
}

}  // namespace rtppayload
