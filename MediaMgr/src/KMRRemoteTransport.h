// What the receive side of a channel needs of the channel's transport: the
// per-packet handler the reorder thread feeds, the NACK requests it files
// and withdraws, the round-trip time and retransmission advice of the
// transport's rate adaptation, and the session type. The transport
// implements it; the remote user only borrows the pointer.
#ifndef VE_MEDIAMGR_KMRREMOTETRANSPORT_H
#define VE_MEDIAMGR_KMRREMOTETRANSPORT_H

#include <cstdint>

#include "KMRTypes.h"

// Notices of the remote user's reorder thread to the per-packet handler.
enum _FEC_FRAMEWORK_NOTIFY : int32_t {
    FEC_FRAMEWORK_NOTIFY_PACKET = 0,       // the next packet in sequence order
    FEC_FRAMEWORK_NOTIFY_LOST_PACKET = 1,  // a packet after a loss the stack is told of
    FEC_FRAMEWORK_NOTIFY_QOS_QUERY = 2,    // out: the round-trip time, 1/65536 s (u32)
    FEC_FRAMEWORK_NOTIFY_LOSS = 3,         // a loss was declared: I-frame request, freeze
};

class KMRRemoteTransport {
public:
    virtual ~KMRRemoteTransport() {}

    // Notice 0: one whole RTP packet (extra null), depacketised inside the
    // call; notice 3: a declared loss (data null, size 0). The caller's
    // buffer is not kept.
    virtual void CallBackFECFrameworkDecoder(_FEC_FRAMEWORK_NOTIFY notify, unsigned char* packet, int length,
                                             void* out) = 0;

    // NACK requests for the count sequence numbers ending at lastSeq.
    virtual int AddRetransmissionRequest(int ssrc, int lastSeq, int count, int retries, int interval) = 0;
    // Withdraws the pending request for (ssrc, seq), if any.
    virtual int RemoveRetransmissionRequest(int ssrc, int seq) = 0;
    // Deepens every new request of ssrc whose sequence number lies outside
    // seq .. seq + 16383.
    virtual int UpdateRetransmissionRequest(int ssrc, int seq) = 0;
    // Whether the far end has ever sent a generic NACK.
    virtual bool IsPeerNackReceived() = 0;

    // Smoothed round-trip time of the rate adaptation, 1/65536 s.
    virtual uint32_t GetRTT() = 0;
    // Whether retransmission is worth asking for (round-trip time, loss, rate).
    virtual bool CheckReTxAvailability() = 0;

    // The channel's session type as last stored (2 is PTT).
    virtual KMR_SESSION_TYPE GetSessionType() const = 0;

protected:
    KMRRemoteTransport() {}

private:
    KMRRemoteTransport(const KMRRemoteTransport&) = delete;
    KMRRemoteTransport& operator=(const KMRRemoteTransport&) = delete;
};

#endif  // VE_MEDIAMGR_KMRREMOTETRANSPORT_H
