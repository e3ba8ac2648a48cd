// The transport's RTP receive road from the wire: the stack's receive
// callback (payload-type filter, liveness, statistics, far-end SSRC
// learning and change, reordering detection, hand-off to the remote user's
// "recvPacket" list) and the ordered-packet handler that the reorder thread
// feeds from that list (version, payload and SSRC checks, CVO header
// extension, I-frame requests, depacketiser records).
//
// Input: a configuration byte (bits 0-1 the receive payload type, 2 CVO on,
// 3 QoS on, 4 retransmission on, 5 no remote user), the CVO element id, then
// steps of
//   op (u8), length (u16, little-endian), that many bytes.
// op & 3: 0 a datagram for the receive callback; 1 the clock moves by
// (op >> 2) ms; 2 the filed packets go, in list order, to the ordered-packet
// handler (op & 4: as "packet with a loss noted"); 3 a declared loss (op & 4:
// a QoS query).
#include <cstdint>

#include "FuzzKit.h"
#include "TransportManager.h"

namespace {

constexpr int kPayloadTypes[] = {96, 97, 99, 126};

// The reorder thread's part, on this thread: every filed packet, head
// first, to the handler, and out of the list.
void DrainFiled(CRemoteUser& remote, CTransportManager& t, bool lossNoted) {
    CNorvelVTBuffer* list = remote.GetRecvPacketBuffer();
    while (list->Size() > 0) {
        s_NorvelVTdata d;
        if (list->ReadData(&d, false, 0, 0, 0) != 1) break;
        t.CallBackFECFrameworkDecoder(lossNoted ? FEC_FRAMEWORK_NOTIFY_LOST_PACKET : FEC_FRAMEWORK_NOTIFY_PACKET,
                                      d.buf, static_cast<int>(d.size), nullptr);
        list->DeleteData(&d, 0, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzkit::InitPlatform();
    fuzzkit::CInput in(data, size);
    const uint8_t config = in.U8();
    const uint8_t cvoId = in.U8();
    const bool withRemote = (config & 0x20) == 0;
    fuzzkit::CChannel channel(withRemote);
    CTransportManager* t = channel.transport.get();
    CRemoteUser* remote = channel.remote.get();
    t->SetRecvPayloadFormat(kPayloadTypes[config & 3]);
    t->SetCVOGranularity((config >> 2) & 1, cvoId & 0x0F);
    if (config & 0x08) t->EnableQOS(true, nullptr);
    if (withRemote) {
        remote->EnableRetransmission((config & 0x10) != 0);
        // The list runs without its reader: this target reads it.
        remote->GetRecvPacketBuffer()->CreateBuffer();
    }
    if (t->StartReceive() != 0) return 0;

    fuzzkit::CInput::CStep step;
    while (in.NextStep(step)) {
        const uint8_t op = step.op;
        switch (op & 3) {
            case 0:
                fuzzkit::ReceiveRtp(*t, step.bytes, step.length);
                break;
            case 1:
                QOZVirtualClockAdvance(op >> 2);
                break;
            case 2:
                if (withRemote) DrainFiled(*remote, *t, (op & 4) != 0);
                break;
            default: {
                uint32_t rtt = 0;
                t->CallBackFECFrameworkDecoder((op & 4) ? FEC_FRAMEWORK_NOTIFY_QOS_QUERY : FEC_FRAMEWORK_NOTIFY_LOSS,
                                               nullptr, 0, &rtt);
                break;
            }
        }
    }
    if (withRemote) DrainFiled(*remote, *t, false);
    channel.Stop();
    return 0;
}
