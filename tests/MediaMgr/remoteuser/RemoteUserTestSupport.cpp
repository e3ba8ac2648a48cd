/*
 * Stands in for both ends of a remote user and builds the data that flows between them. Filer puts
 * RTP packets into the receive list, the user's reorder thread hands them to FakeTransport, which
 * records them and can depacketise them, and frames end up as copies in FakeDecoder. The fakes are
 * called on the user's threads and read from the test's, so their records are kept under a lock.
 * The remaining helpers encode pictures, cut them into payloads, or file whole frames directly for
 * display timing.
 */
#include "RemoteUserTestSupport.h"

#include <cstring>

#include "CodecHarness.h"
#include "rtppayload/rtp_payload.h"

namespace rutest {

// ---- FakeDecoder --------------------------------------------------------------

int FakeDecoder::Init(_stKMR_CodecInfo* info, char*, unsigned int) {
    ++initCalls;
    lastInitWidth = info->imgWidth;
    lastInitHeight = info->imgHeight;
    // Read once, so the success count and the returned value agree even if a test changes
    // initResult meanwhile.
    const int result = initResult.load();
    if (result == 0) ++initOk;
    return result;
}

int FakeDecoder::DeInit() {
    ++deinitCalls;
    if (onDeInit) onDeInit();
    return 0;
}

int FakeDecoder::DecodeNAL(_stFrameInfo& frame) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The bytes are copied, so the record does not depend on the caller's buffer after the
        // call.
        m_frames.push_back({Bytes(frame.data, frame.data + frame.size), frame.playTime, frame.cvo, frame.renderState});
    }
    // Called with the lock released: the mutex is not recursive, and a hook that asks for Frames()
    // or FrameCount() would otherwise deadlock.
    if (onDecode) onDecode();
    return 0;
}

int FakeDecoder::SetDeviceOrient(int o) {
    orient = o;
    return 0;
}

int FakeDecoder::applyRotation(unsigned int r, bool) {
    rotation = static_cast<int>(r);
    return 0;
}

// Answers with what the test stored, 0 by 0 until then, and reports success either way.
int FakeDecoder::GetResolution(char*, unsigned int, int* w, int* h, bool& lowLatency) {
    *w = resolutionW.load();
    *h = resolutionH.load();
    lowLatency = askLowLatency.load();
    return 0;
}

// Returns a copy made under the lock, so a test can walk it while more frames arrive.
std::vector<DecodedFrame> FakeDecoder::Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
}

size_t FakeDecoder::FrameCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames.size();
}

// ---- FakeTransport ----------------------------------------------------------

void FakeTransport::CallBackFECFrameworkDecoder(_FEC_FRAMEWORK_NOTIFY notify, unsigned char* packet, int length,
                                                void*) {
    // A loss is handled before the packet checks because it needs no packet. It is recorded as -1,
    // which no 16-bit sequence number can equal.
    if (notify == FEC_FRAMEWORK_NOTIFY_LOSS) {
        if (m_user != nullptr) m_user->SetFreezeIfIdle();
        std::lock_guard<std::mutex> guard(m_lock);
        m_events.push_back(-1);
        m_cv.notify_all();
        return;
    }
    if (notify != FEC_FRAMEWORK_NOTIFY_PACKET || packet == nullptr || length < 12) return;
    const int seq = (packet[2] << 8) | packet[3];
    // Taking clears the request, so one request is counted once, at the next delivered packet.
    if (m_user != nullptr && m_user->TakeIFrameRequest()) ++iframeRequests;
    // Done before the event is recorded: once WaitEvents reports this packet, its payload has
    // already been through the depacketiser.
    if (depacketise) Depacketise(packet, length);
    std::unique_lock<std::mutex> lock(m_lock);
    m_events.push_back(seq);
    m_cv.notify_all();
    // The event is already recorded here, so WaitEvents counts the packet held at the gate. The
    // wait gives up m_lock, which lets the test read the records, and has no time limit: only
    // Open() ends it.
    if (seq == m_gateSeq) {
        m_atGate = true;
        m_cv.notify_all();
        m_cv.wait(lock, [this] { return m_gateSeq == -1; });
    }
}

