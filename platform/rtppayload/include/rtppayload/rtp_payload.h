// RTP payload library: the packetiser cuts encoded units into RTP payloads,
// the depacketiser joins received payloads back into frames.
//
// Formats: H.263 (RFC 2190), H.263+ (RFC 4629), H.264 (RFC 6184,
// packetization modes 0 and 1) and H.265 (RFC 7798).
//
// Records are plain C structs, little-endian as in memory, with the offsets
// noted beside each field (LP64). Every call accepts a null or foreign
// handle and answers it with -1 (or null) and a log line.
#ifndef RTPPAYLOAD_RTP_PAYLOAD_H
#define RTPPAYLOAD_RTP_PAYLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Payload kinds, in both directions.
typedef enum {
  RTP_PAY_KIND_H263 = 20,      // codec 34, RFC 2190
  RTP_PAY_KIND_H263PLUS = 21,  // codec 103, RFC 4629
  RTP_PAY_KIND_H264 = 22,      // codec 105, RFC 6184
  RTP_PAY_KIND_H265 = 24,      // codec 98, RFC 7798
} RTP_PAY_KIND_E;

// ---- Packetiser -------------------------------------------------------------

// Set-up record of rtp_pack_create (24 bytes).
typedef struct {
  uint32_t kind;          // @0  RTP_PAY_KIND_E
  uint32_t maxPayload;    // @4  largest payload per packet (1200)
  uint8_t* buffer;        // @8  where each packet is built (the transport's work buffer)
  uint32_t bufferSize;    // @16 its size (1512)
  uint32_t headerRoom;    // @20 bytes kept free for the RTP header before each payload (12)
} RTP_PACK_PARAM_S;

// One unit handed to rtp_pack_put (48 bytes). H.264 and H.265 units begin
// with an Annex-B start code and may hold several NAL units; H.263 and
// H.263+ units are whole pictures.
typedef struct {
  const uint8_t* pData;   // @0
  int32_t nLength;        // @8  bytes of the unit, start code included
  int32_t nMarker;        // @12 non-zero: the unit ends a frame
  int32_t nMaxPause;      // @16 ms; pacing is the caller's, not read here
  int32_t nSendWindow;    // @20 ms; not read here
  int32_t nCvo;           // @24 CVO byte of the frame (0..255)
  int32_t nCvoFlag;       // @28 non-zero: the frame's last packet carries the CVO extension
  int64_t nCaptureTime;   // @32 ms
  int32_t nMultiSlice;    // @40 not read here
  int32_t nReserved;      // @44 0
} RTP_MEDIA_DSC;

typedef enum {
  RTP_PACK_NOTIFY_PACKET = 0,  // one payload is ready in the packet buffer
} RTP_PACK_NOTIFY_REASON_E;

// Packet notice given to the output callback (48 bytes). The payload sits
// headerRoom bytes into pBuffer: 12, or 20 on the last packet of a frame
// while CVO is on, so that the header and the CVO extension can be written
// in front of it in place. The buffer is reused for the next packet as soon
// as the callback returns.
typedef struct {
  int32_t nLength;        // @0  payload bytes
  int32_t nReserved0;     // @4
  uint8_t* pBuffer;       // @8  the packet buffer: header room, then the payload
  uint8_t* pPayload;      // @16 pBuffer + headerRoom
  uint32_t headerRoom;    // @24
  int32_t nMarker;        // @28 non-zero on the last packet of a frame
  uint8_t cvo;            // @32 CVO byte of the frame
  uint8_t reserved1[7];   // @33
  uint64_t nTimestamp;    // @40 capture time (ms) of the unit
} RTP_PACK_NOTIFY_S;

typedef void (*RTP_PACK_CALLBACK)(void* packetiser, RTP_PACK_NOTIFY_REASON_E reason,
                                  void* user, void* notice);

// Null when the record is unusable (unknown kind, no buffer, sizes that do
// not fit the buffer).
void* rtp_pack_create(const RTP_PACK_PARAM_S* param, RTP_PACK_CALLBACK callback, void* user);
// Calls the callback for every payload of the unit, in sending order, on the
// caller's thread, before it returns; keeps no pointer into the unit.
// 0, or -1 when the unit was refused (nothing sent).
int rtp_pack_put(void* packetiser, const RTP_MEDIA_DSC* unit);
// Largest payload of later packets; kind must be the packetiser's. May be
// called from another thread than rtp_pack_put. The size is limited to
// what the buffer holds. 0, or -1 when refused.
int rtp_pack_set_packet_size(void* packetiser, uint32_t size, uint32_t kind);
int rtp_pack_delete(void* packetiser);

