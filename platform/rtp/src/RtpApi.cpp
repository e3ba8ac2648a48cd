// The RTP_* functions: handle checks, then the session's own operation.
#include <cerrno>
#include <cstring>

#include "Registry.h"
#include "RtcpSession.h"
#include "RtpSession.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"
#include "rtp/RtpStack.h"

using rtpstack::CRegistry;
using rtpstack::CRtcpSession;
using rtpstack::CRtpSession;

namespace {

// Handles are the plain addresses of session objects, and this registry turns one back into a
// counted reference. The static is built on first use, which C++ does once even when several
// threads arrive together.
CRegistry<CRtpSession>& RtpSessions() {
  // Never deleted, so a call made while static objects are being destroyed at exit still finds a
  // live registry.
  static auto* registry = new CRegistry<CRtpSession>();  // lives for the process
  return *registry;
}

// Kept apart from the RTP registry: the handle of a live RTP session is not in here, so an RTCP
// function given one answers RTP_ERR_PARAM.
CRegistry<CRtcpSession>& RtcpSessions() {
  static auto* registry = new CRegistry<CRtcpSession>();
  return *registry;
}

// Runs f on the session behind h and returns what f returns; an unregistered handle gives
// RTP_ERR_PARAM without running f. The shared_ptr is held for the whole call, so the object
// outlives f even if another thread deletes the session meanwhile. Close() may then run while f
// does.
template <typename F>
int WithRtp(RTP_HANDLE h, F&& f) {
  std::shared_ptr<CRtpSession> s = RtpSessions().Find(h);
  return s ? f(*s) : RTP_ERR_PARAM;
}

// Same lifetime rule and same answer for an unknown handle as WithRtp, on the RTCP registry.
template <typename F>
int WithRtcp(RTCP_HANDLE h, F&& f) {
  std::shared_ptr<CRtcpSession> s = RtcpSessions().Find(h);
  return s ? f(*s) : RTP_ERR_PARAM;
}

// The error pointer is optional in the create functions, so a null one drops the code.
void SetError(int* error, int value) {
  if (error) *error = value;
}

// Makes the session, registers it under its handle and starts receiving.
template <typename Session, typename Param, typename Open>
void* CreateSession(CRegistry<Session>& registry, const Param* param,
                    RTP_SOCKET_INFO_S** sockInfo, int* error, Open&& open) {
  // Outputs are reset before the first check, so a failed create leaves a null socket info and not
  // a stale pointer.
  SetError(error, 0);
  if (sockInfo) *sockInfo = nullptr;
  // Has to come before open and the log line, since both dereference param.
  if (!param) {
    SetError(error, EINVAL);
    return nullptr;
  }
  auto session = std::make_shared<Session>();
  // The address is fixed before open runs because the session stores it and passes it to the
  // notify callback.
  void* handle = session.get();
  int err = open(*session, handle);
  if (!err) {
    // Registered before receiving starts, so a callback that fires at once can already use its
    // handle with the RTP_* functions.
    registry.Add(handle, session);
    err = session->StartReceiving(session);
    // Taken out of the registry first, so no new call can reach the session, and only then closed.
    if (err) {
      registry.Remove(handle);
      session->Close();
    }
  }
  // Reached with an error from open, when nothing was registered, or from StartReceiving, when the
  // block above has already undone the registration. Either way the caller gets null and the error
  // number.
  if (err) {
    VE_LOG(1, "[F#]session on port %u not created (%d)", param->ui32LocalPort, err);
    SetError(error, err);
    return nullptr;
  }
  if (sockInfo) *sockInfo = session->SocketInfo();
  return handle;
}

// Removes the handle before closing, so new lookups fail while calls already inside WithRtp or
// WithRtcp finish on their own reference. A handle that is not registered gives RTP_ERR_PARAM and
// nothing is closed.
template <typename Session>
int DeleteSession(CRegistry<Session>& registry, const void* handle) {
  // This reference keeps the object alive through Close() now that the registry has let go of it.
  std::shared_ptr<Session> session = registry.Remove(handle);
  if (!session) return RTP_ERR_PARAM;
  session->Close();
  return RTP_OK;
}

}  // namespace

// ---- Sessions ---------------------------------------------------------------------------

RTP_HANDLE RTP_RtpCreate(const RTP_CREATE_PARAM_S* param, RTP_SOCKET_INFO_S** sockInfo,
                         int* error) {
  // The lambda is where *param is read, and CreateSession calls it only after its null check.
  return static_cast<RTP_HANDLE>(CreateSession(
      RtpSessions(), param, sockInfo, error,
      [&](CRtpSession& s, void* handle) { return s.Open(*param, handle); }));
}

