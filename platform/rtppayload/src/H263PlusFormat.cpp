// H.263+ payloads (RFC 4629). A packet that starts at a picture, GOB or
// slice start code has P set and leaves out the code's two zero bytes; the
// receiver puts them back. VRC and the extra picture header (PLEN) are
// never sent and are skipped on receipt.
#include <vector>

#include "Formats.h"
#include "PictureCutter.h"

namespace rtppayload {

namespace {

constexpr size_t kHeader = 2;
constexpr uint8_t kPictureStart = 0x04;  // P, in the first header byte
constexpr uint8_t kZeroBytes[2] = {0, 0};

class CH263PlusPacker : public CPackFormat {
 public:
  bool Pack(const uint8_t* data, size_t size, size_t maxPayload, CPacketWriter& out) override {
    // At a start code two picture bytes travel in the P bit instead.
    CutPicture(data, size, maxPayload, maxPayload - kHeader, m_codes,
               [&](const PictureSlice& slice) {
                 const uint8_t header[kHeader] = {slice.atStartCode ? kPictureStart : uint8_t{0},
                                                  0};
                 const size_t skip = slice.atStartCode ? sizeof(kZeroBytes) : 0;
                 out.Emit(header, kHeader, data + slice.offset + skip, slice.size - skip,
                          slice.last);
               });
    return true;
  }

 private:
  std::vector<size_t> m_codes;
};

class CH263PlusDepacker : public CDepackFormat {
 public:
  PayloadVerdict Parse(CByteReader& payload, CFrameAssembler& frame) override {
    uint8_t b0 = 0, b1 = 0;
    if (!payload.U8(b0) || !payload.U8(b1)) return PayloadVerdict::kBad;
    const bool pictureStart = b0 & kPictureStart;
    const bool vrc = b0 & 0x02;
    const size_t extraHeader = static_cast<size_t>(((b0 & 0x01) << 5) | (b1 >> 3));
    if ((vrc && !payload.Skip(1)) || !payload.Skip(extraHeader) || payload.Empty()) {
      return PayloadVerdict::kBad;
    }
    const size_t restored = pictureStart ? sizeof(kZeroBytes) : 0;
    if (!frame.Fits(restored + payload.Remaining())) return PayloadVerdict::kBad;
    if (!frame.PieceOpen()) frame.BeginPiece();
    frame.Append(kZeroBytes, restored);
    frame.Append(payload.Current(), payload.Remaining());
    return PayloadVerdict::kKept;
  }

  void OnGap(CFrameAssembler&) override {}
  void OnFrameEnd(CFrameAssembler& frame) override {
    frame.EndPiece();
    MarkHeadlessH263Picture(frame);
  }
};

}  // namespace

std::unique_ptr<CPackFormat> MakeH263PlusPacker() { return std::make_unique<CH263PlusPacker>(); }
std::unique_ptr<CDepackFormat> MakeH263PlusDepacker() {
  return std::make_unique<CH263PlusDepacker>();
}

}  // namespace rtppayload
