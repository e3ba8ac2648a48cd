// The far end of a protected call for the wire tests: UDP sockets on
// 127.0.0.1 that keep every RTP and RTCP datagram the session sends, and
// plain libsrtp receive contexts, one per key the session sent with, that
// say which of them a datagram authenticates with.
#ifndef TESTS_ADAPTER_ADAPTER_SRTPFAREND_H
#define TESTS_ADAPTER_ADAPTER_SRTPFAREND_H

#include <netinet/in.h>
#include <poll.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "AdapterFixture.h"

namespace kivotest {

struct Datagram {
    bool rtcp;
    std::vector<uint8_t> bytes;
};

class CFarEnd {
public:
    CFarEnd() {
        for (int attempt = 0; attempt < 20 && !m_bound; ++attempt) {
            m_port = veports::ClaimPortPair();
            m_bound = Bind(m_rtp, m_port) && Bind(m_rtcp, m_port + 1);
            if (!m_bound) CloseSockets();
        }
        m_reader = std::thread([this] { Read(); });
    }
    ~CFarEnd() {
        m_stop = true;
        m_reader.join();
        CloseSockets();
    }
    CFarEnd(const CFarEnd&) = delete;
    CFarEnd& operator=(const CFarEnd&) = delete;

    bool Bound() const { return m_bound; }
    int Port() const { return m_port; }

    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_received.size();
    }
    // RTP datagrams that are not keep-alives, from index from on.
    size_t MediaSince(size_t from) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (size_t i = from; i < m_received.size(); ++i) n += !m_received[i].rtcp && !IsKeepAlive(m_received[i]);
        return n;
    }
    size_t RtcpSince(size_t from) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t n = 0;
        for (size_t i = from; i < m_received.size(); ++i) n += m_received[i].rtcp;
        return n;
    }
    // Waits, at most 20 s, until done() holds; it is asked again at every
    // datagram and every 20 ms.
    bool WaitFor(const std::function<bool()>& done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock<std::mutex> lock(m_lock);
        while (true) {
            lock.unlock();
            const bool ok = done();
            lock.lock();
            if (ok) return true;
            if (std::chrono::steady_clock::now() > giveUp) return false;
            m_arrived.wait_for(lock, std::chrono::milliseconds(20));
        }
    }
    // Sends bytes from the RTP (or RTCP) socket to port on 127.0.0.1.
    void SendTo(bool rtcp, int port, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(rtcp ? m_rtcp : m_rtp, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // A keep-alive: a bare 12-byte RTP header of payload type 20, clear by design.
    static bool IsKeepAlive(const Datagram& d) {
        return !d.rtcp && d.bytes.size() == 12 && (d.bytes[1] & 0x7F) == 20;
    }

private:
    static bool Bind(int& fd, int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(static_cast<uint16_t>(port));
        return fd >= 0 && port > 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    void CloseSockets() {
        if (m_rtp >= 0) close(m_rtp);
        if (m_rtcp >= 0) close(m_rtcp);
        m_rtp = m_rtcp = -1;
    }
    void Read() {
        pollfd fds[2] = {{m_rtp, POLLIN, 0}, {m_rtcp, POLLIN, 0}};
        while (!m_stop) {
            if (poll(fds, 2, 20) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                std::vector<uint8_t> bytes(2048);
                const ssize_t n = recv(fds[i].fd, bytes.data(), bytes.size(), 0);
                if (n <= 0) continue;
                bytes.resize(static_cast<size_t>(n));
                std::lock_guard<std::mutex> guard(m_lock);
                m_received.push_back({i == 1, std::move(bytes)});
                m_arrived.notify_all();
            }
        }
    }

    int m_rtp = -1, m_rtcp = -1, m_port = 0;
    bool m_bound = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::vector<Datagram> m_received;
    std::thread m_reader;
};

// A receive context of one AES-CM-128 key (master key and salt, 30 bytes)
// with the HMAC-SHA1 tag of the profile, for RTP and RTCP alike.
class CSrtpReceiver {
public:
    CSrtpReceiver(const uint8_t* key, srtp_profile_t profile = srtp_profile_aes128_cm_sha1_80) {
        srtp_init();
        std::memcpy(m_key, key, sizeof m_key);
        srtp_policy_t policy;
        std::memset(&policy, 0, sizeof policy);
        srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, profile);
        srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, profile);
        policy.ssrc.type = ssrc_any_inbound;
        policy.key = m_key;
        policy.window_size = 1024;
        m_ok = srtp_create(&m_context, &policy) == srtp_err_status_ok;
    }
    ~CSrtpReceiver() {
        if (m_context) srtp_dealloc(m_context);
    }
    CSrtpReceiver(const CSrtpReceiver&) = delete;
    CSrtpReceiver& operator=(const CSrtpReceiver&) = delete;

    bool Ok() const { return m_ok; }
    // True when the datagram authenticates (and is new to the context).
    bool Accepts(const Datagram& d) {
        std::vector<uint8_t> copy = d.bytes;
        int length = static_cast<int>(copy.size());
        const srtp_err_status_t status = d.rtcp ? srtp_unprotect_rtcp(m_context, copy.data(), &length)
                                                : srtp_unprotect(m_context, copy.data(), &length);
        return status == srtp_err_status_ok;
    }

private:
    uint8_t m_key[30];
    srtp_t m_context = nullptr;
    bool m_ok = false;
};

}  // namespace kivotest

#endif  // TESTS_ADAPTER_ADAPTER_SRTPFAREND_H
