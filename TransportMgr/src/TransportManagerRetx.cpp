// Retransmission in both directions.
//
// Receiving side: the reorder thread files a NACK request for each missing
// packet; the NACK generator turns due requests into one RTCP generic NACK.
// Sending side: each generic NACK received fills the resend table; the
// resend thread sends the named packets again from the send history within
// a bit-rate budget (at most 120 % of the maximum rate) and asks for skipped
// frames when resends would push the sender over it.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>

#include "TransportManager.h"
#include "TransportManagerRtcpLinks.h"
#include "qoz/QozLog.h"

namespace {

// Runs two worker threads, each with its own request store, mutex and wake event.
// RetransmissionThread ages the entries of m_NackRequests, which the receive road files, counts up
// and removes; RetransmitLostPacketThread works through the table that RetransmitLostPacket fills
// from incoming NACKs. Both poll every millisecond while work is pending and block on their wake
// event when it is not. The filing side therefore notes the tick at which an empty store gets its
// first entry, so that time slept is not taken for age. StartRetransmissionThreads must create the
// events before the threads, which read the handles once.
constexpr int kFirstNackMs = 10;        // a new request is NACKed after this long ...
constexpr int kFirstNackDepth = 2;      // ... or once this many newer packets arrived
constexpr int kMaxNackRequests = 1024;  // nodes kept at most in the NACK request list
constexpr int kResendGiveUpMs = 81;     // a resend not done by then is dropped
// Resends this recent make up the measured resend rate; older ones leave the log.
constexpr uint64_t kResendWindowMs = 500;
constexpr uint64_t kBudgetLineMs = 250;
constexpr uint32_t kMaxFrameSkip = 3;
constexpr size_t kListLineChars = 50;
constexpr int kTaskPriority = 64;

// Also folds negative results back onto the circle: -2 becomes 65534.
uint16_t Seq16(int seq) { return static_cast<uint16_t>(seq & 0xFFFF); }

// True when a lies before b on the 16-bit sequence circle.
bool SeqBefore(int a, int b) { return static_cast<int16_t>(static_cast<uint16_t>(Seq16(a) - Seq16(b))) < 0; }

// Appends one item to a log list of at most kListLineChars characters.
void AppendListItem(std::string& line, const std::string& item) {
    // A full line swallows further items. An item that overruns is cut so that 47 characters and
    // three dots make exactly 50, which then closes the line.
    if (line.size() >= kListLineChars) return;
    std::string next = line.empty() ? item : line + " " + item;
    if (next.size() > kListLineChars) next = next.substr(0, kListLineChars - 3) + "...";
    line = std::move(next);
}

}  // namespace

// Does nothing without an event; the threads then keep polling and need no waking.
void CTransportManager::WakeThread(const std::atomic<QOZHANDLE>& event) {
    const QOZHANDLE h = event.load();
    if (h != QOZ_INVALID_HANDLE) QOZSetEvent(h);
}

// A slot is in use while its count is at least 1. A null table has nothing pending. Callers hold
// m_hRtcpTmpMutex.
bool CTransportManager::HasPendingResends(const RETRANSMISSION_REQUEST* table) {
    for (int i = 0; table != nullptr && i < kResendTableEntries; ++i) {
        if (table[i].count >= 1) return true;
    }
    return false;
}

// ---- receiving side ----

