// Reorder thread: takes the packets of "recvPacket" out in sequence order,
// files NACK requests for gaps while retransmission is on, declares a loss
// when the wait runs out, and hands every packet and loss to the transport's
// per-packet handler. Sequence numbers and time stamps are compared
// wrap-aware throughout, so the 65535 -> 0 and 2^32 wraps need no special
// case.
#include <algorithm>
#include <cstring>
#include <vector>

#include "RemoteUser.h"
#include "qoz/QozLog.h"

namespace {

// Besides cutting differences to 16 bits, this stands in for minus one: (x + kSeqMask) & kSeqMask
// is the number before x, so 0 gives 65535.
constexpr uint32_t kSeqMask = 0xffff;
// Numbers 16383 to 49153 apart count as neither ahead nor behind, so SeqAhead and SeqBehind can
// both be false for two different numbers.
constexpr uint32_t kAheadMax = 0x3ffe;
// Upper bound of the count in one retransmission request; a longer gap keeps its last number and
// has only the count cut.
constexpr int kMaxRequest = 16;
// Compared with the pass counter of Run, which goes back to 0 on a delivery, a restart or a
// finished wait.
constexpr int kMaxWakeUps = 50;
constexpr uint32_t kRedundantCapacity = 30;
// Late packets lie at most this far behind the expected number; two
// consecutive packets farther off, with none ahead, are a new numbering.
constexpr uint32_t kLateWindow = 100;

// The subtraction is done unsigned and then masked, so a = 2 and b = 65534 give 4. Swapping the
// arguments gives the distance the other way round, not a negative number.
uint32_t SeqDistance(uint32_t a, uint32_t b) { return (a - b) & kSeqMask; }
// a lies 1..0x3ffe sequence numbers after b.
bool SeqAhead(uint32_t a, uint32_t b) {
    const uint32_t d = SeqDistance(a, b);
    return d >= 1 && d <= kAheadMax;
}
bool SeqBehind(uint32_t a, uint32_t b) { return SeqAhead(b, a); }
// The signed cast yields the shorter way round: a = 5 and b = 4294967291 give 10. The sign is
// meaningful while the stamps lie less than 2^31 ticks apart.
int32_t TsDiff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Sequence number in the packet's RTP header, else the record's key.
uint32_t HeaderSeq(const s_NorvelVTdata& p) {
    // Bytes 2 and 3 of an RTP header hold the sequence number, high byte first. The size test must
    // come before the read, because a shorter record has no such bytes.
    if (p.buf != nullptr && p.size >= 4) return (static_cast<uint32_t>(p.buf[2]) << 8) | p.buf[3];
    return p.sequenceNumber & kSeqMask;
}

// A candidate from a walk over the list. The other fields mean something only while present is
// true; seq is the record's key and drives the distances, while headerSeq serves to compute the
// last number of a request.
struct PacketInfo {
    bool present = false;
    uint32_t seq = 0;
    uint32_t ts = 0;
    uint32_t headerSeq = 0;
};

class ReorderLoop {
public:
    ReorderLoop(CRemoteUser& user, CNorvelVTBuffer& list, CNorvelVTBuffer& redundant, KMRRemoteTransport& transport,
                std::atomic<uint8_t>& run, const std::atomic<uint8_t>& retx, const std::atomic<uint32_t>& mode,
                const std::atomic<uint32_t>& ssrc, const std::atomic<uint32_t>& mosaic)
        : m_user(user), m_list(list), m_redundant(redundant), m_transport(transport), m_run(run), m_retx(retx),
          m_mode(mode), m_ssrc(ssrc), m_mosaic(mosaic) {}

    void Run();

private:
    // Run treats these differently: only NOT_FOUND may lead to a restart check, a NACK or a
    // declared loss, whereas TIME_OUT merely counts towards the end of the wait.
    enum Search { FOUND, NOT_FOUND, NOT_RUNNING, TIME_OUT };

