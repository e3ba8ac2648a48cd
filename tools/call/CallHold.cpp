// Holding the call: the engine set up and started, the far window watched,
// a progress line a second, the keys changed on time, and at the end every
// count taken at one moment and the engine's snapshots asked for.
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "CallClock.h"
#include "CallFiles.h"
#include "CallKeys.h"
#include "CallOptions.h"
#include "CallProgress.h"
#include "CallSide.h"
#include "window/WindowTesting.h"

namespace {

constexpr int kSnapshotWaitMs = 3000;
constexpr uint64_t kRekeyPollMs = 100;
// How often the main thread looks at the window: often enough for the delay
// figure (a picture is seen at most this late), seldom enough that waking up
// costs little of the process's CPU.
constexpr uint32_t kWatchPollMs = 4;

// When this side's camera began drawing frame 0: the earliest that the
// preview pictures read so far allow (each is drawn a little after the
// camera made it, so the figure errs late by the preview's own delay, a few
// milliseconds).
struct CameraClock {
    bool known = false;
    double startMs = 0.0;
    void Sample(int produced, int fps) {
        if (produced <= 0) return;
        const double start = static_cast<double>(CallNowMs()) - (produced - 1) * 1000.0 / fps;
        if (!known || start < startMs) {
            startMs = start;
            known = true;
        }
    }
};

// New keys on both sides at each epoch of the plan: ours written ahead for
// the twin, the twin's read from its file when the epoch begins. The
// re-keys run on a thread of their own, which writes our keys on time while
// the media starts and re-keys once it runs: the main thread's picture
// checks, and the start of the media, take most of a second on a slow
// build, longer than the half epoch the twin's key waits for.
class CRekeyer {
public:
    CRekeyer(const CallOptions& o, const PeerInfo& peer, uint64_t planStartMs)
        : m_Options(o), m_Peer(peer), m_Plan(planStartMs, o.rekeyEvery, o.seconds) {}
    ~CRekeyer() {
        Stop(nullptr);
        for (auto& k : m_OwnKeys) CallWipe(&k.second);
    }
    // Writes our keys on the plan from now on.
    void Start();
    // The media runs on driver until endMs: the re-keys begin.
    void MediaStarted(CCallDriver* driver, uint64_t endMs);
    // Joins the thread; the counts go to r when given.
    void Stop(CallResult* r);
    int Rekeys() const { return m_nRekeys.load(); }

private:
    void Poll(uint64_t nowMs);
    void WriteNext(int epoch);
    void Apply(int epoch, CCallDriver* driver);

