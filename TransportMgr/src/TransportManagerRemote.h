// The calls of the transport's receive road into the channel's remote user,
// gathered in one place.
#ifndef VE_TRANSPORT_TRANSPORTMANAGERREMOTE_H
#define VE_TRANSPORT_TRANSPORTMANAGERREMOTE_H

#include <cstdint>

#include "NorvelVTBuffer.h"
#include "qoz/QozLog.h"
#include "rtppayload/rtp_payload.h"

#include "RemoteUser.h"

namespace ve_recv {

inline bool RemoteIsSSRCKnown(CRemoteUser* r) { return r->IsSSRCKnown(); }
inline uint32_t RemoteGetSSRC(CRemoteUser* r) { return r->GetSSRC(); }
inline void RemoteSetSSRC(CRemoteUser* r, uint32_t ssrc) { r->SetSSRC(ssrc); }
inline void RemoteClearSSRCMismatch(CRemoteUser* r) { r->ClearSSRCMismatch(); }
inline uint32_t RemoteAddSSRCMismatch(CRemoteUser* r, uint64_t now) { return r->AddSSRCMismatch(now); }
inline uint64_t RemoteGetSSRCMismatchStart(CRemoteUser* r) { return r->GetSSRCMismatchStart(); }
inline int RemoteResetReceive(CRemoteUser* r) { return r->ResetReceive(); }
inline bool RemoteIsRetransmissionEnabled(CRemoteUser* r) { return r->IsRetransmissionEnabled(); }
inline uint32_t RemoteGetReorderMode(CRemoteUser* r) { return r->GetReorderMode(); }
inline void RemoteSetReorderMode(CRemoteUser* r, uint32_t mode) { r->SetReorderMode(mode); }
inline CNorvelVTBuffer* RemoteGetRecvPacketBuffer(CRemoteUser* r) { return r->GetRecvPacketBuffer(); }
inline void RemoteArmFarFrameEvent(CRemoteUser* r) { r->ArmFarFrameEvent(); }
inline void* RemoteGetDepacketizer(CRemoteUser* r) { return r->GetDepacketizer(); }
inline int RemoteHoldDepackPacket(CRemoteUser* r, RTP_PAY_MEM* record) { return r->HoldDepackPacket(record); }
inline void RemoteReleaseDepackPackets(CRemoteUser* r) { r->ReleaseDepackPackets(); }
inline void RemoteIncRecvFrameCount(CRemoteUser* r) { r->IncRecvFrameCount(); }
// A pending I-frame request of the remote user, taken and cleared at once.
inline bool RemoteTakeIFrameRequest(CRemoteUser* r) { return r->TakeIFrameRequest(); }
// A declared loss freezes the display until an I-frame (bit 0), unless a
// freeze is already on.
inline void RemoteFreezeIfIdle(CRemoteUser* r) { r->SetFreezeIfIdle(); }
// A CVO received: a change during a freeze sets freeze bit 1 (the first
// CVO of a reception is no change); the last CVO becomes this one.
inline void RemoteNoteCvo(CRemoteUser* r, uint8_t cvo) {
    const uint8_t last = r->GetLastCVO();
    if (r->GetFreezeFlags() != 0 && last != 4 && cvo != last) {
        VE_LOG(1, "cvo change and packet loss. wait i frame");
        r->OrFreezeFlags(2);
    }
    r->SetLastCVO(cvo);
}

}  // namespace ve_recv

#endif  // VE_TRANSPORT_TRANSPORTMANAGERREMOTE_H