    // Looks at one position with a zero wait and leaves the record in the list. The walks stop at
    // the first failed read, since the size they sampled beforehand may no longer hold.
    bool Read(int position, s_NorvelVTdata& out) {
        return m_list.ReadData(&out, false, 0, position, 0) == 1;
    }
    bool Gather();
    Search SearchExpected(s_NorvelVTdata& last);
    void NackProcessing();
    void DoubleCheck(const PacketInfo& max);
    void FileRequest(uint32_t lastSeq, int count, const char* text);
    PacketInfo SmallestAhead(uint32_t from);
    bool LossDue(int pass);
    bool DeclareLoss(s_NorvelVTdata& packet);
    void Deliver(s_NorvelVTdata& packet);
    bool FindRestart(uint32_t& start);
    void Resynchronise(uint32_t start);
    int RepeatTime();
    void PrintStatistics();

    CRemoteUser& m_user;
    CNorvelVTBuffer& m_list;
    CNorvelVTBuffer& m_redundant;
    KMRRemoteTransport& m_transport;
    std::atomic<uint8_t>& m_run;
    const std::atomic<uint8_t>& m_retx;
    const std::atomic<uint32_t>& m_mode;
    const std::atomic<uint32_t>& m_ssrc;
    const std::atomic<uint32_t>& m_mosaic;

    uint32_t m_cur = 0;    // next sequence number to deliver
    uint32_t m_curTs = 0;  // time stamp of the last packet delivered in order
    // Last number of the newest request, or -1 when none is on file. It keeps NackProcessing from
    // requesting the same gap again on each wake-up.
    int m_lastRequested = -1;
    // Sum of the counts of the requests filed, whether or not the packets arrive later; it is the
    // base of the recovery rate.
    uint64_t m_originalLost = 0;
    // Numbers given up in DeclareLoss while retransmission was switched on, available and present.
    uint64_t m_finalLost = 0;
    bool m_retxPresent = true;
    bool m_retxAvailable = true;
    // While true, LossDue holds out for a larger time-stamp span, giving the requested packets
    // time to arrive. Set at the end of NackProcessing, cleared by a delivery or a restart.
    bool m_isRetx = false;
};

// Each turn searches for m_cur once. A hit is delivered at once; a miss goes through restart
// check, NACK and wait check in that order, and pass counts the misses in a row.
void ReorderLoop::Run() {
    if (!Gather()) return;
    int pass = 0;
    s_NorvelVTdata last;
    while (m_run.load() != 0) {
        const Search result = SearchExpected(last);
        if (result == NOT_RUNNING) {
            // The list has stopped, so the shared run flag is cleared as well and whoever reads it
            // sees that the loop has ended.
            m_run = 0;
            VE_LOG(3, "SBUF_NOT_RUNNING\n");
            break;
        }
        if (result == FOUND) {
            pass = 0;
            Deliver(last);
            continue;
        }
        uint32_t restart = 0;
        // This must precede NackProcessing: with no packet ahead there is no gap to request, and
        // waiting for m_cur would go on although the sender now counts elsewhere.
        if (result == NOT_FOUND && FindRestart(restart)) {
            Resynchronise(restart);
            pass = 0;
            continue;
        }
        if (result == NOT_FOUND) {
            const bool available = m_transport.CheckReTxAvailability();
            // False once 33 or more numbers have been requested in mode 0 and no NACK has been
            // received from the peer. It is recomputed on each miss, so it turns true again when
            // one of these conditions ends.
            m_retxPresent = !(!m_transport.IsPeerNackReceived() && m_originalLost >= 33 && m_mode.load() == 0);
            if (m_retx.load() == 0 || !available) {
                m_retxAvailable = available;
                m_isRetx = false;
            } else {
                NackProcessing();
            }
        }
        // Until the wait is over the loop searches again for the same m_cur, so a packet that
        // arrives late but within the wait is still delivered in order.
        if (!LossDue(pass)) {
            ++pass;
            continue;
        }
        pass = 0;
        // Here the wait starts over without declaring a loss, and m_cur stays where it is.
        if (result == TIME_OUT) {
            VE_LOG(3, "SBUF_WAIT_TIME_OUT\n");
            continue;
        }
        s_NorvelVTdata packet;
        // After a gap DeclareLoss has already moved m_cur to this packet, so Deliver takes it as
        // the expected one and advances past it.
        if (DeclareLoss(packet)) Deliver(packet);
    }
    PrintStatistics();
}

// First window: up to 16 ms or 10 packets, then the oldest packet of it
// becomes the start point.
bool ReorderLoop::Gather() {
    s_NorvelVTdata head;
    // Blocks until the first packet is there. A failure ends the thread's work before any
    // statistics are printed.
    if (m_list.ReadData(&head, false, QOZ_WAIT_FOREVER, 0, 0) != 1) {
        VE_LOG(1, "First packet recv Error.\n");
        return false;
    }
    const uint64_t t0 = QOZGetTickCount();
    m_cur = head.sequenceNumber & kSeqMask;
    m_curTs = head.timeStamp;
    while (QOZGetTickCount() - t0 < 16 && m_list.Size() < 10 && m_run.load() != 0) QOZSleep(1);
    const int n = m_list.Size();
    for (int i = 0; i < n; ++i) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        VE_LOG(3, "Seq/TS(%d/%d) Size = %d recvPkt.Seq/TS = %d/%d\n", m_cur, m_curTs, n, p.sequenceNumber,
               p.timeStamp);
        // Both tests must hold, so a packet with a lower number but a later time stamp does not
        // become the start. With head 1 and a waiting 65535 of the same time stamp, the start
        // moves back to 65535.
        if (SeqBehind(p.sequenceNumber, m_cur) && TsDiff(p.timeStamp, m_curTs) <= 0) {
            m_cur = p.sequenceNumber & kSeqMask;
            m_curTs = p.timeStamp;
        }
    }
    // Stopped while gathering: Run returns without reaching its own print, so the statistics are
    // printed here.
    if (m_run.load() == 0) {
        PrintStatistics();
        return false;
    }
    return true;
}

