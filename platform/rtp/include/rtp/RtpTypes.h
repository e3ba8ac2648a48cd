// Records, codes and constants of the RTP/RTCP stack (rtp/RtpStack.h).
//
// Records that the transport fills or reads by byte offset (the two session
// creation records, the QoS record, the retransmission record) keep their
// layout; the static_asserts below pin it. All values are in host order.
#ifndef RTP_RTPTYPES_H
#define RTP_RTPTYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>

// ---- Handles ----------------------------------------------------------------
typedef struct RTP_SESSION_S* RTP_HANDLE;    // one RTP session (its UDP socket)
typedef struct RTCP_SESSION_S* RTCP_HANDLE;  // one RTCP session, tied to an RTP session

// ---- Results ------------------------------------------------------------------
enum {
  RTP_OK = 0,
  RTP_ERR_PARAM = -1,      // null or unknown handle, bad argument
  RTP_ERR_STATE = -2,      // nothing to work on (no buffer set, nothing parsed)
  RTP_ERR_MALFORMED = -3,  // the bytes do not form a valid packet
  RTP_ERR_NOROOM = -4,     // the packet does not fit its buffer
  RTP_ERR_SOCKET = -5,     // the socket refused (no destination, send failed)
};

// ---- Buffer kinds of RTP_SetPacketBuf -----------------------------------------
// Kinds 0, 2 and 6 are buffers the stack writes packets into; their sizes are
// the constants below. Kinds 1 and 3 name received packets to parse; kind 5 is
// a work area of the caller that the stack accepts and does not use.
enum {
  RTP_BUF_SEND_RTP = 0,   // header room + payload; RTP_PACKET_BUFFER_SIZE bytes
  RTP_BUF_RECV_RTP = 1,   // a received RTP packet for RTP_ParseRtpPacket
  RTP_BUF_SEND_RTCP = 2,  // compound reports; RTCP_PACKET_BUFFER_SIZE bytes
  RTP_BUF_RECV_RTCP = 3,  // a received RTCP packet for RTP_GetRtcpVersion
  RTP_BUF_WORK = 5,       // accepted, unused
  RTP_BUF_SEND_NACK = 6,  // generic NACK; RTCP_NACK_BUFFER_SIZE bytes; used once
};

enum {
  RTP_PACKET_BUFFER_SIZE = 1512,
  RTCP_PACKET_BUFFER_SIZE = 1000,
  RTCP_NACK_BUFFER_SIZE = 2000,
  // Bytes kept free behind every packet the stack makes, for the SRTP tag
  // and MKI (libsrtp's SRTP_MAX_TRAILER_LEN, 144), the SRTCP index (4) and
  // the roll-over trailer (4).
  RTP_SRTP_ROOM = 152,
  // Largest datagram delivered through each callback; the buffer that the
  // callback hands over for reason 1 must hold this many bytes.
  RTP_RECV_BUFFER_SIZE = 3200,
  RTCP_RECV_BUFFER_SIZE = 1600,
  RTP_MAX_EXT_WORDS = 64,
};

// ---- Time kinds of RTP_SetSendRecvTime ------------------------------------------
enum {
  RTP_TIME_RTP_SENT = 0,
  RTP_TIME_RTP_RECEIVED = 1,
  RTP_TIME_RTCP_SENT = 2,
  RTP_TIME_RTCP_RECEIVED = 3,
};

// ---- RTCP kind bits of RTP_MakeRtcpPacket ------------------------------------------
enum {
  RTCP_KIND_RR = 0x0002,
  RTCP_KIND_SDES = 0x0004,
  RTCP_KIND_BYE = 0x0008,
  RTCP_KIND_SR = 0x0020,
  RTCP_KIND_FIR = 0x0040,
  RTCP_KIND_PLI = 0x0080,
  RTCP_KIND_SLI = 0x0100,
  RTCP_KIND_RPSI = 0x0200,
  RTCP_KIND_NACK = 0x0400,
  RTCP_KIND_TMMBR = 0x0800,
  RTCP_KIND_TMMBN = 0x1000,
};

// ---- Mask bits of RTP_ParseRtcpPacket -----------------------------------------------
// Feedback bits are set only for messages addressed to this session's SSRC.
enum {
  RTCP_MASK_SR = 0x0001,
  RTCP_MASK_RR = 0x0002,
  RTCP_MASK_SDES = 0x0004,
  RTCP_MASK_BYE = 0x0008,
  RTCP_MASK_APP = 0x0010,
  RTCP_MASK_FIR = 0x0040,
  RTCP_MASK_PLI = 0x0080,
  RTCP_MASK_SLI = 0x0100,
  RTCP_MASK_RPSI = 0x0200,
  RTCP_MASK_NACK = 0x0400,
  RTCP_MASK_TMMBR = 0x0800,
  RTCP_MASK_TMMBN = 0x1000,
};

