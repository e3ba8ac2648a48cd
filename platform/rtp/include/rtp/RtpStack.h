// RTP/RTCP stack over UDP (RFC 3550, RFC 4585 feedback, RFC 5104 FIR and
// TMMBR/TMMBN, RFC 8285 header extensions).
//
// Sessions: an RTP session owns one UDP socket (IPv4 or IPv6) bound to its
// local port, with the type-of-service byte set; an RTCP session owns its own
// socket and carries the reports of one RTP session. One receive thread
// serves every session of the process and calls each session's callback, one
// call at a time, with the session's user data: first reason 1 for the
// buffer to receive into, then reason 0 with the datagram. After
// RTP_RtpDelete / RTP_RtcpDelete return, no callback of that session runs
// (deleting from inside the session's own callback is allowed). Delete
// waits for a callback running on the receive thread, so it must not be
// called while holding a lock that the callback takes.
//
// Results are RTP_OK (0) on success or a negative RTP_ERR_* code unless said
// otherwise. Every function refuses a null or deleted handle.
//
// Threads: the RTP send calls (payload type, buffer 0, marker, extension,
// time stamp, make, send) belong to one sending thread; the RTP parse calls
// (buffer 1, parse and its getters) to one receiving thread; RTCP make and
// send pairs must not interleave with each other (the caller serialises
// them), while RTCP parsing may run beside them. Everything else may be called
// from any thread.
#ifndef RTP_RTPSTACK_H
#define RTP_RTPSTACK_H

#include "rtp/RtpTypes.h"

// ---- Sessions ---------------------------------------------------------------------------
// Creates the session and starts receiving. On failure returns null and
// writes the error to *error: the errno of the socket call (EADDRINUSE for a
// port in use), or EINVAL for a bad record. *sockInfo (when sockInfo is not
// null) points at the session's socket information.
RTP_HANDLE RTP_RtpCreate(const RTP_CREATE_PARAM_S* param, RTP_SOCKET_INFO_S** sockInfo,
                         int* error);
RTCP_HANDLE RTP_RtcpCreate(const RTCP_CREATE_PARAM_S* param, RTP_SOCKET_INFO_S** sockInfo,
                           int* error);
int RTP_RtpDelete(RTP_HANDLE session);
int RTP_RtcpDelete(RTCP_HANDLE session);
// New destination for later sends. An empty address clears it.
int RTP_ChangeRtpSendInfo(RTP_HANDLE session, const char* address, unsigned short port);
int RTP_ChangeRtcpSendInfo(RTCP_HANDLE session, const char* address, unsigned short port);
// (Re)starts the statistics that the QoS records carry: fractions lost,
// round-trip time, received bit rate, TMMBR values received.
int RTP_StartQoS(RTCP_HANDLE session);
// The RTP session an RTCP session carries the reports of.
RTP_HANDLE RTP_GetRtcpRtpSession(RTCP_HANDLE session);

// ---- RTP send ------------------------------------------------------------------------------
int RTP_SetRtpPayloadType(RTP_HANDLE session, int payloadType);  // 0..127
// Kinds: see RTP_BUF_* (0, 1, 2, 3, 5, 6). A null buffer forgets the kind.
int RTP_SetPacketBuf(RTP_HANDLE session, int kind, unsigned char* buffer);
int RTP_SetRtpMarkerBit(RTP_HANDLE session, int marker);
// words 0: no extension. Otherwise the X bit is set and the extension is the
// profile, the word count and 4 x words bytes of data (for the RFC 8285
// one-byte form: profile 0xBEDE and the elements, padded to a word).
int RTP_SetRtpHeaderExt(RTP_HANDLE session, unsigned short profile, const unsigned char* data,
                        int words);
// The capture time of the frame in ms; the packet time stamp is
// (ms x clock / 1000 + a random offset of the session) mod 2^32.
int RTP_SetTimestamp(RTP_HANDLE session, uint64_t captureMs);
// Writes the header into the front of buffer 0 and returns the packet: the
// payload of `length` bytes must already stand right behind the header room
// (12 bytes, plus 4 + 4 x words with an extension). The packet takes the next
// sequence number (the first one is random). Refuses (RTP_ERR_NOROOM) a
// packet that would leave less than RTP_SRTP_ROOM bytes of the
// RTP_PACKET_BUFFER_SIZE-byte buffer behind it.
int RTP_MakeRtpPacket(RTP_HANDLE session, int length, unsigned char** packet,
                      int* packetLength);