// Waits in FindData for m_cur and translates its result. Any return value other than the three
// named ones counts as a miss, which is how a wake-up without the expected packet reaches Run.
ReorderLoop::Search ReorderLoop::SearchExpected(s_NorvelVTdata& last) {
    s_NorvelVTdata found;
    const int r = m_list.FindData(&found, static_cast<int>(m_cur), false, QOZ_WAIT_FOREVER, true, 1);
    // Written only on a hit. On a miss last keeps the packet found before, and the lines below
    // then refer to that one.
    if (r == 1) last = found;
    // After an in-order delivery last lies one behind m_cur and after a hit zero behind, so
    // neither case is logged.
    if (SeqDistance(m_cur, last.sequenceNumber) >= 2 && SeqDistance(m_cur, last.sequenceNumber) <= kAheadMax)
        VE_LOG(4, "Retransmission Confirm!!!  curSeq(%d) recvPkt(%d)  \n", m_cur, last.sequenceNumber);
    // A number that has been found needs no further request, so its entry is taken out before the
    // packet is delivered.
    if (m_retx.load() != 0)
        m_transport.RemoveRetransmissionRequest(static_cast<int>(m_ssrc.load()), static_cast<int>(last.sequenceNumber));
    switch (r) {
        case 1: return FOUND;
        case SBUF_NOT_RUNNING: return NOT_RUNNING;
        case SBUF_WAIT_TIME_OUT: return TIME_OUT;
        default: return NOT_FOUND;
    }
}

// The RTT is counted in 1/65536 s and the result is in milliseconds. An RTT of 6554 (about 100 ms)
// gives (6554 + 656) * 1000 / 65536 = 110. The accepted range yields 50 to 220 ms; outside it a
// fixed 150 ms is used.
int ReorderLoop::RepeatTime() {
    const uint32_t rtt = m_transport.GetRTT();
    if (rtt >= 2621 && rtt <= 13762) return static_cast<int>((static_cast<uint64_t>(rtt) + 656) * 1000 / 65536);
    return 9831 * 1000 / 65536;
}

