// Small helpers shared by the transport's RTCP, CNAME, retransmission and
// timer code: the few calls into the channel's remote user, the RTCP
// statistics snapshot and the log texts' common values.
#ifndef VE_TRANSPORT_TRANSPORTMANAGERRTCPLINKS_H
#define VE_TRANSPORT_TRANSPORTMANAGERRTCPLINKS_H

#include <cstdint>
#include <cstring>

#include "rtp/RtpStack.h"

#if __has_include("RemoteUser.h")
#include "RemoteUser.h"
#define VE_TRANSPORT_HAS_REMOTE_USER 1
#else
class CRemoteUser;
#define VE_TRANSPORT_HAS_REMOTE_USER 0
#endif

namespace ve_transport {

// The domain that closes every capability CNAME; the reader looks for the
// same text in the far end's.
constexpr const char kCNameDomain[] = "@ims.localdomain";

#if VE_TRANSPORT_HAS_REMOTE_USER
// The remote user's calls, found by name so that either spelling of an
// accessor serves.
namespace detail {
template <typename U>
auto IsRecording(U* u, int) -> decltype(static_cast<bool>(u->IsRecording())) {
    return u->IsRecording();
}
template <typename U>
auto IsRecording(U* u, long) -> decltype(static_cast<bool>(u->IsRecordingEnabled())) {
    return u->IsRecordingEnabled();
}
template <typename U>
bool IsRecording(U*, ...) {
    return false;
}
template <typename U>
auto IsReceiving(U* u, int) -> decltype(static_cast<bool>(u->IsReceiveStarted())) {
    return u->IsReceiveStarted();
}
template <typename U>
auto IsReceiving(U* u, long) -> decltype(static_cast<bool>(u->IsReceiving())) {
    return u->IsReceiving();
}
template <typename U>
bool IsReceiving(U*, ...) {
    return false;
}
template <typename U>
auto SetAllowVireoUp(U* u, bool allow, int) -> decltype(u->SetAllowVireoUp(allow), void()) {
    u->SetAllowVireoUp(allow);
}
template <typename U>
void SetAllowVireoUp(U*, bool, ...) {}
template <typename U>
auto RecvResolution(U* u, int* w, int* h, int) -> decltype(u->GetRecvResolution(*w, *h), void()) {
    u->GetRecvResolution(*w, *h);
}
template <typename U>
auto RecvResolution(U* u, int* w, int* h, long) -> decltype(u->GetRecvResolution(w, h), void()) {
    u->GetRecvResolution(w, h);
}
template <typename U>
void RecvResolution(U*, int*, int*, ...) {}
}  // namespace detail
#endif

inline bool RemoteIsRecording(CRemoteUser* user) {
#if VE_TRANSPORT_HAS_REMOTE_USER
    return user != nullptr && detail::IsRecording(user, 0);
#else
    (void)user;
    return false;
#endif
}

inline bool RemoteIsReceiving(CRemoteUser* user) {
#if VE_TRANSPORT_HAS_REMOTE_USER
    return user != nullptr && detail::IsReceiving(user, 0);
#else
    (void)user;
    return false;
#endif
}

inline void RemoteSetAllowVireoUp(CRemoteUser* user, bool allow) {
#if VE_TRANSPORT_HAS_REMOTE_USER
    if (user != nullptr) detail::SetAllowVireoUp(user, allow, 0);
#else
    (void)user;
    (void)allow;
#endif
}

// Far-end picture size; 0 x 0 when unknown.
inline void RemoteRecvResolution(CRemoteUser* user, unsigned* width, unsigned* height) {
    *width = 0;
    *height = 0;
#if VE_TRANSPORT_HAS_REMOTE_USER
    if (user != nullptr) {
        int w = 0;
        int h = 0;
        detail::RecvResolution(user, &w, &h, 0);
        *width = w > 0 ? static_cast<unsigned>(w) : 0;
        *height = h > 0 ? static_cast<unsigned>(h) : 0;
    }
#else
    (void)user;
#endif
}

// The received-video quality event (30..33) for the last TMMBR sent, the
// received rate (kbit/s), the fraction lost after resends (1/256) and the
// far-end picture size; 0 when there is nothing to say (no TMMBR yet
// outside operator mode 2).
int QualityIndication(int tmmbrKbps, int receivedKbps, int fracRetx, unsigned width, unsigned height,
                      bool operatorMode2);

// The resend budget (bit/s) for the channel's maximum and minimum rates
// (kbit/s) and the current rate (bit/s): resends stop above `hard` (120 %
// of the maximum) and ask for skipped frames above `upper`.
struct ResendBudget {
    uint64_t hard;
    uint64_t upper;
};
ResendBudget MakeResendBudget(uint64_t maxKbps, uint64_t minKbps, uint64_t currentBps);
// Frames to skip (0..3) when sending `totalBps` at `fps` frames/s.
uint32_t ResendFrameSkip(uint64_t fps, uint64_t totalBps, const ResendBudget& budget);

// The RTCP session's statistics, zeroed when the session refuses.
inline RTCP_STATS_S RtcpStats(RTCP_HANDLE rtcp) {
    RTCP_STATS_S stats;
    std::memset(&stats, 0, sizeof(stats));
    if (rtcp == nullptr || RTP_GetRtcpStats(rtcp, &stats) != RTP_OK) std::memset(&stats, 0, sizeof(stats));
    return stats;
}

}  // namespace ve_transport

#endif  // VE_TRANSPORT_TRANSPORTMANAGERRTCPLINKS_H
