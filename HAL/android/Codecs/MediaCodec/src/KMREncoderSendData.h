// What an encoder needs of its channel's sender record: the packetiser it
// feeds, the sender's codec record, and the channel transport's rate figures.
// The sender record of the media pipeline implements it; the encoder is given
// it through CEncoder::setFpSendData as a KMREncoderSendData* passed as void*.
#ifndef HAL_CODECS_KMRENCODERSENDDATA_H
#define HAL_CODECS_KMRENCODERSENDDATA_H

#include <cstdint>

#include "KMRTypes.h"

class KMREncoderSendData {
public:
    virtual ~KMREncoderSendData() {}
    // The channel's RTP payload packetiser (rtp_pack_create handle); null
    // while the channel is not started.
    virtual void* GetPacketizer() = 0;
    // The sender's own copy of the send-codec record.
    virtual _stKMR_CodecInfo GetSenderCodecInfo() = 0;
    // Whether a transport is attached; the rate calls below are made only
    // while it is.
    virtual bool HasTransport() = 0;
    // The channel's maximum send bit rate in kbps; 0 means no maximum.
    virtual uint32_t GetMaxBitrate() = 0;
    // The encoder output rate over the last 2 s, in bit/s.
    virtual uint64_t GetEncoderOutputRate() = 0;
    virtual void SetEncoderOutputRate(uint64_t bitsPerSecond) = 0;
};

#endif  // HAL_CODECS_KMRENCODERSENDDATA_H
