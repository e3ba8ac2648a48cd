// The synthetic camera service: the camera table, injected faults, call log,
// object counts and the callback thread.
#include <pthread.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "Internal.h"
#include "qoz/qoz.h"

namespace ndkcam {
namespace {

// Holds the synthetic cameras and the switches that script them in one process-wide Service,
// locked by a single mutex. The ndkcam functions serve the camera implementation: they look up,
// claim and release cameras, ask for injected faults and record frames and requests. The
// camera_testing functions change or read that same state. Code that ends devices first collects
// strong references under the lock, then calls FailDevice once the lock is gone. Device and
// session callbacks take a separate path, through a queue with its own mutex and one detached
// thread, while object counts are plain atomics.
struct CameraEntry {
  CameraInfo info;
  // Weak, so the table never keeps a device alive: a device freed without ReleaseCamera simply
  // makes the camera claimable again.
  std::weak_ptr<DeviceState> open;
  int framesProduced = 0;
  // Platform tick of the last frames drawn, by frame number modulo the size.
  std::array<std::pair<uint32_t, uint64_t>, 256> drawTicks{};
  // Not cleared by ClaimCamera, so it survives closing and reopening and goes away only with the
  // entry.
  camera_testing::RequestSettings lastRequest;
};

struct FaultEntry {
  int status = 0;
  int times = 0;  // -1: until cleared
};

struct Service {
  std::mutex mutex;  // guards everything below
  std::vector<CameraEntry> cameras;
  // Indexes are not reused after a removal: with defaults 0 and 1, removing one and adding another
  // camera gives index 2. Only AddDefaults starts again at 0.
  int nextIndex = 0;
  std::map<Op, FaultEntry> faults;
  std::map<Op, int> calls;
  std::vector<std::string> callLog;
  uint32_t openDelay = 0;
  bool withholdClosed = false;

  Service() { AddDefaults(); }
  // Caller holds the mutex, except in the constructor. Clearing the table loses the references to
  // open devices, so collect them first, as Reset does.
  void AddDefaults() {
    cameras.clear();
    nextIndex = 0;
    Add({"0", ACAMERA_LENS_FACING_BACK, 90, false});
    Add({"1", ACAMERA_LENS_FACING_FRONT, 270, false});
  }
  bool Add(const camera_testing::CameraConfig& config) {
    // Refused configurations return before nextIndex moves, so they use up no index.
    if (config.id.empty()) return false;
    for (auto& c : cameras) {
      if (c.info.config.id == config.id) return false;
    }
    CameraEntry entry;
    entry.info.config = config;
    entry.info.index = nextIndex++;
    cameras.push_back(entry);
    return true;
  }
  // The pointer goes into the vector and is valid only while the mutex is held, since adding or
  // erasing can move entries.
  CameraEntry* Find(const std::string& id) {
    for (auto& c : cameras) {
      if (c.info.config.id == id) return &c;
    }
    return nullptr;
  }
};

Service& TheService() {
  static Service* service = new Service();  // lives for the process
  return *service;
}

// Changed without the service lock and left alone by Reset, because objects that still exist must
// stay counted until they are freed.
std::atomic<int> g_live[kLiveKinds];
std::atomic<int> g_dropped{0};
std::atomic<int> g_predrawn{0};  // pictures in a stream's cycle, 0: draw every frame

// Chooses the error family Fault uses when no status was given; an operation not listed here gets
// the camera error.
bool IsMediaOp(Op op) {
  return op == Op::kReaderNew || op == Op::kReaderGetWindow || op == Op::kReaderSetListener ||
         op == Op::kAcquireImage;
}

// One thread runs every device and session callback, in the order posted.
class CallbackThread {
 public:
  CallbackThread() : m_thread([this] { Run(); }) {
    pthread_setname_np(m_thread.native_handle(), "CameraCallback");
    // Must be read before detach, which clears the thread's id. Nothing can be posted until the
    // constructor is done, so callbacks always see m_id set.
    m_id = m_thread.get_id();
    m_thread.detach();  // lives for the process
  }

  void Post(uint64_t device, std::function<void()> callback, bool cleanup) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_queue.push_back({device, std::move(callback), cleanup});
    }
    m_wake.notify_all();
  }