RTCP_HANDLE RTP_RtcpCreate(const RTCP_CREATE_PARAM_S* param, RTP_SOCKET_INFO_S** sockInfo,
                           int* error) {
  return static_cast<RTCP_HANDLE>(CreateSession(
      RtcpSessions(), param, sockInfo, error, [&](CRtcpSession& s, void* handle) {
        // Find yields null when hRtpSession is not a registered RTP handle. That result goes to
        // Open as it is, and a nonzero return from Open becomes the caller's error.
        return s.Open(*param, RtpSessions().Find(param->hRtpSession), handle);
      }));
}

int RTP_RtpDelete(RTP_HANDLE session) { return DeleteSession(RtpSessions(), session); }
int RTP_RtcpDelete(RTCP_HANDLE session) { return DeleteSession(RtcpSessions(), session); }

// A nonzero result from SetDestination becomes RTP_ERR_PARAM, the same code as for an unknown
// handle.
int RTP_ChangeRtpSendInfo(RTP_HANDLE session, const char* address, unsigned short port) {
  return WithRtp(session, [&](CRtpSession& s) {
    return s.Udp().SetDestination(address, port) ? RTP_ERR_PARAM : RTP_OK;
  });
}

int RTP_ChangeRtcpSendInfo(RTCP_HANDLE session, const char* address, unsigned short port) {
  return WithRtcp(session, [&](CRtcpSession& s) {
    return s.Udp().SetDestination(address, port) ? RTP_ERR_PARAM : RTP_OK;
  });
}

// StartQoS returns nothing, so RTP_OK only says that the handle was registered.
int RTP_StartQoS(RTCP_HANDLE session) {
  return WithRtcp(session, [](CRtcpSession& s) {
    s.StartQoS();
    return RTP_OK;
  });
}

// Returns a handle and not a code, so an unknown RTCP session shows as null. The result carries no
// reference; it goes through the RTP registry again when it is used.
RTP_HANDLE RTP_GetRtcpRtpSession(RTCP_HANDLE session) {
  std::shared_ptr<CRtcpSession> s = RtcpSessions().Find(session);
  return s ? static_cast<RTP_HANDLE>(s->RtpHandle()) : nullptr;
}

// ---- RTP send ----------------------------------------------------------------------------

int RTP_SetRtpPayloadType(RTP_HANDLE session, int payloadType) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetPayloadType(payloadType); });
}

// Only the pointer is kept. The caller still owns the buffer and must keep it valid while Make,
// Send or Parse may use it; setting null makes those calls return RTP_ERR_STATE.
int RTP_SetPacketBuf(RTP_HANDLE session, int kind, unsigned char* buffer) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetBuffer(kind, buffer); });
}

int RTP_SetRtpMarkerBit(RTP_HANDLE session, int marker) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetMarker(marker); });
}

// words counts 32-bit units, so data must hold 4 * words bytes: 3 words are 12 bytes. They are
// copied and repeated in every packet made until the next call, and 0 words turns the extension
// off.
int RTP_SetRtpHeaderExt(RTP_HANDLE session, unsigned short profile, const unsigned char* data,
                        int words) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetHeaderExt(profile, data, words); });
}

// The timestamp stays in force until the next call, so the packets of one frame share it.
int RTP_SetTimestamp(RTP_HANDLE session, uint64_t captureMs) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetTimestamp(captureMs); });
}

// For each packet the order is buffer, header fields, Make, Send. Here length is the payload size
// alone. Make writes only the header, and *packetLength returns header plus payload.
int RTP_MakeRtpPacket(RTP_HANDLE session, int length, unsigned char** packet,
                      int* packetLength) {
  return WithRtp(session, [&](CRtpSession& s) { return s.Make(length, packet, packetLength); });
}

// Here length is the whole packet as it goes on the wire, unlike in RTP_MakeRtpPacket. With a
// 12-byte header and 1000 bytes of payload, Make takes 1000 and Send takes 1012, or more if bytes
// were appended in between.
int RTP_SendRtpPacket(RTP_HANDLE session, int length, int parameterSet) {
  return WithRtp(session, [&](CRtpSession& s) { return s.Send(length, parameterSet); });
}

// Sends the given bytes unchanged, with their old sequence number; no RTP_MakeRtpPacket call is
// needed before it.
int RTP_RetransmitLostRtpPacket(RTP_HANDLE session, const unsigned char* packet, int length) {
  return WithRtp(session, [&](CRtpSession& s) { return s.Retransmit(packet, length); });
}