// ---- Callbacks ------------------------------------------------------------------------
typedef enum {
  RTP_NOTIFY_RECEIVED = 0,    // notice: RTP_RECV_NOTICE_S
  RTP_NOTIFY_GET_BUFFER = 1,  // *buffer := RTP_RECV_BUFFER_SIZE bytes to receive into
  RTP_NOTIFY_SOCKET_ERROR = 2,
  RTP_NOTIFY_MALFORMED = 3,   // shorter than a header, not version 2, or too long
  RTP_NOTIFY_UNKNOWN_ERROR = 4,
} RTP_NOTIFY_REASON_E;

typedef enum {
  RTCP_NOTIFY_RECEIVED = 0,
  RTCP_NOTIFY_GET_BUFFER = 1,  // *buffer := RTCP_RECV_BUFFER_SIZE bytes
  RTCP_NOTIFY_SOCKET_ERROR = 2,
  RTCP_NOTIFY_MALFORMED = 3,
  RTCP_NOTIFY_UNKNOWN_ERROR = 4,
} RTCP_NOTIFY_REASON_E;

// Called on the stack's receive thread, one call at a time for all sessions;
// session is the handle, user the creation record's user data.
typedef void (*RTP_NOTIFY_CB)(void* session, RTP_NOTIFY_REASON_E reason, void* user,
                              void* notice, void** buffer);
typedef void (*RTCP_NOTIFY_CB)(void* session, RTCP_NOTIFY_REASON_E reason, void* user,
                               void* notice, void** buffer);

// A received datagram, in the buffer the callback handed over. The callback
// may shorten ui32Length (SRTP); the bytes stay the callback's.
typedef struct {
  uint8_t* pData;
  uint32_t ui32Length;
} RTP_RECV_NOTICE_S;
typedef RTP_RECV_NOTICE_S RTCP_RECV_NOTICE_S;

// ---- Session creation records ---------------------------------------------------------
// Zero-filled by the caller, then filled. Address texts are IPv4 dotted or
// IPv6 text, terminated; an empty local address binds the wildcard address.
// A local port of 0 lets the kernel choose (see RTP_SOCKET_INFO_S).
typedef struct {
  RTP_NOTIFY_CB pfnNotify;   // 0
  void* pUser;               // 8
  uint64_t ui64ClockRate;    // 16: media clock, Hz (90000)
  char szRemoteAddr[65];     // 24
  char szLocalAddr[65];      // 89
  uint8_t reserved0[2];      // 154
  uint32_t ui32LocalPort;    // 156
  uint32_t ui32RemotePort;   // 160
  int32_t i32Option;         // 164: creation option, kept, no effect
  uint32_t ui32Ssrc;         // 168: own SSRC; 0 lets the stack draw one
  int32_t i32FrameRate;      // 172: kept, no effect
  int32_t i32PayloadType;    // 176: first payload type of RTP_MakeRtpPacket
  uint8_t reserved1[12];     // 180
  int32_t i32Tos;            // 192: IP_TOS / IPV6_TCLASS byte
  uint8_t reserved2[4];      // 196
} RTP_CREATE_PARAM_S;

typedef struct {
  RTCP_NOTIFY_CB pfnNotify;  // 0
  void* pUser;               // 8
  RTP_HANDLE hRtpSession;    // 16: the RTP session whose reports this session carries
  uint32_t ui32LocalPort;    // 24
  char szRemoteAddr[65];     // 28
  char szLocalAddr[65];      // 93
  uint8_t reserved0[2];      // 158
  uint32_t ui32RemotePort;   // 160
  int32_t i32ReportInterval; // 164: ms; kept, the caller times the reports
  int32_t i32Bandwidth;      // 168: kept, no effect
  int32_t i32Option;         // 172: kept, no effect
  uint8_t reserved1[8];      // 176
  int32_t i32Tos;            // 184
  uint8_t reserved2[4];      // 188
} RTCP_CREATE_PARAM_S;

// What RTP_RtpCreate / RTP_RtcpCreate report about the socket; valid until
// the session is deleted. ui64SendSocket is never 0 for an open socket.
typedef struct {
  uint64_t ui64SendSocket;
  int32_t i32Socket;       // the descriptor (for the keep-alive sent past the stack)
  uint16_t ui16LocalPort;  // the bound port (the kernel's choice for port 0)
  uint16_t ui16Family;     // AF_INET or AF_INET6
} RTP_SOCKET_INFO_S;

