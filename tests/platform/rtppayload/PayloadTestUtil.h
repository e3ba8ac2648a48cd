// Helpers shared by the payload library's tests: a packet sink for the
// packetiser, record building and a frame sink for the depacketiser, and
// synthetic units.
#ifndef TESTS_RTPPAYLOAD_PAYLOADTESTUTIL_H
#define TESTS_RTPPAYLOAD_PAYLOADTESTUTIL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "rtppayload/rtp_payload.h"

namespace paytest {

using Bytes = std::vector<uint8_t>;

// One payload as the packetiser handed it over.
struct SentPacket {
  Bytes payload;
  bool marker = false;
  uint32_t headerRoom = 0;
  uint8_t cvo = 0;
  uint64_t timestamp = 0;
  bool roomUntouched = true;  // nothing was written in front of the payload
};

// Owns a packetiser over a 1512-byte work buffer and keeps every payload.
class PacketSink {
 public:
  explicit PacketSink(uint32_t kind, uint32_t maxPayload = 1200, uint32_t headerRoom = 12);
  ~PacketSink();
  PacketSink(const PacketSink&) = delete;
  PacketSink& operator=(const PacketSink&) = delete;

  void* handle() const { return m_handle; }
  // Hands one unit over; the result of rtp_pack_put.
  int Put(const Bytes& unit, bool marker, bool cvoFlag = false, uint8_t cvo = 0,
          int64_t captureMs = 0);

  std::vector<SentPacket> packets;

 private:
  static void OnPacket(void* packetiser, RTP_PACK_NOTIFY_REASON_E reason, void* user,
                       void* notice);
  uint8_t m_buffer[1512];
  void* m_handle = nullptr;
};

// One frame as the depacketiser handed it over.
struct Frame {
  std::vector<Bytes> pieces;
  std::vector<uint8_t> newNal;
  std::vector<uint32_t> seqNums;
  uint32_t timestamp = 0;
  int lost = 0;
  uint8_t cvo = 0;

  Bytes Joined() const;
  // H.264/H.265 pieces as one Annex-B access unit with 4-byte start codes.
  Bytes AnnexB() const;
};

// Owns a depacketiser and keeps every frame.
class FrameSink {
 public:
  explicit FrameSink(uint32_t kind, uint32_t size = 1000);
  ~FrameSink();
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;

  void* handle() const { return m_handle; }
  // One packet's payload; the result of rtp_dep_put. The payload is given
  // in a buffer of its own size so that an over-read shows under ASan.
  int Put(const Bytes& payload, uint16_t seq, uint32_t ts, bool marker, uint8_t cvo = 4);
  RTP_DEP_STATS_S Stats() const;

  std::vector<Frame> frames;

 private:
  static void OnFrame(void* depacketiser, RTP_DEP_NOTIFY_REASON_E reason, void* user,
                      void* frame);
  void* m_handle = nullptr;
};

// Feeds every packet of a sink to a depacketiser as one RTP stream.
void Relay(const std::vector<SentPacket>& packets, FrameSink& out, uint16_t& seq, uint32_t ts);

// size bytes of NAL unit: header bytes first, then a body free of zero bytes
// (so that no start code can appear in it).
Bytes MakeNal(const Bytes& header, size_t size, uint32_t seed);
// A start code and the NAL unit.
Bytes WithStartCode(const Bytes& nal);
// size bytes of H.263 picture: a picture start code and header, then a body
// with no zero byte, and, when gobEvery is given, a GOB start code every
// gobEvery bytes.
Bytes MakeH263Picture(size_t size, uint32_t seed, size_t gobEvery = 0, bool inter = false);

std::string Hex(const Bytes& bytes, size_t limit = 32);

}  // namespace paytest

#endif  // TESTS_RTPPAYLOAD_PAYLOADTESTUTIL_H
