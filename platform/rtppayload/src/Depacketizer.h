// Depacketiser: the part every payload format shares (sequence and time
// stamp tracking, frame boundaries, loss accounting, the frame store) and
// the shape of a format's payload parser.
#ifndef RTPPAYLOAD_DEPACKETIZER_H
#define RTPPAYLOAD_DEPACKETIZER_H

#include <atomic>
#include <memory>
#include <stddef.h>
#include <stdint.h>
#include <vector>

#include "bytes/ByteIO.h"
#include "rtppayload/rtp_payload.h"

namespace rtppayload {

using ve::CByteReader;

// The frame being assembled: its bytes (one contiguous store, so that every
// kept payload byte is copied exactly once), its pieces and its packets.
class CFrameAssembler {
 public:
  explicit CFrameAssembler(uint32_t maxPackets);

  void Start(uint32_t ts);
  bool IsOpen() const { return m_bOpen; }
  uint32_t Timestamp() const { return m_nTimestamp; }
  // False once the frame has as many packets as it may have.
  bool AddPacket(uint32_t seq);
  void AddLost(int packets) { m_nLost += packets; }
  int Lost() const { return m_nLost; }
  void SetCvo(uint8_t cvo) { m_nCvo = cvo; }

  bool Fits(size_t bytes) const { return bytes <= RTP_DEP_MAX_FRAME_BYTES - m_bytes.size(); }
  // A piece is built by Begin, Append (after Fits) and End, or given up.
  void BeginPiece();
  bool PieceOpen() const { return m_bPieceOpen; }
  size_t PieceLength() const { return m_bytes.size() - m_nPieceStart; }
  uint8_t& PieceLastByte() { return m_bytes.back(); }  // PieceLength() > 0
  void Append(const uint8_t* data, size_t size) { m_bytes.insert(m_bytes.end(), data, data + size); }
  void EndPiece();
  void DropPiece();
  // A whole piece at once; false when it does not fit.
  bool AddPiece(const uint8_t* data, size_t size);
  int PieceCount() const { return static_cast<int>(m_pieceSizes.size()); }
  // Every byte kept so far, pieces back to back.
  const uint8_t* FrameBytes() const { return m_bytes.data(); }
  size_t FrameSize() const { return m_bytes.size(); }

  // Points out at the frame; valid until the next change of the assembler.
  void Describe(RTP_DEP_FRAME_S& out);
  void Reset();

 private:
  const uint32_t m_nMaxPackets;
  bool m_bOpen = false;
  uint32_t m_nTimestamp = 0;
  int m_nLost = 0;
  uint8_t m_nCvo = 4;
  bool m_bPieceOpen = false;
  size_t m_nPieceStart = 0;
  std::vector<uint8_t> m_bytes;
  std::vector<size_t> m_pieceStarts;
  std::vector<int32_t> m_pieceSizes;
  std::vector<uint8_t*> m_pieceData;
  std::vector<uint8_t> m_newNal;
  std::vector<uint32_t> m_seqNums;
};

enum class PayloadVerdict {
  kKept,       // the payload went into the frame
  kIgnored,    // a kind a receiver skips; nothing lost
  kDiscarded,  // the rest of a unit whose loss was already counted
  kBad,        // malformed, unsupported or over a limit: the frame lost it
};

// One payload format's receiving side.
class CDepackFormat {
 public:
  virtual ~CDepackFormat() = default;
  virtual PayloadVerdict Parse(CByteReader& payload, CFrameAssembler& frame) = 0;
  // Packets are missing right before the next one (same frame or new one).
  virtual void OnGap(CFrameAssembler& frame) = 0;
  // The frame is about to be handed over: finish or give up what is open.
  virtual void OnFrameEnd(CFrameAssembler& frame) = 0;
};

class CRtpDepacketizer {
 public:
  CRtpDepacketizer(std::unique_ptr<CDepackFormat> format, uint32_t maxPackets,
                   RTP_DEP_CALLBACK callback, void* user, void* handle);

  void Put(const RTP_PAY_MEM& record);
  void Clear();
  void GetStats(RTP_DEP_STATS_S& out) const;

 private:
  // Sequence check; false when the packet is to be dropped as stale.
  bool AcceptSequence(uint16_t seq, int& gap);
  void TakePayload(const RTP_PAY_MEM& record);
  void CloseFrame();

  std::unique_ptr<CDepackFormat> m_pFormat;
  CFrameAssembler m_frame;
  const RTP_DEP_CALLBACK m_fpCallback;
  void* const m_pUser;
  void* const m_pHandle;

  bool m_bHaveSeq = false;
  uint16_t m_nLastSeq = 0;
  uint32_t m_nStaleRun = 0;

  // Read by rtp_dep_get_stats from any thread.
  struct Counters {
    std::atomic<uint32_t> frames{0}, damagedFrames{0}, lostPackets{0}, markerLost{0},
        badPackets{0}, stalePackets{0}, ignoredPackets{0}, resyncs{0};
  } m_stats;
};

}  // namespace rtppayload

#endif  // RTPPAYLOAD_DEPACKETIZER_H
