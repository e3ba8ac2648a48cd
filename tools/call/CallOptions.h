// The options of one side of a call: read from the command line into one
// record, each checked as it is read and then against the others, with a
// one-line reason on refusal.
#ifndef TOOLS_CALL_CALLOPTIONS_H
#define TOOLS_CALL_CALLOPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct CallOptions {
    // Set per side (tools/run-call.sh sets these for each of its two sides).
    std::string name = "A";
    std::string peer;  // the twin ve_call; empty: another program is the far end
    std::string dir = ".";
    std::string camera = "front";
    std::string summaryFile;  // empty: the summary goes to standard output
    // The call.
    int seconds = 5;
    std::string codec = "h264";
    std::string front = "adapter";
    std::string direction = "sendrecv";
    int width = 0;  // 0: the codec's usual call size
    int height = 0;
    int fps = 30;
    int bitrate = 1000000;
    int logLevel = 2;
    bool srtp = false;
    int rekeyEvery = 0;  // seconds between new SRTP keys; 0: the keys of the start only
    int dropEvery = 0;   // the tap withholds every n-th received media packet
    bool dumpPictures = false;
    // The far end as another program.
    std::string localIp = "127.0.0.1";
    int localPort = 0;  // 0: any free even port
    std::string remoteIp = "127.0.0.1";
    int remotePort = 0;
    int sendPayloadType = 0;  // 0: the codec's usual type
    int recvPayloadType = 0;
    int cvoId = 0;  // header-extension id of CVO; 0: CVO off
    std::string spropParameterSets;  // H.264: "SPS,PPS" in base64, as a session description gives them
    std::string spropVps, spropSps, spropPps;  // H.265
    // Other jobs of the program.
    std::string makePictures;  // write the synthetic camera's pictures to this file and stop
    bool check = false;        // only check the options
    int help = 0;              // 1: every option; 2: only those both sides of a twin call take alike
};

// False with one line saying which option is wrong and why.
bool CallParseOptions(int argc, const char* const* argv, CallOptions* options, std::string* why);
// Checks the options against each other and fills in the codec's defaults.
bool CallCheckOptions(CallOptions* options, std::string* why);
// The options with their values and meaning, one per line; when callOnly is
// set, only those that both sides of a twin call take alike.
std::string CallOptionsHelp(bool callOnly);

bool CallWantsSending(const CallOptions& options);
bool CallWantsReceiving(const CallOptions& options);
// KivoStartChannel's direction: 3 send-receive, 1 send-only, 2 receive-only.
int CallDirectionCode(const std::string& direction);
// The device rotation that shows a picture of this size upright: 0 for a
// portrait (or square) picture, 1 for a landscape one, since the camera's
// sensor lies across a handset held upright.
int CallRotationForSize(int width, int height);

// Decodes standard base64 (padding optional); false on any other character.
bool CallDecodeBase64(const std::string& text, std::vector<uint8_t>* bytes);

#endif  // TOOLS_CALL_CALLOPTIONS_H