  // The device must not be 0, which m_running uses for none. Off the callback thread this also
  // waits for clean-ups; on it, waiting would mean waiting for itself, so the queue is pruned
  // instead.
  void Drain(uint64_t device) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (std::this_thread::get_id() == m_id) {
      for (auto it = m_queue.begin(); it != m_queue.end();) {
        // With a callback and a clean-up of device 7 and a callback of device 9 queued, draining 7
        // leaves the last two, in order. Captures of erased callbacks are destroyed under m_mutex,
        // so their destructors must not post.
        it = (it->device == device && !it->cleanup) ? m_queue.erase(it) : it + 1;
      }
      return;
    }
    m_idle.wait(lock, [&] {
      // The running item has already left the queue, so looking at the queue alone would miss it.
      if (m_running == device) return false;
      for (auto& item : m_queue) {
        if (item.device == device) return false;
      }
      return true;
    });
  }

 private:
  struct Item {
    uint64_t device;
    std::function<void()> callback;
    bool cleanup;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_wake.wait(lock, [&] { return !m_queue.empty(); });
      Item item = std::move(m_queue.front());
      m_queue.pop_front();
      m_running = item.device;
      // Run unlocked, so that the callback can itself post or drain.
      lock.unlock();
      item.callback();
      lock.lock();
      m_running = 0;
      m_idle.notify_all();
    }
  }

  std::mutex m_mutex;  // guards the queue and m_running
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<Item> m_queue;
  uint64_t m_running = 0;  // device whose callback runs now, 0: none
  std::thread m_thread;
  std::thread::id m_id;
};

CallbackThread& Callbacks() {
  static CallbackThread* thread = new CallbackThread();  // lives for the process
  return *thread;
}

}  // namespace

int Fault(Op op) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Counted before the fault is looked up, so calls that are made to fail count too.
  ++s.calls[op];
  auto it = s.faults.find(op);
  if (it == s.faults.end() || it->second.times == 0) return 0;
  // With times 2 the next two calls fail and the entry then rests at 0, doing nothing; -1 is never
  // lowered.
  if (it->second.times > 0) --it->second.times;
  if (it->second.status != 0) return it->second.status;
  return IsMediaOp(op) ? static_cast<int>(AMEDIA_ERROR_UNKNOWN) : static_cast<int>(ACAMERA_ERROR_UNKNOWN);
}

void LogCall(const char* name) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The cap bounds memory: once it is reached, further names are left out until the log is
  // cleared.
  if (s.callLog.size() < 100000) s.callLog.emplace_back(name);
}

void LiveAdd(LiveKind kind, int delta) { g_live[kind].fetch_add(delta); }

void PostCallback(uint64_t device, std::function<void()> callback, bool cleanup) {
  Callbacks().Post(device, std::move(callback), cleanup);
}
void DrainCallbacks(uint64_t device) { Callbacks().Drain(device); }

bool FindCamera(const char* id, CameraInfo* info) {
  if (!id) return false;
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  CameraEntry* c = s.Find(id);
  if (!c) return false;
  if (info) *info = c->info;
  return true;
}

std::vector<std::string> CameraIds() {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<std::string> ids;
  for (auto& c : s.cameras) ids.push_back(c.info.config.id);
  return ids;
}

bool ClaimCamera(const std::string& id, const std::shared_ptr<DeviceState>& device) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  CameraEntry* c = s.Find(id);
  // Check and claim happen under one lock, so two threads opening the same camera cannot both
  // succeed.
  if (!c || c->open.lock()) return false;
  c->open = device;
  c->framesProduced = 0;
  // Tick 0 marks an empty slot, which keeps FrameDrawTick from answering with frames of the
  // previous device.
  c->drawTicks.fill({0, 0});
  return true;
}

void ReleaseCamera(const std::string& id, const DeviceState* device) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  CameraEntry* c = s.Find(id);
  // A late release by an old device must not close the camera for a newer one that has claimed the
  // same id.
  if (c && c->open.lock().get() == device) c->open.reset();
}

std::shared_ptr<DeviceState> OpenDevice(const std::string& id) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  CameraEntry* c = s.Find(id);
  return c ? c->open.lock() : nullptr;
}

uint32_t OpenDelay() {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.openDelay;
}

bool SessionClosedWithheld() {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.withholdClosed;
}

void RecordFrame(const std::string& id, uint32_t frame) {
  // Taken before locking, so that waiting for the mutex does not shift the recorded time.
  const uint64_t tick = QOZGetTickCount();
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CameraEntry* c = s.Find(id)) {
    ++c->framesProduced;
    // Frame 300 lands in slot 44 and replaces frame 44.
    c->drawTicks[frame % c->drawTicks.size()] = {frame, tick};
  }
}

void RecordRequest(const std::string& id, const camera_testing::RequestSettings& settings) {
  Service& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (CameraEntry* c = s.Find(id)) c->lastRequest = settings;
}

void CountDropped() { g_dropped.fetch_add(1); }

int PredrawnPictures() { return g_predrawn.load(); }

}  // namespace ndkcam