// Sends the first `length` bytes of the packet last made (length may have
// grown by the SRTP additions). parameterSet marks packets carrying codec
// parameter sets; it is counted, nothing more.
int RTP_SendRtpPacket(RTP_HANDLE session, int length, int parameterSet);
// Sends stored bytes again, unchanged.
int RTP_RetransmitLostRtpPacket(RTP_HANDLE session, const unsigned char* packet, int length);
int RTP_GetRtpSendContext(RTP_HANDLE session, RTP_SEND_CONTEXT_S* context);

// ---- RTP parse -----------------------------------------------------------------------------
uint32_t RTP_GetCurrTime(void);  // the stack clock: platform tick, ms, low 32 bits
int RTP_SetSendRecvTime(RTP_HANDLE session, int kind, uint32_t time);  // RTP_TIME_*
// Total bytes received so far; the received bit rate is measured from it.
int RTP_SetCumulatedReceiveBytes(RTP_HANDLE session, uint64_t bytes);
// Parses `length` bytes of buffer 1: version 2, CSRCs, extension and padding
// all inside the packet. A refused packet leaves nothing to read.
int RTP_ParseRtpPacket(RTP_HANDLE session, int length);
// The getters below read the packet last parsed; kind must be RTP_BUF_RECV_RTP.
int RTP_GetRtpVersion(RTP_HANDLE session, int* version);
// The payload: behind header, CSRCs and extension, padding excluded.
int RTP_GetRtpPayload(RTP_HANDLE session, unsigned char** payload, int* length, int kind);
int RTP_GetRtpParam(RTP_HANDLE session, RTP_PARAM_S* param, int kind);
// The extension: profile, data behind the 4-byte extension header, its length
// in bytes. Without an extension: profile 0, data null, length 0.
int RTP_GetRtpHeaderExt(RTP_HANDLE session, unsigned short* profile, unsigned char** data,
                        int* length, int kind);
// An RFC 8285 element (one-byte form 0xBEDE, ids 1..14, or two-byte form
// 0x100x, ids 1..255) of the packet last parsed; RTP_ERR_STATE when absent,
// RTP_ERR_MALFORMED when the elements run past the extension.
int RTP_GetRtpHeaderExtElement(RTP_HANDLE session, int id, const unsigned char** data,
                               int* length);

// ---- Receive statistics -------------------------------------------------------------------
// The record of the far end's stream kept in the RTP session.
RTP_RECV_STATS_S* RTP_GetRtpRecvStats(RTP_HANDLE session);
// Counts one received packet of the far end's stream as RFC 3550 A.1 and A.8
// do: a new source on probation until two packets in sequence, sequence
// cycles, misorder and dropout bounds, duplicates counted, jitter from the
// arrival time (stack clock, ms; a step of seconds is a break of the
// sender's clock, not jitter). Returns 0 when counted, 1 when the packet is
// on probation or lies outside the bounds (a second one in sequence with it
// restarts the counts). A packet of another SSRC starts a new source.
int RTP_UpdateRtpRecvStats(RTP_HANDLE session, uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                           uint32_t arrivalMs);
// The far-end source record of an RTCP session (the RTP session's record),
// and its reset: packets received, sequence numbers, jitter and the report
// counters start again from zero.
RTP_RECV_STATS_S* RTP_GetRtcpSourceStats(RTCP_HANDLE session);
int RTP_ResetRtcpSourceStats(RTCP_HANDLE session);
int RTP_GetRtpCounters(RTP_HANDLE session, RTP_COUNTERS_S* counters);

// ---- RTCP out ------------------------------------------------------------------------------
// Builds one compound packet of the kind bits (RTCP_KIND_*) into buffer 2 of
// the RTP session (buffer 6 for a NACK, used once), or into the session's own
// buffer when none is set: SR or RR first (an empty RR in front of feedback
// alone), SDES with the items set, the feedback messages, BYE last. Feedback
// with nothing due (no I-frame request due, no lost packet noted, ...) is
// left out; when nothing is left, success with *length 0.
int RTP_MakeRtcpPacket(RTCP_HANDLE session, unsigned int kinds, unsigned char** packet,
                       int* length);
