// H.263 and H.263+ frame assembly: one picture per call, told apart as I or
// P from its picture header, held back until the first I picture.
#include <cstring>

#include "RemoteUser.h"
#include "media/ABitReader.h"
#include "qoz/QozLog.h"

namespace {

// Bit positions in the picture header (0 = the first byte's top bit): PSC
// (22 bits), TR (8) and PTYPE up to its source format (8); with source
// format 7 PLUSPTYPE follows, UFEP (3) first, then, with UFEP 001, the
// 18-bit OPPTYPE (its first 3 bits the source format) before MPPTYPE (9,
// its first 3 bits the picture type), then CPM (1) and PSBI (2, with CPM).
constexpr size_t kUfepBit = 38;
constexpr uint32_t kUfepWithOpptype = 1;
constexpr size_t kOpptypeBits = 18;
constexpr size_t kMpptypeBits = 9;
constexpr uint32_t kCustomFormat = 6;

// Standard picture sizes by source format 1..5.
constexpr int kFormatSizes[6][2] = {{0, 0}, {128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};

// A reader placed at UFEP; false when the picture ends before it.
bool AtUfep(android::ABitReader& reader, uint32_t& ufep) {
    reader.skipBits(kUfepBit);
    return !reader.overRead() && reader.getBitsGraceful(3, &ufep);
}

// Custom picture format (CPFMT): PAR (4), width indication (9), a 1, height
// indication (9); the reader stands after MPPTYPE.
bool ReadCustomFormat(android::ABitReader& reader, int& width, int& height) {
    uint32_t cpm = 0;
    uint32_t pwi = 0;
    uint32_t phi = 0;
    if (!reader.getBitsGraceful(1, &cpm)) return false;
    if (cpm != 0) reader.skipBits(2);
    reader.skipBits(4);
    if (reader.overRead() || !reader.getBitsGraceful(9, &pwi)) return false;
    reader.skipBits(1);
    if (reader.overRead() || !reader.getBitsGraceful(9, &phi) || phi == 0) return false;
    width = static_cast<int>(pwi + 1) * 4;
    height = static_cast<int>(phi) * 4;
    return true;
}

// The size an extended PTYPE announces: a standard format or the custom
// one from OPPTYPE; false when the picture carries none (UFEP 000, a
// reserved format, or a header cut short).
bool ReadPlusFormat(const unsigned char* data, size_t length, int& width, int& height) {
    android::ABitReader reader(data, length);
    uint32_t ufep = 0;
    uint32_t format = 0;
    if (!AtUfep(reader, ufep) || ufep != kUfepWithOpptype || !reader.getBitsGraceful(3, &format))
        return false;
    if (format >= 1 && format <= 5) {
        width = kFormatSizes[format][0];
        height = kFormatSizes[format][1];
        return true;
    }
    if (format != kCustomFormat) return false;
    reader.skipBits(kOpptypeBits - 3 + kMpptypeBits);
    return !reader.overRead() && ReadCustomFormat(reader, width, height);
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
        // Extended PTYPE: the picture type leads MPPTYPE, which follows
        // OPPTYPE only when UFEP is 001.
        android::ABitReader reader(data, static_cast<size_t>(length));
        uint32_t ufep = 0;
        uint32_t type = 1;
        if (AtUfep(reader, ufep)) {
            if (ufep == kUfepWithOpptype) reader.skipBits(kOpptypeBits);
            if (reader.overRead() || !reader.getBitsGraceful(3, &type)) type = 1;
        }
        kind = type == 0 ? 1 : 2;
    } else {
        kind = (data[4] & 0x02) == 0 ? 1 : 2;
    }
    VE_LOG(3, "Exit frameRecvMask = %d \n", kind);
    return kind;
}

void GetH263Resolution(const uint8_t* data, uint32_t size, int& width, int& height) {
    width = 0;
    height = 0;
    const uint32_t code = data != nullptr && size > 4 ? (data[4] >> 2) & 7 : 0;
    if (code >= 1 && code <= 5) {
        static const char* const kNames[6] = {"", "SQCIF", "QCIF", "CIF", "4CIF", "16CIF"};
        width = kFormatSizes[code][0];
        height = kFormatSizes[code][1];
        VE_LOG(3, "Source format: %s \n", kNames[code]);
    } else if (code == 7 && ReadPlusFormat(data, size, width, height)) {
        VE_LOG(3, "Source format: extended %dx%d \n", width, height);
    } else if (code == 0) {
        VE_LOG(1, "Forbidden Source format ! \n");
    } else {
        // No size in this picture (a reserved format, or an extended PTYPE
        // that does not repeat it): the current size stands.
        VE_LOG(3, "Source format %u carries no size \n", code);
    }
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
