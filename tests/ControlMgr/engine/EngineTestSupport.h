// Shared pieces of the engine tests: a log sink that keeps every engine line,
// an event recorder, a peer that reaches the engine's control manager, and
// UDP helpers on 127.0.0.1.
#ifndef TESTS_CONTROLMGR_ENGINE_ENGINETESTSUPPORT_H
#define TESTS_CONTROLMGR_ENGINE_ENGINETESTSUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ControlManager.h"
#include "NorvelVideoEngineLib.h"
#include "HangGuard.h"
#include "LoopbackPorts.h"
#include "VeTestSupport.h"

// Engine log lines, through the shared test sink.
class LogCapture {
public:
    static void Sink(char* line) { vetest::Sink(line); }
    static void Clear() { vetest::TakeLines(); }
    static bool Contains(const std::string& text) { return Count(text) > 0; }
    static int Count(const std::string& text) { return vetest::CountLines(text); }
    // The control manager's start and stop operations in the order they
    // ran on channel, read from their entry lines ("Name[line]Entry ...").
    static std::vector<std::string> MediaActions(int channel) {
        return Actions(channel, {"StartSend", "StopSend", "StartReceive", "StopReceive"});
    }
    static std::vector<std::string> Actions(int channel, const std::vector<std::string>& names) {
        const std::string entry = "]Entry channel = " + std::to_string(channel);
        std::vector<std::string> actions;
        std::lock_guard<std::mutex> guard(vetest::LinesLock());
        for (const auto& line : vetest::Lines()) {
            for (const std::string& name : names) {
                const size_t at = line.find(name + "[");
                if (at == std::string::npos) continue;
                const size_t close = line.find(']', at);
                if (close == std::string::npos || line.compare(close, entry.size(), entry) != 0) continue;
                const size_t end = close + entry.size();
                if (end < line.size() && line[end] >= '0' && line[end] <= '9') continue;
                actions.push_back(name);
            }
        }
        return actions;
    }
};

// Engine events (id, channel, p1, p2) with a wait for one to arrive.
class EventRecorder {
public:
    struct Event {
        int id;
        int channel;
        int p1;
        int p2;
    };
    static int Callback(void* user, int event, int channel, int p1, int p2) {
        auto* self = static_cast<EventRecorder*>(user);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_events.push_back({event, channel, p1, p2});
        self->m_cv.notify_all();
        return 0;
    }
    // Waits until an event with this id arrived on the channel; the bound
    // only ends a test whose event never comes.
    bool WaitFor(int id, int channel) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return HasLocked(id, channel); });
    }
    bool Has(int id, int channel) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return HasLocked(id, channel);
    }

private:
    bool HasLocked(int id, int channel) const {
        for (const auto& e : m_events)
            if (e.id == id && e.channel == channel) return true;
        return false;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
};

class NorvelVideoEngineLibTestPeer {
public:
    // Takes the control manager away (to exercise the "no control manager"
    // paths) and gives it back; the engine must get it back before it is
    // destroyed.
    static CControlManager* Detach(NorvelVideoEngineLib* engine) {
        CControlManager* cm = engine->m_pControlManager;
        engine->m_pControlManager = nullptr;
        return cm;
    }
    static void Attach(NorvelVideoEngineLib* engine, CControlManager* cm) { engine->m_pControlManager = cm; }
};

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
class UdpPeer {
public:
    UdpPeer() {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~UdpPeer() {
        if (m_fd >= 0) close(m_fd);
    }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    unsigned short Port() const { return m_port; }

    // One datagram, or an empty vector when none came within the bound.
    std::vector<uint8_t> Receive() {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_fd, &set);
        timeval bound{10, 0};
        if (select(m_fd + 1, &set, nullptr, nullptr, &bound) <= 0) return {};
        std::vector<uint8_t> data(2048);
        const ssize_t n = recv(m_fd, data.data(), data.size(), 0);
        data.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return data;
    }

    void SendTo(unsigned short port, const std::vector<uint8_t>& data) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    }

private:
    int m_fd = -1;
    unsigned short m_port = 0;
};

struct EngineDeleter {
    void operator()(NorvelVideoEngineLib* engine) const { DestroyInstance(engine); }
};
using EnginePtr = std::unique_ptr<NorvelVideoEngineLib, EngineDeleter>;

// An engine as the session adapter sets it up, its lines captured.
inline EnginePtr MakeEngine(int level = 3) {
    LogCapture::Clear();
    EnginePtr engine(CreateInstance());
    engine->KMR_SetDebugLevel(level, &LogCapture::Sink);
    engine->KMR_Init();
    return engine;
}

// An engine whose lines pass the log gate (and are captured like any).
inline EnginePtr MakeGatedEngine(int level = 3) {
    vetest::TakeLines();
    EnginePtr engine(CreateInstance());
    engine->KMR_SetDebugLevel(level, &vetest::LogGate::GateSink);
    engine->KMR_Init();
    return engine;
}

inline _stKMR_CodecInfo H264Codec(int width = 176, int height = 144) {
    _stKMR_CodecInfo info{};
    std::strncpy(info.name, "H264", sizeof(info.name) - 1);
    info.type = KMR_CODEC_H264;
    info.payloadFormat = 105;
    info.fps = 15;
    info.bitrate = 256000;
    info.gopLen = 15;
    info.imgWidth = width;
    info.imgHeight = height;
    info.profile = 66;
    info.level = 30;
    return info;
}

inline _stKMR_DecoderProfile H264Profile(int width = 176, int height = 144) {
    _stKMR_DecoderProfile profile{};
    profile.codec = KMR_CODEC_H264;
    profile.payloadFormat = 105;
    profile.width = width;
    profile.height = height;
    profile.fps = 15;
    return profile;
}

// A channel's local ports (drawn for this process) and the far end's on 127.0.0.1;
// returns the local RTP port, 0 when none was found.
inline unsigned short SetLoopbackAddresses(NorvelVideoEngineLib& engine, int channel, const UdpPeer& far) {
    const unsigned short local = veports::ClaimPortPair();
    if (local == 0) return 0;
    engine.KMR_SetLocalIP(channel, "127.0.0.1");
    engine.KMR_SetLocalPort(channel, local);
    engine.KMR_SetRTCPLocalPort(channel, static_cast<unsigned short>(local + 1));
    engine.KMR_SetRemoteIP(channel, "127.0.0.1");
    engine.KMR_SetRemotePort(channel, far.Port());
    engine.KMR_SetRTCPRemotePort(channel, static_cast<unsigned short>(far.Port() + 1));
    return local;
}

#endif  // TESTS_CONTROLMGR_ENGINE_ENGINETESTSUPPORT_H
