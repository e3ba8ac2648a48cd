// The call as the IMS client drives it, through one of two fronts: the
// exported session functions (Kivo*: preview, surfaces, one session started
// in both directions with its connection, codec and QoS records), or the
// engine object's channel methods (KMR_*) in the order the session adapter
// uses them. Either way the preview runs on the camera, the far end is drawn
// into the given window, and everything is undone in the reverse order.
#ifndef TOOLS_CALL_CALLENGINE_H
#define TOOLS_CALL_CALLENGINE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ANativeWindow;

struct CallEngineConfig {
    std::string codec = "h264";  // h264, h265, h263p, h263
    int width = 480;
    int height = 640;
    int fps = 30;
    int bitrate = 1000000;  // as negotiated; the engine keeps 90 % for the video
    bool frontCamera = true;
    int sessionId = 10;      // an ordinary video call (7..999)
    int localRtpPort = 0;    // RTCP on the next port
    int remoteRtpPort = 0;   // RTCP on the next port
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

bool CallCodecKnown(const std::string& codec);
// Fills a zero width or height with the codec's usual call size.
void CallCodecDefaults(const std::string& codec, int* width, int* height);

class CCallDriver {
public:
    virtual ~CCallDriver() {}
    // Up to an open transport (engine object) or a started session (adapter);
    // false with the step that failed.
    virtual bool SetUp(const CallEngineConfig& config, std::string* failure) = 0;
    // Sending and receiving, and the recording streams.
    virtual bool StartMedia(std::string* failure) = 0;
    // Stops whatever runs and destroys the engine; safe to call twice.
    virtual void TearDown() = 0;
};

std::unique_ptr<CCallDriver> CallMakeAdapterDriver();
std::unique_ptr<CCallDriver> CallMakeEngineDriver();

// The counts so far (one engine per process, so they are process-wide).
CallEngineCounts CallReadCounts();

#endif  // TOOLS_CALL_CALLENGINE_H
