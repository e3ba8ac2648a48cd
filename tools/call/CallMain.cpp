// ve_call: one side of a video call. Its far end is a twin ve_call (two
// processes, one engine each: the camera object is process-wide, meeting
// through files in a shared folder) or another program addressed by its
// ports. The side holds the call for a few seconds with the synthetic camera
// as input and a window of the window stand-in as far-end display, prints a
// progress line a second, and reports what was sent, received and drawn,
// and how well.
//
// Files in DIR: NAME.ports and NAME.ready (the meeting), NAME.keys (the SRTP
// key this side sends with, mode 0600, removed at the end), NAME.camstart
// (when this side's camera began, for the peer's delay figure), NAME.media
// (written once the engine's channel runs: another program at the far end
// starts sending then), NAME.stats
// (the figures as key=value lines), NAME.log (the engine's log lines),
// NAME-far.jpg and NAME-preview.jpg (the engine's snapshots at the end).
// Exit code: 0 when what the direction asks for happened (far-end pictures
// drawn, frames sent), 1 when not, 2 when the engine could not set the call
// up, 3 on a usage or meeting error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "CallEngine.h"
#include "CallOptions.h"
#include "CallProgress.h"
#include "CallQuality.h"
#include "CallSide.h"

namespace {

const char kUsage[] =
    "usage: ve_call --name A --peer B --dir DIR [options]          a call with a twin ve_call\n"
    "       ve_call --remote-port P [--local-port L] [options]     a call with another program\n"
    "       ve_call --make-pictures FILE [--width W --height H --fps F --seconds S]\n"
    "options:\n";

void RemoveKeyFiles(const CallOptions& o) {
    const std::string keys = CallPathOf(o, o.name, ".keys");
    unlink(keys.c_str());
    unlink((keys + ".tmp").c_str());
}

int ExitCode(const CallOptions& o, const CallResult& r) {
    if (!r.started) return 2;
    const bool sent = !CallWantsSending(o) || r.wire.sentFrames > 0;
    const bool drew = !CallWantsReceiving(o) || r.drawn.drawn > 0;
    return sent && drew ? 0 : 1;
}

int RunCall(CallOptions& o) {
    // Engine dumps and snapshots land in the meeting folder, not where the demo was started.
    setenv("VE_STORAGE_ROOT", o.dir.c_str(), 0);
    CCallTap tap;
    int rtpPort = 0;
    PeerInfo peer;
    CallKeyPair keys;
    if (!CallMeet(o, tap, &rtpPort, &peer, &keys)) {
        RemoveKeyFiles(o);
        return 3;
    }
    std::printf("%s\n", CallStartLine(o, tap, peer).c_str());
    std::fflush(stdout);
    CallResult r;
    CallHold(o, tap, rtpPort, peer, keys, &r);
    RemoveKeyFiles(o);
    CallMeasureDelay(o, peer, &r);
    const double drawSpan = static_cast<double>(r.drawn.lastDrawMs - r.drawn.firstDrawMs) / 1000.0;
    r.drawFps = drawSpan > 0 ? static_cast<double>(r.drawn.drawn - 1) / drawSpan : 0.0;
    r.engineFramesDrawn = CallStatisticSum(r.counts.statisticsLines, "NRF:");
    CallWriteStats(o, r);
    FILE* out = o.summaryFile.empty() ? stdout : std::fopen(o.summaryFile.c_str(), "w");
    CallPrintSummary(o, r, out ? out : stdout);
    if (out && out != stdout) std::fclose(out);
    return ExitCode(o, r);
}

// One program per front: each engine has a process of its own.
bool FrontOfThisProgram(const CallOptions& o, std::string* why) {
    if (o.front == CallProgramFront()) return true;
    *why = "--front " + o.front + ": that front is the program " + (o.front == "engine" ? "ve_call_engine" : "ve_call");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    CallOptions o;
    o.front = CallProgramFront();
    std::string why;
    if (!CallParseOptions(argc, argv, &o, &why)) {
        std::fprintf(stderr, "ve_call: %s\n", why.c_str());
        return 3;
    }
    if (o.help) {
        if (o.help == 1) std::printf("%s", kUsage);
        std::printf("%s", CallOptionsHelp(o.help == 2).c_str());
        return 0;
    }
    if (!CallCheckOptions(&o, &why) || !FrontOfThisProgram(o, &why)) {
        std::fprintf(stderr, "ve_call: %s\n", why.c_str());
        return 3;
    }
    if (o.check) return 0;
    if (!o.makePictures.empty()) {
        if (CallWriteReferencePictures(o.makePictures.c_str(), o.width, o.height, o.seconds * o.fps, &why)) return 0;
        std::fprintf(stderr, "ve_call: --make-pictures %s\n", why.c_str());
        return 3;
    }
    return RunCall(o);
}