// Needs a user with a live depacketiser. The caller has checked for at least 12 bytes, so the
// payload length cannot be negative.
void FakeTransport::Depacketise(const unsigned char* packet, int length) {
    RTP_PAY_MEM* mem = static_cast<RTP_PAY_MEM*>(QOZMallocEx(sizeof(RTP_PAY_MEM), __FILE__, __func__, __LINE__));
    std::memset(mem, 0, sizeof(*mem));
    const int payloadLen = length - 12;
    // An empty payload still gets one byte, so pay is a real allocation that can be freed like the
    // others.
    mem->pay = static_cast<uint8_t*>(QOZMallocEx(payloadLen > 0 ? payloadLen : 1, __FILE__, __func__, __LINE__));
    std::memcpy(mem->pay, packet + 12, static_cast<size_t>(payloadLen));
    mem->len = payloadLen;
    mem->seq = static_cast<uint32_t>((packet[2] << 8) | packet[3]);
    // The top byte is widened to unsigned first; shifted by 24 as an int, a value of 0x80 or more
    // would run into the sign bit.
    mem->ts = (static_cast<uint32_t>(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7];
    mem->ssrc = (static_cast<uint32_t>(packet[8]) << 24) | (packet[9] << 16) | (packet[10] << 8) | packet[11];
    mem->marker = (packet[1] & 0x80) != 0;
    mem->pt = packet[1] & 0x7f;
    mem->packetLen = length;
    // Points into the caller's buffer, unlike pay, which is a copy of its own.
    mem->packet = const_cast<uint8_t*>(packet);
    mem->cvo = 4;
    // Gives the number of copies now held, or -1 when the table is full. In that case this copy
    // stays ours and is freed below, pay before the record that points to it.
    const int held = m_user->HoldDepackPacket(mem);
    const int result = rtp_dep_put(m_user->GetDepacketizer(), mem);
    if (held < 0) {
        QOZMemFreeEx(mem->pay, __FILE__, __LINE__);
        QOZMemFreeEx(mem, __FILE__, __LINE__);
    }
    // Held copies are let go together when rtp_dep_put returns above 0, or at the 1000th copy if
    // no such result comes.
    if (result > 0 || held > 999) m_user->ReleaseDepackPackets();
}

int FakeTransport::AddRetransmissionRequest(int ssrc, int lastSeq, int count, int retries, int interval) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_adds.push_back({ssrc, lastSeq, count, retries, interval});
    m_cv.notify_all();
    return 0;
}

int FakeTransport::RemoveRetransmissionRequest(int, int seq) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_removed.push_back(seq);
    return 0;
}

// Call this before filing the packet, or its delivery may pass unheld. Clearing m_atGate keeps
// WaitAtGate from reporting an earlier gate.
void FakeTransport::CloseGateAt(int seq) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_gateSeq = seq;
    m_atGate = false;
}

void FakeTransport::Open() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Both releases a held delivery and disarms the gate, as -1 matches no sequence number.
    m_gateSeq = -1;
    m_cv.notify_all();
}

bool FakeTransport::WaitAtGate() {
    std::unique_lock<std::mutex> lock(m_lock);
    // False after ten seconds, so a packet that never comes fails the test and does not hang it.
    return m_cv.wait_for(lock, std::chrono::seconds(10), [this] { return m_atGate; });
}

std::vector<int> FakeTransport::Events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

std::vector<NackAdd> FakeTransport::Adds() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_adds;
}

std::vector<int> FakeTransport::Removed() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_removed;
}

bool FakeTransport::WaitEvents(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Counts losses as well as packets, from the transport's construction on: 1, 2, a loss and 4
    // make four events.
    return m_cv.wait_for(lock, std::chrono::seconds(10), [this, n] { return m_events.size() >= n; });
}

// ---- packets ----------------------------------------------------------------

