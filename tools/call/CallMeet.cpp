// How a side meets its far end. Twins write NAME.ports (and, with SRTP,
// NAME.keys) into the call's folder and wait for the other's; another
// program is simply addressed.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "CallClock.h"
#include "CallCodecs.h"
#include "CallFiles.h"
#include "CallKeys.h"
#include "CallQuality.h"
#include "CallSide.h"

namespace {

// The keys of the start: ours made here, the twin's from its file. A twin
// that sends in the clear gets a key of our own making, which nothing it
// sends will pass.
bool MeetKeys(const CallOptions& o, const PeerInfo& peer, CallKeyPair* keys) {
    // Without SRTP on our side both keys stay as they were, whatever the twin announced.
    if (!o.srtp) return true;
    if (!peer.srtp) return CallMakeKey(&keys->recv);
    const std::string path = CallPathOf(o, o.peer, ".keys");
    const uint64_t end = CallNowMs() + 5000;
    // Epoch 0 is the key of the start. The deadline is looked at only after a failed read, so at
    // least one attempt is made.
    while (!CallReadKeyFile(path, 0, &keys->recv)) {
        if (CallNowMs() > end) return false;
        CallSleepMs(10);
    }
    return true;
}

// Trades ports files with the twin and fills peer from what it announced. The tap must be open
// already, because its port is part of what we announce.
bool MeetTwin(const CallOptions& o, CCallTap& tap, int rtpPort, PeerInfo* peer, CallKeyPair* keys) {
    const char* n = o.name.c_str();
    // The key file is in place before the ports file is written, so a twin that has read our ports
    // can find our key at once.
    if (o.srtp && (!CallMakeKey(&keys->send) || !CallWriteKeyFile(CallPathOf(o, o.name, ".keys"), 0, keys->send))) {
        std::fprintf(stderr, "[%s] no SRTP key: the random source or the key file failed\n", n);
        return false;
    }
    // The side whose name sorts first sets the clock of the re-keys.
    const bool leads = o.name < o.peer;
    // Read once, so that the figure written to the ports file and the one kept in
    // peer->rekeyStartMs are the same.
    const uint64_t meetingMs = CallNowMs();
    std::ostringstream ports;
    ports << "tap=" << tap.Port() << "\nrtp=" << rtpPort << "\nfps=" << o.fps << "\ncamera=" << CallOwnCameraId(o)
          << "\nsrtp=" << (o.srtp ? 1 : 0) << "\n";
    if (leads) ports << "rekey_start=" << meetingMs << "\n";
    if (!CallWriteFile(CallPathOf(o, o.name, ".ports"), ports.str())) return false;
    CallValues values;
    if (!CallWaitForValues(CallPathOf(o, o.peer, ".ports"), 30000, &values)) {
        std::fprintf(stderr, "[%s] the peer %s never came\n", n, o.peer.c_str());
        return false;
    }
    peer->twin = true;
    peer->tapPort = static_cast<int>(CallNumberOf(values, "tap"));
    // A twin that names no frame rate is taken to run at ours; CallMeasureDelay later divides by
    // this figure to place the far frames in time.
    peer->fps = static_cast<int>(CallNumberOf(values, "fps", o.fps));
    peer->cameraIndex = static_cast<int>(CallNumberOf(values, "camera", 0));
    peer->srtp = CallNumberOf(values, "srtp") == 1;
    // The leader keeps its own time and the other side takes it from the leader's file, so both
    // hold one value.
    peer->rekeyStartMs = leads ? meetingMs : static_cast<uint64_t>(CallNumberOf(values, "rekey_start"));
    if (!MeetKeys(o, *peer, keys)) {
        std::fprintf(stderr, "[%s] the peer's SRTP key never came\n", n);
        return false;
    }
    tap.SetPeerPort(peer->tapPort);
    return true;
}

}  // namespace

// Both keys are overwritten when the pair goes out of scope, on the failed paths of a meeting as
// well as after a call.
CallKeyPair::~CallKeyPair() {
    CallWipe(&send);
    CallWipe(&recv);
}

