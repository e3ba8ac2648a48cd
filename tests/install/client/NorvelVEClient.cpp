// A client of the installed engine, built only from its public headers and
// its two shared libraries: it gets the instance, shows the camera in a
// preview surface, starts a send-only and a receive-only H.264 session that
// call each other on 127.0.0.1, waits until the receiving session has drawn
// far-end pictures into the client's display surface, stops everything and
// deletes the instance. With --expect-ai-scaler it also waits for the
// engine's line saying it opened the AI scaling library (written at debug
// level 3 and above). Exits 0 when every step did what it should.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include <norvelve/Kivo.h>
#include <window/WindowTesting.h>

namespace {

constexpr int kSendSession = 10;  // ids 7..999: sessions that may use the AI scaler
constexpr int kRecvSession = 11;
constexpr int kBackCamera = 0;
constexpr uint64_t kPicturesWanted = 5;
constexpr auto kLogWait = std::chrono::seconds(30);

std::mutex g_logMutex;
std::condition_variable g_logChanged;
bool g_aiScalerOpened = false;

void OnLogLine(std::string line) {
    if (line.find("loadLib opened") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_aiScalerOpened = true;
    g_logChanged.notify_all();
}

class Listener : public KivoEventListener {
public:
    void notify(int, int, int, int) override {}
};

// An even port whose pair (RTP, RTCP) is free on 127.0.0.1; 0 for none.
int FreePortPair(int avoid) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        close(probe);
        const int port = ntohs(address.sin_port) & ~1;
        if (port < 1024 || port > 65000 || port == avoid) continue;
        bool free = true;
        for (int i = 0; i < 2 && free; ++i) {
            int s = socket(AF_INET, SOCK_DGRAM, 0);
            address.sin_port = htons(static_cast<uint16_t>(port + i));
            free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
            close(s);
        }
        if (free) return port;
    }
    return 0;
}

// The records of one H.264 session between two local ports.
struct Session {
    Session(int localPort, int remotePort) {
        connection.localIP = "127.0.0.1";
        connection.remoteIP = "127.0.0.1";
        connection.localPort = localPort;
        connection.remotePort = remotePort;
        codec.name = "H264";
        codec.sendPayloadType = 100;
        codec.recvPayloadType = 100;
        codec.width = 640;
        codec.height = 480;
        codec.fps = 15;
        codec.bitrate = 512000;
        codec.profile = 66;
        codec.level = 31;
        codec.packetizationMode = 1;
        qos.avpf = true;
        qos.rtpTimeout = 10;
        qos.rtcpTimeout = 10;
        info.ConnectionInfo = &connection;
        info.CodecInfo = &codec;
        info.QosInfo = &qos;
    }
    ConnectionInfo connection;
    CodecInfo codec;
    QosInfo qos;
    KivoConfigInfo info;
};

bool Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    return ok;
}

bool WaitAiScalerOpened() {
    std::unique_lock<std::mutex> lock(g_logMutex);
    return g_logChanged.wait_for(lock, kLogWait, [] { return g_aiScalerOpened; });
}

bool RunCall(KivoAdapter* adapter, bool expectAiScaler) {
    android::sp<android::Surface> preview = WindowTestCreateSurface();
    android::sp<android::Surface> display = WindowTestCreateSurface();
    const int sendPort = FreePortPair(0);
    const int recvPort = FreePortPair(sendPort);
    if (!Check(sendPort != 0 && recvPort != 0, "two free port pairs")) return false;
    Session sending(sendPort, recvPort);
    Session receiving(recvPort, sendPort);
    bool ok = Check(KivoSetPreviewSurface(adapter, preview.get(), 0) == 0, "KivoSetPreviewSurface") &&
              Check(KivoSetDisplaySurface(adapter, display.get(), 0) == 0, "KivoSetDisplaySurface") &&
              Check(KivoStartPreview(adapter, kSendSession, kBackCamera) == 0, "KivoStartPreview") &&
              Check(KivoStartChannel(adapter, kRecvSession, KMR_STATUS_RECVONLY, &receiving.info) == 0,
                    "KivoStartChannel receive-only") &&
              Check(KivoStartChannel(adapter, kSendSession, KMR_STATUS_SENDONLY, &sending.info) == 0,
                    "KivoStartChannel send-only");
    ok = ok && Check(WindowTestWaitQueued(preview.get(), kPicturesWanted), "preview pictures drawn");
    ok = ok && Check(WindowTestWaitQueued(display.get(), kPicturesWanted), "far-end pictures drawn");
    if (ok && expectAiScaler) ok = Check(WaitAiScalerOpened(), "AI scaling library opened");
    ok = Check(KivoStopChannel(adapter, kSendSession) == 0, "KivoStopChannel send-only") && ok;
    ok = Check(KivoStopChannel(adapter, kRecvSession) == 0, "KivoStopChannel receive-only") && ok;
    ok = Check(KivoStopPreview(adapter) == 0, "KivoStopPreview") && ok;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const bool expectAiScaler = argc > 1 && std::strcmp(argv[1], "--expect-ai-scaler") == 0;
    Listener listener;
    KivoAdapter* adapter = KivoGetInstance(&listener, OnLogLine);
    if (!Check(adapter != nullptr, "KivoGetInstance")) return 1;
    const bool ok = RunCall(adapter, expectAiScaler);
    KivoDeleteInstance();
    std::printf("%s\n", ok ? "client done" : "client FAILED");
    return ok ? 0 : 1;
}
