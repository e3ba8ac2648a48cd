/*
 * Builds outgoing RTCP compounds from state gathered between sends, and folds received ones into
 * that state. Make picks a buffer, collects the input, lets the writer lay out the compound and
 * only then drops what went out; Send transmits the buffer of the last Make, so it must follow it.
 * Parse fills a slot that the getters read until the next Parse, while Apply keeps the lasting
 * parts: SR timing, round trip, TMMBR. Those shape the next Make, as the LSR of a report or the
 * tuple of a TMMBN. m_mutex guards this state across both directions.
 */
#include "RtcpSession.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "RtcpFormat.h"
#include "RtcpWriter.h"
#include "qoz/QozLog.h"
#include "qoz/qoz.h"

namespace rtpstack {

namespace {
constexpr int kRtcpReceiveBuffer = 1 << 16;
constexpr size_t kMaxNoted = 1024;  // lost packets waiting for the next NACK
// An intra-frame request is repeated no sooner than max(RTT, 200 ms), and at
// least once a second while it stays asked for.
constexpr uint64_t kIframeHoldMinMs = 200;
constexpr uint64_t kIframeHoldMaxMs = 1000;

// Rounds down to whole kbit/s and saturates instead of wrapping, since an exponent and mantissa
// can describe rates far beyond 32 bits.
uint32_t KbpsOf(uint64_t bps) {
  const uint64_t kbps = bps / 1000u;
  return kbps > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(kbps);
}
}  // namespace

CRtcpSession::CRtcpSession() : CSessionBase(8, RTCP_RECV_BUFFER_SIZE) {}

CRtcpSession::~CRtcpSession() {
  // Texts the caller left in the SDES table came from the platform allocator.
  for (char*& text : m_table.apszItem) {
    if (text) QOZMemFreeEx(text, __FILE__, __LINE__);
    text = nullptr;
  }
}

// Nothing is stored until the socket has opened, so a failed call leaves the members as they were.
int CRtcpSession::Open(const RTCP_CREATE_PARAM_S& p, std::shared_ptr<CRtpSession> rtp,
                       void* handle) {
  if (!p.pfnNotify || !rtp) return EINVAL;
  const int err = OpenSocket(p.szLocalAddr, p.ui32LocalPort, p.szRemoteAddr, p.ui32RemotePort,
                             p.i32Tos, kRtcpReceiveBuffer);
  if (err) return err;
  m_notify = p.pfnNotify;
  m_user = p.pUser;
  m_handle = handle;
  m_rtpHandle = p.hRtpSession;
  m_rtp = std::move(rtp);
  m_reportInterval = p.i32ReportInterval > 0 ? static_cast<uint32_t>(p.i32ReportInterval) : 0;
  // 20 bytes of IPv4 or 40 of IPv6 header, plus 8 of UDP and 12 of RTP. The value goes out as the
  // overhead of our TMMBR tuple.
  m_overhead = Udp().Family() == AF_INET6 ? 60 : 40;
  char cname[64];
  std::snprintf(cname, sizeof(cname), "%08x@rtp.invalid", m_rtp->Ssrc());
  m_sdes[0] = cname;  // until the caller sets its own CNAME
  return 0;
}

void CRtcpSession::Notify(int reason, void* notice, void** buffer) {
  m_notify(m_handle, static_cast<RTCP_NOTIFY_REASON_E>(reason), m_user, notice, buffer);
}

// ---- out ----------------------------------------------------------------------------------

int CRtcpSession::SetSdes(int chunks, const uint8_t* present, char* const* items,
                          const uint8_t* lengths) {
  if (chunks != 1 || !present || !items || !lengths) return RTP_ERR_PARAM;
  // The new set is built aside and swapped in whole, so a bad item returns an error with the old
  // items still in force.
  std::string next[8];
  for (int i = 0; i < 8; ++i) {
    if (!present[i]) continue;
    if (!items[i]) return RTP_ERR_PARAM;
    // The length comes from the caller's array, so the text needs no terminator.
    next[i].assign(items[i], lengths[i]);
  }
  if (next[0].empty()) return RTP_ERR_PARAM;  // every compound needs a CNAME
  std::lock_guard<std::mutex> lock(m_mutex);
  for (int i = 0; i < 8; ++i) m_sdes[i] = std::move(next[i]);
  return RTP_OK;
}

// Queues a loss for the next compound that carries a NACK. The limit counts entries over all SSRCs
// together, and m_notedCount must stay equal to the sum of the list sizes; Consumed lowers it as
// losses go out.
int CRtcpSession::NoteLost(uint32_t ssrc, uint16_t seq) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_notedCount >= kMaxNoted) {
    m_counters.nacksDiscarded.fetch_add(1);
    return RTP_ERR_NOROOM;
  }
  std::vector<uint16_t>& seqs = m_noted[ssrc];
  if (std::find(seqs.begin(), seqs.end(), seq) != seqs.end()) return RTP_OK;
  seqs.push_back(seq);
  ++m_notedCount;
  return RTP_OK;
}