// The packet nearest after from (by at most 0x3ffe) whose time stamp is not
// below the current one.
PacketInfo ReorderLoop::SmallestAhead(uint32_t from) {
    PacketInfo best;
    const int n = m_list.Size();
    for (int i = 0; i < n; ++i) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        // The time-stamp test keeps leftovers with an older stamp from posing as the far edge of
        // the gap.
        if (!SeqAhead(p.sequenceNumber, from) || TsDiff(p.timeStamp, m_curTs) < 0) continue;
        // Nearest is measured from the given number, not by list position: from 100 with 105 and
        // 103 waiting, 103 wins.
        if (!best.present || SeqDistance(p.sequenceNumber, from) < SeqDistance(best.seq, from)) {
            best.present = true;
            best.seq = p.sequenceNumber & kSeqMask;
            best.ts = p.timeStamp;
            best.headerSeq = HeaderSeq(p);
        }
    }
    return best;
}

void ReorderLoop::FileRequest(uint32_t lastSeq, int count, const char* text) {
    VE_LOG(1, "RequestReTX startSeq(%d), lastSeq(%u), Count(%d) %s =%d\n", static_cast<int>(m_cur), lastSeq, count,
           text, m_retxPresent ? 1 : 0);
    m_transport.AddRetransmissionRequest(static_cast<int>(m_ssrc.load()), static_cast<int>(lastSeq), count,
                                         m_retxPresent ? 2 : 0, RepeatTime());
    // Counted when the request is filed, which is why the callers first check that it reaches
    // beyond m_lastRequested; otherwise one gap would be counted repeatedly.
    m_originalLost += static_cast<uint64_t>(count);
    m_lastRequested = static_cast<int>(lastSeq);
}

// Finds the first gap after m_cur, requests it if that has not been done, and then has DoubleCheck
// look for another one farther on. Runs on each miss, so it must tolerate being called many times
// for the same gap.
void ReorderLoop::NackProcessing() {
    const PacketInfo min = SmallestAhead(m_cur);
    PacketInfo max;
    s_NorvelVTdata tail;
    bool haveTail = false;
    const int n = m_list.Size();
    for (int i = 0; i < n; ++i) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        tail = p;
        haveTail = true;
        // The first record is taken unconditionally; later ones replace it only if they are ahead
        // in number and not older in time.
        if (!max.present || (SeqAhead(p.sequenceNumber, max.seq) && TsDiff(p.timeStamp, max.ts) >= 0)) {
            max.present = true;
            max.seq = p.sequenceNumber & kSeqMask;
            max.ts = p.timeStamp;
        }
    }
    VE_LOG(3, "Seq(%d) Size = %d min/max Seq = %d/%d min/max TS=%d/%d RecvSeqNum %d\n", m_cur, n, min.seq, max.seq,
           min.ts, max.ts, tail.sequenceNumber);
    // The tail is the record at the last position read. Its number is taken off the requests and
    // the request state is brought up to date even when no gap is found below.
    if (haveTail) {
        m_transport.RemoveRetransmissionRequest(static_cast<int>(tail.ssrc), static_cast<int>(tail.sequenceNumber));
        m_transport.UpdateRetransmissionRequest(static_cast<int>(tail.ssrc), static_cast<int>(tail.sequenceNumber));
    }
    // Nothing usable lies beyond m_cur, so there is no far edge and no range to request, yet the
    // longer wait still applies.
    if (!min.present) {
        VE_LOG(3, "Retransmission packet come\n");
        m_isRetx = m_retxPresent;
        m_retxAvailable = true;
        return;
    }
    // Last missing number, one before the far edge. With m_cur = 100 and 104 waiting, this is 103
    // and the length below is 4, covering 100 to 103.
    const uint32_t requestMax = (min.headerSeq + kSeqMask) & kSeqMask;
    int length = static_cast<int>(SeqDistance(min.seq, m_cur));
    // A gap of 40 is requested as 16 numbers while requestMax still names its end, so the request
    // covers less than the gap.
    if (length >= kMaxRequest + 1) {
        VE_LOG(4, "Limit RequestReTX startSeq(%d), lastSeq(%u), Count(%d)\n", m_cur, requestMax, length);
        length = kMaxRequest;
    }
    VE_LOG(3, "AAA ReTxLength = %d  requestMaxRTPSequence = %d  lastRequestedRetxSeqNum = %d NACK_repeat_time %d\n",
           length, requestMax, m_lastRequested, RepeatTime());
    // Files only when the gap ends beyond the last request; the same gap seen on the next wake-up
    // fails this test.
    if (m_lastRequested == -1 || SeqAhead(requestMax, static_cast<uint32_t>(m_lastRequested)))
        FileRequest(requestMax, length, "ReTx is present");
    // The newest packet must lie at least five numbers beyond the last request before a search for
    // a second gap starts.
    if (max.present && m_lastRequested != -1 && m_list.Size() > 0 &&
        SeqAhead(max.seq, (static_cast<uint32_t>(m_lastRequested) + 4) & kSeqMask))
        DoubleCheck(max);
    m_isRetx = m_retxPresent;
    m_retxAvailable = true;
}