// The suffix brings its own dot or dash: dir "calls", who "A" and ".ports" give "calls/A.ports".
std::string CallPathOf(const CallOptions& o, const std::string& who, const char* suffix) {
    return o.dir + "/" + who + suffix;
}

// Kept as digits because the twin reads it from the ports file as a number, and CallHold converts
// it with atoi for the camera watch.
std::string CallOwnCameraId(const CallOptions& o) { return o.camera == "front" ? "1" : "0"; }

// Opens the tap, settles the far end, then configures the tap and starts it last. A false result
// from an earlier step therefore leaves the tap open at most, not started. With another program at
// the far end, keys is left untouched.
bool CallMeet(const CallOptions& o, CCallTap& tap, int* rtpPort, PeerInfo* peer, CallKeyPair* keys) {
    const char* n = o.name.c_str();
    *rtpPort = CallPickFreePortPair();
    const bool twin = !o.peer.empty();
    // Twins share the host, so they use the loopback address and ask for port 0; the port in use
    // is then taken from tap.Port() and announced. Only a call with another program uses the local
    // address and port of the options.
    if (!tap.Open(twin ? "127.0.0.1" : o.localIp, twin ? 0 : o.localPort) || *rtpPort == 0) {
        std::fprintf(stderr, "[%s] cannot bind the local ports %s:%d and %d\n", n, o.localIp.c_str(), o.localPort,
                     o.localPort ? o.localPort + 1 : 0);
        return false;
    }
    if (twin) {
        if (!MeetTwin(o, tap, *rtpPort, peer, keys)) return false;
    } else {
        if (!tap.SetFarEnd(o.remoteIp, o.remotePort)) {
            std::fprintf(stderr, "[%s] --remote-ip %s: not an IPv4 address\n", n, o.remoteIp.c_str());
            return false;
        }
        // There is no ports file to read here, so peer is filled from the options: CallStartLine
        // prints tapPort as the remote port for both kinds of call.
        peer->tapPort = o.remotePort;
        peer->fps = o.fps;
        peer->cameraIndex = kCallOutsideCameraIndex;
    }
    tap.SetEnginePort(*rtpPort);
    tap.SetDropEvery(o.dropEvery);
    tap.SetMedia(o.codec, o.srtp);
    return tap.Start();
}

// Needs o.codec to be a name that CallFindCodec knows, since the entry supplies the encoding name
// and the default payload types.
std::string CallStartLine(const CallOptions& o, const CCallTap& tap, const PeerInfo& peer) {
    const CallCodecEntry* codec = CallFindCodec(o.codec);
    // A payload type of 0 in the options means the codec's own, chosen separately for each
    // direction.
    const int sendPt = o.sendPayloadType ? o.sendPayloadType : codec->payloadType;
    const int recvPt = o.recvPayloadType ? o.recvPayloadType : codec->payloadType;
    // One given parameter set of any kind is enough for the line to say out of band.
    const bool outOfBand = !o.spropParameterSets.empty() || !o.spropSps.empty() || !o.spropPps.empty() ||
                           !o.spropVps.empty();
    std::ostringstream line;
    // RTCP is shown one port above RTP: a tap on 5004 prints 5005.
    line << "[" << o.name << "] start: " << o.codec << " " << o.width << "x" << o.height << " at " << o.fps
         << " fps, " << o.direction << ", local " << tap.Address() << ":" << tap.Port() << " (RTCP " << tap.Port() + 1
         << "), remote " << (peer.twin ? std::string("127.0.0.1") : o.remoteIp) << ":" << peer.tapPort
         << ", payload types send " << sendPt << " receive " << recvPt << " (" << codec->encodingName
         << "/90000), CVO " << (o.cvoId ? "id " + std::to_string(o.cvoId) : std::string("off")) << ", "
         << (o.srtp ? "SRTP" : "no SRTP") << ", far parameter sets " << (outOfBand ? "given out of band" : "in band");
    return line.str();
}