int CRtcpSession::RecoveryInfo(int lost, int iFrame) {
  // An atomic of the RTP session's record, so it is updated without m_mutex.
  if (lost > 0) m_rtp->RecvRecord().ui32NotedLost.fetch_add(static_cast<uint32_t>(lost));
  if (iFrame) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_iframeDue = true;
  }
  return RTP_OK;
}

int CRtcpSession::SetTmmbr(uint32_t kbps) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_tmmbrInForce = kbps;
  return RTP_OK;
}

// m_rtt is in 1/65536 s: 32768 becomes 500 ms, which is the hold. 6554 becomes 100 ms and is
// raised to 200; an unmeasured round trip of 0 also gives 200.
bool CRtcpSession::IframeHoldOver() const {
  // Tick 0 means no request has gone out yet, so the first one is not held back.
  if (m_lastIframeTick == 0) return true;
  const uint64_t rttMs = static_cast<uint64_t>(m_rtt) * 1000u / 65536u;
  const uint64_t hold = std::clamp<uint64_t>(rttMs, kIframeHoldMinMs, kIframeHoldMaxMs);
  return QOZGetTickCount() - m_lastIframeTick >= hold;
}

// Prefers a lent NACK buffer for NACK kinds, then the session's report buffer, then m_ownBuffer,
// so there is a buffer even when the caller has lent none. m_lastMadeNack tells Send whether to
// give the buffer up afterwards.
uint8_t* CRtcpSession::ChooseBuffer(unsigned kinds, size_t& capacity) {
  m_lastMadeNack = false;
  if (kinds & RTCP_KIND_NACK) {
    if (uint8_t* nack = m_rtp->TakeBuffer(RTP_BUF_SEND_NACK)) {
      capacity = RTCP_NACK_BUFFER_SIZE;
      m_lastMadeNack = true;
      return nack;
    }
  }
  if (uint8_t* reports = m_rtp->Buffer(RTP_BUF_SEND_RTCP)) {
    capacity = RTCP_PACKET_BUFFER_SIZE;
    return reports;
  }
  capacity = sizeof(m_ownBuffer);
  return m_ownBuffer;
}