// A second gap beyond the one just requested gets one request of its own.
void ReorderLoop::DoubleCheck(const PacketInfo& max) {
    // Plus one is the packet that closed the requested gap, so the search starts at the number
    // after it: last request 103, 104 present, probe 105.
    uint32_t probe = (static_cast<uint32_t>(m_lastRequested) + 2) & kSeqMask;
    const int n = m_list.Size();
    // Steps over packets that are present until one is missing. The list size bounds the steps, as
    // no more numbers than that can be present in a row.
    for (int k = 0; k < n; ++k) {
        s_NorvelVTdata p;
        if (m_list.FindData(&p, static_cast<int>(probe), false, 0, true, 1) == 1) {
            probe = (probe + 1) & kSeqMask;
            // The newest packet has been reached without a missing number, so there is no second
            // gap.
            if (probe == max.seq) return;
            continue;
        }
        const PacketInfo next = SmallestAhead(probe);
        VE_LOG(3, "In double check, start num = %d Size = %d minSeq = %d min_packet_timeStamp=%d\n", probe, n,
               next.seq, next.ts);
        if (!next.present) {
            VE_LOG(3, "No problem\n");
            return;
        }
        const uint32_t lastSeq = (next.headerSeq + kSeqMask) & kSeqMask;
        // The probe itself is missing and counts: probe 107 with 110 next gives 107 to 109, a
        // count of 3.
        int count = static_cast<int>(SeqDistance(next.seq, probe));
        if (count > kMaxRequest) {
            VE_LOG(4, "Limit RequestReTX startSeq(%d), lastSeq(%u), Count(%d)\n", probe, lastSeq, count);
            count = kMaxRequest;
        }
        VE_LOG(3, "BBB ReTxLength = %d  requestMaxRTPSequence = %d  lastRequestedRetxSeqNum = %d\n", count, lastSeq,
               m_lastRequested);
        if (count >= 1 && SeqAhead(lastSeq, static_cast<uint32_t>(m_lastRequested)))
            FileRequest(lastSeq, count, "ReTx is doing");
        // One gap per call is enough, since m_lastRequested has moved on and a later pass starts
        // its probe beyond it.
        return;
    }
}