// ---- RTP -----------------------------------------------------------------------------------
// The parsed header of the packet given as RTP_BUF_RECV_RTP.
typedef struct {
  uint32_t ui32Timestamp;
  uint32_t ui32Ssrc;
  uint16_t ui16SeqNum;
  uint8_t ui8Marker;
  uint8_t ui8PayloadType;
  uint8_t ui8Version;
  uint8_t ui8Padding;      // padding bytes at the end (0 without the P bit)
  uint8_t ui8CsrcCount;
  uint8_t ui8Extension;    // 1 when the X bit is set
  uint32_t aui32Csrc[15];
  int32_t i32HeaderLength;  // fixed header + CSRCs + extension, bytes
  int32_t i32PacketLength;
} RTP_PARAM_S;

// The send context of an RTP session: what a keep-alive sent past the stack
// needs (the next sequence number, the last time stamp).
typedef struct {
  int32_t i32Socket;
  uint16_t ui16NextSeqNum;
  uint32_t ui32Timestamp;
  uint32_t ui32Ssrc;
  struct sockaddr_storage stRemote;  // ss_family 0 while no destination is set
} RTP_SEND_CONTEXT_S;

// Receive statistics of the far end's stream (RFC 3550 appendix A), kept in
// the RTP session by RTP_UpdateRtpRecvStats; receiver reports read them.
typedef struct {
  std::atomic<uint32_t> ui32Received;     // packets received (duplicates count)
  std::atomic<uint32_t> ui32BaseSeq;      // sequence number of the first packet
  std::atomic<uint32_t> ui32ExtHighest;   // cycles << 16 | highest sequence number
  std::atomic<int32_t> i32Jitter;         // interarrival jitter, media clock units
  std::atomic<uint32_t> ui32LastArrival;  // ms (stack clock) of the last packet
  std::atomic<uint32_t> ui32LastTimestamp;
  std::atomic<uint32_t> ui32ClockRate;    // read only
  std::atomic<uint32_t> ui32Ssrc;         // the source these counts are about
  // Kept for the report blocks: packets expected and received at the last
  // report (appendix A.3), and the losses noted with RTP_RecoveryInfo.
  std::atomic<uint32_t> ui32ExpectedPrior;
  std::atomic<uint32_t> ui32ReceivedPrior;
  std::atomic<uint32_t> ui32NotedLostPrior;
  std::atomic<uint32_t> ui32NotedLost;
} RTP_RECV_STATS_S;

typedef struct {
  uint64_t ui64PacketsSent;      // media packets (not retransmissions)
  uint64_t ui64PayloadOctetsSent;
  uint64_t ui64BytesSent;        // every datagram, retransmissions included
  uint64_t ui64Retransmitted;
  uint64_t ui64SendErrors;
  uint64_t ui64DatagramsReceived;  // handed to the callback
  uint64_t ui64BytesReceived;
  uint64_t ui64Malformed;          // refused by the receive thread or the parser
  uint64_t ui64Dropped;            // no receive buffer from the callback
} RTP_COUNTERS_S;

// ---- RTCP ----------------------------------------------------------------------------------
typedef struct {
  uint32_t ui32Ssrc;
  uint32_t ui32NtpSec;
  uint32_t ui32NtpFrac;
  uint32_t ui32RtpTimestamp;
  uint32_t ui32PacketCount;
  uint32_t ui32OctetCount;
} RTCP_SR_DATA_S;

// One SDES item of the last parsed compound; the text points into that
// packet and is not terminated.
typedef struct {
  uint8_t ui8_item_type;
  uint8_t ui8_item_length;
  uint8_t* ptrui8_item_data;
} RTCP_SDES_ITEM_S;

// Storage for the caller's SDES items (types 1..8 at index 0..7), kept in
// the RTCP session; RTP_SetRtcpSdes copies what it is given.
typedef struct {
  uint8_t aui8Present[8];
  uint8_t aui8Length[8];
  char* apszItem[8];
} RTCP_SDES_TABLE_S;

// The generic-NACK record (1032 bytes): the NACKed sequence numbers of the
// last parsed compound, PID and BLP expanded, in the order received.
typedef struct {
  uint32_t ui32MediaSsrc;
  uint32_t ui32Count;
  uint32_t aui32SeqNum[256];
} PXR_RetransmissionData;

