// ve_call: one side of a two-way video call on loopback. Two processes (one
// engine each: the camera object is process-wide) meet through files in a
// shared folder, hold the call for a few seconds with the synthetic camera as
// input and a window of the window stand-in as far-end display, and report
// what was sent, received and drawn, and how well.
//
//   ve_call --name A --peer B --dir DIR [--seconds 5] [--codec h264|h265|h263p|h263]
//           [--camera front|back] [--front adapter|engine]
//           [--width W --height H --fps F --bitrate B] [--log-level N]
//           [--srtp 1] [--drop-every N] [--dump-pictures 1]
//
// --front chooses how the engine is driven: through the exported session
// functions as the IMS client does (default), or through the engine object's
// channel methods. --srtp 1 protects RTP and RTCP with SRTP (fixed demo keys,
// known to both sides, never a secret); --drop-every N withholds every N-th received media packet
// from the engine, to show its loss recovery; --dump-pictures 1 keeps the last
// far-end and preview pictures as PGM files.
//
// Files in DIR: NAME.ports and NAME.ready (the meeting), NAME.camstart (when
// this side's camera began, for the peer's delay figure), NAME.stats (the
// figures as key=value lines), NAME.log (the engine's log lines).
// Exit code: 0 when far-end pictures were drawn, 1 when none were, 2 when the
// engine could not set the call up, 3 on a usage or meeting error.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CallEngine.h"
#include "CallFiles.h"
#include "CallQuality.h"
#include "CallTap.h"
#include "camera/CameraTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace {

struct CallOptions {
    std::string name = "A";
    std::string peer = "B";
    std::string dir = ".";
    int seconds = 5;
    std::string codec = "h264";
    std::string camera = "front";
    std::string front = "adapter";
    int width = 0;  // 0: the codec's default size
    int height = 0;
    int fps = 30;
    int bitrate = 1000000;
    int logLevel = 2;
    bool srtp = false;          // SRTP and SRTCP with demo keys
    int dropEvery = 0;          // the tap withholds every n-th received media packet
    bool dumpPictures = false;  // the last far-end and preview pictures as PGM files (luma)
};

bool ParseInt(const char* text, int* out) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 0 || v > 100000000) return false;
    *out = static_cast<int>(v);
    return true;
}

bool ParseOptions(int argc, char** argv, CallOptions* o) {
    for (int i = 1; i < argc; ++i) {
        std::string key = argv[i];
        if (i + 1 >= argc) return false;
        const char* value = argv[++i];
        bool ok = true;
        if (key == "--name") o->name = value;
        else if (key == "--peer") o->peer = value;
        else if (key == "--dir") o->dir = value;
        else if (key == "--codec") o->codec = value;
        else if (key == "--camera") o->camera = value;
        else if (key == "--front") o->front = value;
        else if (key == "--seconds") ok = ParseInt(value, &o->seconds);
        else if (key == "--width") ok = ParseInt(value, &o->width);
        else if (key == "--height") ok = ParseInt(value, &o->height);
        else if (key == "--fps") ok = ParseInt(value, &o->fps);
        else if (key == "--bitrate") ok = ParseInt(value, &o->bitrate);
        else if (key == "--log-level") ok = ParseInt(value, &o->logLevel);
        else if (key == "--srtp") o->srtp = std::string(value) == "1";
        else if (key == "--drop-every") ok = ParseInt(value, &o->dropEvery);
        else if (key == "--dump-pictures") o->dumpPictures = std::string(value) == "1";
        else ok = false;
        if (!ok) return false;
    }
    if (o->camera != "front" && o->camera != "back") return false;
    if (o->front != "adapter" && o->front != "engine") return false;
    if (o->fps < 1 || o->fps > 60 || o->seconds < 1 || o->logLevel > 4) return false;
    return CallCodecKnown(o->codec) && !o->name.empty() && !o->peer.empty() && o->name != o->peer;
}

// The demo's SRTP master key and salt for what a side sends: fixed bytes
// from its name, so that the peer knows them without a key exchange.
std::string DemoKey(const std::string& side) {
    std::string key(30, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 37 + static_cast<unsigned char>(side[0]) * 11);
    return key;
}

std::string PathOf(const CallOptions& o, const std::string& who, const char* suffix) {
    return o.dir + "/" + who + suffix;
}

