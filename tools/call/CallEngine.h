// The call as the IMS client drives it, through one of two fronts: the
// exported session functions (Kivo*: preview, surfaces, one session started
// with its connection, codec and QoS records), or the engine object's
// channel methods (KMR_*) in the order the session adapter uses them. Either
// way the preview runs on the camera while the call sends, the far end is
// drawn into the given window while it receives, and everything is undone in
// the reverse order. The adapter front uses only the exported functions and
// the adapter's public records, as a client of the engine's library would.
#ifndef TOOLS_CALL_CALLENGINE_H
#define TOOLS_CALL_CALLENGINE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ANativeWindow;

// Engine events the demo waits for.
constexpr int kCallEventPreviewSnapshot = 1;
constexpr int kCallEventPreviewSnapshotFailed = 2;
constexpr int kCallEventFarSnapshot = 3;
constexpr int kCallEventFarSnapshotFailed = 4;

struct CallEngineConfig {
    std::string codec = "h264";  // h264, h265, h263p, h263
    int width = 480;
    int height = 640;
    int fps = 30;
    int bitrate = 1000000;  // as negotiated; the engine keeps 90 % for the video
    bool frontCamera = true;
    int direction = 3;       // 3 send-receive, 1 send-only, 2 receive-only
    int rotation = 0;        // device rotation id (0..3)
    int sessionId = 10;      // an ordinary video call (7..999)
    std::string localIp = "127.0.0.1";
    std::string remoteIp = "127.0.0.1";
    int localRtpPort = 0;    // RTCP on the next port
    int remoteRtpPort = 0;   // RTCP on the next port
    int sendPayloadType = 0;  // 0: the codec's usual one
    int recvPayloadType = 0;
    int cvoId = 0;            // header-extension id of CVO; 0: CVO off
    // The far end's parameter sets given out of band (NAL units without
    // start code); empty: none given.
    std::vector<uint8_t> sps, pps, vps;
    // SRTP and SRTCP with "AES_CM_128_HMAC_SHA1_80": master key and salt of
    // each direction (30 bytes each; empty: no SRTP).
    std::string sendKey;
    std::string recvKey;
    int logLevel = 2;        // the engine-object front only; the adapter chooses its own
    std::string logPath;     // empty: engine lines are not kept
    ANativeWindow* farWindow = nullptr;
    ANativeWindow* previewWindow = nullptr;
};

// What the engine told its client during the call.
struct CallEngineCounts {
    uint64_t encodedFrames = 0;     // local recording stream, parameter sets not counted
    uint64_t encodedBytes = 0;
    uint64_t parameterSets = 0;     // recording deliveries that held parameter sets only
    int64_t receivedFrames = -1;    // remote recording stream; -1 when not recorded
    std::map<int, int> events;      // event id -> times raised
    std::vector<std::string> statisticsLines;  // the engine's "[S#]" lines at stop
};

class CCallDriver {
public:
    virtual ~CCallDriver() {}
    // Up to an open transport (engine object) or a started session (adapter);
    // false with the step that failed.
    virtual bool SetUp(const CallEngineConfig& config, std::string* failure) = 0;
    // Sending and receiving, and the recording streams.
    virtual bool StartMedia(std::string* failure) = 0;
    // New SRTP keys for both directions of the running call.
    virtual bool Rekey(const std::string& sendKey, const std::string& recvKey, std::string* failure) = 0;
    // Asks for JPEG snapshots of the far-end video and of the preview (an
    // empty path: none); the engine reports each file with an event.
    virtual bool RequestSnapshots(const std::string& farPath, const std::string& previewPath,
                                  std::string* failure) = 0;
    // Stops whatever runs and destroys the engine; safe to call twice.
    virtual void TearDown() = 0;
};

// The front this program drives, and its driver: "adapter" in ve_call, which
// loads the engine's shared library as a client does; "engine" in
// ve_call_engine, which has the engine object linked in. A process holds
// one engine, so the two fronts are two programs.
const char* CallProgramFront();
std::unique_ptr<CCallDriver> CallMakeDriver();

// The counts so far (one engine per process, so they are process-wide).
CallEngineCounts CallReadCounts();

#endif  // TOOLS_CALL_CALLENGINE_H