// Reception and rate values for the sender's rate adaptation. Offsets 0, 4,
// 36, 164, 184, 216, 224, 228 and 232 are the ones the rate adaptation reads.
typedef struct {
  uint32_t ui32SrRtpTimestamp;   // 0: RTP time stamp of the far end's last SR (90 kHz)
  uint8_t ui8RrFractionLost;     // 4: far end's last report on our stream, 1/256
  uint8_t reserved0[3];
  int32_t i32RrCumulativeLost;   // 8
  uint32_t ui32RrExtHighestSeq;  // 12
  uint32_t ui32RrLsr;            // 16
  uint32_t ui32RrDlsr;           // 20
  uint32_t ui32RrReporterSsrc;   // 24
  uint32_t ui32RrBlockCount;     // 28: report blocks on our stream received
  uint32_t ui32RrTime;           // 32: stack ms of the last one
  int32_t i32RrJitter;           // 36: jitter of our stream at the far end, 90 kHz
  uint8_t reserved1[124];
  uint32_t ui32Rtt;              // 164: round-trip time, 1/65536 s (0: none yet)
  uint8_t reserved2[16];
  uint32_t ui32RecvKbps;         // 184: received bit rate, kbit/s
  uint8_t reserved3[28];
  uint64_t ui64BytesSent;        // 216: as given by RTP_UpdateSendBytes
  uint32_t ui32SrArrival;        // 224: arrival of that SR, NTP middle 32 bits (1/65536 s)
  uint32_t ui32TmmbrKbps;        // 228: last TMMBR received for our stream (0: none)
  uint8_t ui8FractionLost;       // 232: our last report on the far end's stream, 1/256
  uint8_t reserved4[7];
} PXR_RTCPQoSParam;

// A snapshot of the RTCP session's values that the transport reads.
typedef struct {
  uint8_t frac_retx;          // our last report's fraction lost (after resends), 1/256
  uint8_t frac_real;          // losses at first arrival (RTP_RecoveryInfo) in that interval
  uint8_t ui8RrFractionLost;  // the far end's last report on our stream
  uint8_t reserved;
  int32_t i32Jitter;          // jitter of the far end's stream, 90 kHz
  uint32_t ui32Rtt;           // 1/65536 s
  uint32_t percBps;           // received bit rate, kbit/s
  uint32_t ui32TmmbrInForce;  // kbit/s, as set by RTP_SetRtcpTmmbr
  uint32_t ui32TmmbnReceived; // kbit/s the far end confirmed for us (0: none)
  uint32_t ui32TmmbrReceived; // kbit/s the far end asked of us (0: none)
  uint32_t ui32LastRtcpRecvTime;  // stack ms, from RTP_SetSendRecvTime kind 3
  uint32_t ui32TmmbrBlocked;  // 0 when a TMMBR can be made now (the far source is known)
  uint32_t ui32FarSsrc;
} RTCP_STATS_S;

typedef struct {
  uint64_t ui64CompoundsMade;
  uint64_t ui64CompoundsSent;
  uint64_t ui64BytesSent;
  uint64_t ui64SendErrors;
  uint64_t ui64DatagramsReceived;
  uint64_t ui64CompoundsParsed;
  uint64_t ui64Malformed;     // refused by the receive thread or the parser
  uint64_t ui64Dropped;       // no receive buffer from the callback
  uint64_t ui64ForeignFeedback;  // feedback about another SSRC, ignored
  uint64_t ui64NacksDiscarded;   // noted lost packets beyond what one NACK may carry
} RTCP_COUNTERS_S;

static_assert(sizeof(RTP_CREATE_PARAM_S) == 200, "RTP creation record");
static_assert(offsetof(RTP_CREATE_PARAM_S, szLocalAddr) == 89, "RTP creation record");
static_assert(offsetof(RTP_CREATE_PARAM_S, ui32LocalPort) == 156, "RTP creation record");
static_assert(offsetof(RTP_CREATE_PARAM_S, i32PayloadType) == 176, "RTP creation record");
static_assert(offsetof(RTP_CREATE_PARAM_S, i32Tos) == 192, "RTP creation record");
static_assert(sizeof(RTCP_CREATE_PARAM_S) == 192, "RTCP creation record");
static_assert(offsetof(RTCP_CREATE_PARAM_S, szRemoteAddr) == 28, "RTCP creation record");
static_assert(offsetof(RTCP_CREATE_PARAM_S, ui32RemotePort) == 160, "RTCP creation record");
static_assert(offsetof(RTCP_CREATE_PARAM_S, i32Option) == 172, "RTCP creation record");
static_assert(offsetof(RTCP_CREATE_PARAM_S, i32Tos) == 184, "RTCP creation record");
static_assert(sizeof(PXR_RetransmissionData) == 1032, "retransmission record");
static_assert(offsetof(PXR_RTCPQoSParam, ui8RrFractionLost) == 4, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, i32RrJitter) == 36, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui32Rtt) == 164, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui32RecvKbps) == 184, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui64BytesSent) == 216, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui32SrArrival) == 224, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui32TmmbrKbps) == 228, "QoS record");
static_assert(offsetof(PXR_RTCPQoSParam, ui8FractionLost) == 232, "QoS record");
static_assert(sizeof(PXR_RTCPQoSParam) == 240, "QoS record");

#endif  // RTP_RTPTYPES_H
