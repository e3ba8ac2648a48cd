// The engine's values that reach an IMS client through the exported
// functions: the media direction a session is started or changed to, and
// the event ids its listener is notified with (passed on unchanged, with
// the channel replaced by the IMS session id).
#ifndef NORVELVE_KMRCLIENTTYPES_H
#define NORVELVE_KMRCLIENTTYPES_H

#include <cstdint>

// Media direction of a channel; equals the session adapter's media direction.
enum _KMR_CHANNEL_STATUS : int32_t {
    KMR_STATUS_NSENDRECV = 0,  // neither (also: media not started)
    KMR_STATUS_SENDONLY = 1,
    KMR_STATUS_RECVONLY = 2,
    KMR_STATUS_SENDRECV = 3,
};

// Event ids of the engine event callback. An event is raised only while a
// callback is registered; no other ids are raised. "ch -1" marks the camera
// and preview events, which the adapter hands on with the id of the session
// that holds the camera.

constexpr int KMR_EVT_PREVIEW_SNAPSHOT_DONE = 1;    // ch -1
constexpr int KMR_EVT_PREVIEW_SNAPSHOT_FAIL = 2;    // ch -1, p1: 1 no space, 2 no frame/buffer
constexpr int KMR_EVT_REMOTE_SNAPSHOT_DONE = 3;     // channel
constexpr int KMR_EVT_REMOTE_SNAPSHOT_FAIL = 4;     // channel, p1: 1 no space, 2 no frame/buffer
constexpr int KMR_EVT_FIRST_FAR_FRAME = 5;          // channel
constexpr int KMR_EVT_CAMERA_STARTED = 6;           // ch -1
constexpr int KMR_EVT_CAMERA_START_FAIL = 7;        // ch -1
constexpr int KMR_EVT_FIRST_PREVIEW_FRAME = 8;      // ch -1
constexpr int KMR_EVT_CAMERA_STOPPED = 9;           // ch -1
constexpr int KMR_EVT_CAMERA_SWITCHED = 10;         // ch -1
constexpr int KMR_EVT_CAMERA_SWITCH_FAIL = 11;      // ch -1
constexpr int KMR_EVT_NO_VIDEO = 14;                // channel (operator mode 33 only)
constexpr int KMR_EVT_FAR_RESOLUTION = 15;          // channel, p1 width, p2 height
constexpr int KMR_EVT_CAMERA_ERROR = 16;            // ch -1
constexpr int KMR_EVT_FIRST_RTP = 17;               // channel
constexpr int KMR_EVT_RTP_TIMEOUT = 20;             // channel
constexpr int KMR_EVT_RTCP_TIMEOUT = 21;            // channel
constexpr int KMR_EVT_RTP_RESUMED = 22;             // channel
constexpr int KMR_EVT_RTCP_RESUMED = 23;            // channel
constexpr int KMR_EVT_VQI_LEVEL3 = 30;              // channel, third of four levels
constexpr int KMR_EVT_VQI_LEVEL2 = 31;              // channel, second level
constexpr int KMR_EVT_VQI_BEST = 32;                // channel, best level / not congested
constexpr int KMR_EVT_VQI_WORST = 33;               // channel, worst level / congested
constexpr int KMR_EVT_EMOJI_SURFACE_CHANGED = 74;   // ch -1
constexpr int KMR_EVT_SESSION_CREATE_FAIL = 98;     // channel, p1 stack error, p2 local port
constexpr int KMR_EVT_RTCP_SR_RECEIVED = 117;       // channel

#endif  // NORVELVE_KMRCLIENTTYPES_H
