// The payload formats, one file each, and the table that names them.
#ifndef RTPPAYLOAD_FORMATS_H
#define RTPPAYLOAD_FORMATS_H

#include <memory>
#include <stdint.h>

#include "Depacketizer.h"
#include "Packetizer.h"

namespace rtppayload {

std::unique_ptr<CPackFormat> MakeH263Packer();
std::unique_ptr<CDepackFormat> MakeH263Depacker();
std::unique_ptr<CPackFormat> MakeH263PlusPacker();
std::unique_ptr<CDepackFormat> MakeH263PlusDepacker();
std::unique_ptr<CPackFormat> MakeH264Packer();
std::unique_ptr<CDepackFormat> MakeH264Depacker();
std::unique_ptr<CPackFormat> MakeH265Packer();
std::unique_ptr<CDepackFormat> MakeH265Depacker();

// A frame that does not begin with a picture start code lost its first
// packet, even when no sequence gap showed it (the first packets after a
// start or a clear): it is handed on as damaged, never as a whole picture.
void MarkHeadlessH263Picture(CFrameAssembler& frame);

struct PayloadKind {
  uint32_t kind;  // RTP_PAY_KIND_E
  const char* name;
  std::unique_ptr<CPackFormat> (*makePacker)();
  std::unique_ptr<CDepackFormat> (*makeDepacker)();
};

// Null for a kind the library does not know.
const PayloadKind* FindPayloadKind(uint32_t kind);

}  // namespace rtppayload

#endif  // RTPPAYLOAD_FORMATS_H
