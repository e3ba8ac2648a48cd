#include "RtcpWriter.h"

#include <algorithm>

#include "bytes/ByteIO.h"
#include "RtcpFormat.h"
#include "rtp/RtpTypes.h"

namespace rtpstack {

using ve::CByteReader;
using ve::CByteWriter;

namespace {

constexpr size_t kFbHeader = 12;  // header, sender SSRC, media SSRC
constexpr size_t kByeSize = 8;

// Writes the common header of one RTCP packet and patches its length (in
// words minus one) when the packet is finished.
class CPacket {
 public:
  CPacket(CByteWriter& w, uint8_t count, uint8_t type) : m_w(w), m_start(w.Size()) {
    w.U8(0x80u | (count & 0x1Fu));
    w.U8(type);
    w.U16(0);
  }
  void Finish() { m_w.Put16(m_start + 2, static_cast<uint32_t>((m_w.Size() - m_start) / 4 - 1)); }

 private:
  CByteWriter& m_w;
  size_t m_start;
};

void WriteBlock(CByteWriter& w, const CReportBlock& b) {
  const uint32_t cum = static_cast<uint32_t>(b.values.cumulativeLost) & 0xFFFFFFu;
  w.U32(b.values.ssrc);
  w.U32(static_cast<uint32_t>(b.values.fractionLost) << 24 | cum);
  w.U32(b.values.extHighest);
  w.U32(b.values.jitter);
  w.U32(b.lsr);
  w.U32(b.dlsr);
}

void WriteReport(const CRtcpMakeInput& in, bool sr, bool withBlock, CByteWriter& w) {
  CPacket p(w, withBlock ? 1 : 0, sr ? kPtSr : kPtRr);
  w.U32(in.ownSsrc);
  if (sr) {
    w.U32(in.senderInfo.ntpSeconds);
    w.U32(in.senderInfo.ntpFraction);
    w.U32(in.senderInfo.rtpTimestamp);
    w.U32(in.senderInfo.packetCount);
    w.U32(in.senderInfo.octetCount);
  }
  if (withBlock) WriteBlock(w, in.block);
  p.Finish();
}

void WriteSdes(const CRtcpMakeInput& in, CByteWriter& w) {
  CPacket p(w, 1, kPtSdes);
  w.U32(in.ownSsrc);
  size_t items = 0;
  for (int type = 1; type <= 8; ++type) {
    const std::string* text = in.sdes[type - 1];
    if (!text || text->empty()) continue;
    const size_t len = text->size() > 255 ? 255 : text->size();
    w.U8(static_cast<uint32_t>(type));
    w.U8(static_cast<uint32_t>(len));
    w.Bytes(text->data(), len);
    items += 2 + len;
  }
  // The item list ends with one to four null octets, up to a word boundary.
  w.Zeros(4 - items % 4);
  p.Finish();
}

// ---- Feedback messages: one writer per kind ----------------------------------------
// Each writes its whole message(s) when due and when they fit in `room`
// bytes, and returns whether it wrote anything.
struct CFbContext {
  const CRtcpMakeInput& in;
  CByteWriter& w;
  size_t room;
  CRtcpMakeOutput& out;
};

void FbHeader(CFbContext& c, uint8_t fmt, uint8_t pt, uint32_t media, size_t fciBytes) {
  c.w.U8(0x80u | fmt);
  c.w.U8(pt);
  c.w.U16(static_cast<uint32_t>((kFbHeader + fciBytes) / 4 - 1));
  c.w.U32(c.in.ownSsrc);
  c.w.U32(media);
  c.room -= kFbHeader + fciBytes;
}

bool IframeFeedback(CFbContext& c, uint8_t pt, uint8_t fmt, uint32_t media, size_t fci) {
  if (!c.in.iframeDue || c.in.farSsrc == 0 || c.room < kFbHeader + fci) return false;
  FbHeader(c, fmt, pt, media, fci);
  c.out.iframeSent = true;
  return true;
}

bool WriteFir(CFbContext& c) {
  if (!IframeFeedback(c, kPtPsfb, kFmtFir, 0, 8)) return false;
  c.w.U32(c.in.farSsrc);
  c.w.U32(static_cast<uint32_t>(c.in.firSeq) << 24);
  return true;
}

bool WritePli(CFbContext& c) { return IframeFeedback(c, kPtPsfb, kFmtPli, c.in.farSsrc, 0); }

bool WriteSli(CFbContext& c) {
  if (!IframeFeedback(c, kPtPsfb, kFmtSli, c.in.farSsrc, 4)) return false;
  // The whole picture: from macroblock 0, the largest count the field holds.
  const uint32_t first = 0, number = 0x1FFF, picture = c.in.rpsiPicture & 0x3Fu;
  c.w.U32(first << 19 | number << 6 | picture);
  return true;
}

bool WriteRpsi(CFbContext& c) {
  if (!IframeFeedback(c, kPtPsfb, kFmtRpsi, c.in.farSsrc, 4)) return false;
  c.w.U8(0);  // no padding bits
  c.w.U8(c.in.rpsiPayloadType & 0x7Fu);
  c.w.U16(c.in.rpsiPicture);
  return true;
}

bool WriteNack(CFbContext& c) {
  bool wrote = false;
  c.out.nackSentPerGroup.assign(c.in.nacks.size(), 0);
  for (size_t g = 0; g < c.in.nacks.size(); ++g) {
    const CNackGroup& group = c.in.nacks[g];
    const std::vector<CNackFci> fcis = PackNack(group.seqs);
    if (fcis.empty() || c.room < kFbHeader + 4) continue;
    const size_t fit = std::min(fcis.size(), (c.room - kFbHeader) / 4);
    FbHeader(c, kFmtNack, kPtRtpfb, group.mediaSsrc, fit * 4);
    size_t covered = 0;
    for (size_t i = 0; i < fit; ++i) {
      c.w.U16(fcis[i].pid);
      c.w.U16(fcis[i].blp);
      covered += 1 + static_cast<size_t>(__builtin_popcount(fcis[i].blp));
    }
    c.out.nackSentPerGroup[g] = covered;
    wrote = true;
  }
  return wrote;
}

void WriteTmmbTuple(CFbContext& c, const CTmmbTuple& t) {
  uint8_t exp = 0;
  uint32_t mantissa = 0;
  EncodeBitrate(t.bps, exp, mantissa);
  c.w.U32(t.ssrc);
  c.w.U32(static_cast<uint32_t>(exp) << 26 | mantissa << 9 | (t.overhead & 0x1FFu));
}

bool WriteTmmbr(CFbContext& c) {
  if (!c.in.hasTmmbr || c.in.tmmbr.ssrc == 0 || c.room < kFbHeader + 8) return false;
  FbHeader(c, kFmtTmmbr, kPtRtpfb, 0, 8);
  WriteTmmbTuple(c, c.in.tmmbr);
  return true;
}

bool WriteTmmbn(CFbContext& c) {
  // With no request to confirm, the bounding set is empty: a TMMBN without FCI.
  const size_t fci = c.in.hasTmmbn ? 8 : 0;
  if (c.room < kFbHeader + fci) return false;
  FbHeader(c, kFmtTmmbn, kPtRtpfb, 0, fci);
  if (c.in.hasTmmbn) WriteTmmbTuple(c, c.in.tmmbn);
  return true;
}

struct CFeedbackWriter {
  unsigned kind;
  bool (*write)(CFbContext&);
};

const CFeedbackWriter kFeedbackWriters[] = {
    {RTCP_KIND_FIR, WriteFir},     {RTCP_KIND_PLI, WritePli},     {RTCP_KIND_SLI, WriteSli},
    {RTCP_KIND_RPSI, WriteRpsi},   {RTCP_KIND_NACK, WriteNack},   {RTCP_KIND_TMMBR, WriteTmmbr},
    {RTCP_KIND_TMMBN, WriteTmmbn},
};

}  // namespace

bool MakeRtcpCompound(const CRtcpMakeInput& in, uint8_t* out, size_t capacity,
                      CRtcpMakeOutput& result) {
  result = CRtcpMakeOutput();
  CByteWriter w(out, capacity);
  const bool wantReport = (in.kinds & (RTCP_KIND_SR | RTCP_KIND_RR)) != 0;
  const bool wantBye = (in.kinds & RTCP_KIND_BYE) != 0;
  const bool wantSdes = (in.kinds & RTCP_KIND_SDES) != 0;

  // Every compound opens with a report and the SDES chunk. Feedback alone
  // gets an empty RR; a BYE alone the report a regular compound would carry.
  bool sr = false;
  bool block = false;
  if (wantReport) {
    sr = (in.kinds & RTCP_KIND_SR) != 0;
    block = in.hasBlock;
  } else if (wantBye) {
    sr = in.sender;
    block = in.hasBlock;
  }
  WriteReport(in, sr, block, w);
  WriteSdes(in, w);
  if (!w.Ok()) return false;
  result.reportSent = block;

  const size_t reserve = wantBye ? kByeSize : 0;
  CFbContext fb{in, w, w.Remaining() >= reserve ? w.Remaining() - reserve : 0, result};
  bool anyFeedback = false;
  for (const CFeedbackWriter& k : kFeedbackWriters) {
    if (in.kinds & k.kind) anyFeedback = k.write(fb) || anyFeedback;
  }
  if (!anyFeedback && !wantReport && !wantSdes && !wantBye) {
    // Only feedback was asked for and none was due: nothing to send.
    result = CRtcpMakeOutput();
    return true;
  }
  if (wantBye) {
    CPacket p(w, 1, kPtBye);
    w.U32(in.ownSsrc);
    p.Finish();
  }
  if (!w.Ok()) return false;
  result.length = w.Size();
  return true;
}

}  // namespace rtpstack