int CTransportManager::AddRetransmissionRequest(int ssrc, int lastSeq, int count, int retries, int interval) {
    // lastSeq is the newest of count consecutive missing packets: lastSeq 1 with count 4 files
    // 65534, 65535, 0 and 1.
    if (!m_bTransportManagerRun || count <= 0) return 0;
    {
        CQozMutexGuard guard(m_hRetransmissionMutex);
        // Only an empty list lets the thread sleep, so only then is the filing tick needed.
        if (m_NackRequests.empty()) m_nNackFiledTick = QOZGetTickCount();
        // When the list is nearly full the newest losses win: with 1020 nodes held and count 10,
        // room is 4 and the loop starts at 6, filing the last four.
        const int room = kMaxNackRequests - static_cast<int>(m_NackRequests.size());
        // Sequence numbers stay on the 16-bit circle across the wrap.
        for (int i = std::max(0, count - std::max(room, 0)); i < count; ++i) {
            NACK_REQUEST node{};
            node.ssrc = ssrc;
            node.retries = retries;
            node.interval = interval;
            node.elapsed = 0;
            node.seq = Seq16(lastSeq - count + 1 + i);
            node.depth = 0;
            node.isNew = 1;
            m_NackRequests.push_back(node);
        }
    }
    WakeThread(m_hNackWakeEvent);
    const RTCP_HANDLE rtcp = m_hRtcp;
    // Reports the full count, including losses for which the list had no room.
    if (rtcp != nullptr) RTP_RecoveryInfo(rtcp, count, 0);
    return 0;
}

// Called with the number of an arrived packet. Each request not yet NACKed that lies before it
// gains one depth, so a packet merely overtaken by one other is not asked for yet. Example: 100 is
// missing; 101 makes its depth 1, 102 makes it 2, and the next pass of the thread sends the NACK.
int CTransportManager::UpdateRetransmissionRequest(int ssrc, int seq) {
    if (!m_bTransportManagerRun) return 0;
    CQozMutexGuard guard(m_hRetransmissionMutex);
    for (NACK_REQUEST& node : m_NackRequests) {
        if (node.ssrc == ssrc && node.isNew != 0 && SeqBefore(node.seq, seq)) ++node.depth;
    }
    return 0;
}

// Called as packets arrive, so a late or resent packet stops further NACKs for itself. At most one
// node goes per call; finding none is normal.
int CTransportManager::RemoveRetransmissionRequest(int ssrc, int seq) {
    if (!m_bTransportManagerRun) return 0;
    CQozMutexGuard guard(m_hRetransmissionMutex);
    const int wanted = Seq16(seq);
    for (auto it = m_NackRequests.begin(); it != m_NackRequests.end(); ++it) {
        if (it->seq == wanted && it->ssrc == ssrc) {
            VE_LOG(3, "Received Seq Number = %u", static_cast<unsigned>(wanted));
            m_NackRequests.erase(it);
            break;
        }
    }
    return 0;
}

// Sends one RTCP feedback for the numbers already given to the stack by
// RTP_NotifyLostRtpPakcetSeqNum. Returns 5 when generic NACK is off, 1 without both handles, and 0
// after sending.
int CTransportManager::MakeReTxPacketAndSend() {
    if (!m_bGenericNack) {
        VE_LOG(1, "[F#]Not support Gernal NACK");
        return 5;
    }
    const RTP_HANDLE rtp = m_hRtp;
    const RTCP_HANDLE rtcp = m_hRtcp;
    if (rtp == nullptr || rtcp == nullptr) {
        VE_LOG(3, "[F#]Not initialized [%p/%p/%ld]", static_cast<void*>(rtp), static_cast<void*>(rtcp),
               static_cast<long>(m_nRtpSendSocket.load()));
        return 1;
    }
    // RetransmissionThread calls this with m_hRetransmissionMutex held, so the order is that mutex
    // first, then this one. Taking them the other way round elsewhere could deadlock.
    CQozMutexGuard guard(m_hSendRtcpMutex);
    VE_LOG(3, "[E#] NAC : RTCP FB SEND!!!!!!!!!!!");
    uint8_t buffer[RTCP_NACK_BUFFER_SIZE] = {};
    RTP_SetPacketBuf(rtp, RTP_BUF_SEND_NACK, buffer);
    SendRTCPPacket(RTCP_KIND_NACK);
    // The buffer lives on this stack frame, so the stack's pointer to it must be cleared before
    // returning, still under the mutex.
    RTP_SetPacketBuf(rtp, RTP_BUF_SEND_NACK, nullptr);
    return 0;
}

