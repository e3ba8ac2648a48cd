// H.264 (RFC 6184, packetization modes 0 and 1) and H.265 (RFC 7798)
// payloads. Both formats share one shape: single NAL unit packets, an
// aggregation packet of length-prefixed NAL units (STAP-A, AP) and a
// fragmentation unit (FU-A, FU); they differ only in header sizes and type
// numbers, which the two tables below hold.
#include <string.h>

#include <vector>

#include "Formats.h"
#include "StartCodes.h"
#include "qoz/QozLog.h"

namespace rtppayload {

namespace {

enum class NalClass { kMedia, kAggregate, kFragment, kIgnored, kUnsupported };

struct NalTraits {
  const char* name;
  size_t headerSize;     // NAL unit header
  uint8_t typeMask;      // of the fragment header's type field
  uint8_t (*type)(const uint8_t* header);
  NalClass (*classify)(const uint8_t* header);
  // Payload header of a fragment of the NAL unit whose header is given.
  void (*fragmentIndicator)(const uint8_t* nalHeader, uint8_t* out);
  // The NAL unit header rebuilt from a fragment's payload header and type.
  void (*rebuildHeader)(const uint8_t* payloadHeader, uint8_t type, uint8_t* out);
  bool (*validFragmentType)(uint8_t type);
};

// ---- H.264 ----
uint8_t TypeH264(const uint8_t* header) { return header[0] & 0x1F; }
NalClass ClassifyH264(const uint8_t* header) {
  switch (TypeH264(header)) {
    case 24: return NalClass::kAggregate;           // STAP-A
    case 28: return NalClass::kFragment;            // FU-A
    case 25: case 26: case 27: case 29:             // STAP-B, MTAP16, MTAP24, FU-B:
      return NalClass::kUnsupported;                // interleaved mode only
    case 0: case 30: case 31: return NalClass::kIgnored;
    default: return NalClass::kMedia;
  }
}
void FragmentIndicatorH264(const uint8_t* nal, uint8_t* out) { out[0] = (nal[0] & 0xE0) | 28; }
void RebuildHeaderH264(const uint8_t* indicator, uint8_t type, uint8_t* out) {
  out[0] = (indicator[0] & 0xE0) | type;
}
bool ValidFragmentTypeH264(uint8_t type) {
  return ClassifyH264(&type) == NalClass::kMedia;
}

// ---- H.265 ----
uint8_t TypeH265(const uint8_t* header) { return (header[0] >> 1) & 0x3F; }
NalClass ClassifyH265(const uint8_t* header) {
  const uint8_t type = TypeH265(header);
  if (type == 48) return NalClass::kAggregate;      // AP
  if (type == 49) return NalClass::kFragment;       // FU
  if (type == 50) return NalClass::kUnsupported;    // PACI
  if (type > 50) return NalClass::kIgnored;
  return NalClass::kMedia;
}
void FragmentIndicatorH265(const uint8_t* nal, uint8_t* out) {
  out[0] = static_cast<uint8_t>((nal[0] & 0x81) | (49 << 1));
  out[1] = nal[1];
}
void RebuildHeaderH265(const uint8_t* payloadHeader, uint8_t type, uint8_t* out) {
  out[0] = static_cast<uint8_t>((payloadHeader[0] & 0x81) | (type << 1));
  out[1] = payloadHeader[1];
}
bool ValidFragmentTypeH265(uint8_t type) { return type < 48; }

const NalTraits kH264 = {"H.264", 1, 0x1F, TypeH264, ClassifyH264, FragmentIndicatorH264,
                         RebuildHeaderH264, ValidFragmentTypeH264};
const NalTraits kH265 = {"H.265", 2, 0x3F, TypeH265, ClassifyH265, FragmentIndicatorH265,
                         RebuildHeaderH265, ValidFragmentTypeH265};

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// ---- sending ----

class CNalPacker : public CPackFormat {
 public:
  explicit CNalPacker(const NalTraits& traits) : m_traits(traits) {}

  bool Pack(const uint8_t* data, size_t size, size_t maxPayload, CPacketWriter& out) override {
    if (!SplitAnnexB(data, size, m_nals)) {
      VE_LOG(1, "[F#]%s unit without a start code", m_traits.name);
      return false;
    }
    for (const ByteSpan& nal : m_nals) {
      if (nal.size < m_traits.headerSize) {
        VE_LOG(1, "[F#]%s NAL unit of %zu bytes is shorter than its header", m_traits.name,
               nal.size);
        return false;
      }
    }
    if (m_nals.empty()) {
      VE_LOG(1, "[F#]%s unit holds no NAL unit", m_traits.name);
      return false;
    }
    for (size_t i = 0; i < m_nals.size(); ++i) {
      const bool last = i + 1 == m_nals.size();
      if (m_nals[i].size <= maxPayload) {
        out.Emit(nullptr, 0, m_nals[i].data, m_nals[i].size, last);
      } else {
        SendFragments(m_nals[i], maxPayload, last, out);
      }
    }
    return true;
  }

 private:
  void SendFragments(const ByteSpan& nal, size_t maxPayload, bool lastNal, CPacketWriter& out) {
    uint8_t header[3];
    m_traits.fragmentIndicator(nal.data, header);
    const size_t indicatorSize = m_traits.headerSize;
    const uint8_t type = m_traits.type(nal.data);
    const size_t room = maxPayload - indicatorSize - 1;
    const uint8_t* body = nal.data + m_traits.headerSize;
    size_t left = nal.size - m_traits.headerSize;
    bool first = true;
    while (left > 0) {
      const size_t take = left < room ? left : room;
      const bool end = take == left;
      header[indicatorSize] = static_cast<uint8_t>((first ? kFuStart : 0) | (end ? kFuEnd : 0) | type);
      out.Emit(header, indicatorSize + 1, body, take, end && lastNal);
      body += take;
      left -= take;
      first = false;
    }
  }

