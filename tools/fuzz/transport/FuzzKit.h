// Shared parts of the transport's fuzz targets: the platform set up once
// (virtual clock, no log output), datagrams handed over as the stack does,
// and one channel on 127.0.0.1 that each input makes, starts, stops and
// deletes, so that nothing of one input is left for the next and no engine
// thread runs between inputs.
#ifndef TOOLS_FUZZ_TRANSPORT_FUZZKIT_H
#define TOOLS_FUZZ_TRANSPORT_FUZZKIT_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "FuzzInput.h"
#include "LoopbackPorts.h"
#include "RemoteUser.h"
#include "TransportManager.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace fuzzkit {

using fuzzinput::CInput;
using fuzzinput::Check;

// The process-wide platform, once, and for every input the virtual clock
// from the same start: it stands still unless the target moves it, so that
// time rules give the same result for the same input. The log is silenced.
inline void InitPlatform() {
    static const bool done = [] {
        fuzzinput::QuietPlatform();
        QOZSocketInit();
        return true;
    }();
    (void)done;
    QOZVirtualClockDisable();
    QOZVirtualClockEnable(1000000);
}

// Local ports claimed once per process, so that targets run side by side
// never meet on one; the far end is a pair nobody reads.
inline void Address(CTransportManager& t) {
    static const int local = veports::ClaimPortPair();
    static const int far = veports::ClaimPortPair();
    t.SetLocalIP("127.0.0.1");
    t.SetRemoteIP("127.0.0.1");
    t.SetLocalPort(static_cast<uint16_t>(local));
    t.SetRTCPLocalRecvPort(static_cast<uint16_t>(local + 1));
    t.SetRemotePort(static_cast<uint16_t>(far));
    t.SetRTCPRemoteRecvPort(static_cast<uint16_t>(far + 1));
}

// The local SSRC is drawn anew for every session; inputs name it with this
// word, which is put in its place before a datagram is handed over, so
// that feedback and report blocks can be addressed to the transport.
constexpr uint32_t kLocalSsrcMark = 0x5EEDC0DE;

inline void NameLocalSsrc(uint8_t* bytes, size_t length, uint32_t ssrc) {
    for (size_t i = 0; i + 4 <= length; ++i) {
        const uint32_t word = static_cast<uint32_t>(bytes[i]) << 24 | static_cast<uint32_t>(bytes[i + 1]) << 16 |
                              static_cast<uint32_t>(bytes[i + 2]) << 8 | bytes[i + 3];
        if (word != kLocalSsrcMark) continue;
        bytes[i] = static_cast<uint8_t>(ssrc >> 24);
        bytes[i + 1] = static_cast<uint8_t>(ssrc >> 16);
        bytes[i + 2] = static_cast<uint8_t>(ssrc >> 8);
        bytes[i + 3] = static_cast<uint8_t>(ssrc);
        i += 3;
    }
}

// Moves the stopped clock while a transport stops. An input may have
// started threads that sleep on it (the retransmission threads that a far
// CNAME can switch on), and the stop waits for them in sleeps of its own.
// The mover is the harness's one thread; between stops it waits idle and
// touches nothing.
class CClockMover {
public:
    static CClockMover& Get() {
        static CClockMover* mover = new CClockMover();  // lives for the process
        return *mover;
    }
    void Stop(CTransportManager& t) {
        Set(true);
        t.StopReceive();
        Set(false);
    }

private:
    CClockMover() { std::thread([this] { Loop(); }).detach(); }
    // Returns once the mover has taken the new state (and, when switched
    // off, is no longer inside an advance).
    void Set(bool moving) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_moving = moving;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_seen == moving; });
    }
    void Loop() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_seen = m_moving;
            m_changed.notify_all();
            if (!m_moving) {
                m_changed.wait(lock, [&] { return m_moving; });
                continue;
            }
            lock.unlock();
            if (QOZVirtualClockWaiters() > 0) QOZVirtualClockAdvance(1);
            std::this_thread::yield();
            lock.lock();
        }
    }

    std::mutex m_mutex;  // guards m_moving and m_seen
    std::condition_variable m_changed;
    bool m_moving = false;
    bool m_seen = false;
};

