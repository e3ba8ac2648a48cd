// The remote user's frame assembly for one codec (FUZZ_CODEC): received
// payloads go, as the transport's ordered-packet handler hands them over,
// into the remote user's own depacketiser, whose frame callbacks join the
// pieces into Annex-B access units or H.263 pictures (parameter sets, the
// stored and the negotiated ones, I-frame search, lost packets) and file
// them in the display-timing list. Every filed frame is read to its end.
//
// Input: a configuration byte (bits 0-1 the expected picture size, bit 2
// negotiated parameter sets follow: for H.264 an SPS and a PPS, for H.265 a
// VPS, an SPS and a PPS, each a length byte and that many bytes), then
// records of flags (bit 0 marker, bit 1 a new time stamp, bit 2 a CVO
// rotation in bits 4-5, bit 3 the depacketiser starts over), a sequence step
// (int8), a length (u16, little-endian) and that many payload bytes.
#include <cstdint>
#include <cstring>
#include <memory>

#include "FuzzInput.h"
#include "RemoteUser.h"
#include "qoz/qoz.h"
#include "rtppayload/rtp_payload.h"

namespace {

using fuzzinput::CInput;
using fuzzinput::Check;

constexpr int kSizes[][2] = {{176, 144}, {320, 240}, {640, 480}, {0, 0}};

// Copies one length-prefixed parameter set of at most `room` bytes.
int32_t TakeSet(CInput& in, uint8_t* out, size_t room) {
    size_t got = 0;
    const uint8_t* bytes = in.Bytes(in.U8() % (room + 1), &got);
    if (got) std::memcpy(out, bytes, got);
    return static_cast<int32_t>(got);
}

void Profile(CInput& in, uint8_t config, _stKMR_DecoderProfile& p) {
    std::memset(&p, 0, sizeof(p));
    p.codec = FUZZ_CODEC;
    p.payloadFormat = 96;
    p.width = kSizes[config & 3][0];
    p.height = kSizes[config & 3][1];
    p.fps = 15;
    if (!(config & 4)) return;
    if (FUZZ_CODEC == KMR_CODEC_H264) {
        p.h264SpsLen = TakeSet(in, p.h264Sps, sizeof(p.h264Sps));
        p.h264PpsLen = TakeSet(in, p.h264Pps, sizeof(p.h264Pps));
    } else if (FUZZ_CODEC == KMR_CODEC_H265) {
        p.h265VpsLen = TakeSet(in, p.h265Vps, sizeof(p.h265Vps));
        p.h265SpsLen = TakeSet(in, p.h265Sps, sizeof(p.h265Sps));
        p.h265PpsLen = TakeSet(in, p.h265Pps, sizeof(p.h265Pps));
    }
}

// One payload as the ordered-packet handler hands it on: a record and a
// payload copy of its own, held by the remote user until a frame completes
// (or 1000 are held).
void Put(CRemoteUser& user, void* depacketiser, const uint8_t* payload, size_t length, uint32_t seq, uint32_t ts,
         bool marker, uint8_t cvo) {
    auto* record = static_cast<RTP_PAY_MEM*>(QOZMallocEx(sizeof(RTP_PAY_MEM), __FILE__, __func__, __LINE__));
    std::memset(record, 0, sizeof(*record));
    record->pay = static_cast<uint8_t*>(QOZMallocEx(length, __FILE__, __func__, __LINE__));
    std::memcpy(record->pay, payload, length);
    record->len = static_cast<int32_t>(length);
    record->seq = seq;
    record->ts = ts;
    record->ssrc = 0x1234;
    record->marker = marker ? 1 : 0;
    record->pt = 96;
    record->packetLen = static_cast<int32_t>(length + 12);
    record->cvo = cvo;
    const int held = user.HoldDepackPacket(record);
    const int result = rtp_dep_put(depacketiser, record);
    if (held < 0) {
        QOZMemFreeEx(record->pay, __FILE__, __LINE__);
        QOZMemFreeEx(record, __FILE__, __LINE__);
    }
    if (result > 0 || held < 0 || held >= CRemoteUser::kMaxDepackPackets) user.ReleaseDepackPackets();
}

// The decode loop's part: every filed frame read to its last byte, then out.
void TakeFrames(CRemoteUser& user) {
    CNorvelVTBuffer* list = user.GetDTCBuffer();
    volatile uint8_t sink = 0;
    while (list->Size() > 0) {
        s_NorvelVTdata frame;
        if (list->ReadData(&frame, false, 0, 0, 0) != 1) break;
        Check(frame.size <= CRemoteUser::kFrameBufSize && (frame.size == 0 || frame.buf != nullptr));
        for (uint32_t i = 0; i < frame.size; ++i) sink = sink ^ frame.buf[i];
        list->DeleteData(&frame, 0, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzinput::QuietPlatform();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CInput in(data, size);
    const uint8_t config = in.U8();
    _stKMR_DecoderProfile profile;
    Profile(in, config, profile);
    auto user = std::make_unique<CRemoteUser>();
    user->SetRecvCodec(&profile);
    void* depacketiser = user->CreateRtpDepack(FUZZ_CODEC, 2000000);
    Check(depacketiser != nullptr);
    // The list runs without its reader: this target reads it.
    user->GetDTCBuffer()->CreateBuffer();
    uint32_t seq = 0;
    uint32_t ts = 0;
    while (in.Left() >= 4) {
        const uint8_t flags = in.U8();
        seq = (seq + static_cast<uint32_t>(static_cast<int8_t>(in.U8()))) & 0xFFFF;
        size_t length = 0;
        const uint8_t* payload = in.Bytes(in.U16(), &length);
        if (flags & 2) ts += 3000;
        if (flags & 8) rtp_dep_clear(depacketiser);
        if (length > 0) {
            Put(*user, depacketiser, payload, length, seq, ts, (flags & 1) != 0,
                (flags & 4) ? static_cast<uint8_t>((flags >> 4) & 3) : 4);
        }
        TakeFrames(*user);
    }
    user->ReleaseDepackPackets();
    rtp_dep_delete(depacketiser);
    return 0;
}
