// libFuzzer target for the RTP and RTCP parsers: every input is parsed as
// an RTP packet (header, payload, RFC 8285 elements) and as an RTCP compound
// (every getter afterwards), through the stack's own sessions and through
// the session-free parsers. The input is copied to a buffer of its exact
// size, so that AddressSanitizer catches any read past its end.
#include <cstdint>
#include <cstring>
#include <memory>

#include "RtcpReader.h"
#include "RtpHeader.h"
#include "rtp/RtpStack.h"

namespace {

void Ignore(void*, RTP_NOTIFY_REASON_E, void*, void*, void**) {}
void IgnoreRtcp(void*, RTCP_NOTIFY_REASON_E, void*, void*, void**) {}

struct CSessions {
  CSessions() {
    RTP_CREATE_PARAM_S rp{};
    rp.pfnNotify = &Ignore;
    rp.ui64ClockRate = 90000;
    std::strcpy(rp.szLocalAddr, "127.0.0.1");
    rp.ui32Ssrc = 0x01020304;  // feedback in the corpus is addressed to this SSRC
    int error = 0;
    rtp = RTP_RtpCreate(&rp, nullptr, &error);
    RTCP_CREATE_PARAM_S cp{};
    cp.pfnNotify = &IgnoreRtcp;
    cp.hRtpSession = rtp;
    std::strcpy(cp.szLocalAddr, "127.0.0.1");
    rtcp = RTP_RtcpCreate(&cp, nullptr, &error);
  }
  RTP_HANDLE rtp = nullptr;
  RTCP_HANDLE rtcp = nullptr;
};

void FuzzRtp(RTP_HANDLE rtp, uint8_t* data, int size) {
  RTP_SetPacketBuf(rtp, RTP_BUF_RECV_RTP, data);
  if (RTP_ParseRtpPacket(rtp, size) != RTP_OK) return;
  RTP_PARAM_S param{};
  RTP_GetRtpParam(rtp, &param, RTP_BUF_RECV_RTP);
  unsigned char* payload = nullptr;
  int length = 0;
  RTP_GetRtpPayload(rtp, &payload, &length, RTP_BUF_RECV_RTP);
  volatile uint8_t sink = 0;
  if (length > 0) sink = sink + payload[0] + payload[length - 1];
  unsigned short profile = 0;
  unsigned char* ext = nullptr;
  RTP_GetRtpHeaderExt(rtp, &profile, &ext, &length, RTP_BUF_RECV_RTP);
  if (ext && length > 0) sink = sink + ext[length - 1];
  for (int id = 0; id <= 256; id += (id < 16 ? 1 : 60)) {
    const unsigned char* element = nullptr;
    int n = 0;
    if (RTP_GetRtpHeaderExtElement(rtp, id, &element, &n) == RTP_OK && n > 0) {
      sink = sink + element[n - 1];
    }
  }
}

void FuzzRtcp(RTCP_HANDLE rtcp, const uint8_t* data, int size) {
  unsigned mask = 0;
  if (RTP_ParseRtcpPacket(rtcp, data, size, &mask) != RTP_OK) return;
  RTCP_SR_DATA_S sr{};
  RTP_GetRtcpSrData(rtcp, &sr);
  int count = 0, subtype = 0, length = 0, indication = 0;
  RTP_GetRtcpReportCount(rtcp, &count);
  char name[4];
  unsigned char* app = nullptr;
  volatile uint8_t sink = 0;
  if (RTP_GetRtcpAppData(rtcp, &subtype, name, &length, &app) == RTP_OK && length > 0) {
    sink = sink + app[length - 1];
  }
  PXR_RetransmissionData nack{};
  RTP_GetRtcpRetransmissionData(rtcp, &nack);
  RTP_GetQoSData(rtcp, &indication);
  for (int type = 1; type <= 8; ++type) {
    RTCP_SDES_ITEM_S* item = nullptr;
    if (RTP_GetRtcpSdesItem(rtcp, type, &item) == RTP_OK && item->ui8_item_length > 0) {
      sink = sink + item->ptrui8_item_data[item->ui8_item_length - 1];
    }
  }
  PXR_RTCPQoSParam qos{};
  RTP_GetRtcpQoSData(rtcp, &qos);
  RTCP_STATS_S stats{};
  RTP_GetRtcpStats(rtcp, &stats);
  // What was parsed must not break the next compound we make.
  unsigned char* out = nullptr;
  RTP_MakeRtcpPacket(rtcp, RTCP_KIND_RR | RTCP_KIND_SDES | RTCP_KIND_TMMBN, &out, &length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CSessions sessions;
  if (!sessions.rtp || !sessions.rtcp || size > 65536) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size]);
  if (size) std::memcpy(exact.get(), data, size);
  FuzzRtp(sessions.rtp, exact.get(), static_cast<int>(size));
  FuzzRtcp(sessions.rtcp, exact.get(), static_cast<int>(size));

  rtpstack::CRtpHeaderIn header;
  rtpstack::ParseRtpHeader(exact.get(), size, header);
  rtpstack::CRtcpParseResult result;
  rtpstack::ParseRtcpCompound(exact.get(), size, 0x01020304, result);
  return 0;
}