Bytes RtpPacket(uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const Bytes& payload, uint8_t pt) {
    Bytes p(12 + payload.size());
    // Version 2 with no padding, extension or contributing sources, which fixes the header at 12
    // bytes.
    p[0] = 0x80;
    // The marker is the top bit above a 7-bit payload type: type 105 with the marker gives 0xe9.
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7f));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    if (!payload.empty()) std::memcpy(p.data() + 12, payload.data(), payload.size());
    return p;
}

// Reads the record's fields back from the header, so the packet must hold at least its 12 bytes.
void Filer::File(const Bytes& packet) {
    s_NorvelVTdata* rec = new s_NorvelVTdata();
    rec->sequenceNumber = static_cast<uint32_t>((packet[2] << 8) | packet[3]);
    rec->timeStamp = (static_cast<uint32_t>(packet[4]) << 24) | (packet[5] << 16) | (packet[6] << 8) | packet[7];
    rec->ssrc = (static_cast<uint32_t>(packet[8]) << 24) | (packet[9] << 16) | (packet[10] << 8) | packet[11];
    rec->payloadType = packet[1] & 0x7f;
    rec->size = static_cast<uint32_t>(packet.size());
    rec->buf = static_cast<uint8_t*>(QOZMallocEx(packet.size(), __FILE__, __func__, __LINE__));
    std::memcpy(rec->buf, packet.data(), packet.size());
    const uint16_t seq = static_cast<uint16_t>(rec->sequenceNumber);
    // Unsigned 16-bit distance, so the wrap needs no special case: 0 after 65535 is 1 ahead and is
    // appended. A duplicate gives 0 and 11 after 12 gives 65535; both are sorted in and leave
    // m_highest alone, as does a jump of 20000.
    const uint16_t ahead = static_cast<uint16_t>(seq - m_highest);
    if (!m_any || (ahead >= 1 && ahead <= 0x3ffe)) {
        m_any = true;
        m_highest = seq;
        m_user.GetRecvPacketBuffer()->MoveData(rec, 2, false);
    } else {
        m_user.GetRecvPacketBuffer()->MoveData(rec, 0, true);
    }
}

void Filer::File(uint16_t seq, uint32_t ts) { File(RtpPacket(seq, ts, 0x1234, false, Bytes{0x41, 0x9a, 0, 0})); }

// ---- streams ----------------------------------------------------------------

std::vector<Bytes> EncodeStream(const char* mime, int width, int height, int frames, int gop) {
    auto format = mediatest::EncoderFormat(mime, width, height, 300000, 15);
    // The codec wants seconds and gop is in frames at 15 per second: 30 gives 2, and anything
    // below 15 is raised to 1.
    format->setInt32("i-frame-interval", gop / 15 > 0 ? gop / 15 : 1);
    mediatest::Codec codec = mediatest::StartCodec(mime, false, true, format);
    std::vector<Bytes> units;
    // Without a codec the result is empty, which callers have to check.
    if (codec.codec == nullptr) return units;
    mediatest::EncodeResult result = mediatest::Encode(codec, width, height, frames);
    for (const auto& u : result.units)
        if (!u.bytes.empty()) units.push_back(u.bytes);
    codec.codec->stop();
    codec.codec->release();
    return units;
}

namespace {

// Passed to the packer as its user pointer. ts is read when a payload is delivered, so it must be
// right before each rtp_pack_put.
struct PackSink {
    std::vector<Payload>* out;
    uint32_t ts;
};

void PackCallback(void*, RTP_PACK_NOTIFY_REASON_E reason, void* user, void* notice) {
    if (reason != RTP_PACK_NOTIFY_PACKET) return;
    PackSink* sink = static_cast<PackSink*>(user);
    const RTP_PACK_NOTIFY_S* n = static_cast<const RTP_PACK_NOTIFY_S*>(notice);
    sink->out->push_back({Bytes(n->pPayload, n->pPayload + n->nLength), n->nMarker != 0, sink->ts});
}

}  // namespace

