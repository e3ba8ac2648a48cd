// Random payload records into one depacketiser kind (FUZZ_KIND). The input
// is read as: one byte for the frame's packet limit, then records of
//   flags (bit 0 marker, bit 1 new time stamp, bit 2 a CVO, bits 6-7 both
//   set: clear), a sequence step (int8), a length (u16, little-endian) and
//   that many payload bytes, each record in a heap block of its own size.
// Every frame handed out is checked and read to its last byte.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "qoz/qoz.h"
#include "rtppayload/rtp_payload.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void OnFrame(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
  Check(reason == RTP_DEP_NOTIFY_FRAME);
  const auto* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
  Check(f->pieceCount > 0 && f->seqCount > 0 && f->lostPackets >= 0 && f->cvo <= 4);
  size_t total = 0;
  volatile uint8_t sink = 0;
  for (int i = 0; i < f->pieceCount; ++i) {
    Check(f->pieceSizes[i] > 0 && f->newNal[i] == 1);
    total += static_cast<size_t>(f->pieceSizes[i]);
    for (int j = 0; j < f->pieceSizes[i]; ++j) sink = sink ^ f->pieceData[i][j];
  }
  for (uint32_t i = 0; i < f->seqCount; ++i) sink = sink ^ static_cast<uint8_t>(f->seqNums[i]);
  Check(total <= RTP_DEP_MAX_FRAME_BYTES);
  ++*static_cast<size_t*>(user);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QOZSetDebugLevel(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t frames = 0;
  RTP_DEP_PARAM_S param{FUZZ_KIND, static_cast<uint32_t>(data[0] % 64), 0};
  void* depacketiser = rtp_dep_create(&param, OnFrame, &frames);
  Check(depacketiser != nullptr);
  size_t pos = 1;
  uint16_t seq = 0;
  uint32_t ts = 0;
  while (pos + 4 <= size) {
    const uint8_t flags = data[pos];
    seq = static_cast<uint16_t>(seq + static_cast<int8_t>(data[pos + 1]));
    size_t length = data[pos + 2] | (data[pos + 3] << 8);
    pos += 4;
    if (length > size - pos) length = size - pos;
    if ((flags & 0xC0) == 0xC0) {
      Check(rtp_dep_clear(depacketiser) == 0);
      continue;
    }
    if (flags & 0x02) ts += 3000;
    uint8_t* payload = static_cast<uint8_t*>(malloc(length ? length : 1));
    if (length) memcpy(payload, data + pos, length);
    pos += length;
    RTP_PAY_MEM record;
    memset(&record, 0, sizeof(record));
    record.pay = payload;
    record.len = static_cast<int32_t>(length);
    record.seq = seq;
    record.ts = ts;
    record.marker = flags & 0x01;
    record.cvo = (flags & 0x04) ? (flags >> 3) & 3 : 4;
    Check(rtp_dep_put(depacketiser, &record) == 1);
    free(payload);  // the library must hold no pointer into it
  }
  RTP_DEP_STATS_S stats;
  Check(rtp_dep_get_stats(depacketiser, &stats) == 0 && stats.frames == frames);
  Check(rtp_dep_delete(depacketiser) == 0);
  return 0;
}
