// A real adapter over the real engine for one test, with the client's side
// recorded: every notified event and every forwarded log line.
#ifndef TESTS_ADAPTER_ADAPTER_ADAPTERFIXTURE_H
#define TESTS_ADAPTER_ADAPTER_ADAPTERFIXTURE_H

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "KivoAdapter.h"
#include "LoopbackPorts.h"
#include "VeTestSupport.h"
#include "properties/PropertiesTesting.h"
#include "window/WindowTesting.h"

namespace kivotest {

// The adapter of the running test. The client hears of everything on the
// adapter's delivery thread; a test that looks at what its client got waits
// first for what was posted so far (nothing to wait for on that thread).
inline std::atomic<KivoConcreteAdapter*>& CurrentAdapter() {
    static std::atomic<KivoConcreteAdapter*> adapter{nullptr};
    return adapter;
}
inline void Delivered() {
    if (KivoConcreteAdapter* adapter = CurrentAdapter().load()) adapter->WaitDelivered();
}

struct Notified {
    int session, event, p1, p2;
};

class RecordingListener : public KivoEventListener {
public:
    void notify(int imsSessionId, int eventId, int p1, int p2) override {
        std::lock_guard<std::mutex> guard(mLock);
        mEvents.push_back({imsSessionId, eventId, p1, p2});
    }
    std::vector<Notified> Events() {
        Delivered();
        std::lock_guard<std::mutex> guard(mLock);
        return mEvents;
    }
    bool Has(int session, int event) {
        Delivered();
        std::lock_guard<std::mutex> guard(mLock);
        for (const Notified& n : mEvents)
            if (n.session == session && n.event == event) return true;
        return false;
    }

private:
    std::mutex mLock;
    std::vector<Notified> mEvents;
};

// Every reader of the forwarded lines takes this lock first, so it is where
// they wait for the lines posted so far.
inline std::mutex& LogLock() {
    Delivered();
    static std::mutex lock;
    return lock;
}
inline std::vector<std::string>& Logged() {
    static std::vector<std::string> lines;
    return lines;
}
inline void LogHandler(std::string line) {
    std::lock_guard<std::mutex> guard(LogLock());
    Logged().push_back(std::move(line));
}
inline std::vector<std::string> TakeLogged() {
    std::lock_guard<std::mutex> guard(LogLock());
    std::vector<std::string> lines;
    lines.swap(Logged());
    return lines;
}
inline int CountLogged(const std::string& text) {
    std::lock_guard<std::mutex> guard(LogLock());
    int n = 0;
    for (const std::string& line : Logged()) n += line.find(text) != std::string::npos;
    return n;
}

// The forwarded lines that tell of a failure ("[F#]", or an adapter code
// such as "CHBF"), printed when a test has failed: they say which step of a
// refused call gave up.
inline void PrintFailureLines() {
    std::lock_guard<std::mutex> guard(LogLock());
    for (const std::string& line : Logged()) {
        const bool failed = line.find("[F#]") != std::string::npos || line.find("F : ") != std::string::npos;
        if (failed) std::printf("logged: %s\n", line.c_str());
    }
    std::fflush(stdout);
}

// Runs call on a thread of its own and waits, bounded, for it to return. A
// call that hangs ends the test binary with a failure rather than hanging the
// suite: the threads it left blocked cannot be unwound.
template <typename Call>
void MustReturn(const char* what, Call call) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
        call();
        done.store(true);
    });
    if (!vetest::Eventually([&] { return done.load(); })) {
        ADD_FAILURE() << what << " did not return";
        std::fflush(stdout);
        std::_Exit(1);
    }
    caller.join();
}

// The configuration of one loopback session.
struct SessionConfig {
    SessionConfig(int localPort, int remotePort) {
        connection.localIP = "127.0.0.1";
        connection.remoteIP = "127.0.0.1";
        connection.localPort = localPort;
        connection.remotePort = remotePort;
        codec.name = "H264";
        codec.sendPayloadType = 105;
        codec.recvPayloadType = 105;
        codec.width = 320;
        codec.height = 240;
        codec.fps = 15;
        codec.bitrate = 384000;
        codec.profile = 66;
        codec.level = 12;
        codec.packetizationMode = 1;
        qos.avpf = true;
        qos.rtcpValue1 = 1;
        qos.rtpTimeout = 30;
        qos.rtcpTimeout = 30;
        info.ConnectionInfo = &connection;
        info.CodecInfo = &codec;
        info.QosInfo = &qos;
    }
    ConnectionInfo connection;
    CodecInfo codec;
    QosInfo qos;
    KivoConfigInfo info;
};

// Two sessions whose ports cross on 127.0.0.1: each is the other's far end.
struct CrossedSessions {
    CrossedSessions() : CrossedSessions(veports::ClaimPortPair(), veports::ClaimPortPair()) {}
    SessionConfig a;
    SessionConfig b;

private:
    CrossedSessions(int portA, int portB) : a(portA, portB), b(portB, portA) {}
};

// The client's own preview and far-end surfaces.
struct ClientSurfaces {
    android::sp<android::Surface> preview = WindowTestCreateSurface();
    android::sp<android::Surface> display = WindowTestCreateSurface();
};

// Gives the adapter both surfaces and starts the front camera's preview for
// the session; false at the first refusal.
inline bool ShowFrontCamera(KivoAdapter* adapter, ClientSurfaces& surfaces, int sessionId) {
    return KivoSetPreviewSurface(adapter, surfaces.preview.get(), 0) == 0 &&
           KivoSetDisplaySurface(adapter, surfaces.display.get(), 0) == 0 &&
           KivoStartPreview(adapter, sessionId, 1) == 0;
}

class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        properties_testing::Set("ro.debuggable", "1");
        TakeLogged();
        adapter = KivoGetInstance(&listener, LogHandler);
        concrete = static_cast<KivoConcreteAdapter*>(adapter);
        CurrentAdapter().store(concrete);
    }
    void TearDown() override {
        if (HasFailure()) PrintFailureLines();
        CurrentAdapter().store(nullptr);
        KivoDeleteInstance();
        properties_testing::ClearAll();
    }
    // The engine channel that carries the session, -1 for none.
    int ChannelOf(int sessionId) {
        for (int channel = 0; channel < KMR_MAX_CHANNEL; ++channel)
            if (concrete->convertToImsSessionId(channel) == sessionId) return channel;
        return -1;
    }

    RecordingListener listener;
    KivoAdapter* adapter = nullptr;
    KivoConcreteAdapter* concrete = nullptr;
};

}  // namespace kivotest

#endif  // TESTS_ADAPTER_ADAPTER_ADAPTERFIXTURE_H
