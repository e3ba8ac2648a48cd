/*
 * Parses an RTCP datagram into a CRtcpParseResult. ParseRtcpCompound takes one packet at a time
 * from NextPacket and picks its reader by type from kPacketReaders; feedback packets go on to a
 * second table keyed by type and format. A reader returns false for malformed input, which ends
 * the whole parse, while unknown kinds are passed over. Results of earlier packets stay in the
 * output after a failure, so the return value has to be checked before they are used.
 */
#include "RtcpReader.h"

#include "bytes/ByteIO.h"
#include "RtcpFormat.h"

namespace rtpstack {

using ve::CByteReader;
using ve::CByteWriter;

namespace {

struct CPacketIn {
  uint8_t count = 0;  // RC, SC or FMT
  uint8_t type = 0;
  CByteReader body{nullptr, 0};  // behind the 4-byte header, padding removed
};

// Reads all blocks, even those about other sources, because the reader must end up behind them. If
// several name ownSsrc, the last one is kept.
bool ReadBlocks(CByteReader& r, uint8_t count, uint32_t ownSsrc, CRtcpParseResult& out) {
  for (uint8_t i = 0; i < count; ++i) {
    CReportBlockIn b;
    uint32_t lossWord = 0;
    if (!r.U32(b.ssrc) || !r.U32(lossWord) || !r.U32(b.extHighest) || !r.U32(b.jitter) ||
        !r.U32(b.lsr) || !r.U32(b.dlsr)) {
      return false;
    }
    // A word of 0x40FFFFFF gives fraction 64 and, once the shift left and back has extended the
    // sign, a cumulative loss of -1.
    b.fractionLost = static_cast<uint8_t>(lossWord >> 24);
    // 24-bit two's complement
    b.cumulativeLost = static_cast<int32_t>(lossWord << 8) >> 8;
    if (b.ssrc == ownSsrc) {
      out.block = b;
      out.hasBlockAboutUs = true;
    }
  }
  return true;  // profile-specific extensions may follow
}

void NoteReport(const CPacketIn& p, uint32_t sender, CRtcpParseResult& out) {
  // A negative count means no report has been noted yet, so the first SR or RR of the compound
  // decides both fields.
  if (out.reportCount < 0) {
    out.reportCount = p.count;
    out.reporterSsrc = sender;
  }
}

bool ReadSr(CPacketIn& p, uint32_t own, CRtcpParseResult& out) {
  RTCP_SR_DATA_S sr{};
  CByteReader& r = p.body;
  if (!r.U32(sr.ui32Ssrc) || !r.U32(sr.ui32NtpSec) || !r.U32(sr.ui32NtpFrac) ||
      !r.U32(sr.ui32RtpTimestamp) || !r.U32(sr.ui32PacketCount) || !r.U32(sr.ui32OctetCount)) {
    return false;
  }
  // The blocks are read before the sender data is stored, so an SR with truncated blocks leaves
  // out.sr unset.
  if (!ReadBlocks(r, p.count, own, out)) return false;
  if (!out.hasSr) {
    out.sr = sr;
    out.hasSr = true;
  }
  NoteReport(p, sr.ui32Ssrc, out);
  out.mask |= RTCP_MASK_SR;
  return true;
}

bool ReadRr(CPacketIn& p, uint32_t own, CRtcpParseResult& out) {
  uint32_t ssrc = 0;
  if (!p.body.U32(ssrc) || !ReadBlocks(p.body, p.count, own, out)) return false;
  NoteReport(p, ssrc, out);
  out.mask |= RTCP_MASK_RR;
  return true;
}

bool ReadSdes(CPacketIn& p, uint32_t, CRtcpParseResult& out) {
  CByteReader& r = p.body;
  for (uint8_t chunk = 0; chunk < p.count; ++chunk) {
    uint32_t ssrc = 0;
    if (!r.U32(ssrc)) return false;
    // Steps back over the SSRC just read, since chunk alignment counts from there.
    const size_t chunkStart = r.Position() - 4;
    for (;;) {
      uint8_t type = 0;
      if (!r.U8(type)) return false;  // no END before the packet ends
      if (type == 0) break;
      uint8_t len = 0;
      const uint8_t* text = nullptr;
      if (!r.U8(len) || !r.Bytes(len, text)) return false;  // item past its chunk
      // Only the first chunk's items are kept, and the first of each type wins, a null pointer
      // marking a free slot. Type 0 has already left the loop, so types 1 to 8 map to slots 0 to
      // 7.
      if (chunk == 0 && type <= 8 && out.sdes[type - 1].ptrui8_item_data == nullptr) {
        // Stores the pointer obtained from the reader, not a copy of the text; len is needed
        // because nothing here adds a terminator.
        out.sdes[type - 1] = RTCP_SDES_ITEM_S{type, len, const_cast<uint8_t*>(text)};
        out.sdesSsrc = ssrc;
      }
    }
    // Null octets up to the next word boundary of the chunk.
    const size_t used = r.Position() - chunkStart;
    // 11 bytes used skip 1 more; the outer modulo makes 12 bytes skip 0 instead of 4.
    if (!r.Skip((4 - used % 4) % 4)) return false;
  }
  out.mask |= RTCP_MASK_SDES;
  return true;
}

bool ReadBye(CPacketIn& p, uint32_t, CRtcpParseResult& out) {
  // The leaving SSRCs are stepped over, not recorded; the mask bit only says that a BYE was
  // present. What remains, if anything, starts with a length-prefixed reason.
  if (!p.body.Skip(4u * p.count)) return false;
  if (p.body.Remaining() > 0) {
    uint8_t len = 0;
    if (!p.body.U8(len) || !p.body.Skip(len)) return false;
  }
  out.mask |= RTCP_MASK_BYE;
  return true;
}

bool ReadApp(CPacketIn& p, uint32_t, CRtcpParseResult& out) {
  uint32_t ssrc = 0;
  const uint8_t* name = nullptr;
  if (!p.body.U32(ssrc) || !p.body.Bytes(4, name)) return false;
  if (!out.hasApp) {
    out.hasApp = true;
    out.appSubtype = p.count;
    for (int i = 0; i < 4; ++i) out.appName[i] = static_cast<char>(name[i]);
    // Taken before Bytes consumes the rest, as Remaining would no longer give the data's length
    // afterwards.
    out.appLength = p.body.Remaining();
    p.body.Bytes(out.appLength, out.appData);
  }
  out.mask |= RTCP_MASK_APP;
  return true;
}

// ---- Feedback messages: one reader per kind ---------------------------------------
struct CFbIn {
  uint32_t sender = 0;
  uint32_t media = 0;
  uint32_t own = 0;
  CByteReader fci{nullptr, 0};
  bool forUs() const { return media == own; }
};

bool ReadTmmbTuple(CByteReader& r, CTmmbIn& t) {
  uint32_t word = 0;
  if (!r.U32(t.ssrc) || !r.U32(word)) return false;
  // The word splits into 6 bits of exponent, 17 of mantissa and 9 of overhead.
  t.exponent = static_cast<uint8_t>(word >> 26);
  t.mantissa = (word >> 9) & 0x1FFFFu;
  t.overhead = static_cast<uint16_t>(word & 0x1FFu);
  return true;
}

// Checks that the FCI is a whole number of entries of unit bytes, at least atLeast bytes in total.
// The loops below ignore the results of their reads because of this check: 12 bytes with a unit of
// 8 are refused up front.
bool FciWords(const CFbIn& fb, size_t unit, size_t atLeast) {
  const size_t n = fb.fci.Remaining();
  return n % unit == 0 && n >= atLeast;
}

// Feedback addressed by its media SSRC: flagged when it is about our stream.
bool MarkForUs(const CFbIn& fb, unsigned bit, CRtcpParseResult& out) {
  if (fb.forUs()) {
    out.mask |= bit;
  } else {
    ++out.foreignFeedback;
  }
  return fb.forUs();
}

bool ReadNack(CFbIn& fb, CRtcpParseResult& out) {
  if (!FciWords(fb, 4, 4)) return false;
  // A NACK for another stream is valid input, so it is counted and the parse goes on.
  if (!MarkForUs(fb, RTCP_MASK_NACK, out)) return true;
  PXR_RetransmissionData& nack = out.nack;
  nack.ui32MediaSsrc = fb.media;
  while (fb.fci.Remaining() > 0) {
    CNackFci f{};
    fb.fci.U16(f.pid);
    fb.fci.U16(f.blp);
    // Numbers from successive items are appended, with the room shrinking from 256. At 250 stored,
    // an item adds at most 6; once full, items are still consumed so that the loop ends, but their
    // numbers are dropped.
    nack.ui32Count += static_cast<uint32_t>(
        ExpandNack(f, nack.aui32SeqNum + nack.ui32Count, 256u - nack.ui32Count));
  }
  return true;
}

bool ReadTmmbr(CFbIn& fb, CRtcpParseResult& out) {
  if (!FciWords(fb, 8, 8)) return false;
  while (fb.fci.Remaining() > 0) {
    CTmmbIn t;
    ReadTmmbTuple(fb.fci, t);
    // The target is named in each tuple, so the media SSRC of the packet is not consulted. The
    // last tuple for us wins.
    if (t.ssrc == fb.own) {
      out.hasTmmbr = true;
      out.tmmbr = t;
      out.tmmbrSender = fb.sender;
      out.mask |= RTCP_MASK_TMMBR;
    }
  }
  return true;
}

bool ReadTmmbn(CFbIn& fb, CRtcpParseResult& out) {
  // A minimum of 0 lets an empty TMMBN through: it sets the mask bit but not hasTmmbn, which needs
  // a tuple with our SSRC.
  if (!FciWords(fb, 8, 0)) return false;
  while (fb.fci.Remaining() > 0) {
    CTmmbIn t;
    ReadTmmbTuple(fb.fci, t);
    if (t.ssrc == fb.own) {
      out.hasTmmbn = true;
      out.tmmbn = t;
    }
  }
  out.mask |= RTCP_MASK_TMMBN;
  return true;
}

bool ReadPli(CFbIn& fb, CRtcpParseResult& out) {
  if (MarkForUs(fb, RTCP_MASK_PLI, out)) out.pli = true;
  return true;
}

bool ReadSli(CFbIn& fb, CRtcpParseResult& out) {
  if (!FciWords(fb, 4, 4)) return false;
  MarkForUs(fb, RTCP_MASK_SLI, out);
  return true;
}

bool ReadRpsi(CFbIn& fb, CRtcpParseResult& out) {
  if (!FciWords(fb, 4, 4)) return false;
  uint8_t paddingBits = 0;
  // At least 3 bytes remain after this one, so subtracting the payload type octet below cannot
  // underflow. A 4-byte FCI leaves 2 octets of bit string, hence up to 16 padding bits.
  fb.fci.U8(paddingBits);
  // The padding bits lie inside the bit string behind PB and payload type.
  if (paddingBits > (fb.fci.Remaining() - 1) * 8) return false;
  MarkForUs(fb, RTCP_MASK_RPSI, out);
  return true;
}

bool ReadFir(CFbIn& fb, CRtcpParseResult& out) {
  if (!FciWords(fb, 8, 8)) return false;
  bool found = false;
  while (fb.fci.Remaining() > 0) {
    uint32_t ssrc = 0, word = 0;
    fb.fci.U32(ssrc);
    fb.fci.U32(word);
    // As with TMMBR, each entry names its own target. The packet counts as foreign once, and only
    // if no entry is ours.
    if (ssrc == fb.own) {
      out.hasFir = true;
      out.firSeq = static_cast<uint8_t>(word >> 24);
      out.mask |= RTCP_MASK_FIR;
      found = true;
    }
  }
  if (!found) ++out.foreignFeedback;
  return true;
}

struct CFeedbackReader {
  uint8_t type;
  uint8_t fmt;
  bool (*read)(CFbIn&, CRtcpParseResult&);
};

const CFeedbackReader kFeedbackReaders[] = {
    {kPtRtpfb, kFmtNack, ReadNack}, {kPtRtpfb, kFmtTmmbr, ReadTmmbr},
    {kPtRtpfb, kFmtTmmbn, ReadTmmbn}, {kPtPsfb, kFmtPli, ReadPli},
    {kPtPsfb, kFmtSli, ReadSli},    {kPtPsfb, kFmtRpsi, ReadRpsi},
    {kPtPsfb, kFmtFir, ReadFir},
};

bool ReadFeedback(CPacketIn& p, uint32_t own, CRtcpParseResult& out) {
  CFbIn fb;
  fb.own = own;
  if (!p.body.U32(fb.sender) || !p.body.U32(fb.media)) return false;
  // Takes over the reader behind the two SSRCs, so only the FCI is left for the format's reader.
  fb.fci = p.body;
  for (const CFeedbackReader& k : kFeedbackReaders) {
    // For feedback packets the 5-bit count field holds the format.
    if (k.type == p.type && k.fmt == p.count) return k.read(fb, out);
  }
  return true;  // a feedback kind we do not use (REMB, transport-cc, ...)
}

struct CPacketReader {
  uint8_t type;
  bool (*read)(CPacketIn&, uint32_t, CRtcpParseResult&);
};

const CPacketReader kPacketReaders[] = {
    {kPtSr, ReadSr},     {kPtRr, ReadRr},          {kPtSdes, ReadSdes}, {kPtBye, ReadBye},
    {kPtApp, ReadApp},   {kPtRtpfb, ReadFeedback}, {kPtPsfb, ReadFeedback},
};

// The next packet of the compound: header checked, its padding removed.
bool NextPacket(CByteReader& compound, bool& last, CPacketIn& p) {
  uint8_t b0 = 0, type = 0;
  uint16_t words = 0;
  if (!compound.U8(b0) || !compound.U8(type) || !compound.U16(words)) return false;
  if (b0 >> 6 != 2) return false;
  CByteReader whole{nullptr, 0};
  // The length field excludes the 4-byte header: an SR without blocks says 6, for 24 bytes of
  // body.
  if (!compound.Sub(4u * words, whole)) return false;  // length past the datagram
  last = compound.Remaining() == 0;
  size_t bodyLength = whole.Remaining();
  if (b0 & 0x20) {
    // Only the last packet of a compound may carry padding.
    if (!last || bodyLength == 0) return false;
    // The last byte gives the padding length and counts itself, so 0 is invalid. A 24-byte body
    // ending in 4 keeps 20 bytes.
    const uint8_t pad = whole.Current()[bodyLength - 1];
    if (pad == 0 || pad > bodyLength) return false;
    bodyLength -= pad;
  }
  p.count = b0 & 0x1F;
  p.type = type;
  return whole.Sub(bodyLength, p.body);
}

}  // namespace

bool ParseRtcpCompound(const uint8_t* data, size_t length, uint32_t ownSsrc,
                       CRtcpParseResult& out) {
  // Cleared before any check, so a refused datagram cannot leave the previous call's results
  // behind.
  out = CRtcpParseResult();
  CByteReader compound(data, length);
  if (length < 8) return false;
  bool first = true;
  bool last = false;
  // Ends because NextPacket either consumes at least a header or fails, and sets last when nothing
  // is left.
  while (!last) {
    CPacketIn p;
    if (!NextPacket(compound, last, p)) return false;
    // A compound opens with a report; reduced-size RTCP with feedback.
    if (first && p.type != kPtSr && p.type != kPtRr && p.type != kPtRtpfb &&
        p.type != kPtPsfb) {
      return false;
    }
    first = false;
    for (const CPacketReader& k : kPacketReaders) {
      if (k.type == p.type) {
        // A type without a table entry matches nothing and is skipped, its length having already
        // been consumed by NextPacket.
        if (!k.read(p, ownSsrc, out)) return false;
        break;
      }
    }
  }
  return true;
}

}  // namespace rtpstack