  const NalTraits& m_traits;
  std::vector<ByteSpan> m_nals;  // kept to spare an allocation per unit
};

// ---- receiving ----

class CNalDepacker : public CDepackFormat {
 public:
  explicit CNalDepacker(const NalTraits& traits) : m_traits(traits) {}

  PayloadVerdict Parse(CByteReader& payload, CFrameAssembler& frame) override {
    if (payload.Remaining() < m_traits.headerSize) return PayloadVerdict::kBad;
    switch (m_traits.classify(payload.Current())) {
      case NalClass::kAggregate: return ParseAggregate(payload, frame);
      case NalClass::kFragment: return ParseFragment(payload, frame);
      case NalClass::kIgnored: return PayloadVerdict::kIgnored;
      case NalClass::kUnsupported: return PayloadVerdict::kBad;
      case NalClass::kMedia: break;
    }
    CloseBrokenFragment(frame);
    m_bAfterGap = false;
    return frame.AddPiece(payload.Current(), payload.Remaining()) ? PayloadVerdict::kKept
                                                               : PayloadVerdict::kBad;
  }

  void OnGap(CFrameAssembler& frame) override {
    frame.DropPiece();  // a fragment the gap cut through
    m_bFragmentOpen = false;
    m_bAfterGap = true;
  }

  void OnFrameEnd(CFrameAssembler& frame) override {
    if (m_bFragmentOpen) {  // its end never came
      frame.DropPiece();
      frame.AddLost(1);
    }
    m_bFragmentOpen = false;
    m_bAfterGap = false;
  }

 private:
  // A new unit while a fragment is open and no packet was missing means the
  // sender broke the fragment off: drop it and count the damage once.
  void CloseBrokenFragment(CFrameAssembler& frame) {
    if (!m_bFragmentOpen) return;
    frame.DropPiece();
    m_bFragmentOpen = false;
    frame.AddLost(1);
  }

  PayloadVerdict ParseAggregate(CByteReader& payload, CFrameAssembler& frame) {
    payload.Skip(m_traits.headerSize);
    // Check every size before anything is kept, so a bad packet is dropped whole.
    CByteReader check = payload;
    size_t units = 0, bytes = 0;
    while (!check.Empty()) {
      uint16_t size = 0;
      if (!check.U16(size) || size < m_traits.headerSize || !check.Skip(size)) {
        return PayloadVerdict::kBad;
      }
      ++units;
      bytes += size;
    }
    if (units == 0 || !frame.Fits(bytes)) return PayloadVerdict::kBad;
    CloseBrokenFragment(frame);
    m_bAfterGap = false;
    while (!payload.Empty()) {
      uint16_t size = 0;
      const uint8_t* nal = nullptr;
      payload.U16(size);
      payload.Bytes(size, nal);
      frame.AddPiece(nal, size);
    }
    return PayloadVerdict::kKept;
  }

  PayloadVerdict ParseFragment(CByteReader& payload, CFrameAssembler& frame) {
    const uint8_t* payloadHeader = nullptr;
    uint8_t fuHeader = 0;
    if (!payload.Bytes(m_traits.headerSize, payloadHeader) || !payload.U8(fuHeader) ||
        payload.Empty()) {
      return PayloadVerdict::kBad;
    }
    const uint8_t type = fuHeader & m_traits.typeMask;
    if (!m_traits.validFragmentType(type)) return PayloadVerdict::kBad;

    if (fuHeader & kFuStart) {
      CloseBrokenFragment(frame);
      if (!frame.Fits(m_traits.headerSize + payload.Remaining())) return PayloadVerdict::kBad;
      uint8_t header[2];
      m_traits.rebuildHeader(payloadHeader, type, header);
      frame.BeginPiece();
      frame.Append(header, m_traits.headerSize);
      m_bFragmentOpen = true;
      m_bAfterGap = false;
    } else if (!m_bFragmentOpen) {
      // The start was lost: when a gap told us, the loss is already counted.
      return m_bAfterGap ? PayloadVerdict::kDiscarded : PayloadVerdict::kBad;
    } else if (!frame.Fits(payload.Remaining())) {
      frame.DropPiece();
      m_bFragmentOpen = false;
      return PayloadVerdict::kBad;
    }
    frame.Append(payload.Current(), payload.Remaining());
    if (fuHeader & kFuEnd) {
      frame.EndPiece();
      m_bFragmentOpen = false;
    }
    return PayloadVerdict::kKept;
  }

  const NalTraits& m_traits;
  bool m_bFragmentOpen = false;
  bool m_bAfterGap = false;
};

}  // namespace

std::unique_ptr<CPackFormat> MakeH264Packer() { return std::make_unique<CNalPacker>(kH264); }
std::unique_ptr<CPackFormat> MakeH265Packer() { return std::make_unique<CNalPacker>(kH265); }
std::unique_ptr<CDepackFormat> MakeH264Depacker() { return std::make_unique<CNalDepacker>(kH264); }
std::unique_ptr<CDepackFormat> MakeH265Depacker() { return std::make_unique<CNalDepacker>(kH265); }

}  // namespace rtppayload
