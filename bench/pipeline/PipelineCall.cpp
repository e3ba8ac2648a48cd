/*
 * Drives a group of loopback video calls in one process and measures what they cost. Start makes
 * the engine, the preview and the channels, and sets the channels sending only once all of them
 * have a transport; Stop takes this down in reverse, also after a Start that failed halfway. In
 * between, two Take snapshots go to Used for the CPU time and switches of each thread, while
 * WatchDelays polls the far-end windows and dates each new picture by the frame number drawn into
 * it. The engine is given raw pointers to windows this object owns, so the windows have to outlive
 * it.
 */
#include "PipelineCall.h"

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "KMRTypes.h"
#include "NorvelVideoEngineLib.h"
#include "camera/CameraTesting.h"
#include "qoz/qoz.h"
#include "window/WindowTesting.h"

namespace pipelinebench {
namespace {

// The front camera, "1", was added second.
constexpr int kCameraIndex = 1;
// The delay probe asks the test camera for frame counts and draw ticks by this id, so it has to be
// the camera the engine is told to open.
const char kCameraId[] = "1";
char kCamera[] = "cam_front";

// A clock that cannot be read counts as 0, which happens when a thread ends between being listed
// and being timed.
double Seconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU clock of any thread of this process, by its id: the kernel's
// per-thread scheduler clock, as pthread_getcpuclockid makes it.
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

// An ended thread has no comm file any more and gets an empty name.
std::string ThreadName(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Adds up two lines of the status file, voluntary_ctxt_switches and nonvoluntary_ctxt_switches,
// since the searched text is part of both.
uint64_t ContextSwitches(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  uint64_t total = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("ctxt_switches:") != std::string::npos) total += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
  }
  return total;
}

ThreadTimes ReadThreads() {
  ThreadTimes out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    // atoi turns the entries "." and ".." into 0, which is no thread id.
    if (tid <= 0) continue;
    out.push_back({tid, ThreadName(tid), Seconds(ThreadClock(tid)), ContextSwitches(tid)});
  }
  closedir(dir);
  return out;
}

int OnEvent(void*, int, int, int, int) { return 0; }

// Writes failure only when a call returned nonzero. Chained with ||, the steps stop at the first
// such call, so the message names that one and later calls are not made.
bool Step(int result, const char* what, std::string* failure) {
  if (result == 0) return true;
  *failure = std::string(what) + " returned " + std::to_string(result);
  return false;
}

}  // namespace

std::vector<std::vector<uint8_t>> CameraPictures(const CallShape& shape) {
  std::vector<std::vector<uint8_t>> out;
  // Two seconds of pictures, 60 at 30 fps; WatchDelays counts on the same cycle length.
  for (int n = 0; n < shape.fps * 2; ++n) {
    out.push_back(camera_testing::ReferencePicture(shape.width, shape.height, static_cast<uint32_t>(n),
                                                   kCameraIndex));
  }
  return out;
}

ThreadTimes Used(const Snapshot& before, const Snapshot& after) {
  ThreadTimes out;
  for (const ThreadTime& a : after.threads) {
    for (const ThreadTime& b : before.threads) {
      // The kernel can give an ended thread's id to a new one, so the name has to match too.
      // Threads found in only one snapshot are left out, and their time shows only in processCpu.
      if (a.tid == b.tid && a.name == b.name) {
        out.push_back({a.tid, a.name, a.seconds - b.seconds, a.switches - b.switches});
      }
    }
  }
  return out;
}