// ---- Depacketiser -----------------------------------------------------------

// Set-up record of rtp_dep_create (16 bytes).
typedef struct {
  uint32_t kind;          // @0 RTP_PAY_KIND_E
  uint32_t size;          // @4 most packets one frame may have (0: 1000)
  uint64_t reserved;      // @8 0
} RTP_DEP_PARAM_S;

// One received packet's payload record (64 bytes), as the transport builds it.
typedef struct {
  uint8_t* pay;           // @0  payload bytes
  int32_t len;            // @8  payload length
  uint32_t seq;           // @12 RTP sequence number
  uint32_t reserved0;     // @16 0
  uint32_t ts;            // @20 RTP time stamp
  uint32_t ssrc;          // @24
  uint32_t marker;        // @28 non-zero when the marker bit is set
  uint32_t reserved1;     // @32 0
  uint32_t pt;            // @36 payload type
  int32_t packetLen;      // @40 length of the whole packet
  uint32_t reserved2;     // @44 0
  uint8_t* packet;        // @48 the whole packet (valid during the call only)
  uint8_t cvo;            // @56 CVO rotation 0..3; 4 without a header extension
  uint8_t reserved3[7];   // @57
} RTP_PAY_MEM;

// The largest frame the depacketiser assembles, in payload bytes.
enum { RTP_DEP_MAX_FRAME_BYTES = 256000 };

typedef enum {
  RTP_DEP_NOTIFY_FRAME = 0,  // a frame is complete (it may still carry lostPackets)
} RTP_DEP_NOTIFY_REASON_E;

// One frame handed to the frame callback (72 bytes). Every array and byte is
// valid during the call only. H.264 and H.265 pieces are whole NAL units
// without start code (aggregation packets split, fragments joined); an
// H.263 or H.263+ picture is one piece that holds the whole picture.
typedef struct {
  int32_t pieceCount;     // @0
  int32_t reserved0;      // @4
  int32_t* pieceSizes;    // @8
  uint8_t** pieceData;    // @16
  uint32_t reserved1;     // @24
  uint32_t rtpTimestamp;  // @28
  int32_t lostPackets;    // @32 packets of this frame that were lost or unusable; 0 when whole
  uint32_t seqCount;      // @36 entries in seqNums
  uint32_t* seqNums;      // @40 sequence numbers of the frame's packets, first one first
  uint64_t reserved2;     // @48
  uint8_t* newNal;        // @56 per piece: 1 when the piece begins a NAL unit
  uint8_t cvo;            // @64 CVO of the frame's last packet that carried one, else 4
  uint8_t reserved3[7];   // @65
} RTP_DEP_FRAME_S;

typedef void (*RTP_DEP_CALLBACK)(void* depacketiser, RTP_DEP_NOTIFY_REASON_E reason,
                                 void* user, void* frame);

// Counters of one depacketiser since its creation.
typedef struct {
  uint32_t frames;          // frames handed to the callback
  uint32_t damagedFrames;   // of those, frames with lostPackets above 0
  uint32_t lostPackets;     // sequence gaps, in packets
  uint32_t markerLost;      // frames ended by a new time stamp instead of a marker
  uint32_t badPackets;      // dropped: malformed, unsupported or over a limit
  uint32_t stalePackets;    // dropped: duplicates and late packets
  uint32_t ignoredPackets;  // dropped: NAL unit types a receiver ignores
  uint32_t resyncs;         // the far end restarted its sequence numbers
} RTP_DEP_STATS_S;

// Null when the record is unusable (unknown kind).
void* rtp_dep_create(const RTP_DEP_PARAM_S* param, RTP_DEP_CALLBACK callback, void* user);
// One record per packet, in sequence order. Every payload byte that is kept
// is copied, so the result is 1: the library holds no pointer into any
// record given so far. -1 for a null handle or record.
int rtp_dep_put(void* depacketiser, const RTP_PAY_MEM* record);
// Drops a partly assembled frame and forgets the sequence numbers seen (the
// next packet may start a new stream); the handle stays usable.
int rtp_dep_clear(void* depacketiser);
int rtp_dep_delete(void* depacketiser);
int rtp_dep_get_stats(void* depacketiser, RTP_DEP_STATS_S* out);

#ifdef __cplusplus
}
#endif

#endif  // RTPPAYLOAD_RTP_PAYLOAD_H