// Send the first `length` bytes of the packet last made (length may have
// grown by SRTCP); length 0 sends nothing. The three do the same; the names
// tell the packet kinds apart for the caller.
int RTP_SendRtcpPacket(RTCP_HANDLE session, int length);
int RTP_SendRtcpPacket_FB(RTCP_HANDLE session, int length);
int RTP_SendRtcpPacket_FIR(RTCP_HANDLE session, int length);
// SDES items for the next compounds: items[i] is the text of type i + 1 (1
// CNAME ... 8 PRIV) when present[i], lengths[i] bytes. chunks must be 1 (the
// session's own chunk). The texts are copied.
int RTP_SetRtcpSdes(RTCP_HANDLE session, int chunks, const uint8_t* present,
                    char* const* items, const uint8_t* lengths);
// Storage for the caller's item texts, kept with the session. Texts still in
// it when the session is deleted are freed with QOZMemFreeEx.
RTCP_SDES_TABLE_S* RTP_GetRtcpSdesTable(RTCP_HANDLE session);
// Notes one lost packet of stream ssrc for the next NACK (low 16 bits of seq).
int RTP_NotifyLostRtpPakcetSeqNum(RTCP_HANDLE session, int ssrc, int seq);
// lost > 0: that many losses at first arrival (they feed frac_real).
// iFrame != 0: an intra-frame request becomes due; the next PLI, SLI, RPSI or
// FIR asked for carries it, at most one every max(200 ms, RTT) (FIR: a new
// command sequence number per request).
int RTP_RecoveryInfo(RTCP_HANDLE session, int lost, int iFrame);
// The maximum bit rate (kbit/s) the next TMMBR asks of the far end.
int RTP_SetRtcpTmmbr(RTCP_HANDLE session, uint32_t kbps);

// ---- RTCP in -------------------------------------------------------------------------------
// Parses one compound packet (after SRTCP): every packet version 2, every
// length inside the datagram, the first packet SR or RR (or feedback, for
// reduced-size RTCP), every block inside its packet. A refused compound
// changes nothing and is counted. *mask gets RTCP_MASK_* bits.
int RTP_ParseRtcpPacket(RTCP_HANDLE session, const unsigned char* data, int length,
                        unsigned int* mask);
// Version of the packet given as buffer 3 of the RTP session.
int RTP_GetRtcpVersion(RTP_HANDLE session, int* version);
// The getters below read the compound last parsed (RTP_ERR_STATE when it held
// no such message).
int RTP_GetRtcpSrData(RTCP_HANDLE session, RTCP_SR_DATA_S* sr);
int RTP_GetRtcpReportCount(RTCP_HANDLE session, int* count);  // RC of the first SR/RR
// APP: subtype, the 4-byte name, the data length and data (in the packet).
int RTP_GetRtcpAppData(RTCP_HANDLE session, int* subtype, char* name, int* length,
                       unsigned char** data);
int RTP_GetRtcpRetransmissionData(RTCP_HANDLE session, PXR_RetransmissionData* data);
// *indication 1 when the compound asked us for an intra frame: a PLI, or a
// FIR with a new command sequence number.
int RTP_GetQoSData(RTCP_HANDLE session, int* indication);
int RTP_GetRtcpSdesItem(RTCP_HANDLE session, int type, RTCP_SDES_ITEM_S** item);

// ---- Rate data -----------------------------------------------------------------------------
int RTP_GetRtcpQoSData(RTCP_HANDLE session, PXR_RTCPQoSParam* qos);
int RTP_UpdateSendBytes(RTCP_HANDLE session, uint64_t bytes);
int RTP_GetRtcpStats(RTCP_HANDLE session, RTCP_STATS_S* stats);
int RTP_GetRtcpCounters(RTCP_HANDLE session, RTCP_COUNTERS_S* counters);

#endif  // RTP_RTPSTACK_H
