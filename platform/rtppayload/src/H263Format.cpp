// H.263 payloads (RFC 2190). Sending uses mode A only: every packet starts
// at a picture or GOB start code; a GOB larger than a packet is split at a
// byte boundary (SBIT and EBIT 0), which RFC 2190 receivers join by plain
// concatenation. Receiving takes modes A, B and C and joins the bytes that
// two packets share (SBIT of one plus EBIT of the one before make 8).
#include <vector>

#include "Formats.h"
#include "PictureCutter.h"

namespace rtppayload {

namespace {

constexpr size_t kModeAHeader = 4;
constexpr size_t kModeBHeader = 8;
constexpr size_t kModeCHeader = 12;

uint8_t LowBits(unsigned count) { return static_cast<uint8_t>((1u << count) - 1); }

// Byte 1 of the mode A header: SRC, I, U, S and A copied from the picture
// header (PTYPE bits 6-8, 9, 10, 11 and 12).
uint8_t PictureFlags(const uint8_t* data, size_t size) {
  if (size < 6 || data[0] != 0 || data[1] != 0 || (data[2] & 0xFC) != 0x80) return 0;
  const uint8_t source = (data[4] >> 2) & 7;
  const uint8_t inter = (data[4] >> 1) & 1;
  const uint8_t umv = data[4] & 1;
  const uint8_t sac = (data[5] >> 7) & 1;
  const uint8_t ap = (data[5] >> 6) & 1;
  return static_cast<uint8_t>(source << 5 | inter << 4 | umv << 3 | sac << 2 | ap << 1);
}

class CH263Packer : public CPackFormat {
 public:
  bool Pack(const uint8_t* data, size_t size, size_t maxPayload, CPacketWriter& out) override {
    const uint8_t header[kModeAHeader] = {0, PictureFlags(data, size), 0, 0};
    const size_t capacity = maxPayload - kModeAHeader;
    CutPicture(data, size, capacity, capacity, m_codes, [&](const PictureSlice& slice) {
      out.Emit(header, sizeof(header), data + slice.offset, slice.size, slice.last);
    });
    return true;
  }

 private:
  std::vector<size_t> m_codes;
};

class CH263Depacker : public CDepackFormat {
 public:
  PayloadVerdict Parse(CByteReader& payload, CFrameAssembler& frame) override {
    uint8_t first = 0;
    if (!payload.U8(first)) return PayloadVerdict::kBad;
    const bool modeBorC = first & 0x80;
    const bool modeC = first & 0x40;
    const unsigned sbit = (first >> 3) & 7;
    const unsigned ebit = first & 7;
    const size_t headerSize = !modeBorC ? kModeAHeader : (modeC ? kModeCHeader : kModeBHeader);
    if (!payload.Skip(headerSize - 1) || payload.Empty()) return PayloadVerdict::kBad;
    if (payload.Remaining() == 1 && sbit + ebit >= 8) return PayloadVerdict::kBad;
    if (!frame.Fits(payload.Remaining())) return PayloadVerdict::kBad;

    if (!frame.PieceOpen()) frame.BeginPiece();
    const uint8_t* data = payload.Current();
    size_t size = payload.Remaining();
    if (sbit != 0) {
      if (m_bAfterGap || frame.PieceLength() == 0) {
        // Nothing to join with: the byte's first bits were in a lost packet
        // (already counted) or never sent.
        if (!m_bAfterGap) return PayloadVerdict::kBad;
        frame.Append(data, 1);
        frame.PieceLastByte() &= LowBits(8 - sbit);
      } else if (m_nLastEbit + sbit == 8) {
        frame.PieceLastByte() |= data[0] & LowBits(8 - sbit);
      } else {
        return PayloadVerdict::kBad;
      }
      ++data;
      --size;
    }
    frame.Append(data, size);
    if (frame.PieceLength() > 0) frame.PieceLastByte() &= static_cast<uint8_t>(~LowBits(ebit));
    m_nLastEbit = ebit;
    m_bAfterGap = false;
    return PayloadVerdict::kKept;
  }

  void OnGap(CFrameAssembler&) override { m_bAfterGap = true; }

  void OnFrameEnd(CFrameAssembler& frame) override {
    frame.EndPiece();
    MarkHeadlessH263Picture(frame);
    m_nLastEbit = 0;
    m_bAfterGap = false;
  }

 private:
  unsigned m_nLastEbit = 0;
  bool m_bAfterGap = false;
};

}  // namespace

void MarkHeadlessH263Picture(CFrameAssembler& frame) {
  if (frame.FrameSize() == 0 || frame.Lost() > 0) return;
  if (!IsH263PictureStart(frame.FrameBytes(), frame.FrameSize())) frame.AddLost(1);
}

std::unique_ptr<CPackFormat> MakeH263Packer() { return std::make_unique<CH263Packer>(); }
std::unique_ptr<CDepackFormat> MakeH263Depacker() { return std::make_unique<CH263Depacker>(); }

}  // namespace rtppayload