namespace camera_testing {

using ndkcam::TheService;

void Reset() {
  auto& s = TheService();
  std::vector<std::shared_ptr<ndkcam::DeviceState>> gone;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& c : s.cameras) {
      if (auto d = c.open.lock()) gone.push_back(d);
    }
    s.AddDefaults();
    s.faults.clear();
    s.calls.clear();
    s.callLog.clear();
    s.openDelay = 0;
    s.withholdClosed = false;
  }
  // Called without the lock, since the functions here take the same non-recursive mutex and
  // FailDevice must be free to use them.
  for (auto& d : gone) ndkcam::FailDevice(d, 0);
  // Cleared after the devices have failed, so drops counted up to then do not carry over.
  ndkcam::g_dropped.store(0);
  ndkcam::g_predrawn.store(0);
  SetYuvLayout(YuvLayout::kNv21, 0);
}

void SetPredrawnPictures(int count) { ndkcam::g_predrawn.store(count > 0 ? count : 0); }

void ClearCameras() {
  auto& s = TheService();
  std::vector<std::shared_ptr<ndkcam::DeviceState>> gone;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& c : s.cameras) {
      if (auto d = c.open.lock()) gone.push_back(d);
    }
    // Unlike Reset, this keeps the faults, counts, log and nextIndex.
    s.cameras.clear();
  }
  for (auto& d : gone) ndkcam::FailDevice(d, 0);
}

bool AddCamera(const CameraConfig& config) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.Add(config);
}

bool RemoveCamera(const std::string& id) {
  auto& s = TheService();
  std::shared_ptr<ndkcam::DeviceState> open;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    bool found = false;
    for (auto it = s.cameras.begin(); it != s.cameras.end(); ++it) {
      if (it->info.config.id == id) {
        // Taken before the erase, which destroys the weak reference along with the entry.
        open = it->open.lock();
        s.cameras.erase(it);
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  if (open) ndkcam::FailDevice(open, 0);
  return true;
}

void FailCall(Op op, int status, int times) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces any earlier fault of the operation. Status 0 asks for the generic error, and times 0
  // disarms it.
  s.faults[op] = {status, times};
}

void ClearFailures() {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.faults.clear();
}

int CallCount(Op op) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.calls.find(op);
  return it == s.calls.end() ? 0 : it->second;
}

void SetOpenDelay(uint32_t ms) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.openDelay = ms;
}

void WithholdSessionClosed(bool withhold) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.withholdClosed = withhold;
}

bool Disconnect(const std::string& id) {
  auto device = ndkcam::OpenDevice(id);
  if (!device) return false;
  ndkcam::FailDevice(device, 0);
  return true;
}

bool RaiseDeviceError(const std::string& id, int error) {
  auto device = ndkcam::OpenDevice(id);
  if (!device) return false;
  // FailDevice reads 0 as a disconnection, so an error of 0 is passed as -1.
  ndkcam::FailDevice(device, error == 0 ? -1 : error);
  return true;
}

bool IsOpen(const std::string& id) { return ndkcam::OpenDevice(id) != nullptr; }

RequestSettings LastRequest(const std::string& id) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* c = s.Find(id);
  return c ? c->lastRequest : RequestSettings{};
}

bool FrameDrawTick(const std::string& id, uint32_t frame, uint64_t* tick) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* c = s.Find(id);
  if (!c || !tick) return false;
  const auto& entry = c->drawTicks[frame % c->drawTicks.size()];
  // The slot may hold a later frame, as 300 does when 44 is asked for. An untouched slot 0 also
  // matches frame 0, hence the tick test.
  if (entry.first != frame || entry.second == 0) return false;
  *tick = entry.second;
  return true;
}

int FramesProduced(const std::string& id) {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto* c = s.Find(id);
  return c ? c->framesProduced : 0;
}

int FramesDropped() { return ndkcam::g_dropped.load(); }

std::vector<std::string> CallLog() {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.callLog;
}

void ClearCallLog() {
  auto& s = TheService();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.callLog.clear();
}

LiveObjects Live() {
  using namespace ndkcam;
  // The counters are loaded one by one, so the result is a consistent snapshot only while no other
  // thread creates or frees objects.
  LiveObjects l;
  l.managers = g_live[kManagers].load();
  l.idLists = g_live[kIdLists].load();
  l.metadata = g_live[kMetadata].load();
  l.devices = g_live[kDevices].load();
  l.sessions = g_live[kSessions].load();
  l.outputs = g_live[kOutputs].load();
  l.containers = g_live[kContainers].load();
  l.requests = g_live[kRequests].load();
  l.targets = g_live[kTargets].load();
  l.readers = g_live[kReaders].load();
  l.images = g_live[kImages].load();
  return l;
}

}  // namespace camera_testing