// Runs with m_mutex held. It gathers more than the kinds ask for, and the writer picks what it
// needs.
void CRtcpSession::FillMakeInput(unsigned kinds, uint64_t nowMicros, CRtcpMakeInput& in) {
  CRtpSession& rtp = *m_rtp;
  in.kinds = kinds;
  in.ownSsrc = rtp.Ssrc();
  in.sender = rtp.IsActiveSender(m_reportInterval);
  const CNtpTime ntp = NtpFromMicros(nowMicros);
  in.senderInfo.ntpSeconds = ntp.seconds;
  in.senderInfo.ntpFraction = ntp.fraction;
  // Taken for the same instant as the NTP time above; the far end pairs the two to map RTP time to
  // wall clock.
  in.senderInfo.rtpTimestamp = rtp.RtpTimestampAt(nowMicros);
  // The SR fields are 32 bits wide, so the 64-bit totals wrap here by truncation.
  in.senderInfo.packetCount = static_cast<uint32_t>(rtp.SendCounters().packets.load());
  in.senderInfo.octetCount = static_cast<uint32_t>(rtp.SendCounters().payloadOctets.load());

  // The same kinds for which the writer emits a report block. Feedback alone gets an empty RR, so
  // no report is taken for it.
  const bool carriesReport = (kinds & (RTCP_KIND_SR | RTCP_KIND_RR | RTCP_KIND_BYE)) != 0;
  {
    std::lock_guard<std::mutex> statsLock(rtp.RecvStatsMutex());
    const bool source = rtp.RecvStats().HasSource();
    in.farSsrc = source ? rtp.RecvRecord().ui32Ssrc.load() : 0;
    if (source && carriesReport) {
      in.hasBlock = true;
      in.block.values = rtp.RecvStats().TakeReport();
      m_fracRetx = in.block.values.fractionLost;
      m_fracReal = in.block.values.fractionReal;
      // LSR and DLSR must refer to an SR from the very source being reported, or the far end would
      // compute a false round trip. DLSR is in 1/65536 s: an SR that arrived 1.5 s ago gives
      // 98304, and the unsigned subtraction survives the wrap of the short NTP time.
      if (m_farSr.valid && m_farSr.ssrc == in.farSsrc) {
        in.block.lsr = m_farSr.ntpShort;
        in.block.dlsr = ntp.Short() - m_farSr.arrival;
      }
    }
  }
  // Pointers into m_sdes, valid only while m_mutex is held; Make keeps it until the compound is
  // written.
  for (int i = 0; i < 8; ++i) in.sdes[i] = &m_sdes[i];

  in.iframeDue = m_iframeDue && IframeHoldOver();
  in.firSeq = m_firSeq;
  in.rpsiPayloadType = rtp.LastParsedPayloadType();
  in.rpsiPicture = static_cast<uint16_t>(rtp.LastParsedTimestamp());

  if (kinds & RTCP_KIND_NACK) {
    for (auto& [ssrc, seqs] : m_noted) {
      // Sorted in place, because Consumed later erases the sent numbers from the front of this
      // same list.
      SortSequenceNumbers(seqs);
      in.nacks.push_back(CNackGroup{ssrc, seqs});
    }
  }
  // A TMMBR of 0 would ask the far end to pause: only a set value is sent.
  if ((kinds & RTCP_KIND_TMMBR) && m_tmmbrInForce > 0 && in.farSsrc != 0) {
    in.hasTmmbr = true;
    // Widened before multiplying: 5000000 kbit/s is 5000000000 bit/s, more than 32 bits hold.
    in.tmmbr = CTmmbTuple{in.farSsrc, static_cast<uint64_t>(m_tmmbrInForce) * 1000u, m_overhead};
  }
  // Confirms the last TMMBR received, with the requester as the tuple's SSRC. Without one, a TMMBN
  // goes out with an empty bounding set.
  if (m_tmmbrIn.valid) {
    in.hasTmmbn = true;
    in.tmmbn = CTmmbTuple{m_tmmbrIn.requester,
                          DecodeBitrate(m_tmmbrIn.tuple.exponent, m_tmmbrIn.tuple.mantissa),
                          m_tmmbrIn.tuple.overhead};
  }
}

// Called only after the writer succeeded, so a compound that did not fit loses neither the I-frame
// request nor the noted losses.
void CRtcpSession::Consumed(unsigned kinds, const CRtcpMakeInput& in, const CRtcpMakeOutput& out) {
  if (out.iframeSent) {
    m_iframeDue = false;
    // At least 1, because 0 stands for "never sent" in IframeHoldOver.
    m_lastIframeTick = std::max<uint64_t>(1, QOZGetTickCount());
    // The next FIR needs a new number, or the far end would take it for a repeat of this one. The
    // 8-bit value wraps from 255 to 0.
    if (kinds & RTCP_KIND_FIR) ++m_firSeq;
  }
  // The writer sizes this list only when it ran the NACK writer, and then in step with in.nacks,
  // so the shared index holds.
  for (size_t g = 0; g < out.nackSentPerGroup.size(); ++g) {
    auto it = m_noted.find(in.nacks[g].mediaSsrc);
    if (it == m_noted.end()) continue;
    // The group went out sorted; what did not fit stays for the next NACK.
    std::vector<uint16_t>& seqs = it->second;
    // Counts sequence numbers, not FCI entries: one entry with packet ID 100 and bitmask 5 covers
    // 100, 101 and 103, so three are erased.
    const size_t sent = std::min(out.nackSentPerGroup[g], seqs.size());
    seqs.erase(seqs.begin(), seqs.begin() + static_cast<std::ptrdiff_t>(sent));
    m_notedCount -= sent;
    if (seqs.empty()) m_noted.erase(it);
  }
}