    const CallOptions& m_Options;
    const PeerInfo& m_Peer;
    CCallRekeyPlan m_Plan;
    std::thread m_Thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nEndMs{UINT64_MAX};
    std::atomic<CCallDriver*> m_pDriver{nullptr};
    std::atomic<int> m_nRekeys{0};
    std::atomic<int> m_nMissed{0};
    std::atomic<int> m_nFailed{0};
    int m_nWritten = 0;
    int m_nApplied = 0;
    int m_nMediaEpoch = -1;  // the epoch in force when the media had started
    uint64_t m_nLastPollMs = 0;
    std::map<int, std::string> m_OwnKeys;  // epoch -> our send key
};

void CRekeyer::Start() {
    if (!m_Plan.Enabled()) return;
    m_Thread = std::thread([this] {
        for (uint64_t now = CallNowMs(); !m_bStop.load() && now < m_nEndMs.load(); now = CallNowMs()) {
            Poll(now);
            CallSleepMs(static_cast<uint32_t>(kRekeyPollMs / 4));
        }
    });
}

void CRekeyer::MediaStarted(CCallDriver* driver, uint64_t endMs) {
    m_nEndMs = endMs;
    m_pDriver = driver;
}

void CRekeyer::Stop(CallResult* r) {
    m_bStop = true;
    if (m_Thread.joinable()) m_Thread.join();
    if (!r) return;
    r->rekeys = m_nRekeys.load();
    r->rekeysMissed = m_nMissed.load();
    r->rekeysFailed = m_nFailed.load();
}

void CRekeyer::Poll(uint64_t nowMs) {
    if (nowMs - m_nLastPollMs < kRekeyPollMs) return;
    m_nLastPollMs = nowMs;
    const int toWrite = m_Plan.EpochToWrite(nowMs);
    if (toWrite > m_nWritten) WriteNext(toWrite);
    CCallDriver* driver = m_pDriver.load();
    if (!driver) return;  // the media is still starting
    const int inForce = m_Plan.EpochInForce(nowMs);
    if (m_nMediaEpoch < 0) m_nMediaEpoch = inForce;
    if (inForce > m_nApplied) Apply(inForce, driver);
}

void CRekeyer::WriteNext(int epoch) {
    std::string key;
    if (CallMakeKey(&key) && CallWriteKeyFile(CallPathOf(m_Options, m_Options.name, ".keys"), epoch, key)) {
        m_OwnKeys[epoch] = key;
    }
    CallWipe(&key);
    m_nWritten = epoch;
}

// The twin's key comes within half an epoch or the epoch is let pass.
void CRekeyer::Apply(int epoch, CCallDriver* driver) {
    auto own = m_OwnKeys.find(epoch);
    std::string recv;
    const bool farKey = m_Peer.srtp ? CallReadKeyFile(CallPathOf(m_Options, m_Options.peer, ".keys"), epoch, &recv)
                                    : CallMakeKey(&recv);
    if (own == m_OwnKeys.end() || !farKey) {
        if (m_Plan.EpochToWrite(CallNowMs()) > epoch) {
            // An epoch that began while the media was starting is one the
            // twin may have left already: let pass, not missed.
            if (epoch > m_nMediaEpoch) m_nMissed++;
            m_nApplied = epoch;
        }
        return;
    }
    std::string failure;
    if (driver->Rekey(own->second, recv, &failure)) {
        m_nRekeys++;
    } else {
        m_nFailed++;
        std::fprintf(stderr, "[%s] re-key %d: %s\n", m_Options.name.c_str(), epoch, failure.c_str());
    }
    CallWipe(&recv);
    for (auto it = m_OwnKeys.begin(); it != m_OwnKeys.end() && it->first <= epoch;) {
        CallWipe(&it->second);
        it = m_OwnKeys.erase(it);
    }
    m_nApplied = epoch;
}

std::vector<uint8_t> Decoded(const std::string& base64) {
    std::vector<uint8_t> bytes;
    CallDecodeBase64(base64, &bytes);
    return bytes;
}

CallEngineConfig MakeConfig(const CallOptions& o, int rtpPort, const CCallTap& tap, const CallKeyPair& keys) {
    CallEngineConfig config;
    config.codec = o.codec;
    config.width = o.width;
    config.height = o.height;
    config.fps = o.fps;
    config.bitrate = o.bitrate;
    config.frontCamera = o.camera == "front";
    config.direction = CallDirectionCode(o.direction);
    config.rotation = CallRotationForSize(o.width, o.height);
    config.localRtpPort = rtpPort;
    config.remoteIp = tap.Address();
    config.remoteRtpPort = tap.Port();  // our engine's RTP and RTCP go out through the tap
    config.sendPayloadType = o.sendPayloadType;
    config.recvPayloadType = o.recvPayloadType;
    config.cvoId = o.cvoId;
    const std::string& sets = o.spropParameterSets;
    if (!sets.empty()) {
        config.sps = Decoded(sets.substr(0, sets.find(',')));
        config.pps = Decoded(sets.substr(sets.find(',') + 1));
    } else {
        config.sps = Decoded(o.spropSps);
        config.pps = Decoded(o.spropPps);
        config.vps = Decoded(o.spropVps);
    }
    config.logLevel = o.logLevel;
    config.sendKey = keys.send;
    config.recvKey = keys.recv;
    config.logPath = CallPathOf(o, o.name, ".log");
    return config;
}

// Watches the far window and the camera until the call's time is up.
void WatchCall(const CallOptions& o, android::Surface* farWindow, CCallCameraWatch* cameraWatch, CCallTap& tap,
               const PeerInfo& peer, CCallDriver* driver, CRekeyer* rekeyer, CallResult* r) {
    CCallWatch watch(farWindow, peer.cameraIndex, o.width, o.height);
    CameraClock camera;
    const uint64_t startMs = CallNowMs();
    const uint64_t endMs = startMs + static_cast<uint64_t>(o.seconds) * 1000u;
    rekeyer->MediaStarted(driver, endMs);
    // The channel runs: what another program sends from now on is received.
    CallWriteFile(CallPathOf(o, o.name, ".media"), "running\n");
    int rekeys = 0;
    CCallProgress progress(o.name, startMs, CallWantsSending(o), CallWantsReceiving(o));
    uint64_t lastCamWrite = 0;
    for (uint64_t now = startMs; now < endMs; now = CallNowMs()) {
        if (farWindow) watch.Poll(now);
        if (CallWantsSending(o) && cameraWatch->Poll(now)) camera.Sample(cameraWatch->Frames(), o.fps);
        if (peer.twin && camera.known && now - lastCamWrite >= 250) {
            char text[64];
            std::snprintf(text, sizeof(text), "start=%.1f\n", camera.startMs);
            CallWriteFile(CallPathOf(o, o.name, ".camstart"), text);
            lastCamWrite = now;
        }
        if (rekeyer->Rekeys() != rekeys) {
            // Seen a loop late at most: the pictures counted after the
            // last re-key are fewer, never more, than were drawn.
            rekeys = rekeyer->Rekeys();
            r->drawnAtLastRekey = watch.Figures().drawn;
        }
        if (progress.Due(now)) {
            std::printf("%s\n", progress.Line(now, tap.Counts(), watch.Figures().drawn).c_str());
            std::fflush(stdout);
        }
        CallSleepMs(kWatchPollMs);
    }
    rekeyer->Stop(r);
    if (r->rekeys != rekeys) r->drawnAtLastRekey = watch.Figures().drawn;
    if (farWindow) watch.Poll(CallNowMs());
    r->seconds = static_cast<double>(CallNowMs() - startMs) / 1000.0;
    r->drawn = watch.Figures();
    r->checkCpuMs = watch.CheckCpuMs();
}

// The snapshot events raised since `before`: true once each asked-for file
// was reported written or failed.
bool SnapshotsAnswered(const std::map<int, int>& before, bool far, bool preview) {
    const std::map<int, int> now = CallReadCounts().events;
    auto raised = [&](int id) {
        auto a = now.find(id);
        auto b = before.find(id);
        return (a == now.end() ? 0 : a->second) > (b == before.end() ? 0 : b->second);
    };
    const bool farDone = !far || raised(kCallEventFarSnapshot) || raised(kCallEventFarSnapshotFailed);
    const bool previewDone = !preview || raised(kCallEventPreviewSnapshot) || raised(kCallEventPreviewSnapshotFailed);
    return farDone && previewDone;
}

std::string AbsolutePath(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return path;
    std::string out = real;
    std::free(real);
    return out;
}

// The engine writes a JPEG of the far-end video and one of the preview; a
// file counts once the engine reported it and it is there.
void TakeSnapshots(const CallOptions& o, CCallDriver* driver, CallResult* r) {
    const std::string folder = AbsolutePath(o.dir);
    const std::string far = CallWantsReceiving(o) ? folder + "/" + o.name + "-far.jpg" : "";
    const std::string preview = CallWantsSending(o) ? folder + "/" + o.name + "-preview.jpg" : "";
    const std::map<int, int> before = CallReadCounts().events;
    if (!driver->RequestSnapshots(far, preview, &r->snapshotFailure)) return;
    const uint64_t end = CallNowMs() + kSnapshotWaitMs;
    while (!SnapshotsAnswered(before, !far.empty(), !preview.empty()) && CallNowMs() < end) CallSleepMs(10);
    const std::map<int, int> after = CallReadCounts().events;
    auto written = [&](int id, const std::string& path) {
        auto a = after.find(id);
        auto b = before.find(id);
        FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
        const bool there = f != nullptr;
        if (f) std::fclose(f);
        return there && (a == after.end() ? 0 : a->second) > (b == before.end() ? 0 : b->second);
    };
    if (written(kCallEventFarSnapshot, far)) r->farSnapshot = far;
    if (written(kCallEventPreviewSnapshot, preview)) r->previewSnapshot = preview;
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

android::sp<android::Surface> MakeWindow(bool wanted, int keep) {
    if (!wanted) return nullptr;
    SurfaceTestOptions options;
    options.keepQueued = keep;  // the watch reads only the newest picture
    return WindowTestCreateSurface(options);
}

}  // namespace

void CallHold(const CallOptions& o, CCallTap& tap, int rtpPort, const PeerInfo& peer, const CallKeyPair& keys,
              CallResult* r) {
    android::sp<android::Surface> farWindow = MakeWindow(CallWantsReceiving(o), 1);
    // The newest preview picture tells how many frames the camera has made.
    android::sp<android::Surface> previewWindow = MakeWindow(CallWantsSending(o), 1);
    CCallCameraWatch cameraWatch(previewWindow.get(), std::atoi(CallOwnCameraId(o).c_str()));
    CallEngineConfig config = MakeConfig(o, rtpPort, tap, keys);
    config.farWindow = farWindow.get();
    config.previewWindow = previewWindow.get();

    std::unique_ptr<CCallDriver> engine = CallMakeDriver();
    const bool ready = engine->SetUp(config, &r->failure);
    uint64_t planStartMs = peer.rekeyStartMs;
    if (peer.twin) {
        // The key epochs count from when both engines were set up: a slow
        // set-up would otherwise pass the first epochs before either side
        // could take part in them.
        const uint64_t readyMs = CallNowMs();
        CallWriteFile(CallPathOf(o, o.name, ".ready"),
                      ready ? "ok=1\nat=" + std::to_string(readyMs) + "\n" : std::string("ok=0\n"));
        CallValues peerReady;
        CallWaitForValues(CallPathOf(o, o.peer, ".ready"), 30000, &peerReady);
        planStartMs = std::max(readyMs, static_cast<uint64_t>(CallNumberOf(peerReady, "at", 0)));
    }
    CRekeyer rekeyer(o, peer, planStartMs);
    rekeyer.Start();
    r->started = ready && engine->StartMedia(&r->failure);
    // The watch stops the re-keys at the call's end, with their counts.
    if (r->started)
        WatchCall(o, farWindow.get(), &cameraWatch, tap, peer, engine.get(), &rekeyer, r);
    else
        rekeyer.Stop(nullptr);

    if (r->started) TakeSnapshots(o, engine.get(), r);
    if (o.dumpPictures) {
        if (farWindow) DumpLastPicture(farWindow.get(), CallPathOf(o, o.name, "-far.pgm"));
        if (previewWindow) DumpLastPicture(previewWindow.get(), CallPathOf(o, o.name, "-preview.pgm"));
    }
    r->processCpuMs = CallProcessCpuMs();
    engine->TearDown();
    tap.Stop();
    // Every count once the engine has stopped: what it sent up to its stop
    // has reached the wire, and its statistics lines are written.
    cameraWatch.Poll(CallNowMs(), true);
    r->captured = CallWantsSending(o) ? cameraWatch.Frames() : 0;
    r->wire = tap.Counts();
    r->counts = CallReadCounts();
    r->previewDrawn = previewWindow ? WindowTestGetState(previewWindow.get()).queuedTotal : 0;
    if (farWindow) r->drawn.drawn = WindowTestGetState(farWindow.get()).queuedTotal;
}

// End-to-end delay: when a far frame was seen drawn here, against when the
// far camera made it (both on the host's monotonic clock).
void CallMeasureDelay(const CallOptions& o, const PeerInfo& peer, CallResult* r) {
    CallValues peerCam;
    if (!peer.twin || r->drawn.samples.empty() ||
        !CallWaitForValues(CallPathOf(o, o.peer, ".camstart"), 3000, &peerCam)) {
        return;
    }
    const double peerStart = std::strtod(peerCam["start"].c_str(), nullptr);
    for (const auto& d : r->drawn.samples) {
        r->delay.Add(static_cast<double>(d.second) - (peerStart + d.first * 1000.0 / peer.fps));
    }
}
