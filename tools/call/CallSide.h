// One side of a call: how it meets its far end, holds the call and reports.
#ifndef TOOLS_CALL_CALLSIDE_H
#define TOOLS_CALL_CALLSIDE_H

#include <cstdint>
#include <string>

#include "CallEngine.h"
#include "CallOptions.h"
#include "CallTap.h"
#include "CallWatch.h"

// What this side learnt of its far end.
struct PeerInfo {
    bool twin = false;    // a twin ve_call (else another program)
    int tapPort = 0;      // the far end's RTP port as our tap sends to it
    int fps = 0;
    int cameraIndex = 0;  // camera "0" was added first (index 0), "1" second
    bool srtp = false;
    uint64_t rekeyStartMs = 0;  // when epoch 0 of the keys began (the meeting)
};

// This call's SRTP keys of the start (empty: no SRTP); wiped when done with.
struct CallKeyPair {
    std::string send;
    std::string recv;
    ~CallKeyPair();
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
    CallDrawFigures drawn;
    CallSeries delay;
    double drawFps = 0.0;
    long engineFramesDrawn = -1;  // the engine's own count, from its statistics lines
    int rekeys = 0;
    int rekeysMissed = 0;         // epochs whose far key did not come in time
    int rekeysFailed = 0;
    uint64_t drawnAtLastRekey = 0;  // far pictures drawn when the last re-key was made
    double checkCpuMs = 0.0;      // the demo's checking of drawn pictures
    double processCpuMs = 0.0;
    std::string farSnapshot, previewSnapshot;  // JPEG files the engine wrote; empty: none
    std::string snapshotFailure;
};

std::string CallPathOf(const CallOptions& o, const std::string& who, const char* suffix);
std::string CallOwnCameraId(const CallOptions& o);

// Opens the tap and meets the far end: the twin through files in the call's
// folder, another program by the addresses given. False after a line on
// stderr.
bool CallMeet(const CallOptions& o, CCallTap& tap, int* rtpPort, PeerInfo* peer, CallKeyPair* keys);
// The line that tells how this side is set up.
std::string CallStartLine(const CallOptions& o, const CCallTap& tap, const PeerInfo& peer);
// Holds the call, with a progress line a second, and takes every count
// once the engine has stopped.
void CallHold(const CallOptions& o, CCallTap& tap, int rtpPort, const PeerInfo& peer, const CallKeyPair& keys,
              CallResult* r);
void CallMeasureDelay(const CallOptions& o, const PeerInfo& peer, CallResult* r);
void CallWriteStats(const CallOptions& o, const CallResult& r);
void CallPrintSummary(const CallOptions& o, const CallResult& r, FILE* out);

#endif  // TOOLS_CALL_CALLSIDE_H