// RTP_OK with length 0 means only feedback was asked for and none was due; Send accepts that
// length and does nothing.
int CRtcpSession::Make(unsigned kinds, uint8_t** packet, int* length) {
  if (!packet || !length) return RTP_ERR_PARAM;
  *packet = nullptr;
  *length = 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  size_t capacity = 0;
  uint8_t* buffer = ChooseBuffer(kinds, capacity);
  CRtcpMakeInput in;
  FillMakeInput(kinds, TimeOfDayMicros(), in);
  CRtcpMakeOutput out;
  // The writer is kept RTP_SRTP_ROOM bytes short of the end. Send checks against the full
  // capacity, so a packet that grew into that room still passes.
  if (!MakeRtcpCompound(in, buffer, capacity - RTP_SRTP_ROOM, out)) {
    VE_LOG(1, "[F#]RTCP kinds 0x%x do not fit %zu bytes", kinds, capacity);
    return RTP_ERR_NOROOM;
  }
  Consumed(kinds, in, out);
  m_lastMade = buffer;
  m_lastMadeCapacity = capacity;
  if (out.length > 0) m_counters.made.fetch_add(1);
  *packet = buffer;
  *length = static_cast<int>(out.length);
  return RTP_OK;
}

int CRtcpSession::Send(int length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (length < 0 || static_cast<size_t>(length) > m_lastMadeCapacity) return RTP_ERR_PARAM;
  if (length == 0) return RTP_OK;
  if (!m_lastMade) return RTP_ERR_STATE;
  const long n = Udp().Send(m_lastMade, static_cast<size_t>(length));
  // A lent NACK buffer is the caller's again once its packet is out.
  if (m_lastMadeNack) {
    // Done even when the send failed. Capacity 0 makes a second Send with a positive length return
    // RTP_ERR_PARAM until the next Make; a report buffer, by contrast, can be sent again.
    m_lastMade = nullptr;
    m_lastMadeCapacity = 0;
  }
  if (n < 0) {
    m_counters.errors.fetch_add(1);
    return RTP_ERR_SOCKET;
  }
  m_counters.sent.fetch_add(1);
  m_counters.bytes.fetch_add(static_cast<uint64_t>(length));
  return RTP_OK;
}

// ---- in -----------------------------------------------------------------------------------

int CRtcpSession::Parse(const uint8_t* data, int length, unsigned* mask) {
  if (mask) *mask = 0;
  if (!data || length < 0) return RTP_ERR_PARAM;
  CRtcpParseResult r;
  // Parsed into a local result without m_mutex, so a malformed compound never reaches the kept
  // state.
  const bool ok = ParseRtcpCompound(data, static_cast<size_t>(length), m_rtp->Ssrc(), r);
  std::lock_guard<std::mutex> lock(m_mutex);
  // The old slot is dropped before the outcome is looked at: after a refused compound the getters
  // report no data rather than that of the one before.
  m_parsedOk = false;
  m_indication = 0;
  if (!ok) {
    CountMalformed();
    VE_LOG(4, "refused an RTCP compound of %d bytes", length);
    return RTP_ERR_MALFORMED;
  }
  // The copy still points into data for the APP and SDES contents, so the caller's bytes must
  // outlive the use of AppData and SdesItem.
  m_parsed = r;
  m_parsedOk = true;
  Apply(r);
  m_counters.parsed.fetch_add(1);
  m_counters.foreign.fetch_add(r.foreignFeedback);
  if (mask) *mask = r.mask;
  return RTP_OK;
}

