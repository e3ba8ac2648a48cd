// One engine with N channels that call each other on loopback, fed by the
// synthetic camera and drawing into windows that keep only counts; and the
// per-thread CPU clocks of the process, read at two moments.
#ifndef BENCH_PIPELINE_PIPELINECALL_H
#define BENCH_PIPELINE_PIPELINECALL_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "window/Surface.h"

class NorvelVideoEngineLib;

namespace pipelinebench {

struct CallShape {
  int width = 1280;
  int height = 720;
  int fps = 30;
  int bitrate = 2000000;  // the encoder's bit rate
  // Device orientation: 1, held sideways, sends the landscape camera
  // picture as it is; 0 (upright) turns it into a letterboxed portrait.
  int orientation = 1;
  // The far-end windows keep their newest picture, for the delay probe (a
  // copy per drawn frame: CPU figures of such a run are not the engine's).
  bool keepNewest = false;
};

// Capture-to-window delays of the pictures drawn, in ms.
struct DelayFigures {
  size_t samples = 0;
  double mean = 0, median = 0, p90 = 0, max = 0;
};

// The camera's pictures as the encoder gets them (NV12), one cycle.
std::vector<std::vector<uint8_t>> CameraPictures(const CallShape& shape);

struct ThreadTime {
  pid_t tid = 0;
  std::string name;
  double seconds = 0;  // CPU time
  uint64_t switches = 0;  // times it gave up or lost the processor
};
using ThreadTimes = std::vector<ThreadTime>;

struct Snapshot {
  double wall = 0;        // s, monotonic
  double processCpu = 0;  // s, every thread of the process, ended ones included
  ThreadTimes threads;    // the threads alive at the moment
  std::vector<uint64_t> drawn;  // pictures queued to each far-end window
};

// CPU time each thread alive at both moments used in between.
ThreadTimes Used(const Snapshot& before, const Snapshot& after);

class PipelineCall {
 public:
  ~PipelineCall() { Stop(); }
  // Engine, camera and preview, then every channel sending and receiving.
  bool Start(const CallShape& shape, int channels, std::string* failure);
  // Waits ms on the platform clock.
  void Wait(int ms);
  Snapshot Take() const;
  // Watches the far-end windows for ms (platform clock): for each newly
  // drawn picture, the tick it was queued at less the tick the camera drew
  // the frame it shows (read from its band). Needs keepNewest.
  DelayFigures WatchDelays(int ms) const;
  void Stop();

 private:
  bool StartChannel(int index, int channels, std::string* failure);

  CallShape m_shape;
  NorvelVideoEngineLib* m_pEngine = nullptr;
  bool m_bPreview = false;
  std::vector<int> m_channels;
  android::sp<android::Surface> m_preview;
  std::vector<android::sp<android::Surface>> m_far;
  int m_nBasePort = 0;
};

}  // namespace pipelinebench

#endif  // BENCH_PIPELINE_PIPELINECALL_H
