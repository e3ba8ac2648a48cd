// Helpers of the control manager's media tests: a recording encoder behind
// the sender's factory, peers that read the control manager's and the
// sender's state, a log and event recorder, and test files.
#ifndef TESTS_CONTROLMGR_MEDIA_MEDIATESTSUPPORT_H
#define TESTS_CONTROLMGR_MEDIA_MEDIATESTSUPPORT_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CEncoder.h"
#include "ControlManager.h"
#include "LocalSender.h"

class CControlManagerTestPeer {
public:
    static int CamOrientIndex(CControlManager& c) { return c.m_nCamOrientIndex; }
    static int PreviewRotation(CControlManager& c) { return c.m_nPreviewRotation; }
    static int StillRotation(CControlManager& c) { return c.m_nStillImageRotation; }
    static int DeviceOrientation(CControlManager& c) { return c.m_nDeviceOrientation; }
    static int CVOOn(CControlManager& c) { return c.m_nCVOOn; }
    static void SetInputSize(CControlManager& c, int w, int h) {
        c.m_nInputWidth = w;
        c.m_nInputHeight = h;
    }
    static int InputWidth(CControlManager& c) { return c.m_nInputWidth; }
    static int InputHeight(CControlManager& c) { return c.m_nInputHeight; }
    static bool CameraCapturing(CControlManager& c) { return c.m_bCameraCapturing; }
    static bool PreviewStarted(CControlManager& c) { return c.m_bPreviewStarted; }
    static bool CameraInitialized(CControlManager& c) { return c.m_bCameraInitialized; }
    static bool HasScreenCapture(CControlManager& c) { return c.m_pScreenCapture != nullptr; }
    static ReplaceImageControl& StillImage(CControlManager& c) { return c.m_ReplaceImage; }
};

class CLocalSenderTestPeer {
public:
    static int SkipCount(CLocalSender& s) { return s.m_nFrameSkipCount.load(); }
    static bool AllowVireoDn(CLocalSender& s, int ch) { return s.m_NetSender[ch]->m_bAllowVireoDn.load(); }
    static bool CVO(CLocalSender& s, int ch) { return s.m_NetSender[ch]->m_bCVO.load(); }
    static _stKMR_CodecInfo Codec(CLocalSender& s, int ch) { return s.m_NetSender[ch]->GetCodecInfo(); }
};

namespace mediatest {

struct Call {
    std::string what;
    int a;
    int b;
};

struct Frame {
    std::vector<uint8_t> bytes;
    uint8_t cvo;
};

// Encoder of every sender record made while the factory is installed.
class RecordingEncoder : public CEncoder {
public:
    int Init(_stKMR_CodecInfo info) override;
    int DeInit() override;
    int EncodeFrame(_stInFrame frame, _stOutFrame* out, int forceI) override;
    int SetFps(unsigned int fps) override { return Note("fps", static_cast<int>(fps)); }
    int SetBps(int bps) override { return Note("bps", bps); }
    int SetForceIFrame() override { return Note("iframe", 0); }
    int SetResolution(unsigned int w, unsigned int h) override;
    int SetGop(int gop) override { return Note("gop", gop); }
    int setFpSendData(void*) override { return 0; }
    int GetCodecParamInfo(_stKMR_CodecInfo* out) override;
    int applyRotation(int) override { return 0; }
    int EnableRecording(int, RecordingDataCallback cb, void*) override { return Note("record", cb != nullptr); }
    int DisableRecording() override { return Note("unrecord", 0); }
    int RestartEncoder() override { return Note("restart", 0); }
    bool IsEncoderReady() override;
    void SetCVOGranularity(bool on) override { Note("cvo", on ? 1 : 0); }
    void SetLongTermLossLevel(int level) override { Note("loss", level); }

    std::vector<Call> Calls();
    void ClearCalls();
    // Waits (bounded, generously: a hang guard) for n encoded frames.
    bool WaitFrames(size_t n);
    std::vector<Frame> Frames();

    static CEncoder* Create() { return new RecordingEncoder(); }

private:
    int Note(const char* what, int a, int b = 0);
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
    std::vector<Frame> m_frames;
    _stKMR_CodecInfo m_info{};
    bool m_ready = false;
};

RecordingEncoder* EncoderOf(CControlManager& cm, int channel);
_stKMR_CodecInfo Codec(int width, int height, int fps);
// Creates a channel whose sender runs a recording encoder at the size.
int StartSendingChannel(CControlManager& cm, int width, int height, int fps);
// Stops the channel's sender and deletes the channel.
void StopSendingChannel(CControlManager& cm, int channel);

// Every engine log line written while it lives (debug level 4).
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    int Count(const std::string& text) const;
    bool Has(const std::string& text) const { return Count(text) > 0; }
};

// Engine events as the client's callback sees them.
class EventRecorder {
public:
    static int Callback(void* user, int event, int channel, int p1, int p2);
    std::vector<int> Events();
    int Count(int event);
    void Clear();

private:
    std::mutex m_lock;
    std::vector<int> m_events;
};

// A scratch directory removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

// Writes a JPEG of a flat colour; true when written.
bool WriteJpeg(const std::string& path, int width, int height, uint8_t r, uint8_t g, uint8_t b);

// The platform layer and the recording factory for one test.
class MediaTestEnvironment {
public:
    MediaTestEnvironment();
    ~MediaTestEnvironment();
};

}  // namespace mediatest

#endif  // TESTS_CONTROLMGR_MEDIA_MEDIATESTSUPPORT_H