// Runs with m_mutex held. One arrival time serves both the SR, for our next DLSR, and the round
// trip.
void CRtcpSession::Apply(const CRtcpParseResult& r) {
  const CNtpTime arrival = NtpFromMicros(TimeOfDayMicros());
  if (r.hasSr) {
    m_farSr.valid = true;
    m_farSr.ssrc = r.sr.ui32Ssrc;
    m_farSr.ntpShort = CNtpTime{r.sr.ui32NtpSec, r.sr.ui32NtpFrac}.Short();
    m_farSr.arrival = arrival.Short();
    m_farSr.rtpTimestamp = r.sr.ui32RtpTimestamp;
  }
  if (r.hasBlockAboutUs) {
    m_report = r.block;
    m_reporter = r.reporterSsrc;
    m_haveReport = true;
    ++m_reportBlocks;
    m_reportTime = static_cast<uint32_t>(QOZGetTickCount());
    // An LSR of 0 means the far end has had no SR from us, so there is nothing to measure.
    if (r.block.lsr != 0) {
      // RFC 3550 6.4.1: A - LSR - DLSR, in 1/65536 s; a negative value (clock
      // steps, a forged block) is not a round trip.
      const uint32_t rtt = arrival.Short() - r.block.lsr - r.block.dlsr;
      // Arrival at 5.0 s, LSR 4.5 s and DLSR 0.25 s leave 16384, or 250 ms. Negative results wrap
      // into the upper half and keep the old value. The minimum of 1 keeps 0 free for "not
      // measured".
      if (rtt < 0x80000000u) m_rtt = std::max<uint32_t>(rtt, 1);
    }
  }
  if (r.hasTmmbr) {
    m_tmmbrIn.valid = true;
    m_tmmbrIn.requester = r.tmmbrSender;
    m_tmmbrIn.tuple = r.tmmbr;
  }
  // A TMMBN without a tuple for our SSRC resets the value to 0, as no limit of ours is confirmed.
  if (r.mask & RTCP_MASK_TMMBN) {
    m_tmmbnKbps = r.hasTmmbn ? KbpsOf(DecodeBitrate(r.tmmbn.exponent, r.tmmbn.mantissa)) : 0;
  }
  // A PLI has no sequence number, so repeats cannot be told apart and each raises the indication.
  if (r.pli) m_indication = 1;
  if (r.hasFir) {
    // RFC 5104 4.3.1: a repeated command sequence number is the same request.
    if (!m_firSeen || r.firSeq != m_lastFirSeq) m_indication = 1;
    // The flag lets a first FIR numbered 0 count as new, although m_lastFirSeq also starts at 0.
    m_firSeen = true;
    m_lastFirSeq = r.firSeq;
  }
}

int CRtcpSession::SrData(RTCP_SR_DATA_S& sr) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_parsedOk || !m_parsed.hasSr) return RTP_ERR_STATE;
  sr = m_parsed.sr;
  return RTP_OK;
}

int CRtcpSession::ReportCount(int& count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  count = 0;
  // An SR or RR without blocks succeeds with count 0; the error means the compound had neither.
  if (!m_parsedOk || m_parsed.reportCount < 0) return RTP_ERR_STATE;
  count = m_parsed.reportCount;
  return RTP_OK;
}

int CRtcpSession::AppData(int* subtype, char* name, int* length, uint8_t** data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_parsedOk || !m_parsed.hasApp) return RTP_ERR_STATE;
  if (subtype) *subtype = m_parsed.appSubtype;
  // Four raw characters, with no terminator added.
  if (name) std::memcpy(name, m_parsed.appName, 4);
  if (length) *length = static_cast<int>(m_parsed.appLength);
  if (data) *data = const_cast<uint8_t*>(m_parsed.appData);
  return RTP_OK;
}

int CRtcpSession::RetransmissionData(PXR_RetransmissionData& data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memset(&data, 0, sizeof(data));
  if (!m_parsedOk || !(m_parsed.mask & RTCP_MASK_NACK)) return RTP_ERR_STATE;
  data = m_parsed.nack;
  return RTP_OK;
}

// Tells of the last compound only: every Parse starts it again at 0.
int CRtcpSession::IframeIndication(int& indication) {
  std::lock_guard<std::mutex> lock(m_mutex);
  indication = m_parsedOk ? m_indication : 0;
  return RTP_OK;
}

// SDES types 1 to 8 map to slots 0 to 7. The returned pointer leads into the parse slot, which the
// next valid compound overwrites.
int CRtcpSession::SdesItem(int type, RTCP_SDES_ITEM_S** item) {
  if (!item || type < 1 || type > 8) return RTP_ERR_PARAM;
  std::lock_guard<std::mutex> lock(m_mutex);
  *item = nullptr;
  if (!m_parsedOk || !m_parsed.sdes[type - 1].ptrui8_item_data) return RTP_ERR_STATE;
  *item = &m_parsed.sdes[type - 1];
  return RTP_OK;
}

// ---- rate data ----------------------------------------------------------------------------