int RTP_GetRtpSendContext(RTP_HANDLE session, RTP_SEND_CONTEXT_S* context) {
  if (!context) return RTP_ERR_PARAM;
  return WithRtp(session, [&](CRtpSession& s) {
    s.SendContext(*context);
    return RTP_OK;
  });
}

// ---- RTP parse ---------------------------------------------------------------------------

uint32_t RTP_GetCurrTime(void) { return static_cast<uint32_t>(QOZGetTickCount()); }

int RTP_SetSendRecvTime(RTP_HANDLE session, int kind, uint32_t time) {
  return WithRtp(session, [&](CRtpSession& s) { return s.SetTime(kind, time); });
}

int RTP_SetCumulatedReceiveBytes(RTP_HANDLE session, uint64_t bytes) {
  return WithRtp(session, [&](CRtpSession& s) {
    s.SetCumulatedBytes(bytes);
    return RTP_OK;
  });
}

// Parses the buffer set for RTP_BUF_RECV_RTP and leaves the result in the session for the getters
// below. The result points into that buffer, so its contents must stay put until they have been
// read.
int RTP_ParseRtpPacket(RTP_HANDLE session, int length) {
  return WithRtp(session, [&](CRtpSession& s) { return s.Parse(length); });
}

namespace {
// The packet last parsed, for getters that name the parse buffer.
template <typename F>
int WithParsed(RTP_HANDLE session, int kind, F&& f) {
  // Parse reads only this buffer, so any other kind is refused before the session is looked up.
  if (kind != RTP_BUF_RECV_RTP) return RTP_ERR_PARAM;
  return WithRtp(session, [&](CRtpSession& s) {
    // Without a parsed packet f is not run, so the caller's outputs keep their old values.
    const rtpstack::CRtpHeaderIn* p = s.Parsed();
    return p ? f(*p) : RTP_ERR_STATE;
  });
}
}  // namespace

// Has no kind argument, so it names the one buffer WithParsed accepts. The value is 2 after a
// successful parse, as ParseRtpHeader refuses other versions.
int RTP_GetRtpVersion(RTP_HANDLE session, int* version) {
  if (!version) return RTP_ERR_PARAM;
  return WithParsed(session, RTP_BUF_RECV_RTP, [&](const rtpstack::CRtpHeaderIn& p) {
    *version = p.version;
    return RTP_OK;
  });
}

// The payload pointer leads into the caller's receive buffer, and the length leaves out any
// padding.
int RTP_GetRtpPayload(RTP_HANDLE session, unsigned char** payload, int* length, int kind) {
  if (!payload || !length) return RTP_ERR_PARAM;
  return WithParsed(session, kind, [&](const rtpstack::CRtpHeaderIn& p) {
    *payload = const_cast<unsigned char*>(p.payload);
    *length = static_cast<int>(p.payloadLength);
    return RTP_OK;
  });
}

int RTP_GetRtpParam(RTP_HANDLE session, RTP_PARAM_S* param, int kind) {
  if (!param) return RTP_ERR_PARAM;
  return WithParsed(session, kind, [&](const rtpstack::CRtpHeaderIn& p) {
    // Cleared first so that members not assigned below do not carry old values.
    std::memset(param, 0, sizeof(*param));
    param->ui32Timestamp = p.timestamp;
    param->ui32Ssrc = p.ssrc;
    param->ui16SeqNum = p.seq;
    param->ui8Marker = p.marker ? 1 : 0;
    param->ui8PayloadType = p.payloadType;
    param->ui8Version = p.version;
    // This is the number of padding bytes, not a flag; 0 means the packet had none.
    param->ui8Padding = p.paddingLength;
    param->ui8CsrcCount = p.csrcCount;
    param->ui8Extension = p.extension ? 1 : 0;
    // The size is that of the destination, so aui32Csrc must not grow beyond the 15 entries of
    // p.csrc. Parsing zeroes the source first, so slots past the CSRC count read 0.
    std::memcpy(param->aui32Csrc, p.csrc, sizeof(param->aui32Csrc));
    param->i32HeaderLength = static_cast<int32_t>(p.headerLength);
    param->i32PacketLength = static_cast<int32_t>(p.packetLength);
    return RTP_OK;
  });
}

