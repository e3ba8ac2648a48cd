// Bounded parsing of one RTCP compound packet (RFC 3550 A.2 validity, RFC
// 4585 and RFC 5104 feedback), free of session state.
#ifndef RTP_SRC_RTCPREADER_H
#define RTP_SRC_RTCPREADER_H

#include <cstddef>
#include <cstdint>

#include "rtp/RtpTypes.h"

namespace rtpstack {

struct CReportBlockIn {
  uint32_t ssrc = 0;
  uint8_t fractionLost = 0;
  int32_t cumulativeLost = 0;
  uint32_t extHighest = 0;
  uint32_t jitter = 0;
  uint32_t lsr = 0;
  uint32_t dlsr = 0;
};

struct CTmmbIn {
  uint32_t ssrc = 0;  // the FCI's SSRC
  uint8_t exponent = 0;
  uint32_t mantissa = 0;
  uint16_t overhead = 0;
};

// What one compound held. Pointers point into the parsed bytes.
struct CRtcpParseResult {
  unsigned mask = 0;
  uint32_t reporterSsrc = 0;  // sender of the first SR or RR
  int reportCount = -1;       // RC of the first SR or RR; -1 when none
  bool hasSr = false;
  RTCP_SR_DATA_S sr{};
  bool hasBlockAboutUs = false;
  CReportBlockIn block;       // the last block about our SSRC
  RTCP_SDES_ITEM_S sdes[8] = {};  // items of the first chunk; length 0 and null when absent
  uint32_t sdesSsrc = 0;
  bool hasApp = false;
  int appSubtype = 0;
  char appName[4] = {};
  const uint8_t* appData = nullptr;
  size_t appLength = 0;
  PXR_RetransmissionData nack{};
  bool pli = false;
  bool hasFir = false;
  uint8_t firSeq = 0;
  bool hasTmmbr = false;
  uint32_t tmmbrSender = 0;   // who asked
  CTmmbIn tmmbr;
  bool hasTmmbn = false;      // a TMMBN carried a tuple for our SSRC
  CTmmbIn tmmbn;
  uint32_t foreignFeedback = 0;
};

// True when the whole compound is valid; out is filled as it is read and is
// meaningless after a false result.
bool ParseRtcpCompound(const uint8_t* data, size_t length, uint32_t ownSsrc,
                       CRtcpParseResult& out);

}  // namespace rtpstack

#endif  // RTP_SRC_RTCPREADER_H
