/*
 * Puts a recording encoder in place of the sender's real one and gathers what the engine logs and
 * reports. MediaTestEnvironment installs the factory, so it must exist before a channel is created
 * and is declared before the control manager in the tests. StartSendingChannel then brings a
 * sender up, and EncoderOf fetches its encoder, whose notes and frames the test reads. Encoder and
 * event recorder each guard their lists with a mutex of their own, because engine threads may
 * write while the test reads; captured log lines share one global list.
 */
#include "MediaTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <unistd.h>

#include <chrono>

#include "JpegUtils.h"
#include "properties/PropertiesTesting.h"
#include "qoz/qoz.h"

namespace mediatest {

int RecordingEncoder::Init(_stKMR_CodecInfo info) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_info = info;
    m_ready = true;
    // Noted with the size: a 176 x 144 codec leaves {"init", 176, 144}.
    m_calls.push_back({"init", info.imgWidth, info.imgHeight});
    return 0;
}

int RecordingEncoder::DeInit() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_ready = false;
    return 0;
}

int RecordingEncoder::EncodeFrame(_stInFrame frame, _stOutFrame*, int) {
    std::lock_guard<std::mutex> guard(m_lock);
    Frame f;
    // The bytes are copied, so they stay readable after the sender reuses its buffer. A frame
    // without data is still stored, with empty bytes, and counts for WaitFrames.
    if (frame.data != nullptr) f.bytes.assign(frame.data, frame.data + frame.size);
    f.cvo = frame.cvo;
    m_frames.push_back(std::move(f));
    m_changed.notify_all();
    return 0;
}

int RecordingEncoder::SetResolution(unsigned int w, unsigned int h) {
    {
        // The inner block ends the lock before Note, which takes the same mutex; holding it across
        // the call would deadlock.
        std::lock_guard<std::mutex> guard(m_lock);
        m_info.imgWidth = static_cast<int>(w);
        m_info.imgHeight = static_cast<int>(h);
    }
    return Note("res", static_cast<int>(w), static_cast<int>(h));
}

int RecordingEncoder::GetCodecParamInfo(_stKMR_CodecInfo* out) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (out != nullptr) *out = m_info;
    return 0;
}

bool RecordingEncoder::IsEncoderReady() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_ready;
}

int RecordingEncoder::Note(const char* what, int a, int b) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calls.push_back({what, a, b});
    return 0;
}

std::vector<Call> RecordingEncoder::Calls() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Returned by value, so the test can walk the list while the encoder goes on noting calls.
    return m_calls;
}

void RecordingEncoder::ClearCalls() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Only the notes go. Frames stay, so the count WaitFrames looks at is not reset.
    m_calls.clear();
}

bool RecordingEncoder::WaitFrames(size_t n) {
    std::unique_lock<std::mutex> lock(m_lock);
    // n is the total since the encoder was made, not the number of new frames; to wait for one
    // more, pass the current count plus one. Returns false after 20 seconds.
    return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_frames.size() >= n; });
}

std::vector<Frame> RecordingEncoder::Frames() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_frames;
}

RecordingEncoder* EncoderOf(CControlManager& cm, int channel) {
    // The cast is unchecked and holds only for encoders made by RecordingEncoder::Create.
    return static_cast<RecordingEncoder*>(cm.GetLocalSender().GetEncoder(channel));
}

_stKMR_CodecInfo Codec(int width, int height, int fps) {
    _stKMR_CodecInfo info{};
    std::strcpy(info.name, "H264");
    info.type = KMR_CODEC_H264;
    info.payloadFormat = 105;
    info.fps = fps;
    info.bitrate = 256000;
    // One second of frames: 15 fps gives a GoP of 15.
    info.gopLen = fps;
    info.imgWidth = width;
    info.imgHeight = height;
    return info;
}

int StartSendingChannel(CControlManager& cm, int width, int height, int fps) {
    int channel = -1;
    if (cm.createChannel(channel) != 0) return -1;
    _stKMR_CodecInfo info = Codec(width, height, fps);
    // The codec record is set before Start, so the encoder comes up at the requested size.
    cm.SetEncoderInfo(channel, &info);
    if (cm.GetLocalSender().Start(channel) != 0) return -1;
    return channel;
}

void StopSendingChannel(CControlManager& cm, int channel) {
    cm.GetLocalSender().Stop(channel);
    cm.deleteChannel(channel);
}

namespace {

// The engine's log callback carries no user pointer, so the lines live in globals instead of in
// the LogCapture object.
std::mutex g_logLock;
std::vector<std::string> g_lines;

void Sink(char* line) {
    std::lock_guard<std::mutex> guard(g_logLock);
    g_lines.emplace_back(line);
}

}  // namespace

LogCapture::LogCapture() {
    {
        // Lines of an earlier capture are dropped before the sink is installed. Captures must not
        // overlap: a second one empties the list, and its destructor removes the sink for both.
        std::lock_guard<std::mutex> guard(g_logLock);
        g_lines.clear();
    }
    QOZSetDebugLevel(4);
    QOZSetEngineCallBack(&Sink);
}

LogCapture::~LogCapture() { QOZSetEngineCallBack(nullptr); }

int LogCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(g_logLock);
    int n = 0;
    for (const std::string& line : g_lines) {
        // Counts lines, not occurrences: a line holding the text twice adds one.
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

int EventRecorder::Callback(void* user, int event, int, int, int) {
    EventRecorder* self = static_cast<EventRecorder*>(user);
    std::lock_guard<std::mutex> guard(self->m_lock);
    // Only the event number is kept; channel and parameters are dropped.
    self->m_events.push_back(event);
    return 0;
}

std::vector<int> EventRecorder::Events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
}

int EventRecorder::Count(int event) {
    std::lock_guard<std::mutex> guard(m_lock);
    int n = 0;
    for (int e : m_events) n += e == event ? 1 : 0;
    return n;
}

void EventRecorder::Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.clear();
}

TempDir::TempDir() {
    char pattern[] = "/tmp/ve_cm_media_XXXXXX";
    const char* made = mkdtemp(pattern);
    m_dir = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir() {
    // FTW_DEPTH visits a directory's contents before the directory, so that it is empty when
    // remove reaches it; FTW_PHYS keeps the walk from following symbolic links.
    nftw(
        m_dir.c_str(), [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
}

bool WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    // Three bytes a pixel. The cast comes first so that the product is computed in size_t rather
    // than int.
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return compressToJPEG(rgb.data(), width, height, path.c_str()) == 1;
}

MediaTestEnvironment::MediaTestEnvironment() {
    QOZInitialize(1024);
    // Properties outlast a single test, so each one starts with none set.
    properties_testing::ClearAll();
    CLocalSender::SetEncoderFactory(&RecordingEncoder::Create);
}

MediaTestEnvironment::~MediaTestEnvironment() {
    // Undoes the constructor in reverse: the factory goes before the platform layer is shut down.
    CLocalSender::SetEncoderFactory(nullptr);
    QOZFinalize();
}

}  // namespace mediatest
