// Building one RTCP compound packet (RFC 3550 6.1, RFC 4585 3.1) from a
// description of what is due; free of session state.
#ifndef RTP_SRC_RTCPWRITER_H
#define RTP_SRC_RTCPWRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "RecvStatistics.h"

namespace rtpstack {

struct CSenderInfo {
  uint32_t ntpSeconds = 0;
  uint32_t ntpFraction = 0;
  uint32_t rtpTimestamp = 0;
  uint32_t packetCount = 0;
  uint32_t octetCount = 0;
};

struct CReportBlock {
  CReportValues values;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

struct CNackGroup {
  uint32_t mediaSsrc = 0;
  std::vector<uint16_t> seqs;  // sorted, unique
};

struct CTmmbTuple {
  uint32_t ssrc = 0;
  uint64_t bps = 0;
  uint16_t overhead = 0;
};

// What one compound carries. The kinds bits say what was asked for; the
// fields say what is there to send.
struct CRtcpMakeInput {
  unsigned kinds = 0;
  uint32_t ownSsrc = 0;
  bool sender = false;  // SR (else RR) when a report was asked for
  CSenderInfo senderInfo;
  bool hasBlock = false;
  CReportBlock block;
  const std::string* sdes[8] = {};  // types 1..8; null or empty: absent
  uint32_t farSsrc = 0;             // media source of PLI, SLI, RPSI
  bool iframeDue = false;           // PLI, SLI, RPSI, FIR carry it
  uint8_t firSeq = 0;
  uint8_t rpsiPayloadType = 0;
  uint16_t rpsiPicture = 0;
  std::vector<CNackGroup> nacks;
  bool hasTmmbr = false;
  CTmmbTuple tmmbr;                 // what we ask of the far end
  bool hasTmmbn = false;
  CTmmbTuple tmmbn;                 // the far end's request, echoed
};

struct CRtcpMakeOutput {
  size_t length = 0;       // 0: nothing was due
  bool iframeSent = false;
  bool reportSent = false; // a report block was written
  // Per NACK group: how many of its leading sequence numbers were written.
  std::vector<size_t> nackSentPerGroup;
};

// Writes the compound into out (capacity bytes). False only when even the
// mandatory part does not fit; feedback that does not fit is left out.
bool MakeRtcpCompound(const CRtcpMakeInput& in, uint8_t* out, size_t capacity,
                      CRtcpMakeOutput& result);

}  // namespace rtpstack

#endif  // RTP_SRC_RTCPWRITER_H
