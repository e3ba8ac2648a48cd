// The transport's RTCP reading from the wire: the stack's RTCP callback, the
// reader of one compound (liveness, parse, SR times, report blocks, APP,
// generic NACK with the rate cap and the resend table, TMMBR, TMMBN, PLI)
// and the reader of the far end's CNAME capability string (feedback
// markers, forced AVPF, GoP requests, AI scaler negotiation).
//
// Input: a configuration byte (bits 0-1 the operator mode, 2 AVPF
// negotiated, 3 QoS on, 4 sender started, 5 QoS started, 6 time-outs on
// both, 7 no remote user), the negotiated AVPF kinds, the maximum and
// minimum rate (kbit/s, u16 each) and the configured frame rate, then steps
// of op (u8), length (u16, little-endian), that many bytes. The word
// 0x5EEDC0DE in a datagram stands for the transport's own SSRC.
// op & 3: 0 a datagram for the RTCP callback; 1 the clock moves by (op >> 2)
// ms; 2 the own CNAME is rebuilt; 3 the sender starts (op & 4) or stops.
#include <cstdint>

#include "FuzzKit.h"
#include "TransportManager.h"
#include "Utility.h"

namespace {

constexpr int kOperatorModes[] = {0, 4, 5, 33};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzkit::InitPlatform();
    fuzzkit::CInput in(data, size);
    const uint8_t config = in.U8();
    // Generic NACK negotiated would start the retransmission threads with
    // the session; a far CNAME may still switch it on.
    const unsigned avpf = in.U8() & ~static_cast<unsigned>(KMR_AVPF_GENERIC_NACK);
    const unsigned maxKbps = in.U16();
    const unsigned minKbps = in.U16();
    const unsigned fps = in.U8();

    setOperatorMode(kOperatorModes[config & 3]);
    const bool withRemote = (config & 0x80) == 0;
    fuzzkit::CChannel channel(withRemote);
    fuzzkit::CReadingTransport* t = channel.transport.get();
    t->SetAVPFType((config & 0x04) ? 1 : 0, avpf);
    t->QOSConfigure(maxKbps, minKbps, fps, fps / 2, KMR_VFU_PLI);
    t->SetMediaConfig((config & 0x40) != 0, 0, 0, 0, 0, 1400);
    if (config & 0x08) t->EnableQOS(true, nullptr);
    if (t->StartReceive() != 0) return 0;
    t->SetRtcpReading(true);
    t->SetSenderStarted((config & 0x10) != 0);
    if (config & 0x20) t->StartQoS();

    fuzzkit::CInput::CStep step;
    while (in.NextStep(step)) {
        const uint8_t op = step.op;
        switch (op & 3) {
            case 0:
                fuzzkit::ReceiveRtcp(*t, step.bytes, step.length);
                break;
            case 1:
                QOZVirtualClockAdvance(op >> 2);
                break;
            case 2:
                t->UpdateCName();
                break;
            default:
                t->SetSenderStarted((op & 4) != 0);
                break;
        }
    }
    channel.Stop();
    setOperatorMode(0);
    return 0;
}