void* CTransportManager::RetransmissionThread(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return nullptr;
    VE_LOG(3, "In RetransmissionThread ");
    self->m_bNackThreadAlive = true;
    uint64_t previous = QOZGetTickCount();
    const QOZHANDLE wake = self->m_hNackWakeEvent;
    while (self->m_bTransportManagerRun) {
        bool idle = false;
        {
            CQozMutexGuard guard(self->m_hRetransmissionMutex);
            const uint64_t now = QOZGetTickCount();
            // The cap keeps the 64-bit difference within int when a pass comes very late.
            const int delta = static_cast<int>(std::min<uint64_t>(now - previous, 1u << 20));
            previous = now;
            const RTCP_HANDLE rtcp = self->m_hRtcp;
            bool due = false;
            for (auto it = self->m_NackRequests.begin(); it != self->m_NackRequests.end();) {
                NACK_REQUEST& node = *it;
                node.elapsed += delta;
                // A new request falls due by depth or by age, and after its first NACK only by its
                // interval. With retries 3 and interval 50 it is NACKed after 11 ms, then twice
                // more at 51 ms steps, and is then erased.
                const bool isDue = (node.isNew != 0 && (node.depth >= kFirstNackDepth || node.elapsed > kFirstNackMs)) ||
                                   node.elapsed > node.interval;
                if (!isDue) {
                    ++it;
                    continue;
                }
                // A retry is used up even while there is no RTCP session, so requests cannot pile
                // up for want of one.
                --node.retries;
                if (rtcp != nullptr) RTP_NotifyLostRtpPakcetSeqNum(rtcp, node.ssrc, node.seq);
                node.elapsed = 0;
                node.isNew = 0;
                VE_LOG(3, "RTCP NACK : lost Seq Number %lu  Depth %d", static_cast<unsigned long>(node.seq), node.depth);
                due = true;
                it = node.retries < 1 ? self->m_NackRequests.erase(it) : std::next(it);
            }
            // One feedback message covers all numbers that fell due in this pass.
            if (due) self->MakeReTxPacketAndSend();
            idle = self->m_NackRequests.empty();
        }
        if (!idle || wake == QOZ_INVALID_HANDLE) {
            QOZSleep(1);
            continue;
        }
        // Nothing to NACK: sleep until a request is filed or the transport
        // stops. A new request's age counts from its filing.
        QOZWaitEventTimeoutEx(wake, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        CQozMutexGuard guard(self->m_hRetransmissionMutex);
        // Filed at 5000 and picked up at 5002, a request gets an age of 2 ms. Counted from the
        // last pass before the sleep, it could exceed its limits at once.
        if (!self->m_NackRequests.empty()) previous = self->m_nNackFiledTick;
    }
    // The stopper may free the transport as soon as the flag clears: the
    // flag is the thread's last touch of it.
    VE_LOG(1, "Out RetransmissionThread ");
    self->m_bNackThreadAlive = false;
    return nullptr;
}

// ---- sending side ----

bool CTransportManager::IsDuplicateRetransmissionRequest(int seq) {
    const RETRANSMISSION_REQUEST* table = m_reTxRequestInfo;
    if (table == nullptr) return false;
    for (int i = 0; i < kResendTableEntries; ++i) {
        // A freed slot keeps its old number, so the number alone proves nothing without the count.
        if (table[i].count >= 1 && table[i].seq == seq) {
            VE_LOG(3, "ignore Duplicate nack - Lost sequence number %d", seq);
            return true;
        }
    }
    return false;
}

bool CTransportManager::IsResentWithinRoundTrip(int seq, uint64_t now) {
    // The round-trip time comes in units of 1/65536 second: 6554 gives 100 ms.
    const uint64_t roundTripMs = static_cast<uint64_t>(GetRTT()) * 1000 / 65536;
    // The log is in time order with the newest at the back, so the walk can stop at the first
    // entry that is too old. A round trip of 0 matches nothing.
    for (auto it = m_resendLog.rbegin(); it != m_resendLog.rend() && now - it->tick < roundTripMs; ++it) {
        if (it->seq == Seq16(seq)) {
            VE_LOG(3, "ignore nack packet.(maybe same nack packet.) seq %d", seq);
            return true;
        }
    }
    return false;
}

// A NACK that repeats the previous one's first number is no repeat as a
// whole: the far end's generator sends its retries together with the losses
// that fell due in the same pass. Each number is judged alone: one pending
// in the table, or resent less than a round trip ago, is not filed again.
int CTransportManager::RetransmitLostPacket(PXR_RetransmissionData* data, int count, int wait) {
    // This mutex guards both the request table and the resend log against the resend thread.
    // Without it or without the table the call returns 1; an empty or null list is no error.
    const QOZHANDLE mutex = m_hRtcpTmpMutex;
    if (mutex == QOZ_INVALID_HANDLE) {
        VE_LOG(3, "Mutex is null");
        return 1;
    }
    CQozMutexGuard guard(mutex);
    RETRANSMISSION_REQUEST* table = m_reTxRequestInfo;
    if (table == nullptr) {
        VE_LOG(1, "m_reTxRequestInfo == NULL");
        return 1;
    }
    if (data == nullptr) return 0;
    // At most 256 numbers of one NACK are looked at.
    const uint32_t lost = std::min<uint32_t>(data->ui32Count, 256);
    if (lost == 0) return 0;
    const uint64_t now = QOZGetTickCount();
    // Noted before filing, while the table can still be seen to be empty; the resend thread takes
    // its first age from it.
    if (!HasPendingResends(table)) m_nResendFiledTick = now;
    // Slots are freed only under the mutex held here, so the search never has to go back and one
    // walk over the table serves the whole list.
    int slot = 0;
    for (uint32_t i = 0; i < lost && slot < kResendTableEntries; ++i) {
        const int seq = static_cast<int>(data->aui32SeqNum[i]);
        if (IsDuplicateRetransmissionRequest(seq) || IsResentWithinRoundTrip(seq, now)) continue;
        while (slot < kResendTableEntries && table[slot].count >= 1) ++slot;
        // A full table drops the rest of the list; a number still missing can come again in a
        // later NACK.
        if (slot >= kResendTableEntries) break;
        RETRANSMISSION_REQUEST& entry = table[slot];
        // count is how often the packet may be sent and wait the pause between two sends in
        // milliseconds. isNew lets the first one go without that pause.
        entry.count = count;
        entry.wait = wait;
        entry.elapsed = 0;
        entry.seq = seq;
        entry.isNew = 1;
        ++slot;
    }
    m_nLastNackFirstSeq = static_cast<int>(data->aui32SeqNum[0]);
    WakeThread(m_hResendWakeEvent);
    return 0;
}

void* CTransportManager::RetransmitLostPacketThread(void* transport) {
    auto* self = static_cast<CTransportManager*>(transport);
    if (self == nullptr) return nullptr;
    VE_LOG(3, "In RetransmitLostPacketThread ");
    const QOZHANDLE endEvent = self->m_hLostPacketEvent;
    // The end event is how this thread reports its exit, so without one it does not run at all.
    if (endEvent == QOZ_INVALID_HANDLE) {
        VE_LOG(1, "Event NULL");
        return nullptr;
    }
    const int channel = self->m_nChannel;
    std::deque<ResendMark>& resent = self->m_resendLog;
    uint64_t previous = QOZGetTickCount();
    uint64_t lastLineTick = 0;
    // The all-ones start values match no real rate, so the first pass logs its budget line.
    uint64_t lastLineSending = ~0ull;
    uint64_t lastLineRetx = ~0ull;
    const QOZHANDLE wake = self->m_hResendWakeEvent;

    while (self->m_bTransportManagerRun) {
        const QOZHANDLE mutex = self->m_hRtcpTmpMutex;
        if (mutex == QOZ_INVALID_HANDLE) {
            VE_LOG(1, "mutex is null");
            // Leaves the loop instead of returning, so that the end event is still set below.
            break;
        }
        bool idle = false;
        {
            CQozMutexGuard guard(mutex);
            const uint64_t now = QOZGetTickCount();
            const int delta = static_cast<int>(std::min<uint64_t>(now - previous, 1u << 20));
            previous = now;

            while (!resent.empty() && now - resent.front().tick > kResendWindowMs) resent.pop_front();
            uint64_t resentBytes = 0;
            for (const ResendMark& item : resent) resentBytes += item.bytes;
            // Bytes over the window become bits per second: 25,000 bytes in 500 ms give 400,000.
            const uint64_t retxRate = resentBytes * 8000 / kResendWindowMs;
            self->m_nRetransmissionBps = static_cast<int>(std::min<uint64_t>(retxRate, INT32_MAX));

            const uint64_t maxKbps = self->m_nMaxKbps.load();
            const uint64_t minKbps = self->m_nMinKbps.load();
            const uint64_t feedback = self->m_nNackFeedbackBps.load();
            const int codecBps = self->m_nSendBitrate;
            // The rate from feedback goes before the codec's set bit rate, which is used only
            // while feedback is 0 and is taken as 0 when negative.
            const uint64_t current = feedback != 0 ? feedback : static_cast<uint64_t>(std::max(codecBps, 0));
            const ve_transport::ResendBudget budget = ve_transport::MakeResendBudget(maxKbps, minKbps, current);
            const uint64_t hard = budget.hard;
            const uint64_t upper = budget.upper;
            const uint64_t encoderOut = self->m_nEncoderOutputRate;
            // The larger of what the encoder puts out and what it is meant to send, so an encoder
            // running over its target leaves less room for resends.
            const uint64_t sending = std::max(encoderOut, current);
            const uint64_t base = sending + retxRate;
            // Bits sent again in this pass, which retxRate cannot show until the next one. Without
            // it, one pass could empty the whole table at once.
            uint64_t passBits = 0;

            if ((sending != lastLineSending || retxRate != lastLineRetx) && now - lastLineTick > kBudgetLineMs) {
                VE_LOG(3, "QoSSend:%d ReTX:%d Upper:%d/%d EncOut=%lu prevEst=%d ", static_cast<int>(sending),
                       static_cast<int>(retxRate), static_cast<int>(upper), static_cast<int>(hard),
                       static_cast<unsigned long>(encoderOut), static_cast<int>(feedback));
                lastLineSending = sending;
                lastLineRetx = retxRate;
                lastLineTick = now;
            }

            RETRANSMISSION_REQUEST* table = self->m_reTxRequestInfo;
            CNorvelVTBuffer* history = self->m_pSendHistory;
            const RTP_HANDLE rtp = self->m_hRtp;
            const uint64_t fps = static_cast<uint64_t>(std::max(self->m_nSendFrameRate.load(), 0));
            KMRTransportListener* listener = self->m_fpControlListener;
            uint32_t maxSkip = 0;
            std::string dropLine;
            std::string retxLine;
            for (int i = 0; table != nullptr && i < kResendTableEntries; ++i) {
                RETRANSMISSION_REQUEST& entry = table[i];
                if (entry.count < 1) continue;
                entry.elapsed += delta;
                // Age runs from filing or from the last send. As this test comes first, a second
                // send needs a wait below 80 ms: at 81 the entry is gone.
                if (entry.elapsed >= kResendGiveUpMs) {
                    entry.count = 0;
                    AppendListItem(dropLine, std::to_string(entry.seq));
                    continue;
                }
                if (entry.isNew == 0 && entry.elapsed <= entry.wait) continue;
                s_NorvelVTdata record;
                // At least 4 bytes are required because the sequence number is read from bytes 2
                // and 3 further down. Each path on from this lookup gives the record back through
                // FreeData.
                const bool found = history != nullptr && history->FindData(&record, entry.seq, true, 0, true, 1) == 1 &&
                                   record.buf != nullptr && record.size >= 4;
                if (!found) {
                    // A packet no longer in the history cannot be sent, so the entry is given up
                    // at once.
                    entry.count = 0;
                    if (history != nullptr) history->FreeData(&record, true, true);
                    continue;
                }
                const uint64_t size = record.size;
                const uint64_t total = base + passBits + size * 8;
                const uint64_t skip = ve_transport::ResendFrameSkip(fps, total, budget);
                // Without a socket the entry stays in the table until its age ends it.
                if (self->m_nRtpSendSocket.load() != 0) {
                    const uint64_t lastSkip = self->m_nLastFrameSkipTick;
                    // Two frame times: 66 ms at 30 frames per second.
                    const uint64_t pace = fps != 0 ? 2000 / fps : 0;
                    // A skip request sets the tick to now, so the pace test stops a second one in
                    // the same pass.
                    if (skip > maxSkip && (lastSkip == 0 || now - lastSkip > pace) && self->m_bQoSOn &&
                        listener != nullptr) {
                        // The handler runs with m_hRtcpTmpMutex held; while it is busy,
                        // RetransmitLostPacket has to wait.
                        listener->QosControlHandler(channel, KMR_QOS_FRAME_SKIP, static_cast<int>(skip), 0);
                        self->m_nLastFrameSkipTick = now;
                        VE_LOG(3, "nFrmSkipMaxNum = nFrmSkipNum = %d", static_cast<int>(skip));
                        maxSkip = static_cast<uint32_t>(skip);
                    }
                    // Only the hard limit holds a packet back; the upper one just asks for skipped
                    // frames. A packet held back stays in the table and is tried again each pass
                    // as older resends leave the window, until its age ends it.
                    if (total <= hard && rtp != nullptr) {
                        // Only the first resend after a window without any lowers the packet size,
                        // and only from above 1000.
                        if (retxRate == 0 && passBits == 0 && self->m_prev_packet_size > 1000) {
                            self->UpdateSendPacketSize(1000);
                        }
                        // Looked up again: the protection may have changed since.
                        if (!self->ResendFromHistory(rtp, entry.seq)) {
                            entry.count = 0;
                            history->FreeData(&record, true, true);
                            continue;
                        }
                        // This entry feeds both the measured resend rate and the round-trip test
                        // for repeated NACKs.
                        resent.push_back({now, static_cast<uint32_t>(size), Seq16(entry.seq)});
                        entry.isNew = 0;
                        passBits += size * 8;
                        entry.elapsed = 0;
                        const int before = entry.count--;
                        AppendListItem(retxLine, std::to_string(entry.seq) + "(" + std::to_string(record.kind) + "/" +
                                                     std::to_string(before) + ")");
                        if (entry.count <= 0) {
                            // Read from the packet itself, high byte first: 0x12 0x34 gives 4660.
                            const int seq = (record.buf[2] << 8) | record.buf[3];
                            history->DeleteDataWithCondition(seq, 1);
                        }
                    }
                }
                history->FreeData(&record, true, true);
            }
            if (!dropLine.empty()) VE_LOG(3, "Drop %s", dropLine.c_str());
            if (!retxLine.empty()) VE_LOG(3, "ReTX %s", retxLine.c_str());
            // With resends in the last 500 ms the rate still has to fall as
            // they age; only an empty table and log leave nothing to do.
            idle = resent.empty() && !HasPendingResends(table);
        }
        if (!idle || wake == QOZ_INVALID_HANDLE) {
            QOZSleep(1);
            continue;
        }
        QOZWaitEventTimeoutEx(wake, QOZ_WAIT_FOREVER, __FILE__, __LINE__);
        CQozMutexGuard guard(mutex);
        if (HasPendingResends(self->m_reTxRequestInfo)) previous = self->m_nResendFiledTick;
    }
    {
        // Loaded again, since the loop may have ended because this handle was invalid. The log is
        // cleared under the mutex because RetransmitLostPacket reads it from another thread.
        const QOZHANDLE mutex = self->m_hRtcpTmpMutex;
        if (mutex != QOZ_INVALID_HANDLE) {
            CQozMutexGuard guard(mutex);
            resent.clear();
        }
    }
    // The stopper may free the transport as soon as the event is set: the
    // event is the thread's last act.
    VE_LOG(1, "Out RetransmitLostPacketThread ");
    QOZSetEvent(endEvent);
    return nullptr;
}

void CTransportManager::StartRetransmissionThreads() {
    const int channel = m_nChannel;
    for (std::atomic<QOZHANDLE>* wake : {&m_hNackWakeEvent, &m_hResendWakeEvent}) {
        // Events from an earlier start are kept and used again.
        if (wake->load() == QOZ_INVALID_HANDLE) wake->store(QOZCreateEventEx(__FILE__, __LINE__));
    }
    // Marked running before the tasks exist, so that a stop right after this
    // start waits for both.
    m_bNackThreadAlive = true;
    const QOZHANDLE endEvent = m_hLostPacketEvent;
    // A set event left from an earlier run would let a stop go ahead while the new thread still
    // works.
    if (endEvent != QOZ_INVALID_HANDLE) QOZResetEvent(endEvent);

    // Starts one thread; false when it could not be created.
    auto start = [this, channel](const char* name, QOZTaskEntry entry, std::atomic<QOZHANDLE>& handle) {
        const QOZHANDLE task = QOZCreateTaskEx(name, entry, this, 0, 0, kTaskPriority, 0, __FILE__, __LINE__);
        if (task == QOZ_INVALID_HANDLE) {
            VE_LOG(1, "[F#][%d] %s creation failed", channel, name);
            return false;
        }
        // The new handle is in place before the one from an earlier start is deleted.
        const QOZHANDLE old = handle.exchange(task);
        if (old != QOZ_INVALID_HANDLE) QOZDeleteTask(old);
        return true;
    };
    const bool nack = start(
        "RetransmissionThread",
        [](void* transport) -> int {
            RetransmissionThread(transport);
            return 0;
        },
        m_hNackTask);
    // No thread exists to clear the flag, so it is taken back here.
    if (!nack) m_bNackThreadAlive = false;
    const bool resend = start(
        "RetransmitLostPacketThread",
        [](void* transport) -> int {
            RetransmitLostPacketThread(transport);
            return 0;
        },
        m_hResendTask);
    // Nobody would set the end event the stop waits for.
    if (!resend && endEvent != QOZ_INVALID_HANDLE) QOZSetEvent(endEvent);
}

namespace ve_transport {

// Limits in bits per second: hard is 120 % of the maximum. upper is 90 % of it, unless the current
// rate plus 30 % fits below that; then it is the larger of this headroom and the mean of minimum
// and maximum. With 1000 and 200 kbit/s, a current 500,000 gives 650,000, and 800,000 gives
// 900,000. A maximum of 0 makes hard 0, and no packet is sent again.
ResendBudget MakeResendBudget(uint64_t maxKbps, uint64_t minKbps, uint64_t currentBps) {
    ResendBudget budget{maxKbps * 1200, maxKbps * 900};
    const uint64_t headroom = currentBps * 130 / 100;
    if (headroom <= maxKbps * 900) budget.upper = std::max((minKbps + maxKbps) * 500, headroom);
    return budget;
}

// Turns the share of the total that lies over a limit into the same share of the frame rate,
// rounded down. At 30 frames per second with upper 900,000, a total of 920,000 gives 0 and
// 1,000,000 gives 3. Totals equal to a limit are not over it, and the divisor is above 0 in both
// branches.
uint32_t ResendFrameSkip(uint64_t fps, uint64_t totalBps, const ResendBudget& budget) {
    uint64_t skip = 0;
    if (totalBps > budget.hard) {
        skip = fps * (totalBps - budget.hard) / totalBps;
    } else if (totalBps > budget.upper) {
        skip = fps * (totalBps - budget.upper) / totalBps;
    }
    // Capped so that one request cannot stall the picture: at 1,200,000 in the same example, 7
    // becomes 3.
    return static_cast<uint32_t>(std::min<uint64_t>(skip, kMaxFrameSkip));
}

}  // namespace ve_transport