// Whether the wait for the expected packet has run out: a time-stamp span
// among the waiting packets, or 50 wake-ups.
bool ReorderLoop::LossDue(int pass) {
    const int n = m_list.Size();
    // With fewer than three waiting packets the time stamps are not consulted and only the wake-up
    // count can end the wait.
    if (n >= 3) {
        bool any = false;
        int64_t minD = 0;
        int64_t maxD = 0;
        for (int j = 0; j < n; ++j) {
            s_NorvelVTdata p;
            if (!Read(j, p)) break;
            if (SeqBehind(p.sequenceNumber, m_cur)) continue;
            const int64_t d = TsDiff(p.timeStamp, m_curTs);
            if (!any || d < minD) minD = d;
            if (!any || d > maxD) maxD = d;
            any = true;
            // In mode 0 the span is 0, so two different time stamps among the waiting packets are
            // enough. Each step of the mode adds 9000 ticks that must be exceeded.
            const int64_t span = static_cast<int64_t>(9000) * m_mode.load();
            const bool beyondWait = static_cast<uint32_t>(maxD) > 47520;
            // With m_curTs = 3000 and stamps 3000 and 6000 waiting in mode 0, minD is 0 and maxD
            // 3000: the loss is due at once without retransmission, but not while m_isRetx is set,
            // where maxD has to pass 47520.
            if (minD + span < maxD && (!m_isRetx || beyondWait)) {
                VE_LOG(3,
                       "i=%u j=%d curSeq=%d checkPkt.TS = %u of seq=%u min_TS = %u max_TS = %u size=%d diff = %d "
                       "isRetx = %d AbRe = %d %d/%d\n",
                       pass, j, m_cur, p.timeStamp, p.sequenceNumber, static_cast<uint32_t>(m_curTs + minD),
                       static_cast<uint32_t>(m_curTs + maxD), n, static_cast<int>(maxD), m_isRetx ? 1 : 0,
                       m_mode.load(), m_retxPresent ? 1 : 0, m_retxAvailable ? 1 : 0);
                return true;
            }
        }
    }
    // pass starts at 0, so the limit is met on the fiftieth miss in a row.
    return pass + 1 >= kMaxWakeUps;
}

// Skips ahead to the oldest packet after the gap; false when there is none
// to take up.
bool ReorderLoop::DeclareLoss(s_NorvelVTdata& packet) {
    PacketInfo best;
    const int n = m_list.Size();
    for (int i = 0; i < n; ++i) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        if (!SeqAhead(p.sequenceNumber, m_cur)) continue;
        // A candidate replaces the best one only if it is earlier in number and no later in time.
        if (!best.present || (TsDiff(p.timeStamp, best.ts) <= 0 && SeqBehind(p.sequenceNumber, best.seq))) {
            best.present = true;
            best.seq = p.sequenceNumber & kSeqMask;
            best.ts = p.timeStamp;
        }
    }
    uint32_t minSeq = best.seq;
    // Nothing lies ahead, so the head of the list is taken up instead; an empty list means there
    // is nothing to deliver.
    if (!best.present) {
        s_NorvelVTdata head;
        if (!Read(0, head)) return false;
        minSeq = head.sequenceNumber & kSeqMask;
        VE_LOG(1, "Abnormal minSequenceNum =%d for curSeqNum=%d \n", minSeq, m_cur);
    }
    int lost = static_cast<int>(minSeq) - static_cast<int>(m_cur);
    // A packet ahead across the wrap gives a raw difference of -49154 or less, as 16382 - 65536 =
    // -49154. With m_cur = 65530 and minSeq = 2 the raw -65528 becomes 8: 65530 to 65535, 0 and 1.
    if (lost <= -49154) {
        VE_LOG(1, "[F#]LostCount (%d) < -49153  \n", lost);
        lost += 65536;
    }
    if (m_retx.load() != 0 && m_retxAvailable && m_retxPresent) m_finalLost += static_cast<uint64_t>(lost);
    // Looked up again by key because the walk kept only numbers and the record may have gone
    // since.
    if (m_list.FindData(&packet, static_cast<int>(minSeq), false, 0, true, 1) != 1) return false;
    if (lost < 1) {
        VE_LOG(1, "To check this purpose, minSequenceNum = %d\n", minSeq);
    } else {
        // Adding one to the divisor keeps it from being zero when nothing was ever requested.
        const uint64_t rate = (m_originalLost - m_finalLost) * 100 / (m_originalLost + 1);
        VE_LOG(3, "LostCount(%d) minSeq = %d Final Lost/Original Lost = %llu/%llu Recovery Rate = %llu \n", lost,
               minSeq, static_cast<unsigned long long>(m_finalLost), static_cast<unsigned long long>(m_originalLost),
               static_cast<unsigned long long>(rate));
        // The handler hears of the loss before it gets the packet that follows the gap; m_cur
        // moves only afterwards.
        m_transport.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
        m_cur = minSeq;
    }
    return true;
}

