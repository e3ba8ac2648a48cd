#include "RecvStatistics.h"

#include <algorithm>

namespace rtpstack {

namespace {
constexpr uint32_t kSeqMod = 1u << 16;
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr uint32_t kMinSequential = 2;
constexpr uint64_t kClockBreakSeconds = 5;
}  // namespace

void CRecvStatistics::InitSequence(uint16_t seq) {
  m_baseSeq = seq;
  m_maxSeq = seq;
  m_badSeq = kSeqMod + 1;  // so that seq == bad_seq is false
  m_cycles = 0;
  m_received = 0;
  m_haveTransit = false;
  m_rec.ui32ExpectedPrior.store(0);
  m_rec.ui32ReceivedPrior.store(0);
  m_rec.ui32NotedLostPrior.store(m_rec.ui32NotedLost.load());
}

void CRecvStatistics::StartSource(uint32_t ssrc, uint16_t seq) {
  m_started = true;
  m_lastSsrc = ssrc;
  m_jitter16 = 0;
  InitSequence(seq);
  m_maxSeq = static_cast<uint16_t>(seq - 1);
  m_probation = kMinSequential;
}

bool CRecvStatistics::UpdateSequence(uint16_t seq) {
  const uint16_t udelta = static_cast<uint16_t>(seq - m_maxSeq);
  if (m_probation > 0) {
    // A source counts only once it has sent kMinSequential packets in a
    // row, so that one stray packet never becomes the reported source.
    if (seq == static_cast<uint16_t>(m_maxSeq + 1)) {
      --m_probation;
      m_maxSeq = seq;
      if (m_probation == 0) {
        InitSequence(seq);
        ++m_received;
        return true;
      }
    } else {
      m_probation = kMinSequential - 1;
      m_maxSeq = seq;
    }
    return false;
  }
  if (udelta < kMaxDropout) {
    if (seq < m_maxSeq) m_cycles += kSeqMod;  // in order, with permissible gap
    m_maxSeq = seq;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A very large jump: a restart of the far end when the next packet
    // follows this one, otherwise a stray packet not counted.
    if (seq != m_badSeq) {
      m_badSeq = (static_cast<uint32_t>(seq) + 1) & (kSeqMod - 1);
      return false;
    }
    InitSequence(seq);
  }
  // else: a duplicate or a reordered packet, counted below.
  ++m_received;
  return true;
}

void CRecvStatistics::UpdateJitter(uint32_t timestamp, uint32_t arrivalMs) {
  // Transit time in media units; both terms wrap, so their difference is
  // taken in 32 bits and its size in 64, which cannot overflow.
  const uint64_t clock = m_rec.ui32ClockRate.load();
  const uint32_t arrival = static_cast<uint32_t>(static_cast<uint64_t>(arrivalMs) * clock / 1000u);
  const uint32_t transit = arrival - timestamp;
  if (m_haveTransit) {
    const int64_t step = static_cast<int32_t>(transit - m_transit);
    const uint64_t d = static_cast<uint64_t>(step < 0 ? -step : step);
    // A step of seconds is a break in the sender's clock, not network
    // jitter: the new transit becomes the reference and the jitter stays.
    if (d < kClockBreakSeconds * clock) m_jitter16 = m_jitter16 + d - ((m_jitter16 + 8) >> 4);
  }
  m_transit = transit;
  m_haveTransit = true;
}

bool CRecvStatistics::Update(uint32_t ssrc, uint16_t seq, uint32_t timestamp,
                             uint32_t arrivalMs) {
  if (!m_started || ssrc != m_lastSsrc) StartSource(ssrc, seq);  // a new source, or the first
  if (!UpdateSequence(seq)) return false;
  UpdateJitter(timestamp, arrivalMs);
  m_rec.ui32LastArrival.store(arrivalMs);
  m_rec.ui32LastTimestamp.store(timestamp);
  Publish();
  return true;
}

void CRecvStatistics::Publish() {
  m_rec.ui32Ssrc.store(m_lastSsrc);
  m_rec.ui32BaseSeq.store(m_baseSeq);
  m_rec.ui32ExtHighest.store(m_cycles + m_maxSeq);
  m_rec.i32Jitter.store(static_cast<int32_t>(std::min<uint64_t>(m_jitter16 >> 4, INT32_MAX)));
  m_rec.ui32Received.store(m_received);
}

void CRecvStatistics::Reset() {
  m_started = false;
  m_probation = 0;
  m_lastSsrc = 0;
  m_received = 0;
  m_cycles = 0;
  m_jitter16 = 0;
  m_haveTransit = false;
  m_rec.ui32Received.store(0);
  m_rec.ui32BaseSeq.store(0);
  m_rec.ui32ExtHighest.store(0);
  m_rec.i32Jitter.store(0);
  m_rec.ui32LastArrival.store(0);
  m_rec.ui32LastTimestamp.store(0);
  m_rec.ui32Ssrc.store(0);
  m_rec.ui32ExpectedPrior.store(0);
  m_rec.ui32ReceivedPrior.store(0);
  m_rec.ui32NotedLost.store(0);
  m_rec.ui32NotedLostPrior.store(0);
}

bool CRecvStatistics::HasSource() const {
  return m_rec.ui32Ssrc.load() != 0 && m_rec.ui32Received.load() != 0;
}

CReportValues CRecvStatistics::TakeReport() {
  CReportValues v;
  v.ssrc = m_rec.ui32Ssrc.load();
  const uint32_t received = m_rec.ui32Received.load();
  const uint32_t extHighest = m_rec.ui32ExtHighest.load();
  const uint32_t base = m_rec.ui32BaseSeq.load();
  v.extHighest = extHighest;
  const int32_t jitter = m_rec.i32Jitter.load();
  v.jitter = jitter > 0 ? static_cast<uint32_t>(jitter) : 0u;

  const int64_t expected = static_cast<int64_t>(extHighest) - base + 1;
  const int64_t lost = expected - received;
  v.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));

  const int64_t expectedInterval =
      expected - static_cast<int64_t>(m_rec.ui32ExpectedPrior.exchange(
                     static_cast<uint32_t>(std::max<int64_t>(expected, 0))));
  const int64_t receivedInterval =
      static_cast<int64_t>(received) - m_rec.ui32ReceivedPrior.exchange(received);
  const int64_t lostInterval = expectedInterval - receivedInterval;
  // All of an interval lost gives 256/256, which the 8-bit field cannot
  // carry: it is reported as 255.
  if (expectedInterval > 0 && lostInterval > 0) {
    v.fractionLost = static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) /
                                                                     expectedInterval));
  }
  const uint32_t noted = m_rec.ui32NotedLost.load();
  const int64_t notedInterval = static_cast<int64_t>(noted - m_rec.ui32NotedLostPrior.exchange(noted));
  v.fractionReal = v.fractionLost;
  if (expectedInterval > 0 && notedInterval > 0) {
    const int64_t real = std::min<int64_t>(255, (notedInterval << 8) / expectedInterval);
    v.fractionReal = static_cast<uint8_t>(std::max<int64_t>(real, v.fractionLost));
  }
  return v;
}

}  // namespace rtpstack