// A transport whose RTCP is switched on for reading only. Its sending
// thread would run passes of its own during and between inputs, and under
// the stopped clock it could not be stopped; the reader does not depend on
// it.
class CReadingTransport : public CTransportManager {
public:
    void SetRtcpReading(bool on) { m_bRTCPOn = on; }
    // Whether the retransmission threads were made, which the stop waits
    // for on the clock; without them it never sleeps.
    bool HasRetransmissionThreads() const {
        return m_hNackTask.load() != QOZ_INVALID_HANDLE || m_hResendTask.load() != QOZ_INVALID_HANDLE;
    }
};

// Most inputs start no thread that sleeps: their stop needs no mover (and
// no hand-over to its thread and back).
inline void StopTransport(CReadingTransport& t) {
    if (t.HasRetransmissionThreads()) {
        CClockMover::Get().Stop(t);
    } else {
        t.StopReceive();
    }
}

// One datagram as the stack hands it over: into the buffer the callback
// gives for reason 1 (at most room bytes), then reason 0 with its length.
template <typename Reason>
void Deliver(void (*callback)(void*, Reason, void*, void*, void**), Reason getBuffer, Reason received,
             CTransportManager& t, const uint8_t* bytes, size_t length, size_t room) {
    void* buffer = nullptr;
    callback(nullptr, getBuffer, &t, nullptr, &buffer);
    Check(buffer != nullptr);
    if (length > room) length = room;
    std::memcpy(buffer, bytes, length);
    NameLocalSsrc(static_cast<uint8_t*>(buffer), length, t.GetLocalSSRC());
    RTP_RECV_NOTICE_S notice{static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length)};
    callback(nullptr, received, &t, &notice, nullptr);
    Check(notice.ui32Length <= length);
}

// RTP datagrams come 2 ms apart, so that the receive pacing never sleeps on
// the stopped clock.
inline void ReceiveRtp(CTransportManager& t, const uint8_t* bytes, size_t length) {
    QOZVirtualClockAdvance(2);
    Deliver(&CTransportManager::rtpCB, RTP_NOTIFY_GET_BUFFER, RTP_NOTIFY_RECEIVED, t, bytes, length,
            CTransportManager::kRtpRecvBufferSize);
}

inline void ReceiveRtcp(CTransportManager& t, const uint8_t* bytes, size_t length) {
    Deliver(&CTransportManager::rtcpCB, RTCP_NOTIFY_GET_BUFFER, RTCP_NOTIFY_RECEIVED, t, bytes, length,
            CTransportManager::kRtcpRecvBufferSize);
}

// Engine events and QoS requests go nowhere; they only have to be callable.
inline int IgnoreEvent(void*, int, int, int, int) { return 0; }

class CIgnoreListener : public KMRTransportListener {
public:
    void QosControlHandler(int, _QOS_CONTROL_TYPE, int, int) override {}
};

// One channel as the control manager wires it: the transport on 127.0.0.1
// with its listener and event callback and, when asked, a remote user. The
// transport goes first (it is declared last), then the remote user.
struct CChannel {
    explicit CChannel(bool withRemote) {
        Address(*transport);
        transport->SetChannel(0);
        transport->SetEventCallback(&IgnoreEvent, nullptr);
        transport->SetTransportListener(&listener);
        if (!withRemote) return;
        remote = std::make_unique<CRemoteUser>();
        transport->SetRemoteUserInstance(remote.get(), 0);
        remote->SetTransportManagerHandler(transport.get());
    }
    ~CChannel() { transport->SetRemoteUserInstance(nullptr, 0); }
    void Stop() {
        transport->SetRtcpReading(false);
        StopTransport(*transport);
    }

    CIgnoreListener listener;
    std::unique_ptr<CRemoteUser> remote;
    std::unique_ptr<CReadingTransport> transport = std::make_unique<CReadingTransport>();
};

}  // namespace fuzzkit

#endif  // TOOLS_FUZZ_TRANSPORT_FUZZKIT_H