// On false, whatever was already made stays in the members, and Stop or the destructor releases
// it.
bool PipelineCall::Start(const CallShape& shape, int channels, std::string* failure) {
  // StartChannel reads the shape and the base port from the members, so both are set before any
  // channel is made.
  m_shape = shape;
  // Ports below the kernel's ephemeral range, apart for each process.
  m_nBasePort = 20000 + static_cast<int>(getpid() % 400) * 30;
  m_pEngine = CreateInstance();
  if (!m_pEngine) {
    *failure = "CreateInstance returned null";
    return false;
  }
  NorvelVideoEngineLib& e = *m_pEngine;
  // The level of a handset that is not debuggable.
  if (!Step(e.KMR_SetDebugLevel(2, nullptr), "KMR_SetDebugLevel", failure) ||
      !Step(e.KMR_Init(), "KMR_Init", failure)) {
    return false;
  }
  // Static, so the address given to the engine stays valid after Start returns.
  static int s_user;
  e.KMR_SetEventCallback(OnEvent, &s_user);
  SurfaceTestOptions counts;
  counts.keepQueued = 0;
  m_preview = WindowTestCreateSurface(counts);
  SurfaceTestOptions far = counts;
  far.keepQueued = shape.keepNewest ? 1 : 0;
  if (!Step(e.KMR_SetLocalWindowHandle(m_preview.get(), 0), "KMR_SetLocalWindowHandle", failure) ||
      !Step(e.KMR_SetInputSource(KMR_INPUT_SRC_CAMERA, kCamera, shape.fps, shape.width, shape.height),
            "KMR_SetInputSource", failure) ||
      !Step(e.KMR_SetDeviceOrientation(static_cast<unsigned char>(shape.orientation), true), "KMR_SetDeviceOrientation", failure) ||
      !Step(e.KMR_StartPreview(KMR_INPUT_SRC_CAMERA), "KMR_StartPreview", failure)) {
    return false;
  }
  m_bPreview = true;
  for (int i = 0; i < channels; ++i) {
    // The window has to be in m_far before StartChannel runs, which looks it up by the same index.
    m_far.push_back(WindowTestCreateSurface(far));
    if (!StartChannel(i, channels, failure)) return false;
  }
  // A second pass, so that each channel's peer already has its transport running when the first
  // pictures are sent.
  for (int ch : m_channels) {
    if (!Step(e.KMR_StartFDSR(ch, KMR_STATUS_SENDRECV), "KMR_StartFDSR", failure)) return false;
  }
  return true;
}

