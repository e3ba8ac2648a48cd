// Shared parts of the transport's fuzz targets: the platform set up once
// (virtual clock, no log output), a bounded reader over the input, and one
// channel transport on 127.0.0.1 that each input starts and stops, so that
// nothing of one input is left for the next and no thread runs between
// inputs.
#ifndef TOOLS_FUZZ_TRANSPORT_FUZZKIT_H
#define TOOLS_FUZZ_TRANSPORT_FUZZKIT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include "TransportManager.h"
#include "qoz/QozTesting.h"
#include "qoz/qoz.h"

namespace fuzzkit {

inline void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// The input, read front to back; reads past its end give zeros and set
// Exhausted(), so every target reads a fixed shape from any bytes.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Exhausted() const { return m_pos >= m_size; }
    size_t Left() const { return m_pos < m_size ? m_size - m_pos : 0; }
    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : (m_pos++, 0); }
    uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
    uint32_t U32() { return static_cast<uint32_t>(U16() | static_cast<uint32_t>(U16()) << 16); }
    // Up to n bytes, as many as are left.
    const uint8_t* Bytes(size_t n, size_t* got) {
        *got = n < Left() ? n : Left();
        const uint8_t* p = m_data + (m_pos < m_size ? m_pos : m_size);
        m_pos += *got;
        return p;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// The process-wide platform, once, and for every input the virtual clock
// from the same start: it stands still unless the target moves it, so that
// time rules give the same result for the same input. The log is silenced.
inline void InitPlatform() {
    static const bool done = [] {
        QOZInitialize(1024);
        QOZSetDebugLevel(0);
        QOZSocketInit();
        return true;
    }();
    (void)done;
    QOZVirtualClockDisable();
    QOZVirtualClockEnable(1000000);
}

// A port the kernel had free a moment ago.
inline uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// Local ports chosen once per process; the far end is a port nobody reads.
inline void Address(CTransportManager& t) {
    static const uint16_t rtp = FreePort();
    static const uint16_t rtcp = FreePort();
    static const uint16_t far = FreePort();
    t.SetLocalIP("127.0.0.1");
    t.SetRemoteIP("127.0.0.1");
    t.SetLocalPort(rtp);
    t.SetRTCPLocalRecvPort(rtcp);
    t.SetRemotePort(far);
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

inline void StopTransport(CTransportManager& t) { CClockMover::Get().Stop(t); }

// A transport whose RTCP is switched on for reading only. Its sending
// thread would run passes of its own during and between inputs, and under
// the stopped clock it could not be stopped; the reader does not depend on
// it.
class CReadingTransport : public CTransportManager {
public:
    void SetRtcpReading(bool on) { m_bRTCPOn = on; }
};

// One datagram as the stack hands it over: into the buffer the callback
// gives for reason 1, then reason 0 with its length. RTP datagrams come 2 ms
// apart, so that the receive pacing never sleeps on the stopped clock.
inline void ReceiveRtp(CTransportManager& t, const uint8_t* bytes, size_t length) {
    QOZVirtualClockAdvance(2);
    void* buffer = nullptr;
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_GET_BUFFER, &t, nullptr, &buffer);
    Check(buffer != nullptr);
    if (length > static_cast<size_t>(CTransportManager::kRtpRecvBufferSize))
        length = CTransportManager::kRtpRecvBufferSize;
    std::memcpy(buffer, bytes, length);
    RTP_RECV_NOTICE_S notice{static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length)};
    CTransportManager::rtpCB(nullptr, RTP_NOTIFY_RECEIVED, &t, &notice, nullptr);
    Check(notice.ui32Length <= length);
}

inline void ReceiveRtcp(CTransportManager& t, const uint8_t* bytes, size_t length) {
    void* buffer = nullptr;
    CTransportManager::rtcpCB(nullptr, RTCP_NOTIFY_GET_BUFFER, &t, nullptr, &buffer);
    Check(buffer != nullptr);
    if (length > static_cast<size_t>(CTransportManager::kRtcpRecvBufferSize))
        length = CTransportManager::kRtcpRecvBufferSize;
    std::memcpy(buffer, bytes, length);
    NameLocalSsrc(static_cast<uint8_t*>(buffer), length, t.GetLocalSSRC());
    RTCP_RECV_NOTICE_S notice{static_cast<uint8_t*>(buffer), static_cast<uint32_t>(length)};
    CTransportManager::rtcpCB(nullptr, RTCP_NOTIFY_RECEIVED, &t, &notice, nullptr);
    Check(notice.ui32Length <= length);
}

// Engine events and QoS requests go nowhere; they only have to be callable.
inline int IgnoreEvent(void*, int, int, int, int) { return 0; }

class CIgnoreListener : public KMRTransportListener {
public:
    void QosControlHandler(int, _QOS_CONTROL_TYPE, int, int) override {}
};

}  // namespace fuzzkit

#endif  // TOOLS_FUZZ_TRANSPORT_FUZZKIT_H