std::vector<Payload> Packetise(int kind, const std::vector<Bytes>& units, bool leadingConfig) {
    std::vector<Payload> out;
    std::vector<uint8_t> work(1512);
    PackSink sink{&out, 90000};
    // Holds a pointer to work, which therefore has to live until the packer is deleted; 1512
    // repeats its size.
    RTP_PACK_PARAM_S param{static_cast<uint32_t>(kind), 1200, work.data(), 1512, 12};
    void* pack = rtp_pack_create(&param, PackCallback, &sink);
    for (size_t i = 0; i < units.size(); ++i) {
        const bool config = leadingConfig && i == 0;
        RTP_MEDIA_DSC unit{};
        unit.pData = units[i].data();
        unit.nLength = static_cast<int32_t>(units[i].size());
        unit.nMarker = config ? 0 : 1;
        rtp_pack_put(pack, &unit);
        // Moves on only after a frame. A config and two frames get 90000, 90000 and 93000. This
        // relies on the callback running inside rtp_pack_put.
        if (!config) sink.ts += 3000;
    }
    rtp_pack_delete(pack);
    return out;
}

_stKMR_DecoderProfile Profile(int codec, int width, int height, int fps) {
    _stKMR_DecoderProfile p;
    // Fields not set below read as zero.
    std::memset(&p, 0, sizeof(p));
    p.codec = codec;
    p.width = width;
    p.height = height;
    p.fps = fps;
    return p;
}

std::vector<int> NalTypes(const Bytes& unit, bool h265, bool* fourByteCodes) {
    std::vector<int> types;
    if (fourByteCodes != nullptr) *fourByteCodes = true;
    for (const auto& nal : mediatest::SplitNals(unit)) {
        if (fourByteCodes != nullptr && nal.startCode != 4) *fourByteCodes = false;
        // H.265 keeps the type in bits 1 to 6 of the first header byte, H.264 in the low five:
        // 0x40 gives 32, 0x67 gives 7.
        types.push_back(h265 ? (nal.header >> 1) & 0x3f : nal.header & 0x1f);
    }
    return types;
}

void FileFrame(CRemoteUser& user, const Bytes& data, uint32_t ts, uint32_t kind, uint8_t valid, uint8_t cvo) {
    s_NorvelVTdata* rec = new s_NorvelVTdata();
    rec->buf = static_cast<uint8_t*>(QOZMallocEx(data.size(), __FILE__, __func__, __LINE__));
    std::memcpy(rec->buf, data.data(), data.size());
    rec->size = static_cast<uint32_t>(data.size());
    rec->timeStamp = ts;
    // Derived from the time stamp: 18000 gives 2, and frames less than 9000 ticks apart can share
    // a number.
    rec->sequenceNumber = ts / 9000;
    rec->tickCount = QOZGetTickCount();
    rec->kind = kind;
    rec->isValid = valid;
    rec->cvo = cvo;
    user.GetDTCBuffer()->MoveData(rec, 2, false);
}

// ---- receivers with the platform decoder -------------------------------------

WindowReceiver::WindowReceiver(const _stKMR_DecoderProfile& profile)
    : window(WindowTestCreateSurface()), transport(&user) {
    // A plain bool that the reorder thread reads, so it is set here, before a test calls
    // StartReceive.
    transport.depacketise = true;
    user.SetTransportManagerHandler(&transport);
    user.SetWindowHandle(window.get(), 0);
    user.SetDisplayPosition(0, 0, static_cast<uint32_t>(profile.width), static_cast<uint32_t>(profile.height));
    // SetRecvCodec takes a non-const pointer, hence the local copy.
    _stKMR_DecoderProfile p = profile;
    user.SetRecvCodec(&p);
}

bool FileFrameByFrame(CRemoteUser& user, const std::vector<Bytes>& packets) {
    Filer filer(user);
    for (const Bytes& packet : packets) {
        filer.File(packet);
        // Only the marker bit ends a frame; packets without it are filed on without waiting.
        // Reception must be running, or the lists never drain and the first marker ends in false
        // with the rest unfiled.
        if ((packet[1] & 0x80) == 0) continue;
        if (!vetest::Eventually([&] {
                return user.GetRecvPacketBuffer()->Size() == 0 && user.GetDTCBuffer()->Size() == 0;
            }))
            return false;
    }
    return true;
}

}  // namespace rutest
