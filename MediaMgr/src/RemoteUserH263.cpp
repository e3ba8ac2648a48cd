// H.263 and H.263+ frame assembly: one picture per call, told apart as I or
// P from its picture header, held back until the first I picture.
#include <cstring>

#include "RemoteUser.h"
#include "qoz/QozLog.h"

namespace {

// n bits (n <= 8) from bit position pos (0 = the first byte's top bit); -1
// when they lie beyond the picture.
int ReadBits(const unsigned char* data, int length, int pos, int n) {
    if (pos < 0 || pos + n > length * 8) return -1;
    int value = 0;
    for (int i = 0; i < n; ++i) {
        const int bit = pos + i;
        value = (value << 1) | ((data[bit / 8] >> (7 - bit % 8)) & 1);
    }
    return value;
}

}  // namespace

int VideoUtil_Check_append_H263_Stream(unsigned char* data, int length) {
    int kind = 0;
    if (data == nullptr || length < 6) {
        kind = 0;
    } else if (data[0] != 0 || data[1] != 0 || (data[2] & 0xFC) != 0x80) {
        VE_LOG(1, "[F#]H263 start code not found !!\n");
        kind = 0;
    } else if (((data[4] >> 2) & 7) == 7) {
        // Extended PTYPE: UFEP (3 bits) follows; with UFEP 001 the 18-bit
        // OPPTYPE comes before MPPTYPE, whose first three bits are the
        // picture type (000 INTRA).
        const int ufep = ReadBits(data, length, 38, 3);
        const int typePos = ufep == 1 ? 59 : 41;
        const int type = ufep < 0 ? -1 : ReadBits(data, length, typePos, 3);
        kind = type == 0 ? 1 : 2;
    } else {
        kind = (data[4] & 0x02) == 0 ? 1 : 2;
    }
    VE_LOG(3, "Exit frameRecvMask = %d \n", kind);
    return kind;
}

void CRemoteUser::AssembleH263(const RTP_DEP_FRAME_S* frame, bool plus) {
    const int count = frame->pieceSizes != nullptr && frame->pieceData != nullptr ? frame->pieceCount : 0;
    const char* name = plus ? "H263PLUS" : "H263";
    ClearFrame();
    for (int i = 0; i < (plus ? (count > 0 ? 1 : 0) : count); ++i) {
        if (frame->pieceData[i] == nullptr || frame->pieceSizes[i] <= 0) continue;
        AppendBytes(frame->pieceData[i], frame->pieceSizes[i]);
    }
    const int kind = count > 0 && frame->pieceData[0] != nullptr
                         ? VideoUtil_Check_append_H263_Stream(frame->pieceData[0], frame->pieceSizes[0])
                         : 0;
    if (kind == 0) {
        VE_LOG(1, "%s FRAME TYPE=============>Default  \n", name);
        ClearFrame();
    } else {
        if (kind == 1) {
            if (plus)
                VE_LOG(1, "H263PLUS FRAME TYPE=============>IDR, TimeStamp=%u\n", frame->rtpTimestamp);
            else
                VE_LOG(1, "H263 FRAME TYPE=============>IDR, TimeStamp=%u, Size=%d\n", frame->rtpTimestamp, m_nFrameLen);
            m_bDecoderReady = 1;
        } else if (plus) {
            VE_LOG(1, "H263PLUS FRAME TYPE=============>Non-IDR, TimeStamp=%u\n", frame->rtpTimestamp);
        } else {
            VE_LOG(1, "H263 FRAME TYPE=============>Non-IDR, TimeStamp=%u, Size = %d\n", frame->rtpTimestamp,
                   m_nFrameLen);
        }
        if (m_bDecoderReady) {
            FileFrame(frame, static_cast<uint32_t>(kind), false);
            return;
        }
        ClearFrame();
    }
    const uint32_t notReady = m_nNotReadyCount.fetch_add(1) + 1;
    if (notReady >= 11) {
        RequestIFrame();
        VE_LOG(3, "%s Decoder is not ready, I Frame is requested, count = %d\n", name, notReady);
    }
    if (plus)
        VE_LOG(3, "H263PLUS decoder is not ready, count = %d, nal type = %d\n", notReady, kind);
    else
        VE_LOG(3, "decoder is not ready, count = %d, nal type = %d\n", notReady, kind);
}

void CRemoteUser::DepackH263(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
    CRemoteUser* self = static_cast<CRemoteUser*>(user);
    const RTP_DEP_FRAME_S* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
    if (self == nullptr) {
        VE_LOG(1, "[F#]H263 arg passed is NULL\n");
        return;
    }
    if (self->m_pFrameBuf == nullptr) {
        VE_LOG(1, "[F#]H263 buf is NULL\n");
        return;
    }
    if (reason != RTP_DEP_NOTIFY_FRAME) {
        VE_LOG(1, "RTP depacketize not possible due to reason : %d", static_cast<int>(reason));
        return;
    }
    if (f == nullptr) {
        VE_LOG(1, "[F#]H263 data passed is NULL\n");
        return;
    }
    if (self->SkipLostFrame(f)) return;
    self->AssembleH263(f, false);
}

void CRemoteUser::DepackH263PLUS(void*, RTP_DEP_NOTIFY_REASON_E reason, void* user, void* frame) {
    CRemoteUser* self = static_cast<CRemoteUser*>(user);
    const RTP_DEP_FRAME_S* f = static_cast<const RTP_DEP_FRAME_S*>(frame);
    if (self == nullptr || self->m_pFrameBuf == nullptr) {
        VE_LOG(1, "[F#] H263 buf is NULL\n");
        return;
    }
    if (reason != RTP_DEP_NOTIFY_FRAME) {
        VE_LOG(1, "RTP depacketize not possible due to reason : %d", static_cast<int>(reason));
        return;
    }
    if (f == nullptr) {
        VE_LOG(1, "[F#] H263PLUS data passed is NULL\n");
        return;
    }
    // A picture with lost packets would reach the decoder damaged; it is
    // skipped and counted like an H.263 one.
    if (self->SkipLostFrame(f)) return;
    self->AssembleH263(f, true);
}