// Waits (polling the real clock, bounded) for the peer's file.
bool WaitForFile(const std::string& path, int timeoutMs, CallValues* values) {
    const uint64_t end = QOZGetTickCount() + static_cast<uint64_t>(timeoutMs);
    while (QOZGetTickCount() < end) {
        if (CallReadValues(path, values)) return true;
        QOZSleep(10);
    }
    return false;
}

long ValueOf(const CallValues& values, const char* key, long fallback = 0) {
    auto it = values.find(key);
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

// What the far-end window was given, watched from the main thread.
struct DrawWatch {
    uint64_t seenTotal = 0;     // pictures queued when last looked at
    uint64_t firstDrawMs = 0;
    uint64_t lastDrawMs = 0;
    uint64_t readable = 0;
    uint64_t unreadable = 0;
    uint64_t wrongCamera = 0;   // band read, but not the far camera's index
    int rotation = -1;          // quarter turns (degrees) that made the band readable
    int width = 0, height = 0;  // as drawn
    CallSeries psnr;
    std::vector<std::pair<uint32_t, uint64_t>> drawn;  // far frame number, tick seen
};

void WatchWindow(android::Surface* surface, int farCameraIndex, int sendWidth, int sendHeight, DrawWatch* watch) {
    WindowTestState state = WindowTestGetState(surface);
    if (state.queuedTotal == watch->seenTotal) return;
    const uint64_t now = QOZGetTickCount();
    if (watch->firstDrawMs == 0) watch->firstDrawMs = now;
    watch->lastDrawMs = now;
    std::vector<QueuedPicture> kept = WindowTestQueued(surface);
    uint64_t fresh = state.queuedTotal - watch->seenTotal;
    watch->seenTotal = state.queuedTotal;
    size_t from = kept.size() > fresh ? kept.size() - static_cast<size_t>(fresh) : 0;
    for (size_t i = from; i < kept.size(); ++i) {
        CallPictureCheck check = CallCheckPicture(kept[i], sendWidth, sendHeight);
        if (!check.readable) {
            watch->unreadable++;
            continue;
        }
        if (check.cameraIndex != farCameraIndex) watch->wrongCamera++;
        watch->readable++;
        watch->rotation = check.rotation;
        watch->width = kept[i].width;
        watch->height = kept[i].height;
        watch->psnr.Add(check.psnrY);
        watch->drawn.emplace_back(check.frame, now);
    }
}

// The luma of the last picture queued to a window, as a PGM file.
void DumpLastPicture(android::Surface* surface, const std::string& path) {
    std::vector<QueuedPicture> kept = WindowTestQueued(surface);
    if (kept.empty()) return;
    const QueuedPicture& p = kept.back();
    if (p.width <= 0 || p.height <= 0 || p.stride < p.width ||
        p.bytes.size() < static_cast<size_t>(p.stride) * static_cast<size_t>(p.height)) {
        return;
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P5\n%d %d\n255\n", p.width, p.height);
    for (int y = 0; y < p.height; ++y) {
        std::fwrite(p.bytes.data() + static_cast<size_t>(y) * p.stride, 1, static_cast<size_t>(p.width), f);
    }
    std::fclose(f);
}

// When this side's camera began drawing frame 0: the earliest that the
// frames counted so far allow.
struct CameraClock {
    bool known = false;
    double startMs = 0.0;
    void Sample(int produced, int fps) {
        if (produced <= 0) return;
        const double start = static_cast<double>(QOZGetTickCount()) - (produced - 1) * 1000.0 / fps;
        if (!known || start < startMs) {
            startMs = start;
            known = true;
        }
    }
};

// The number behind `key` in the engine's statistics lines; -1 when absent.
long CallStatisticValue(const std::vector<std::string>& lines, const char* key) {
    for (const std::string& line : lines) {
        size_t at = line.find(key);
        if (at != std::string::npos) return std::strtol(line.c_str() + at + std::strlen(key), nullptr, 10);
    }
    return -1;
}

// What this side learnt of the peer at the meeting.
struct PeerInfo {
    int tapPort = 0;
    int fps = 0;
    int cameraIndex = 0;  // camera "0" was added first (index 0), "1" second
};

// Everything one side measured.
struct CallResult {
    bool started = false;
    std::string failure;
    double seconds = 0.0;
    int captured = 0;
    uint64_t previewDrawn = 0;
    CallTapCounts wire;
    CallEngineCounts counts;
    DrawWatch watch;
    CallSeries delay;
    double drawFps = 0.0;
    long engineFramesReceived = -1;
};

std::string OwnCameraId(const CallOptions& o) { return o.camera == "front" ? "1" : "0"; }

// Tells the peer our tap's ports and waits for its own; false (after a line
// on stderr) when there are no ports or the peer never comes.
bool MeetPeer(const CallOptions& o, CCallTap& tap, int* rtpPort, PeerInfo* peer) {
    *rtpPort = CallPickFreePortPair();
    if (!tap.Open() || *rtpPort == 0) {
        std::fprintf(stderr, "[%s] no free loopback ports\n", o.name.c_str());
        return false;
    }
    std::ostringstream ports;
    ports << "tap=" << tap.Port() << "\nrtp=" << *rtpPort << "\nfps=" << o.fps << "\ncamera=" << OwnCameraId(o)
          << "\n";
    if (!CallWriteFile(PathOf(o, o.name, ".ports"), ports.str())) return false;
    CallValues values;
    if (!WaitForFile(PathOf(o, o.peer, ".ports"), 30000, &values)) {
        std::fprintf(stderr, "[%s] the peer %s never came\n", o.name.c_str(), o.peer.c_str());
        return false;
    }
    peer->tapPort = static_cast<int>(ValueOf(values, "tap"));
    peer->fps = static_cast<int>(ValueOf(values, "fps", o.fps));
    peer->cameraIndex = static_cast<int>(ValueOf(values, "camera", 0));
    tap.SetEnginePort(*rtpPort);
    tap.SetPeerPort(peer->tapPort);
    tap.SetDropEvery(o.dropEvery);
    return tap.Start();
}

CallEngineConfig MakeConfig(const CallOptions& o, int rtpPort, int tapPort) {
    CallEngineConfig config;
    config.codec = o.codec;
    config.width = o.width;
    config.height = o.height;
    config.fps = o.fps;
    config.bitrate = o.bitrate;
    config.frontCamera = o.camera == "front";
    config.localRtpPort = rtpPort;
    config.remoteRtpPort = tapPort;  // our engine's RTP and RTCP go out through the tap
    config.logLevel = o.logLevel;
    if (o.srtp) {
        config.sendKey = DemoKey(o.name);
        config.recvKey = DemoKey(o.peer);
    }
    config.logPath = PathOf(o, o.name, ".log");
    return config;
}

// Watches the far window and the camera until the call's time is up.
void WatchCall(const CallOptions& o, android::Surface* farWindow, const PeerInfo& peer, CallResult* r) {
    CameraClock camera;
    const uint64_t startMs = QOZGetTickCount();
    const uint64_t endMs = startMs + static_cast<uint64_t>(o.seconds) * 1000u;
    uint64_t lastCamWrite = 0;
    while (QOZGetTickCount() < endMs) {
        WatchWindow(farWindow, peer.cameraIndex, o.width, o.height, &r->watch);
        camera.Sample(camera_testing::FramesProduced(OwnCameraId(o)), o.fps);
        const uint64_t now = QOZGetTickCount();
        if (camera.known && now - lastCamWrite >= 250) {
            char text[64];
            std::snprintf(text, sizeof(text), "start=%.1f\n", camera.startMs);
            CallWriteFile(PathOf(o, o.name, ".camstart"), text);
            lastCamWrite = now;
        }
        QOZSleep(2);
    }
    WatchWindow(farWindow, peer.cameraIndex, o.width, o.height, &r->watch);
    r->seconds = static_cast<double>(QOZGetTickCount() - startMs) / 1000.0;
}

// Holds the call and takes every count at the same moment, before the stop.
void HoldCall(const CallOptions& o, CCallTap& tap, int rtpPort, const PeerInfo& peer, CallResult* r) {
    SurfaceTestOptions windowOptions;
    windowOptions.keepQueued = 8;
    android::sp<android::Surface> farWindow = WindowTestCreateSurface(windowOptions);
    android::sp<android::Surface> previewWindow = WindowTestCreateSurface(SurfaceTestOptions{});
    CallEngineConfig config = MakeConfig(o, rtpPort, tap.Port());
    config.farWindow = farWindow.get();
    config.previewWindow = previewWindow.get();

    std::unique_ptr<CCallDriver> engine = o.front == "adapter" ? CallMakeAdapterDriver() : CallMakeEngineDriver();
    const bool ready = engine->SetUp(config, &r->failure);
    CallWriteFile(PathOf(o, o.name, ".ready"), ready ? "ok=1\n" : "ok=0\n");
    CallValues peerReady;
    WaitForFile(PathOf(o, o.peer, ".ready"), 30000, &peerReady);
    r->started = ready && engine->StartMedia(&r->failure);
    if (r->started) WatchCall(o, farWindow.get(), peer, r);

    r->captured = camera_testing::FramesProduced(OwnCameraId(o));
    r->wire = tap.Counts();
    r->counts = CallReadCounts();
    r->previewDrawn = WindowTestGetState(previewWindow.get()).queuedTotal;
    if (o.dumpPictures) {
        DumpLastPicture(farWindow.get(), PathOf(o, o.name, "-far.pgm"));
        DumpLastPicture(previewWindow.get(), PathOf(o, o.name, "-preview.pgm"));
    }
    engine->TearDown();
    tap.Stop();
    r->counts.statisticsLines = CallReadCounts().statisticsLines;  // written by the stop
}

// End-to-end delay: when a far frame was seen drawn here, against when the
// far camera made it (both on the host's monotonic clock).
void MeasureDelay(const CallOptions& o, const PeerInfo& peer, CallResult* r) {
    CallValues peerCam;
    if (r->watch.drawn.empty() || !WaitForFile(PathOf(o, o.peer, ".camstart"), 3000, &peerCam)) return;
    const double peerStart = std::strtod(peerCam["start"].c_str(), nullptr);
    for (const auto& d : r->watch.drawn) {
        r->delay.Add(static_cast<double>(d.second) - (peerStart + d.first * 1000.0 / peer.fps));
    }
}

void WriteStats(const CallOptions& o, const CallResult& r) {
    const CallTapCounts& wire = r.wire;
    const DrawWatch& watch = r.watch;
    std::ostringstream stats;
    stats << "name=" << o.name << "\nsrtp=" << (o.srtp ? 1 : 0) << "\nfront=" << o.front << "\ncodec=" << o.codec
          << "\nsize=" << o.width << "x" << o.height << "\nsetup=" << (r.started ? "ok" : r.failure) << "\n";
    const std::pair<const char*, double> figures[] = {
        {"seconds", r.seconds},
        {"frames_captured", r.captured},
        {"frames_encoded", static_cast<double>(r.counts.encodedFrames)},
        {"bytes_encoded", static_cast<double>(r.counts.encodedBytes)},
        {"parameter_set_deliveries", static_cast<double>(r.counts.parameterSets)},
        {"frames_sent", static_cast<double>(wire.sentFrames)},
        {"rtp_packets_sent", static_cast<double>(wire.sentPackets)},
        {"rtp_bytes_sent", static_cast<double>(wire.sentBytes)},
        {"keepalives_sent", static_cast<double>(wire.sentKeepAlives)},
        {"rtp_packets_resent", static_cast<double>(wire.sentResent)},
        {"rtcp_sent", static_cast<double>(wire.rtcpSent)},
        {"rtp_packets_received", static_cast<double>(wire.recvPackets)},
        {"rtp_bytes_received", static_cast<double>(wire.recvBytes)},
        {"rtp_packets_expected", static_cast<double>(wire.recvExpected)},
        {"rtp_packets_lost", static_cast<double>(wire.recvLost)},
        {"rtp_duplicates", static_cast<double>(wire.recvDuplicates)},
        {"rtp_withheld", static_cast<double>(wire.recvDropped)},
        {"rtcp_received", static_cast<double>(wire.rtcpReceived)},
        {"frames_received", static_cast<double>(r.engineFramesReceived)},
        {"frames_recorded_received", static_cast<double>(r.counts.receivedFrames)},
        {"frames_drawn", static_cast<double>(watch.seenTotal)},
        {"frames_readable", static_cast<double>(watch.readable)},
        {"frames_unreadable", static_cast<double>(watch.unreadable)},
        {"frames_wrong_camera", static_cast<double>(watch.wrongCamera)},
        {"preview_drawn", static_cast<double>(r.previewDrawn)},
        {"draw_fps", r.drawFps},
        {"drawn_width", watch.width},
        {"drawn_height", watch.height},
        {"drawn_turn", watch.rotation},
        {"psnr_mean", watch.psnr.Mean()},
        {"psnr_min", watch.psnr.min},
        {"delay_ms_mean", r.delay.Mean()},
        {"delay_ms_max", r.delay.max},
        {"delay_samples", static_cast<double>(r.delay.count)},
    };
    for (const auto& f : figures) stats << f.first << "=" << f.second << "\n";
    for (const auto& e : r.counts.events) stats << "event_" << e.first << "=" << e.second << "\n";
    CallWriteFile(PathOf(o, o.name, ".stats"), stats.str());
}

void PrintReport(const CallOptions& o, const CallResult& r) {
    const CallTapCounts& wire = r.wire;
    const DrawWatch& watch = r.watch;
    const char* n = o.name.c_str();
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("[%s] %s %dx%d at %d fps%s through the %s, %.1f s%s%s\n", n, o.codec.c_str(), o.width, o.height,
                o.fps, o.srtp ? " over SRTP" : "", o.front == "adapter" ? "session functions" : "engine object",
                r.seconds, r.started ? "" : ", set-up failed: ", r.started ? "" : r.failure.c_str());
    std::printf("[%s]   sent: %d frames captured, %llu encoded (recording stream, from its first I-frame; %llu bytes),"
                " %llu sent in %llu RTP packets (%llu bytes, %llu resent, %llu keep-alives), %llu RTCP\n",
                n, r.captured, u(r.counts.encodedFrames), u(r.counts.encodedBytes), u(wire.sentFrames),
                u(wire.sentPackets), u(wire.sentBytes), u(wire.sentResent), u(wire.sentKeepAlives), u(wire.rtcpSent));
    std::printf("[%s]   received: %llu RTP packets (%llu bytes), %llu lost of %llu expected, %llu duplicates,"
                " %llu RTCP\n",
                n, u(wire.recvPackets), u(wire.recvBytes), u(wire.recvLost), u(wire.recvExpected),
                u(wire.recvDuplicates), u(wire.rtcpReceived));
    if (o.dropEvery > 0) {
        std::printf("[%s]   withheld from the engine on purpose: %llu media packets (every %d-th)\n", n,
                    u(wire.recvDropped), o.dropEvery);
    }
    std::printf("[%s]   far end: %ld frames received, %llu decoded and drawn (%.1f fps) at %dx%d, preview %llu drawn\n",
                n, r.engineFramesReceived, u(watch.seenTotal), r.drawFps, watch.width, watch.height,
                u(r.previewDrawn));
    std::printf("[%s]   quality: %llu of %llu drawn pictures read back, PSNR %.1f dB mean, %.1f dB min%s\n", n,
                u(watch.readable), u(watch.seenTotal), watch.psnr.Mean(), watch.psnr.min,
                watch.wrongCamera ? " (some showed the wrong camera!)" : "");
    if (r.delay.count) {
        std::printf("[%s]   end-to-end delay (camera to far window, within one frame interval): %.0f ms mean,"
                    " %.0f ms max\n",
                    n, r.delay.Mean(), r.delay.max);
    } else {
        std::printf("[%s]   end-to-end delay: not measured\n", n);
    }
    for (const std::string& line : r.counts.statisticsLines) {
        // Lines through the session functions carry the log road's "MM-DD hh:mm:ss.mmm " prefix.
        const bool stamped = line.size() > 19 && line[2] == '-' && line[5] == ' ' && line[18] == ' ';
        std::printf("[%s]   engine: %s\n", n, line.c_str() + (stamped ? 19 : 0));
    }
}

}  // namespace

int main(int argc, char** argv) {
    CallOptions o;
    if (!ParseOptions(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: ve_call --name A --peer B --dir DIR [--seconds 5] [--codec h264|h265|h263p|h263]\n"
                     "               [--camera front|back] [--front adapter|engine]\n"
                     "               [--width W --height H --fps F --bitrate B] [--log-level 0..4]\n"
                     "               [--srtp 1] [--drop-every N] [--dump-pictures 1]\n");
        return 3;
    }
    // Engine dumps and snapshots land in the meeting folder, not where the demo was started.
    setenv("VE_STORAGE_ROOT", o.dir.c_str(), 0);
    CallCodecDefaults(o.codec, &o.width, &o.height);

    CCallTap tap;
    int rtpPort = 0;
    PeerInfo peer;
    if (!MeetPeer(o, tap, &rtpPort, &peer)) return 3;
    CallResult r;
    HoldCall(o, tap, rtpPort, peer, &r);
    MeasureDelay(o, peer, &r);
    const double drawSpan = static_cast<double>(r.watch.lastDrawMs - r.watch.firstDrawMs) / 1000.0;
    r.drawFps = drawSpan > 0 ? static_cast<double>(r.watch.seenTotal - 1) / drawSpan : 0.0;
    r.engineFramesReceived = CallStatisticValue(r.counts.statisticsLines, "NRF:");
    WriteStats(o, r);
    PrintReport(o, r);
    if (!r.started) return 2;
    return r.watch.seenTotal > 0 ? 0 : 1;
}