// A packet without an extension is not an error here: it gives profile 0, null data and length 0
// with RTP_OK. An extension of zero words keeps its profile but also gives null data.
int RTP_GetRtpHeaderExt(RTP_HANDLE session, unsigned short* profile, unsigned char** data,
                        int* length, int kind) {
  if (!profile || !data || !length) return RTP_ERR_PARAM;
  return WithParsed(session, kind, [&](const rtpstack::CRtpHeaderIn& p) {
    *profile = p.extension ? p.extProfile : 0;
    *data = p.extension && p.extLength ? const_cast<unsigned char*>(p.extData) : nullptr;
    *length = static_cast<int>(p.extLength);
    return RTP_OK;
  });
}

int RTP_GetRtpHeaderExtElement(RTP_HANDLE session, int id, const unsigned char** data,
                               int* length) {
  if (!data || !length) return RTP_ERR_PARAM;
  return WithParsed(session, RTP_BUF_RECV_RTP, [&](const rtpstack::CRtpHeaderIn& p) {
    size_t n = 0;
    // Profile 0 stands in for a missing extension. It matches neither element form, so the lookup
    // answers kAbsent without reading any data.
    switch (rtpstack::FindExtElement(p.extension ? p.extProfile : 0, p.extData, p.extLength, id,
                                     *data, n)) {
      case rtpstack::ExtResult::kFound:
        *length = static_cast<int>(n);
        return RTP_OK;
      case rtpstack::ExtResult::kMalformed:
        return RTP_ERR_MALFORMED;
      // An absent element gives the same RTP_ERR_STATE as having no parsed packet.
      default:
        return RTP_ERR_STATE;
    }
  });
}

// ---- Receive statistics -------------------------------------------------------------------

RTP_RECV_STATS_S* RTP_GetRtpRecvStats(RTP_HANDLE session) {
  // The reference ends with this function, so the returned pointer does not keep the session alive
  // and must not be used once the session is deleted.
  std::shared_ptr<CRtpSession> s = RtpSessions().Find(session);
  return s ? &s->RecvRecord() : nullptr;
}

int RTP_UpdateRtpRecvStats(RTP_HANDLE session, uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                           uint32_t arrivalMs) {
  return WithRtp(session, [&](CRtpSession& s) {
    // Holding the mutex keeps two threads that feed packets from interleaving inside the tracker.
    std::lock_guard<std::mutex> lock(s.RecvStatsMutex());
    // A true result from Update becomes 0 and a false one becomes 1; an unknown handle still gives
    // RTP_ERR_PARAM.
    return s.RecvStats().Update(ssrc, seq, timestamp, arrivalMs) ? 0 : 1;
  });
}

// The record belongs to the RTP session this RTCP session works with, so it is the same one that
// RTP_GetRtpRecvStats hands out for that session.
RTP_RECV_STATS_S* RTP_GetRtcpSourceStats(RTCP_HANDLE session) {
  std::shared_ptr<CRtcpSession> s = RtcpSessions().Find(session);
  return s ? &s->Rtp().RecvRecord() : nullptr;
}

int RTP_ResetRtcpSourceStats(RTCP_HANDLE session) {
  return WithRtcp(session, [](CRtcpSession& s) {
    s.ResetSourceStats();
    return RTP_OK;
  });
}

int RTP_GetRtpCounters(RTP_HANDLE session, RTP_COUNTERS_S* c) {
  if (!c) return RTP_ERR_PARAM;
  return WithRtp(session, [&](CRtpSession& s) {
    const rtpstack::CSendCounters& out = s.SendCounters();
    const rtpstack::CReceiveCounters& in = s.ReceiveCounters();
    std::memset(c, 0, sizeof(*c));
    // Each counter is loaded by itself, so the set is not one snapshot: a packet sent between two
    // loads can show in one field and not in another.
    c->ui64PacketsSent = out.packets.load();
    c->ui64PayloadOctetsSent = out.payloadOctets.load();
    c->ui64BytesSent = out.bytes.load();
    c->ui64Retransmitted = out.retransmitted.load();
    c->ui64SendErrors = out.errors.load();
    c->ui64DatagramsReceived = in.datagrams.load();
    c->ui64BytesReceived = in.bytes.load();
    c->ui64Malformed = in.malformed.load();
    c->ui64Dropped = in.dropped.load();
    return RTP_OK;
  });
}

// ---- RTCP out ----------------------------------------------------------------------------

int RTP_MakeRtcpPacket(RTCP_HANDLE session, unsigned int kinds, unsigned char** packet,
                       int* length) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.Make(kinds, packet, length); });
}

int RTP_SendRtcpPacket(RTCP_HANDLE session, int length) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.Send(length); });
}

// Sends exactly as RTP_SendRtcpPacket does; what the packet carries was settled when it was made.
int RTP_SendRtcpPacket_FB(RTCP_HANDLE session, int length) {
  return RTP_SendRtcpPacket(session, length);
}

