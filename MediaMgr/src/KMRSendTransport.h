// What the local sender needs of its channel's transport. The transport
// (CTransportManager) implements it by inheriting; the sender is given it
// through CLocalSender::SetTransportManager and never owns it.
#ifndef MEDIAMGR_KMRSENDTRANSPORT_H
#define MEDIAMGR_KMRSENDTRANSPORT_H

#include <cstdint>

#include "rtppayload/rtp_payload.h"

class KMRSendTransport {
public:
    virtual ~KMRSendTransport() {}

    // The packetiser output callback (the transport's static
    // CallBackPacketizer) and the user data to register with it (the
    // transport object itself, as the callback expects to find it). The
    // callback runs on the encoder's output thread.
    virtual RTP_PACK_CALLBACK GetPacketizerCallback() = 0;
    virtual void* GetPacketizerUserData() = 0;

    // The transport's packet work buffer, in which the packetiser builds
    // every RTP packet of the channel, and its size (1512).
    virtual void GetPacketBuffer(uint8_t** buffer, int* size) = 0;

    // True while the channel's packetiser exists.
    virtual void SetSenderStarted(bool started) = 0;

    // Rebuild the RTCP CNAME capability string (after the AI scaling factor
    // changed) and send it with the next report.
    virtual void UpdateCName() = 0;

    // The channel's maximum send bit rate in kbps; 0 means no maximum.
    virtual uint32_t GetMaxBitrate() = 0;

    // The encoder output rate over the last 2 s in bit/s; written by the
    // channel's encoder output thread, read by it and by the retransmission
    // thread, so the transport keeps it in one atomic 64-bit word.
    virtual uint64_t GetEncoderOutputRate() = 0;
    virtual void SetEncoderOutputRate(uint64_t bitsPerSecond) = 0;
};

#endif  // MEDIAMGR_KMRSENDTRANSPORT_H