// Hands one packet to the handler, then clears it and older ones from the list. Only the expected
// number advances m_cur; a late packet leaves m_cur and m_curTs alone.
void ReorderLoop::Deliver(s_NorvelVTdata& packet) {
    const uint32_t seq = packet.sequenceNumber & kSeqMask;
    const uint32_t behind = SeqDistance(m_cur, seq);
    if (behind >= 1 && behind <= kAheadMax) {
        VE_LOG(1, "recvPacket.sequenceNumber = %d\n", seq);
        s_NorvelVTdata seen;
        // A late number already in the redundant list is a duplicate: it is dropped from the main
        // list without reaching the handler a second time.
        if (m_redundant.FindData(&seen, static_cast<int>(seq), false, 0, true, 1) == 1) {
            m_list.DeleteDataWithCondition(static_cast<int>(seq), 1);
            return;
        }
        m_redundant.WriteData(&packet, false);
        if (m_redundant.Size() > static_cast<int>(kRedundantCapacity)) m_redundant.DeleteData(nullptr, 0, 0);
    }
    // Packets two or more behind are not handed on, but they still pass through the clean-up
    // below, so they do not stay in the list.
    if (behind >= 2 && behind <= kAheadMax) {
        VE_LOG(1, "Retransmission is not used in IMS VT.  curSeqNum(%d) recvPacket(%d) ", m_cur, seq);
    } else {
        m_transport.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_PACKET, packet.buf, static_cast<int>(packet.size),
                                                nullptr);
    }
    const uint32_t ts = packet.timeStamp;
    m_list.DeleteDataWithCondition(static_cast<int>(seq), 1);
    // Purge what is older than the packet just delivered; deleted by key so
    // that an insertion during the walk cannot shift the target.
    for (int i = 0; i < m_list.Size();) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        // Equal stamps are kept, since packets of one frame share a time stamp and the rest of the
        // frame may still be waiting. After a delete i stays, because the next record has moved
        // into that position.
        if (TsDiff(p.timeStamp, ts) < 0) {
            m_list.DeleteDataWithCondition(static_cast<int>(p.sequenceNumber), 1);
        } else {
            ++i;
        }
    }
    m_isRetx = false;
    if (seq == m_cur) {
        m_curTs = ts;
        m_cur = (m_cur + 1) & kSeqMask;
        // After 65535 has been delivered the last request is forgotten, so the first gap of the
        // new round is filed without a comparison.
        if (m_cur == 0) m_lastRequested = -1;
    }
}

// A far end that restarts its numbering under the same SSRC leaves nothing
// ahead of the expected number: only packets behind it, or out of reach.
// Two consecutive such packets beyond the late window mark the new
// numbering; start is the oldest of that run.
bool ReorderLoop::FindRestart(uint32_t& start) {
    std::vector<uint16_t> far;
    const int n = m_list.Size();
    for (int i = 0; i < n; ++i) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        if (SeqAhead(p.sequenceNumber, m_cur)) return false;
        // Packets up to 100 behind are taken for ordinary latecomers and do not count as evidence
        // of a restart.
        if (SeqDistance(m_cur, p.sequenceNumber) > kLateWindow) far.push_back(static_cast<uint16_t>(p.sequenceNumber));
    }
    std::sort(far.begin(), far.end());
    // Duplicates must go so that far.size() counts distinct numbers and can bound the walk back
    // below.
    far.erase(std::unique(far.begin(), far.end()), far.end());
    auto has = [&far](uint32_t seq) { return std::binary_search(far.begin(), far.end(), static_cast<uint16_t>(seq)); };
    for (uint16_t seq : far) {
        if (!has((seq + 1u) & kSeqMask)) continue;
        uint32_t first = seq;
        // Sorting puts 0 before 65535, so the run is followed backwards across the wrap: with 0, 1
        // and 65535 the walk starts at 0 and ends at 65535. The bound on k ends it even if the run
        // closed the circle.
        for (size_t k = 0; k < far.size() && has((first + kSeqMask) & kSeqMask); ++k) first = (first + kSeqMask) & kSeqMask;
        start = first;
        return true;
    }
    return false;
}