// Channels 0 and 1 call each other, 2 and 3, 4 and 5; an odd last one calls
// itself. Settings as the session adapter makes them for a video call with
// AVPF and QoS limits.
bool PipelineCall::StartChannel(int index, int channels, std::string* failure) {
  NorvelVideoEngineLib& e = *m_pEngine;
  const int ch = e.KMR_CreateChannel();
  if (ch < 0) {
    *failure = "KMR_CreateChannel returned -1";
    return false;
  }
  // Recorded at once, so that Stop deletes the channel even if a later step here fails.
  m_channels.push_back(ch);
  // With three channels, 0 gets peer 1, 1 gets peer 0, and 2 has no partner and gets itself.
  const int peer = (index % 2 == 0) ? (index + 1 < channels ? index + 1 : index) : index - 1;
  // Each channel has four port numbers and uses the first for media and the next for RTCP: from
  // base 20000, channel 1 has 20004 and 20005. The bases of neighbouring process ids are 30 apart,
  // which holds eight channels.
  const unsigned short local = static_cast<unsigned short>(m_nBasePort + 4 * index);
  const unsigned short remote = static_cast<unsigned short>(m_nBasePort + 4 * peer);
  e.KMR_SetSessionType(ch, KMR_SESSION_TYPE_DEFAULT);
  char ip[] = "127.0.0.1";
  if (!Step(e.KMR_SetRemoteIP(ch, ip), "KMR_SetRemoteIP", failure) ||
      !Step(e.KMR_SetRemotePort(ch, remote), "KMR_SetRemotePort", failure) ||
      !Step(e.KMR_SetLocalIP(ch, ip), "KMR_SetLocalIP", failure) ||
      !Step(e.KMR_SetLocalPort(ch, local), "KMR_SetLocalPort", failure) ||
      !Step(e.KMR_EnableRTCP(ch, true, 2000, 10000), "KMR_EnableRTCP", failure) ||
      !Step(e.KMR_SetRTCPRemotePort(ch, static_cast<unsigned short>(remote + 1)), "KMR_SetRTCPRemotePort",
            failure) ||
      !Step(e.KMR_SetRTCPLocalPort(ch, static_cast<unsigned short>(local + 1)), "KMR_SetRTCPLocalPort", failure)) {
    return false;
  }
  _stKMR_CodecInfo send{};
  std::snprintf(send.name, sizeof(send.name), "H264");
  send.type = KMR_CODEC_H264;
  send.payloadFormat = 105;
  send.fps = m_shape.fps;
  // As many frames as one second has, so a group of pictures lasts a second at any frame rate.
  send.gopLen = m_shape.fps;
  send.bitrate = m_shape.bitrate;
  send.imgWidth = m_shape.width;
  send.imgHeight = m_shape.height;
  send.profile = 66;
  send.level = 31;
  send.constraintInfo = 224;
  _stKMR_DecoderProfile recv{};
  recv.codec = KMR_CODEC_H264;
  // Has to equal the payload format of the send codec, because each channel receives what another
  // one, or itself, encodes.
  recv.payloadFormat = 105;
  recv.width = m_shape.width;
  recv.height = m_shape.height;
  recv.fps = m_shape.fps;
  // A fifth above the encoder's rate: 2000000 gives 2400000.
  const unsigned maxRate = static_cast<unsigned>(m_shape.bitrate * 1.2);
  // Codecs, limits and the window are all set before KMR_StartTransport, the last step of the
  // chain.
  if (!Step(e.KMR_SetSendCodec(ch, &send), "KMR_SetSendCodec", failure) ||
      !Step(e.KMR_SetRecvCodec(ch, &recv), "KMR_SetRecvCodec", failure) ||
      !Step(e.KMR_SetRemoteDisplayPosition(ch, 0, 0, m_shape.width, m_shape.height),
            "KMR_SetRemoteDisplayPosition", failure) ||
      !Step(e.KMR_SetCVOGranularity(ch, 0, 0), "KMR_SetCVOGranularity", failure) ||
      !Step(e.KMR_EnableQOS(ch, true, nullptr), "KMR_EnableQOS", failure) ||
      !Step(e.KMR_QOSConfigure(ch, maxRate, 192000, m_shape.fps, 5, KMR_VFU_PLI), "KMR_QOSConfigure", failure) ||
      !Step(e.KMR_SetAVPFType(ch, 1, 0x37), "KMR_SetAVPFType", failure) ||
      !Step(e.KMR_SetRemoteWindowHandle(ch, m_far[index].get(), 0), "KMR_SetRemoteWindowHandle", failure) ||
      !Step(e.KMR_StartTransport(ch), "KMR_StartTransport", failure)) {
    return false;
  }
  return true;
}

void PipelineCall::Wait(int ms) {
  const uint64_t end = QOZGetTickCount() + static_cast<uint64_t>(ms);
  for (uint64_t now = QOZGetTickCount(); now < end; now = QOZGetTickCount()) {
    // Sleeps at most 200 ms at a time and reads the clock again after each, so 450 ms becomes
    // about 200, 200 and 50.
    QOZSleep(static_cast<uint32_t>(end - now < 200 ? end - now : 200));
  }
}

// The values are read one after another, not at one instant. The entries of drawn follow the order
// of the channels.
Snapshot PipelineCall::Take() const {
  Snapshot s;
  s.wall = Seconds(CLOCK_MONOTONIC);
  s.processCpu = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  s.threads = ReadThreads();
  for (const auto& far : m_far) s.drawn.push_back(WindowTestGetState(far.get()).queuedTotal);
  return s;
}

