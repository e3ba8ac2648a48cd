/*
 * Stands in for the encoder and the transport so that a test can see what a sender hands to each.
 * The encoder keeps copies of incoming frames and the transport keeps copies of packet payloads,
 * each in a list behind its own mutex, and each append wakes the waiting test through a condition
 * variable. A test waits for a number of frames or markers first and then takes a copy of the
 * list, which it can read without the lock while other threads go on appending.
 */
#include "SenderTestSupport.h"

#include <chrono>
#include <cstring>

#include "qoz/qoz.h"

namespace sendertest {
namespace {

// Upper bound of both waits. They return as soon as their count is reached, so the long limit
// costs time only when a test is about to fail.
constexpr auto kPatience = std::chrono::seconds(20);

}  // namespace

FakeEncoder::FakeEncoder() = default;
FakeEncoder::~FakeEncoder() = default;

int FakeEncoder::Init(_stKMR_CodecInfo i) {
    std::lock_guard<std::mutex> g(lock);
    ++initCalls;
    // Stored before the result check, so a refused Init still shows its argument while info and
    // ready keep their earlier values.
    lastInit = i;
    if (initResult != 0) return initResult;
    info = i;
    ready = true;
    return 0;
}

int FakeEncoder::DeInit() {
    std::lock_guard<std::mutex> g(lock);
    ++deinitCalls;
    ready = false;
    return 0;
}

int FakeEncoder::EncodeFrame(_stInFrame frame, _stOutFrame*, int) {
    std::lock_guard<std::mutex> g(lock);
    // The bytes are copied because the record outlives this call, and the caller may reuse its
    // buffer afterwards.
    frames.push_back({frame.captureTime, frame.size, frame.cvo,
                      std::vector<uint8_t>(frame.data, frame.data + frame.size)});
    changed.notify_all();
    return 0;
}

int FakeEncoder::SetFps(unsigned int fps) {
    std::lock_guard<std::mutex> g(lock);
    info.fps = static_cast<int>(fps);
    return 0;
}

int FakeEncoder::SetBps(int bps) {
    std::lock_guard<std::mutex> g(lock);
    ++bpsCalls;
    info.bitrate = bps;
    return 0;
}

int FakeEncoder::SetForceIFrame() { return 0; }

int FakeEncoder::SetResolution(unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> g(lock);
    info.imgWidth = static_cast<int>(width);
    info.imgHeight = static_cast<int>(height);
    return 0;
}

int FakeEncoder::SetGop(int gopLen) {
    std::lock_guard<std::mutex> g(lock);
    info.gopLen = gopLen;
    return 0;
}

int FakeEncoder::setFpSendData(void* data) {
    std::lock_guard<std::mutex> g(lock);
    sendData = data;
    return 0;
}

int FakeEncoder::GetCodecParamInfo(_stKMR_CodecInfo* out) {
    std::lock_guard<std::mutex> g(lock);
    *out = info;
    return 0;
}

bool FakeEncoder::IsEncoderReady() {
    std::lock_guard<std::mutex> g(lock);
    return ready;
}

void FakeEncoder::SetCVOGranularity(bool on) {
    std::lock_guard<std::mutex> g(lock);
    cvo = on;
}

bool FakeEncoder::WaitFrames(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, kPatience, [&] { return frames.size() >= n; });
}

std::vector<EncodedFrame> FakeEncoder::Frames() {
    std::lock_guard<std::mutex> g(lock);
    return frames;
}

void FakeTransport::CallBackPacketizer(void*, RTP_PACK_NOTIFY_REASON_E reason, void* user, void* notice) {
    // Must come before the cast below: notice is read as a packet record for this reason alone.
    if (reason != RTP_PACK_NOTIFY_PACKET) return;
    auto* self = static_cast<FakeTransport*>(user);
    auto* n = static_cast<RTP_PACK_NOTIFY_S*>(notice);
    Payload p{std::vector<uint8_t>(n->pPayload, n->pPayload + n->nLength), n->nMarker != 0, n->cvo, n->nTimestamp};
    std::lock_guard<std::mutex> g(self->m_lock);
    self->m_payloads.push_back(std::move(p));
    self->m_changed.notify_all();
}

bool FakeTransport::WaitMarkers(size_t n) {
    std::unique_lock<std::mutex> g(m_lock);
    return m_changed.wait_for(g, kPatience, [&] {
        // Recounted over the whole list at each wake-up, so markers that arrived before the wait
        // began are included.
        size_t markers = 0;
        for (const Payload& p : m_payloads) markers += p.marker ? 1 : 0;
        return markers >= n;
    });
}

std::vector<Payload> FakeTransport::Payloads() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_payloads;
}

_stKMR_CodecInfo CodecInfo(int type, int width, int height, int fps) {
    _stKMR_CodecInfo info;
    memset(&info, 0, sizeof(info));
    const char* name = type == KMR_CODEC_H265 ? "H265" : type == KMR_CODEC_H264 ? "H264" : "H263";
    // The last byte stays zero from the memset, which keeps the name terminated whatever its
    // length.
    strncpy(info.name, name, sizeof(info.name) - 1);
    info.type = type;
    info.payloadFormat = 100;
    info.fps = fps;
    info.bitrate = 384000;
    info.gopLen = fps;
    info.imgWidth = width;
    info.imgHeight = height;
    info.profile = 66;
    info.level = 30;
    return info;
}

}  // namespace sendertest
