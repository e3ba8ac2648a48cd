/*
 * Wraps the packetiser and the depacketiser for the tests and makes up the units they are fed.
 * Each sink passes itself as the user pointer at creation, and its static callback turns that back
 * into the object and copies what the library reports into a vector. Tests call Put and then read
 * that vector, so they rely on the callbacks having run by the time it returns. Relay joins the
 * two sides by feeding collected packets into a FrameSink. The generated units depend on nothing
 * but their arguments, so a failure can be repeated.
 */
#include "PayloadTestUtil.h"

#include <stdio.h>
#include <string.h>

#include <memory>

namespace paytest {

// ---- PacketSink -----------------------------------------------------------

PacketSink::PacketSink(uint32_t kind, uint32_t maxPayload, uint32_t headerRoom) {
  // The fill value is what OnPacket looks for in the head room, so it has to be in place before
  // the first packet is built.
  memset(m_buffer, 0xEE, sizeof(m_buffer));
  RTP_PACK_PARAM_S param{kind, maxPayload, m_buffer, sizeof(m_buffer), headerRoom};
  m_handle = rtp_pack_create(&param, &PacketSink::OnPacket, this);
}

PacketSink::~PacketSink() {
  if (m_handle) rtp_pack_delete(m_handle);
}

// Zeroes the descriptor first, so fields not set here reach the library as 0. The unit is passed
// by pointer and must live until the call returns.
int PacketSink::Put(const Bytes& unit, bool marker, bool cvoFlag, uint8_t cvo, int64_t captureMs) {
  RTP_MEDIA_DSC dsc;
  memset(&dsc, 0, sizeof(dsc));
  dsc.pData = unit.data();
  dsc.nLength = static_cast<int32_t>(unit.size());
  dsc.nMarker = marker ? 1 : 0;
  dsc.nMaxPause = 10;
  dsc.nSendWindow = 53;
  dsc.nCvo = cvo;
  dsc.nCvoFlag = cvoFlag ? 1 : 0;
  dsc.nCaptureTime = captureMs;
  return rtp_pack_put(m_handle, &dsc);
}

void PacketSink::OnPacket(void* packetiser, RTP_PACK_NOTIFY_REASON_E reason, void* user,
                          void* notice) {
  auto* self = static_cast<PacketSink*>(user);
  // Another reason, or a handle that is not this sink's, is ignored; such a notice then shows up
  // in a test as a missing packet.
  if (reason != RTP_PACK_NOTIFY_PACKET || packetiser != self->m_handle) return;
  const auto* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
  SentPacket p;
  // The packet lies in m_buffer with its head room in front, so the payload starts headerRoom
  // bytes in. It is copied because the buffer is used again for the next packet.
  const uint8_t* payload = n->pBuffer + n->headerRoom;
  p.payload.assign(payload, payload + n->nLength);
  p.marker = n->nMarker != 0;
  p.headerRoom = n->headerRoom;
  p.cvo = n->cvo;
  p.timestamp = n->nTimestamp;
  // A single byte that differs from the fill clears the flag for good. This must come before the
  // refill below, which would hide any write.
  for (uint32_t i = 0; i < n->headerRoom; ++i) p.roomUntouched &= n->pBuffer[i] == 0xEE;
  memset(self->m_buffer, 0xEE, sizeof(self->m_buffer));  // as a transport would leave it: unknown
  self->packets.push_back(std::move(p));
}

// ---- Frame and FrameSink --------------------------------------------------

Bytes Frame::Joined() const {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Writes a four-byte start code before each piece. A unit that used three-byte codes or extra
// zeros thus comes back with the same NAL units but not the same bytes.
Bytes Frame::AnnexB() const {
  Bytes out;
  for (const Bytes& piece : pieces) {
    const uint8_t code[4] = {0, 0, 0, 1};
    out.insert(out.end(), code, code + 4);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

FrameSink::FrameSink(uint32_t kind, uint32_t size) {
  RTP_DEP_PARAM_S param{kind, size, 0};
  m_handle = rtp_dep_create(&param, &FrameSink::OnFrame, this);
}

FrameSink::~FrameSink() {
  if (m_handle) rtp_dep_delete(m_handle);
}

int FrameSink::Put(const Bytes& payload, uint16_t seq, uint32_t ts, bool marker, uint8_t cvo) {
  // The copy has exactly the payload's size, so a memory checker can notice a read past its end.
  // An empty payload still gets one byte, which keeps the length and not the pointer the thing
  // being tested.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[payload.size() ? payload.size() : 1]);
  if (!payload.empty()) memcpy(copy.get(), payload.data(), payload.size());
  RTP_PAY_MEM record;
  memset(&record, 0, sizeof(record));
  record.pay = copy.get();
  record.len = static_cast<int32_t>(payload.size());
  record.seq = seq;
  record.ts = ts;
  record.ssrc = 0x1234;
  record.marker = marker ? 1 : 0;
  record.pt = 96;
  // Counts the payload plus a plain 12-byte RTP header, although no packet bytes are supplied: the
  // record's packet pointer stays null.
  record.packetLen = record.len + 12;
  record.cvo = cvo;
  const int result = rtp_dep_put(m_handle, &record);
  // The library must not keep a pointer into the record: poison it.
  memset(copy.get(), 0xA5, payload.size());
  return result;
}

RTP_DEP_STATS_S FrameSink::Stats() const {
  RTP_DEP_STATS_S stats;
  // If the library fills in nothing, the counters read as zero and not as leftover stack bytes.
  memset(&stats, 0, sizeof(stats));
  rtp_dep_get_stats(m_handle, &stats);
  return stats;
}

void FrameSink::OnFrame(void* depacketiser, RTP_DEP_NOTIFY_REASON_E reason, void* user,
                        void* frame) {
  auto* self = static_cast<FrameSink*>(user);
  if (reason != RTP_DEP_NOTIFY_FRAME || depacketiser != self->m_handle) return;
  const auto* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
  Frame out;
  for (int i = 0; i < f->pieceCount; ++i) {
    // Copies the pieces while the callback runs, so a frame kept for later does not depend on the
    // library's memory. newNal stays parallel to pieces, one entry for each.
    out.pieces.emplace_back(f->pieceData[i], f->pieceData[i] + f->pieceSizes[i]);
    out.newNal.push_back(f->newNal[i]);
  }
  out.seqNums.assign(f->seqNums, f->seqNums + f->seqCount);
  out.timestamp = f->rtpTimestamp;
  out.lost = f->lostPackets;
  out.cvo = f->cvo;
  self->frames.push_back(std::move(out));
}

// Sends the packets of one frame, which share ts. The caller's seq is advanced, so repeated calls
// form one stream, and being 16 bits wide it goes from 65535 to 0 by itself.
void Relay(const std::vector<SentPacket>& packets, FrameSink& out, uint16_t& seq, uint32_t ts) {
  for (const SentPacket& p : packets) {
    // As the transport: the extension (and so a rotation) only where the
    // packetiser left room for it; the record carries its two low bits.
    const bool extension = p.headerRoom > 12;
    out.Put(p.payload, seq++, ts, p.marker, extension ? (p.cvo & 3) : 4);
  }
}

// ---- synthetic units --------------------------------------------------------

namespace {

// A linear congruential generator modulo 2^32. It drops the low eight bits, which repeat after
// short periods in such a generator.
uint32_t Next(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state >> 8;
}

}  // namespace

// Body bytes are 1 + x % 255, so from 1 to 255: without a zero no start code can arise by chance.
// The seed is a copy, so the same arguments give the same NAL.
Bytes MakeNal(const Bytes& header, size_t size, uint32_t seed) {
  Bytes nal(header.begin(), header.end());
  nal.resize(size < header.size() ? header.size() : size);
  for (size_t i = header.size(); i < nal.size(); ++i) {
    nal[i] = static_cast<uint8_t>(1 + Next(seed) % 255);
  }
  // Matters when size is less than the header: the vector was kept long enough for the header and
  // is now cut, so a two-byte header with size 1 gives a one-byte NAL.
  nal.resize(size);
  return nal;
}

Bytes WithStartCode(const Bytes& nal) {
  Bytes out = {0, 0, 0, 1};
  out.insert(out.end(), nal.begin(), nal.end());
  return out;
}

// Makes a picture whose start codes are just the one at the front and those set every gobEvery
// bytes; 0 means none. The other bytes after the six-byte header are not zero, so tests know where
// a packet may be cut: size 3000 with 500 gives codes at 500 up to 2500.
Bytes MakeH263Picture(size_t size, uint32_t seed, size_t gobEvery, bool inter) {
  // PSC, TR 0, PTYPE: CIF (source format 3), picture coding type as asked.
  Bytes pic = {0x00, 0x00, 0x80, 0x02, static_cast<uint8_t>(0x0C | (inter ? 0x02 : 0)), 0x40};
  pic.resize(size < pic.size() ? pic.size() : size);
  uint8_t gob = 1;
  for (size_t i = 6; i < pic.size(); ++i) {
    // A start code that would not fit before the end is left out, which also keeps the two writes
    // after pic[i] in range.
    if (gobEvery && i % gobEvery == 0 && i + 3 <= pic.size()) {
      pic[i] = 0;
      pic[i + 1] = 0;
      pic[i + 2] = static_cast<uint8_t>(0x80 | ((gob++ % 18) + 1) << 2);
      // Together with the loop's own step this passes the three bytes just written, so the filler
      // does not overwrite them.
      i += 2;
      continue;
    }
    pic[i] = static_cast<uint8_t>(1 + Next(seed) % 255);
  }
  pic.resize(size);
  return pic;
}

// Shows at most limit bytes, two digits each, and adds dots when some were left out, so a cut dump
// is not taken for the whole.
std::string Hex(const Bytes& bytes, size_t limit) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    snprintf(two, sizeof(two), "%02x", bytes[i]);
    out += two;
  }
  if (bytes.size() > limit) out += "...";
  return out;
}

}  // namespace paytest