int RTP_SendRtcpPacket_FIR(RTCP_HANDLE session, int length) {
  return RTP_SendRtcpPacket(session, length);
}

int RTP_SetRtcpSdes(RTCP_HANDLE session, int chunks, const uint8_t* present, char* const* items,
                    const uint8_t* lengths) {
  return WithRtcp(session,
                  [&](CRtcpSession& s) { return s.SetSdes(chunks, present, items, lengths); });
}

RTCP_SDES_TABLE_S* RTP_GetRtcpSdesTable(RTCP_HANDLE session) {
  std::shared_ptr<CRtcpSession> s = RtcpSessions().Find(session);
  return s ? s->SdesTable() : nullptr;
}

// The signed arguments are cut back to wire width: ssrc -1 becomes 0xFFFFFFFF, and seq 65536
// becomes 0.
int RTP_NotifyLostRtpPakcetSeqNum(RTCP_HANDLE session, int ssrc, int seq) {
  return WithRtcp(session, [&](CRtcpSession& s) {
    return s.NoteLost(static_cast<uint32_t>(ssrc), static_cast<uint16_t>(seq));
  });
}

int RTP_RecoveryInfo(RTCP_HANDLE session, int lost, int iFrame) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.RecoveryInfo(lost, iFrame); });
}

int RTP_SetRtcpTmmbr(RTCP_HANDLE session, uint32_t kbps) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.SetTmmbr(kbps); });
}

// ---- RTCP in -----------------------------------------------------------------------------

int RTP_ParseRtcpPacket(RTCP_HANDLE session, const unsigned char* data, int length,
                        unsigned int* mask) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.Parse(data, length, mask); });
}

// Takes the RTP handle, not the RTCP one, because it reads the RTCP receive buffer set on the RTP
// session. No parse is needed first, but the buffer must hold at least one byte.
int RTP_GetRtcpVersion(RTP_HANDLE session, int* version) {
  if (!version) return RTP_ERR_PARAM;
  return WithRtp(session, [&](CRtpSession& s) {
    const uint8_t* p = s.Buffer(RTP_BUF_RECV_RTCP);
    // The version is the top two bits of the first byte, so 0x81 gives 2.
    if (!p) return RTP_ERR_STATE;
    *version = p[0] >> 6;
    return RTP_OK;
  });
}

int RTP_GetRtcpSrData(RTCP_HANDLE session, RTCP_SR_DATA_S* sr) {
  if (!sr) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) { return s.SrData(*sr); });
}

int RTP_GetRtcpReportCount(RTCP_HANDLE session, int* count) {
  if (!count) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) { return s.ReportCount(*count); });
}

int RTP_GetRtcpAppData(RTCP_HANDLE session, int* subtype, char* name, int* length,
                       unsigned char** data) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.AppData(subtype, name, length, data); });
}

int RTP_GetRtcpRetransmissionData(RTCP_HANDLE session, PXR_RetransmissionData* data) {
  if (!data) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) { return s.RetransmissionData(*data); });
}

int RTP_GetQoSData(RTCP_HANDLE session, int* indication) {
  if (!indication) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) { return s.IframeIndication(*indication); });
}

int RTP_GetRtcpSdesItem(RTCP_HANDLE session, int type, RTCP_SDES_ITEM_S** item) {
  return WithRtcp(session, [&](CRtcpSession& s) { return s.SdesItem(type, item); });
}

// ---- Rate data ---------------------------------------------------------------------------

int RTP_GetRtcpQoSData(RTCP_HANDLE session, PXR_RTCPQoSParam* qos) {
  if (!qos) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) {
    s.QoS(*qos);
    return RTP_OK;
  });
}

int RTP_UpdateSendBytes(RTCP_HANDLE session, uint64_t bytes) {
  return WithRtcp(session, [&](CRtcpSession& s) {
    s.SetBytesSent(bytes);
    return RTP_OK;
  });
}

int RTP_GetRtcpStats(RTCP_HANDLE session, RTCP_STATS_S* stats) {
  if (!stats) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) {
    s.Stats(*stats);
    return RTP_OK;
  });
}

// A null output and an unknown handle both end in RTP_ERR_PARAM; the pointer is checked first.
int RTP_GetRtcpCounters(RTCP_HANDLE session, RTCP_COUNTERS_S* counters) {
  if (!counters) return RTP_ERR_PARAM;
  return WithRtcp(session, [&](CRtcpSession& s) {
    s.Counters(*counters);
    return RTP_OK;
  });
}