void CRtcpSession::QoS(PXR_RTCPQoSParam& q) {
  const uint32_t kbps = m_rtp->ReceivedKbps();
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memset(&q, 0, sizeof(q));
  q.ui32SrRtpTimestamp = m_farSr.rtpTimestamp;
  q.ui32SrArrival = m_farSr.arrival;
  if (m_haveReport) {
    q.ui8RrFractionLost = m_report.fractionLost;
    q.i32RrCumulativeLost = m_report.cumulativeLost;
    q.ui32RrExtHighestSeq = m_report.extHighest;
    q.ui32RrLsr = m_report.lsr;
    q.ui32RrDlsr = m_report.dlsr;
    q.i32RrJitter = static_cast<int32_t>(m_report.jitter);
  }
  q.ui32RrReporterSsrc = m_reporter;
  q.ui32RrBlockCount = m_reportBlocks;
  q.ui32RrTime = m_reportTime;
  q.ui32Rtt = m_rtt;
  q.ui32RecvKbps = kbps;
  // The figure handed in through SetBytesSent, not the RTCP byte counter of Send.
  q.ui64BytesSent = m_bytesSent;
  q.ui32TmmbrKbps = m_tmmbrIn.valid
                        ? KbpsOf(DecodeBitrate(m_tmmbrIn.tuple.exponent, m_tmmbrIn.tuple.mantissa))
                        : 0;
  q.ui8FractionLost = m_fracRetx;
}

void CRtcpSession::Stats(RTCP_STATS_S& s) {
  const uint32_t kbps = m_rtp->ReceivedKbps();
  RTP_RECV_STATS_S& rec = m_rtp->RecvRecord();
  std::lock_guard<std::mutex> lock(m_mutex);
  std::memset(&s, 0, sizeof(s));
  s.frac_retx = m_fracRetx;
  s.frac_real = m_fracReal;
  s.ui8RrFractionLost = m_haveReport ? m_report.fractionLost : 0;
  s.i32Jitter = rec.i32Jitter.load();
  s.ui32Rtt = m_rtt;
  s.percBps = kbps;
  s.ui32TmmbrInForce = m_tmmbrInForce;
  s.ui32TmmbnReceived = m_tmmbnKbps;
  s.ui32TmmbrReceived =
      m_tmmbrIn.valid ? KbpsOf(DecodeBitrate(m_tmmbrIn.tuple.exponent, m_tmmbrIn.tuple.mantissa))
                      : 0;
  s.ui32LastRtcpRecvTime = m_rtp->Time(RTP_TIME_RTCP_RECEIVED);
  // A TMMBR must name the far SSRC, so having no source is reported as blocked.
  const bool source = rec.ui32Ssrc.load() != 0 && rec.ui32Received.load() != 0;
  s.ui32TmmbrBlocked = source ? 0u : 1u;
  s.ui32FarSsrc = source ? rec.ui32Ssrc.load() : 0;
}

// Reads atomics without m_mutex, so the values may be from slightly different moments.
void CRtcpSession::Counters(RTCP_COUNTERS_S& c) {
  std::memset(&c, 0, sizeof(c));
  const CReceiveCounters& r = ReceiveCounters();
  c.ui64CompoundsMade = m_counters.made.load();
  c.ui64CompoundsSent = m_counters.sent.load();
  c.ui64BytesSent = m_counters.bytes.load();
  c.ui64SendErrors = m_counters.errors.load();
  c.ui64DatagramsReceived = r.datagrams.load();
  c.ui64CompoundsParsed = m_counters.parsed.load();
  c.ui64Malformed = r.malformed.load();
  c.ui64Dropped = r.dropped.load();
  c.ui64ForeignFeedback = m_counters.foreign.load();
  c.ui64NacksDiscarded = m_counters.nacksDiscarded.load();
}

void CRtcpSession::SetBytesSent(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bytesSent = bytes;
}

// The caller holds m_mutex. Clearing reaches the send side too: with m_rtt at 0 the I-frame hold
// falls to its minimum, and the next TMMBN has no tuple. The far SR, noted losses and our own
// TMMBR value stay.
void CRtcpSession::ClearQoS() {
  m_haveReport = false;
  m_report = CReportBlockIn();
  m_reporter = 0;
  m_reportBlocks = 0;
  m_reportTime = 0;
  m_rtt = 0;
  m_tmmbrIn = CTmmbrIn();
  m_tmmbnKbps = 0;
  m_fracRetx = m_fracReal = 0;
  m_bytesSent = 0;
}

void CRtcpSession::StartQoS() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearQoS();
  }
  m_rtp->ResetReceiveRate();
}

void CRtcpSession::ResetSourceStats() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Same order as in FillMakeInput, m_mutex first; the reverse could deadlock against a Make in
  // progress.
  std::lock_guard<std::mutex> statsLock(m_rtp->RecvStatsMutex());
  m_rtp->RecvStats().Reset();
  m_fracRetx = m_fracReal = 0;
}

}  // namespace rtpstack