// The camera frame a drawn picture shows: the newest drawn frame whose
// number, modulo the cycle of pictures drawn once, its band carries.
bool ShownFrame(const QueuedPicture& picture, uint32_t cycle, uint32_t* frame) {
  uint32_t band = 0;
  // A cycle of 0 would divide by zero below, and the buffer has to hold height rows of stride
  // bytes before the band is read from it.
  if (cycle == 0 || picture.width <= 0 || picture.height <= 0 || picture.stride < picture.width ||
      picture.bytes.size() < static_cast<size_t>(picture.stride) * picture.height ||
      !camera_testing::ReadFrameCounter(picture.bytes.data(), picture.width, picture.height, picture.stride, &band)) {
    return false;
  }
  const int produced = camera_testing::FramesProduced(kCameraId);
  if (produced <= 0) return false;
  const uint32_t newest = static_cast<uint32_t>(produced - 1);
  // Steps back from the newest frame to the last one with this band number. With cycle 60, newest
  // 125 and band 58, back is (5 + 60 - 58) % 60 = 7, giving frame 118, and 118 % 60 is 58. The
  // picture is thus taken to be less than one cycle old.
  const uint32_t back = (newest % cycle + cycle - band % cycle) % cycle;
  // Early in a run the band can point before frame 0: newest 4 and band 58 give back 6.
  if (back > newest) return false;
  *frame = newest - back;
  return true;
}

DelayFigures PipelineCall::WatchDelays(int ms) const {
  const uint32_t cycle = static_cast<uint32_t>(m_shape.fps * 2);
  std::vector<uint64_t> seen(m_far.size(), 0);
  std::vector<double> delays;
  const uint64_t end = QOZGetTickCount() + static_cast<uint64_t>(ms);
  while (QOZGetTickCount() < end) {
    for (size_t i = 0; i < m_far.size(); ++i) {
      const WindowTestState state = WindowTestGetState(m_far[i].get());
      if (state.queuedTotal == seen[i]) continue;
      // When several pictures came since the last poll, no sample is taken, but seen still catches
      // up so the next single picture counts again.
      const bool one = state.queuedTotal == seen[i] + 1;  // else the tick is of a later picture
      seen[i] = state.queuedTotal;
      const std::vector<QueuedPicture> kept = WindowTestQueued(m_far[i].get());
      uint32_t frame = 0;
      uint64_t drawn = 0;
      // The ticks are unsigned, so a draw tick later than the queue tick is turned away before the
      // subtraction could wrap.
      if (one && !kept.empty() && ShownFrame(kept.back(), cycle, &frame) &&
          camera_testing::FrameDrawTick(kCameraId, frame, &drawn) && state.lastQueueTick >= drawn) {
        delays.push_back(static_cast<double>(state.lastQueueTick - drawn));
      }
    }
    QOZSleep(1);
  }
  DelayFigures f;
  f.samples = delays.size();
  // Without samples the figures stay 0, and the division and the indexing below are not reached.
  if (delays.empty()) return f;
  std::sort(delays.begin(), delays.end());
  for (double d : delays) f.mean += d;
  f.mean /= static_cast<double>(delays.size());
  // Taken by position in the sorted list: of 10 samples, the median is the one at index 5 and p90
  // the one at index 9.
  f.median = delays[delays.size() / 2];
  f.p90 = delays[delays.size() * 9 / 10];
  f.max = delays.back();
  return f;
}

void PipelineCall::Stop() {
  // Makes a second call do nothing, as when the destructor runs after an explicit Stop.
  if (!m_pEngine) return;
  NorvelVideoEngineLib& e = *m_pEngine;
  // Each stage is finished for all channels before the next begins, so no channel still sends to a
  // peer whose transport is gone.
  for (int ch : m_channels) e.KMR_StopFDSR(ch);
  for (int ch : m_channels) e.KMR_StopTransport(ch);
  for (int ch : m_channels) e.KMR_DeleteChannel(ch);
  if (m_bPreview) e.KMR_StopPreview(KMR_INPUT_SRC_CAMERA);
  e.KMR_Terminate();
  DestroyInstance(m_pEngine);
  m_pEngine = nullptr;
  m_bPreview = false;
  m_channels.clear();
  // The windows are let go only after the engine that held their raw pointers is destroyed.
  m_far.clear();
  m_preview.clear();
}

}  // namespace pipelinebench
