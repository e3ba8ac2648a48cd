/*
 * Joins the payloads of received RTP packets into frames and hands each frame to a callback. Put
 * checks the sequence number, decides by time stamp and marker whether the packet continues the
 * open frame or starts another, and lets the format object parse the payload into the
 * CFrameAssembler. CloseFrame then describes the collected pieces, runs the callback and empties
 * the assembler. Losses are kept twice: per frame in the assembler and as running totals in
 * m_stats.
 */
#include "Depacketizer.h"

#include <string.h>

#include "qoz/QozLog.h"

namespace rtppayload {

namespace {

// This many non-advancing sequence numbers in a row cannot be duplicates or
// stragglers any more: the far end has restarted its numbering.
constexpr uint32_t kStaleRunForResync = 32;

}  // namespace

// ---- CFrameAssembler --------------------------------------------------------

CFrameAssembler::CFrameAssembler(uint32_t maxPackets) : m_nMaxPackets(maxPackets) {
  // Room for the largest frame is taken once, so appends up to that size do not reallocate.
  m_bytes.reserve(RTP_DEP_MAX_FRAME_BYTES);
  m_seqNums.reserve(maxPackets);
}

void CFrameAssembler::Start(uint32_t ts) {
  Reset();
  m_bOpen = true;
  m_nTimestamp = ts;
}

bool CFrameAssembler::AddPacket(uint32_t seq) {
  if (m_seqNums.size() >= m_nMaxPackets) return false;
  m_seqNums.push_back(seq);
  return true;
}

void CFrameAssembler::BeginPiece() {
  m_bPieceOpen = true;
  m_nPieceStart = m_bytes.size();
}

// An empty piece leaves no entry. The three arrays grow together, so one index serves them all.
void CFrameAssembler::EndPiece() {
  if (!m_bPieceOpen) return;
  m_bPieceOpen = false;
  if (PieceLength() == 0) return;
  m_pieceStarts.push_back(m_nPieceStart);
  m_pieceSizes.push_back(static_cast<int32_t>(PieceLength()));
  m_newNal.push_back(1);
}

// Cuts the bytes back to where the piece began: with 500 bytes finished and 300 of an open piece,
// 500 remain.
void CFrameAssembler::DropPiece() {
  if (!m_bPieceOpen) return;
  m_bPieceOpen = false;
  m_bytes.resize(m_nPieceStart);
}

// The size is checked first, so a refused piece changes nothing. An open piece must be ended or
// dropped before this call, because BeginPiece overwrites its start.
bool CFrameAssembler::AddPiece(const uint8_t* data, size_t size) {
  if (!Fits(size)) return false;
  BeginPiece();
  Append(data, size);
  EndPiece();
  return true;
}

// Pieces are stored as offsets because m_bytes may move while it grows; pointers are made only now
// and hold until the frame is next changed or reset.
void CFrameAssembler::Describe(RTP_DEP_FRAME_S& out) {
  m_pieceData.clear();
  for (size_t start : m_pieceStarts) m_pieceData.push_back(m_bytes.data() + start);
  memset(&out, 0, sizeof(out));
  out.pieceCount = PieceCount();
  out.pieceSizes = m_pieceSizes.data();
  out.pieceData = m_pieceData.data();
  out.rtpTimestamp = m_nTimestamp;
  out.lostPackets = m_nLost;
  out.seqCount = static_cast<uint32_t>(m_seqNums.size());
  out.seqNums = m_seqNums.data();
  out.newNal = m_newNal.data();
  out.cvo = m_nCvo;
}

void CFrameAssembler::Reset() {
  m_bOpen = false;
  m_nTimestamp = 0;
  m_nLost = 0;
  m_nCvo = 4;
  m_bPieceOpen = false;
  m_nPieceStart = 0;
  m_bytes.clear();
  m_pieceStarts.clear();
  m_pieceSizes.clear();
  m_newNal.clear();
  m_seqNums.clear();
}

// ---- CRtpDepacketizer -------------------------------------------------------

CRtpDepacketizer::CRtpDepacketizer(std::unique_ptr<CDepackFormat> format, uint32_t maxPackets,
                                   RTP_DEP_CALLBACK callback, void* user, void* handle)
    : m_pFormat(std::move(format)),
      m_frame(maxPackets),
      m_fpCallback(callback),
      m_pUser(user),
      m_pHandle(handle) {}

bool CRtpDepacketizer::AcceptSequence(uint16_t seq, int& gap) {
  gap = 0;
  if (m_bHaveSeq) {
    // The signed 16-bit difference survives the wrap: after 65535, number 1 gives 2, so one packet
    // is missing. After 10, number 8 gives -2 and counts as stale.
    const int16_t ahead = static_cast<int16_t>(static_cast<uint16_t>(seq - m_nLastSeq));
    if (ahead <= 0) {
      // The first 31 such packets in a row are dropped and the 32nd is accepted as the new start,
      // with gap 0. One advancing packet sets the run back to 0.
      if (++m_nStaleRun < kStaleRunForResync) {
        m_stats.stalePackets++;
        return false;
      }
      VE_LOG(1, "[F#]sequence restarted at %u (last %u): resynchronising", seq, m_nLastSeq);
      m_stats.resyncs++;
      if (m_frame.IsOpen()) {
        m_frame.AddLost(1);  // the rest of the open frame will never come
        CloseFrame();
      }
    } else {
      gap = ahead - 1;
    }
  }
  m_nStaleRun = 0;
  m_bHaveSeq = true;
  m_nLastSeq = seq;
  return true;
}

void CRtpDepacketizer::Put(const RTP_PAY_MEM& record) {
  int gap = 0;
  if (!AcceptSequence(static_cast<uint16_t>(record.seq), gap)) return;
  // Counted once here, although a gap between two frames is charged to both: 3 missing packets add
  // 3 to this total and 3 to each frame.
  if (gap > 0) m_stats.lostPackets += static_cast<uint32_t>(gap);

  if (m_frame.IsOpen() && record.ts != m_frame.Timestamp()) {
    // The open frame's marker packet never came; what is missing may be
    // its tail or the new frame's head, so both frames carry the gap.
    m_frame.AddLost(gap > 0 ? gap : 1);
    m_stats.markerLost++;
    CloseFrame();
  } else if (m_frame.IsOpen()) {
    m_frame.AddLost(gap);
  }
  // Also reached right after CloseFrame above, so the packet that ended the old frame opens the
  // next one.
  if (!m_frame.IsOpen()) {
    m_frame.Start(record.ts);
    m_frame.AddLost(gap);
  }
  // The format must hear of the gap before it parses the packet that follows it.
  if (gap > 0) m_pFormat->OnGap(m_frame);

  // The number is recorded before parsing, so seqNums also lists packets whose payload turns out
  // bad.
  if (m_frame.AddPacket(record.seq & 0xFFFF)) {
    TakePayload(record);
  } else {
    VE_LOG(4, "[F#]frame of ts %u has too many packets, seq %u dropped", record.ts, record.seq);
    m_stats.badPackets++;
    m_frame.AddLost(1);
  }
  if (record.cvo != 4) m_frame.SetCvo(record.cvo);
  // The marker counts even when the payload was bad or over the limit; otherwise the frame would
  // stay open until the next time stamp.
  if (record.marker) CloseFrame();
}

void CRtpDepacketizer::TakePayload(const RTP_PAY_MEM& record) {
  // A null pointer or a length of 0 or less becomes an empty payload; a negative length cast to
  // size_t would be huge.
  const size_t length = (record.pay && record.len > 0) ? static_cast<size_t>(record.len) : 0;
  CByteReader payload(record.pay, length);
  // Only kBad marks the frame as damaged; ignored packets are counted but leave it whole.
  switch (m_pFormat->Parse(payload, m_frame)) {
    case PayloadVerdict::kKept:
    case PayloadVerdict::kDiscarded:
      break;
    case PayloadVerdict::kIgnored:
      m_stats.ignoredPackets++;
      break;
    case PayloadVerdict::kBad:
      VE_LOG(4, "[F#]payload dropped: seq %u len %d", record.seq, record.len);
      m_stats.badPackets++;
      m_frame.AddLost(1);
      break;
  }
}

// The format finishes first, as it may still change the pieces. A frame without pieces is neither
// reported nor counted in frames. Reset comes after the callback because the description points
// into the assembler.
void CRtpDepacketizer::CloseFrame() {
  m_pFormat->OnFrameEnd(m_frame);
  if (m_frame.PieceCount() > 0) {
    RTP_DEP_FRAME_S frame;
    m_frame.Describe(frame);
    m_stats.frames++;
    if (frame.lostPackets > 0) m_stats.damagedFrames++;
    if (m_fpCallback) m_fpCallback(m_pHandle, RTP_DEP_NOTIFY_FRAME, m_pUser, &frame);
  }
  m_frame.Reset();
}

// Unlike CloseFrame, this reports nothing. With m_bHaveSeq false the next packet is accepted
// whatever its number, with no gap.
void CRtpDepacketizer::Clear() {
  m_pFormat->OnFrameEnd(m_frame);
  m_frame.Reset();
  m_bHaveSeq = false;
  m_nStaleRun = 0;
}

// Clear leaves these counters alone, so they keep running across it.
void CRtpDepacketizer::GetStats(RTP_DEP_STATS_S& out) const {
  out.frames = m_stats.frames;
  out.damagedFrames = m_stats.damagedFrames;
  out.lostPackets = m_stats.lostPackets;
  out.markerLost = m_stats.markerLost;
  out.badPackets = m_stats.badPackets;
  out.stalePackets = m_stats.stalePackets;
  out.ignoredPackets = m_stats.ignoredPackets;
  out.resyncs = m_stats.resyncs;
}

}  // namespace rtppayload