// Takes up the new numbering at start: what is left of the old one goes,
// the depacketiser starts afresh, and the loss notice asks for an I-frame.
void ReorderLoop::Resynchronise(uint32_t start) {
    s_NorvelVTdata first;
    // If the start packet has left the list, nothing is changed and the next turn of Run judges
    // the situation anew.
    if (m_list.FindData(&first, static_cast<int>(start), false, 0, true, 1) != 1) return;
    VE_LOG(1, "[F#]sequence restarted: curSeqNum(%d) -> %d, resynchronised\n", m_cur, start);
    for (int i = 0; i < m_list.Size();) {
        s_NorvelVTdata p;
        if (!Read(i, p)) break;
        // Keeps start itself and up to 16382 numbers after it; all other records belong to the old
        // numbering.
        if (SeqDistance(p.sequenceNumber, start) > kAheadMax) {
            m_list.DeleteDataWithCondition(static_cast<int>(p.sequenceNumber), 1);
        } else {
            ++i;
        }
    }
    while (m_redundant.Size() > 0) m_redundant.DeleteData(nullptr, 0, 0);
    // The redundant list is emptied above because old numbers in it would make packets of the new
    // numbering look like duplicates.
    m_cur = start;
    m_curTs = first.timeStamp;
    // A last request from the old numbering could suppress requests in the new one.
    m_lastRequested = -1;
    m_isRetx = false;
    m_user.Reset_depacketizer();
    m_transport.CallBackFECFrameworkDecoder(FEC_FRAMEWORK_NOTIFY_LOSS, nullptr, 0, nullptr);
}

// Printed once on the way out. With 40 requested and 10 finally lost the rate is 30 * 100 / 41 =
// 73.
void ReorderLoop::PrintStatistics() {
    const uint64_t rate = (m_originalLost - m_finalLost) * 100 / (m_originalLost + 1);
    VE_LOG_HOOK("[S#] final_lost/original_lost= %llu/%llu Recovery_Rate = %llu Mosaic_Count %d",
                static_cast<unsigned long long>(m_finalLost), static_cast<unsigned long long>(m_originalLost),
                static_cast<unsigned long long>(rate), static_cast<int>(m_mosaic.load()));
}

}  // namespace

// Static entry point for the thread: arg must be the CRemoteUser, which has to outlive the thread.
void* CRemoteUser::ReorderThread(void* arg) {
    static_cast<CRemoteUser*>(arg)->RunReorder();
    return nullptr;
}

void CRemoteUser::RunReorder() {
    VE_LOG(3, "ReorderThread Start\n");
    // Loaded once and used for the whole loop, so the transport must stay alive until this method
    // returns.
    KMRRemoteTransport* transport = m_pTransportManager.load();
    if (transport == nullptr) {
        VE_LOG(1, "[F#]trsIns is NULL\n");
        return;
    }
    CNorvelVTBuffer* list = m_recvPacketBuf;
    // Marks this thread as a waiter on the list for the whole loop; the matching decrement comes
    // after the loop object is gone.
    list->IncWaitCount();
    {
        // The flags are passed as references to the atomics, so a stop request or a mode change
        // takes effect while the loop runs.
        ReorderLoop loop(*this, *list, *m_redundantBuf, *transport, m_bReorderThreadRun, m_bRetransmission,
                         m_nReorderMode, m_nSSRC, m_nMosaicCount);
        loop.Run();
    }
    list->DecWaitCount();
    VE_LOG(1, "ReorderThread End\n");
}
