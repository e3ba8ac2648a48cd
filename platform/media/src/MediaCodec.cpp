// The codec core: states, the input and output buffer queues, the blocking
// dequeues on the platform clock and the hand-over to the codec's looper,
// where the backend codes one input at a time. Output back-pressure: while
// produced output waits for a free output buffer no further input is taken.
#include "media/MediaCodec.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "CodecBackend.h"
#include "Settings.h"
#include "media/MediaCodecList.h"
#include "qoz/qoz.h"

namespace android {
namespace media_internal {

// Clients call in from their own threads while pump runs on the looper. Queue state moves under
// m_lock, but backend calls and output copies run without it. m_busy marks those stretches, and
// whoever clears the queues or drops the backend must first wait for it to fall. An input goes
// from m_freeInputs to m_heldInputs to m_work and back. Output goes from m_pending to m_ready to
// m_heldOutputs, and its index then returns to m_freeOutputs.
class CodecCore : public std::enable_shared_from_this<CodecCore> {
 public:
  CodecCore(const Component& component, const sp<ALooper>& looper);
  ~CodecCore();

  status_t configure(const sp<AMessage>& format, bool hasSurface, uint32_t flags);
  status_t start();
  status_t stop();
  status_t release();
  status_t flush();
  status_t getBuffers(bool input, Vector<sp<MediaCodecBuffer>>* buffers);
  status_t getFormat(bool input, sp<AMessage>* format);
  status_t dequeueInput(size_t* index, int64_t timeoutUs);
  status_t queueInput(size_t index, size_t offset, size_t size, int64_t ptsUs, uint32_t flags);
  status_t dequeueOutput(size_t* index, size_t* offset, size_t* size, int64_t* ptsUs,
                         uint32_t* flags, int64_t timeoutUs);
  status_t releaseOutput(size_t index);
  status_t setParameters(const sp<AMessage>& params, bool idrRequest);
  const Component& component() const { return m_component; }
  bool released() const;

 private:
  // configure leads from kUninitialized to kConfigured, start to kStarted, and stop back to
  // kUninitialized, so a stopped codec has to be configured again. Nothing leads out of kReleased.
  enum class State { kUninitialized, kConfigured, kStarted, kReleased };
  // The index, range, time and flags count for kInput only. Parameter changes share the queue with
  // inputs, so they reach the backend in the order the client made the calls.
  struct Work {
    enum Kind { kInput, kParams, kSync } kind;
    size_t index;
    size_t offset;
    size_t size;
    int64_t ptsUs;
    uint32_t flags;
    sp<AMessage> params;
  };
  // An event for dequeueOutput. kFormat uses only format, kBuffersChanged uses no field, and
  // kBuffer uses the rest.
  struct Ready {
    enum Kind { kBuffer, kFormat, kBuffersChanged } kind;
    size_t index;
    size_t size;
    int64_t ptsUs;
    uint32_t flags;
    sp<AMessage> format;
  };

  // Events that waiters are owed. They are set only once m_lock is down, so
  // that a woken client does not run straight into the held lock (and on a
  // single core, hand the processor back and forth for it).
  struct Wake {
    bool input = false;
    bool output = false;
  };
  // Under m_lock: claims the next pump for the caller, who posts it with
  // postPump once the lock is down; null when one is posted already.
  sp<ALooper> claimPump();
  // Call without m_lock, because a failed post takes the lock itself.
  void postPump(const sp<ALooper>& looper);
  void unlockAndWake(std::unique_lock<std::mutex>& lock, Wake* wake);
  void pump();
  // Enters and leaves with the lock held but may drop it in between, so callers must test m_state
  // again afterwards.
  void placeOutputs(std::unique_lock<std::mutex>& lock, Wake* wake);
  void waitIdle(std::unique_lock<std::mutex>& lock);
  void resetQueues();
  // Waits on event until ready() or the time-out; false on time-out.
  template <typename ReadyFn>
  bool waitFor(std::unique_lock<std::mutex>& lock, QOZHANDLE event, int64_t timeoutUs,
               ReadyFn ready);

  const Component m_component;
  const QOZHANDLE m_inputEvent;   // set when an input buffer comes free
  const QOZHANDLE m_outputEvent;  // set when output is ready

  mutable std::mutex m_lock;  // guards every member below
  std::condition_variable m_idle;
  bool m_busy = false;  // the looper works without the lock
  // At most one posted pump waits to begin; pump clears this as it starts.
  bool m_pumpPosted = false;
  State m_state = State::kUninitialized;
  sp<ALooper> m_looper;
  std::unique_ptr<CodecBackend> m_backend;
  sp<AMessage> m_inputFormat;
  // Follows what the client has dequeued, not what the backend has produced.
  sp<AMessage> m_outputFormat;
  std::vector<sp<MediaCodecBuffer>> m_inputs;
  std::vector<sp<MediaCodecBuffer>> m_outputs;
  // Free buffers, the one freed last first: its memory is likely still in
  // the cache when it is written again.
  std::deque<size_t> m_freeInputs;
  std::deque<size_t> m_freeOutputs;
  // queueInput accepts only indexes in this set, which keeps a buffer from being queued twice.
  std::set<size_t> m_heldInputs;   // dequeued by the client
  std::set<size_t> m_heldOutputs;  // dequeued by the client
  std::deque<Work> m_work;
  // Output with no buffer yet. pump takes new work only when this is empty, so it holds what a
  // single input produced at most.
  std::deque<CodecOutput> m_pending;
  std::deque<Ready> m_ready;
};

CodecCore::CodecCore(const Component& component, const sp<ALooper>& looper)
    : m_component(component),
      m_inputEvent(QOZCreateEventEx(__FILE__, __LINE__)),
      m_outputEvent(QOZCreateEventEx(__FILE__, __LINE__)),
      m_looper(looper) {
  CountCodec(1);
}

// release comes first because it still sets both events.
CodecCore::~CodecCore() {
  release();
  QOZDeleteEvent(m_inputEvent);
  QOZDeleteEvent(m_outputEvent);
}

bool CodecCore::released() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_state == State::kReleased;
}

// The wait gives up m_lock, so the looper can come back, clear m_busy and notify.
void CodecCore::waitIdle(std::unique_lock<std::mutex>& lock) {
  m_idle.wait(lock, [this] { return !m_busy; });
}

// The predicate runs under the lock, which is dropped just for the wait itself. A negative
// time-out waits without end. Zero tests once and returns.
template <typename ReadyFn>
bool CodecCore::waitFor(std::unique_lock<std::mutex>& lock, QOZHANDLE event, int64_t timeoutUs,
                        ReadyFn ready) {
  const uint64_t start = QOZGetTickCount();
  // Rounds up to whole milliseconds so that a short wait does not become a poll: 1500 us gives
  // (1500 + 999) / 1000 = 2 ms, and 1 us gives 1 ms.
  const uint64_t limitMs = timeoutUs < 0 ? 0 : static_cast<uint64_t>((timeoutUs + 999) / 1000);
  while (!ready()) {
    uint32_t waitMs = QOZ_WAIT_FOREVER;
    if (timeoutUs >= 0) {
      // Taken anew on each pass, so a wake-up that finds nothing ready does not extend the total
      // wait.
      uint64_t elapsed = QOZGetTickCount() - start;
      if (elapsed >= limitMs) return false;
      // The cap keeps the narrowing to 32 bits from wrapping a long wait into a short one.
      waitMs = static_cast<uint32_t>(std::min<uint64_t>(limitMs - elapsed, 0xFFFFFFFEu));
    }
    lock.unlock();
    QOZWaitEventTimeoutEx(event, waitMs, __FILE__, __LINE__);
    lock.lock();
  }
  return true;
}

status_t CodecCore::configure(const sp<AMessage>& format, bool hasSurface, uint32_t flags) {
  // Logged before any check, so refused configurations show up in the log too.
  if (format) RecordConfigure(m_component.name, format);
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kUninitialized) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(media_testing::Call::kConfigure, &injected)) return injected;
  // Neither a surface nor a crypto object is supported; MediaCodec::configure folds both into
  // hasSurface.
  if (!format || hasSurface) return BAD_VALUE;
  AString mime;
  if (!format->findString("mime", &mime) || !mime.equalsIgnoreCase(m_component.mime.c_str())) {
    return BAD_VALUE;
  }
  int64_t encoder = 0;
  FindNumber(*format, "encoder", &encoder);
  // Either the format key or bit 0 of flags asks for an encoder, and the answer must match the
  // component. An encoder given neither is refused, and so is a decoder given one of them.
  if ((encoder == 1 || (flags & 1)) != m_component.encoder) return BAD_VALUE;
  // Stays local until its configure succeeds, so a refused format leaves the core unconfigured and
  // the client may try another.
  std::unique_ptr<CodecBackend> backend = MakeBackend(m_component.engine);
  InputLayout layout;
  sp<AMessage> outputFormat;
  status_t status = backend ? backend->configure(*format, &layout, &outputFormat) : NO_MEMORY;
  if (status != OK) return status;
  m_backend = std::move(backend);
  // A copy, so that later edits to the client's message do not reach the codec.
  m_inputFormat = format->dup();
  m_outputFormat = outputFormat;
  m_inputs.clear();
  m_outputs.clear();
  // The backend decides how many buffers there are and how large, so they can be made only after
  // it has accepted the format.
  for (size_t i = 0; i < layout.count; ++i) {
    m_inputs.push_back(new MediaCodecBuffer(layout.bufferFormat, layout.capacity));
  }
  for (size_t i = 0; i < layout.outputCount; ++i) {
    m_outputs.push_back(new MediaCodecBuffer(outputFormat, layout.outputCapacity));
  }
  m_state = State::kConfigured;
  return OK;
}

// Makes every buffer free again and drops queued work and output. Indexes the client still holds
// are void from here on: queueing or releasing one gives BAD_INDEX until it is dequeued again.
// Must not run while m_busy is set, since the looper is then using a buffer or the backend.
void CodecCore::resetQueues() {
  m_work.clear();
  m_pending.clear();
  m_ready.clear();
  m_heldInputs.clear();
  m_heldOutputs.clear();
  m_freeInputs.clear();
  m_freeOutputs.clear();
  for (size_t i = 0; i < m_inputs.size(); ++i) m_freeInputs.push_back(i);
  for (size_t i = 0; i < m_outputs.size(); ++i) m_freeOutputs.push_back(i);
}

status_t CodecCore::start() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kConfigured) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(media_testing::Call::kStart, &injected)) return injected;
  // Set aside because resetQueues would clear them. No input can be among them, as queueInput
  // needs kStarted.
  std::deque<Work> early;
  early.swap(m_work);  // parameters set between configure and start
  resetQueues();
  m_work.swap(early);
  // Must precede claimPump, which hands out nothing in another state.
  m_state = State::kStarted;
  sp<ALooper> looper = claimPump();
  lock.unlock();
  postPump(looper);
  return OK;
}

status_t CodecCore::stop() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kConfigured && m_state != State::kStarted) return INVALID_OPERATION;
  // Changed before the wait, so the pump stops after its current step instead of working through
  // the queue.
  m_state = State::kUninitialized;
  // The looper may be inside the backend, which is destroyed just below.
  waitIdle(lock);
  resetQueues();
  m_backend.reset();
  lock.unlock();
  // Wakes a client blocked in a dequeue; it sees the new state and returns INVALID_OPERATION.
  QOZSetEvent(m_inputEvent);
  QOZSetEvent(m_outputEvent);
  return OK;
}

status_t CodecCore::release() {
  sp<ALooper> looper;
  {
    std::unique_lock<std::mutex> lock(m_lock);
    // Makes repeated calls harmless: MediaCodec's destructor and the core's own both come here,
    // yet the live count goes down once.
    if (m_state == State::kReleased) return OK;
    m_state = State::kReleased;
    waitIdle(lock);
    resetQueues();
    m_backend.reset();
    looper = std::move(m_looper);
  }
  CountCodec(-1);
  QOZSetEvent(m_inputEvent);
  QOZSetEvent(m_outputEvent);
  looper.clear();  // outside the lock: the last reference joins its thread
  return OK;
}

// The codec stays started with the same buffers, and the client goes on by dequeuing afresh. The
// backend is flushed after the queues are cleared and while the looper is idle.
status_t CodecCore::flush() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kStarted) return INVALID_OPERATION;
  waitIdle(lock);
  resetQueues();
  if (m_backend) m_backend->flush();
  return OK;
}

// Gives a snapshot of the buffer list. placeOutputs may replace an output buffer by a larger one,
// so the client has to fetch the list again after INFO_OUTPUT_BUFFERS_CHANGED.
status_t CodecCore::getBuffers(bool input, Vector<sp<MediaCodecBuffer>>* buffers) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_state != State::kStarted || !buffers) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(input ? media_testing::Call::kGetInputBuffers
                        : media_testing::Call::kGetOutputBuffers,
                  &injected)) {
    return injected;
  }
  buffers->clear();
  for (const sp<MediaCodecBuffer>& b : input ? m_inputs : m_outputs) buffers->add(b);
  return OK;
}

// Hands out a copy, or an empty message when there is no format yet.
status_t CodecCore::getFormat(bool input, sp<AMessage>* format) {
  std::lock_guard<std::mutex> guard(m_lock);
  if ((m_state != State::kConfigured && m_state != State::kStarted) || !format) {
    return INVALID_OPERATION;
  }
  const sp<AMessage>& f = input ? m_inputFormat : m_outputFormat;
  *format = f ? f->dup() : sp<AMessage>(new AMessage());
  return OK;
}

status_t CodecCore::dequeueInput(size_t* index, int64_t timeoutUs) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kStarted || !index) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(media_testing::Call::kDequeueInput, &injected)) return injected;
  // Leaving kStarted also ends the wait, so stop and release do not leave a client blocked.
  bool got = waitFor(lock, m_inputEvent, timeoutUs,
                     [this] { return m_state != State::kStarted || !m_freeInputs.empty(); });
  // Tested before got, because waitFor returns true for a state change as well, when there may be
  // no free buffer to take.
  if (m_state != State::kStarted) return INVALID_OPERATION;
  if (!got) return WOULD_BLOCK;
  *index = m_freeInputs.front();
  m_freeInputs.pop_front();
  m_heldInputs.insert(*index);
  // Clears the range left over from the buffer's last use.
  m_inputs[*index]->setRange(0, 0);
  return OK;
}

status_t CodecCore::queueInput(size_t index, size_t offset, size_t size, int64_t ptsUs,
                               uint32_t flags) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kStarted) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(media_testing::Call::kQueueInput, &injected)) return injected;
  if (m_heldInputs.count(index) == 0) return BAD_INDEX;
  // Checked before the index leaves m_heldInputs, so after a bad range the client still owns the
  // buffer and can queue it again.
  if (m_inputs[index]->setRange(offset, size) != OK) return BAD_VALUE;
  m_heldInputs.erase(index);
  m_work.push_back({Work::kInput, index, offset, size, ptsUs, flags, nullptr});
  sp<ALooper> looper = claimPump();
  lock.unlock();
  postPump(looper);
  return OK;
}

status_t CodecCore::dequeueOutput(size_t* index, size_t* offset, size_t* size, int64_t* ptsUs,
                                  uint32_t* flags, int64_t timeoutUs) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kStarted || !index) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(media_testing::Call::kDequeueOutput, &injected)) return injected;
  bool got = waitFor(lock, m_outputEvent, timeoutUs,
                     [this] { return m_state != State::kStarted || !m_ready.empty(); });
  if (m_state != State::kStarted) return INVALID_OPERATION;
  if (!got) return WOULD_BLOCK;
  Ready r = m_ready.front();
  m_ready.pop_front();
  // The two information events return without touching the output arguments and use up no buffer.
  switch (r.kind) {
    case Ready::kFormat:
      // Taken over only now, so getOutputFormat describes the buffers the client dequeues next,
      // even if the backend is already further on.
      m_outputFormat = r.format;
      return INFO_FORMAT_CHANGED;
    case Ready::kBuffersChanged:
      return INFO_OUTPUT_BUFFERS_CHANGED;
    case Ready::kBuffer:
      break;
  }
  m_heldOutputs.insert(r.index);
  *index = r.index;
  if (offset) *offset = 0;
  if (size) *size = r.size;
  if (ptsUs) *ptsUs = r.ptsUs;
  if (flags) *flags = r.flags;
  return OK;
}

status_t CodecCore::releaseOutput(size_t index) {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kStarted) return INVALID_OPERATION;
  // Zero erased means the client does not hold this index, for example on a second release.
  if (m_heldOutputs.erase(index) == 0) return BAD_INDEX;
  m_freeOutputs.push_front(index);
  // The looper needs the buffer only for output that waits for one; else it
  // is idle or busy with work it will finish anyway.
  sp<ALooper> looper = m_pending.empty() ? nullptr : claimPump();
  lock.unlock();
  postPump(looper);
  return OK;
}

status_t CodecCore::setParameters(const sp<AMessage>& params, bool idrRequest) {
  sp<AMessage> record = params;
  // A key-frame request has no message of its own; this one is made so that it appears in the
  // parameter log.
  if (idrRequest) {
    record = new AMessage();
    record->setInt32("request-sync", 0);
  }
  if (!record) return BAD_VALUE;
  RecordParameters(m_component.name, record);
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_state != State::kConfigured && m_state != State::kStarted) return INVALID_OPERATION;
  // Only an encoder can be asked for a key frame.
  if (idrRequest && !m_component.encoder) return INVALID_OPERATION;
  status_t injected;
  if (TakeFailure(idrRequest ? media_testing::Call::kRequestIdr
                             : media_testing::Call::kSetParameters,
                  &injected)) {
    return injected;
  }
  int64_t bitrate = 0;
  // A message without a bit rate passes; one that gives zero or less is refused before it reaches
  // the queue.
  if (FindNumber(*record, "video-bitrate", &bitrate) && bitrate <= 0) return BAD_VALUE;
  // In kConfigured this just waits in m_work, since claimPump returns null until start.
  m_work.push_back({idrRequest ? Work::kSync : Work::kParams, 0, 0, 0, 0, 0, record->dup()});
  sp<ALooper> looper = claimPump();
  lock.unlock();
  postPump(looper);
  return OK;
}

// Testing and setting the flag under one lock means that two clients queueing at once post a
// single pump between them.
sp<ALooper> CodecCore::claimPump() {
  if (m_pumpPosted || m_state != State::kStarted || !m_looper) return nullptr;
  m_pumpPosted = true;
  return m_looper;
}

void CodecCore::postPump(const sp<ALooper>& looper) {
  if (!looper) return;
  // A weak reference, so that a task waiting on the looper does not keep a dropped codec alive.
  // The shared one taken in the task holds the core for the length of the pump.
  std::weak_ptr<CodecCore> self = weak_from_this();
  const bool posted = looper->post([self] {
    if (std::shared_ptr<CodecCore> core = self.lock()) core->pump();
  });
  // Gives the claim back; otherwise no later call would post a pump again.
  if (!posted) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pumpPosted = false;
  }
}

// Returns with the lock down and wake emptied, so the same Wake can gather events for the next
// stretch.
void CodecCore::unlockAndWake(std::unique_lock<std::mutex>& lock, Wake* wake) {
  lock.unlock();
  if (wake->input) QOZSetEvent(m_inputEvent);
  if (wake->output) QOZSetEvent(m_outputEvent);
  *wake = Wake();
}

// Moves pending output to the client's queue in order. A format change needs no buffer, so it
// passes even when none is free.
void CodecCore::placeOutputs(std::unique_lock<std::mutex>& lock, Wake* wake) {
  while (!m_pending.empty() && m_state == State::kStarted) {
    if (m_pending.front().kind == CodecOutput::kFormatChanged) {
      m_ready.push_back({Ready::kFormat, 0, 0, 0, 0, m_pending.front().format});
      m_pending.pop_front();
      wake->output = true;
      continue;
    }
    // The rest stays pending; releaseOutput sees that and posts a pump to carry on.
    if (m_freeOutputs.empty()) return;
    size_t index = m_freeOutputs.front();
    m_freeOutputs.pop_front();
    CodecOutput out = std::move(m_pending.front());
    m_pending.pop_front();
    sp<MediaCodecBuffer> buffer = m_outputs[index];
    // Replaces a buffer that is too small, with a quarter to spare so that slightly larger output
    // does not force another one: 1000 bytes give a capacity of 1250. The client cannot be holding
    // the old one, as its index came from the free list.
    const bool grown = !buffer->fits(out.size);
    if (grown) {
      buffer = new MediaCodecBuffer(out.format ? out.format : m_outputFormat, out.size + out.size / 4);
      m_outputs[index] = buffer;
    }
    // Set before the lock goes down, so stop, flush and release wait for the copy to end.
    m_busy = true;
    unlockAndWake(lock, wake);
    if (out.fill) {
      out.fill(buffer->base());
    } else if (out.size) {
      std::memcpy(buffer->base(), out.bytes.data(), out.size);
    }
    buffer->setRange(0, out.size);
    if (out.format) buffer->setFormat(out.format);
    lock.lock();
    m_busy = false;
    m_idle.notify_all();
    // Goes in ahead of the buffer itself, so the client knows to refresh its list before it uses
    // the index. If a stop came during the copy, its resetQueues clears these entries once the
    // lock is free.
    if (grown) m_ready.push_back({Ready::kBuffersChanged, 0, 0, 0, 0, nullptr});
    m_ready.push_back({Ready::kBuffer, index, out.size, out.ptsUs, out.flags, nullptr});
    wake->output = true;
  }
}

// Runs on the looper. Each turn hands out finished output and then gives one piece of work to the
// backend, until the state changes, output is stuck or the work runs out.
void CodecCore::pump() {
  std::unique_lock<std::mutex> lock(m_lock);
  // Cleared at the start, so that work queued while this pump is finishing posts another and is
  // not left lying.
  m_pumpPosted = false;
  Wake wake;
  while (m_state == State::kStarted) {
    placeOutputs(lock, &wake);
    if (m_state != State::kStarted || !m_pending.empty() || m_work.empty()) break;
    Work work = std::move(m_work.front());
    m_work.pop_front();
    std::deque<CodecOutput> produced;
    // The plain pointer stays valid without the lock, because m_backend is reset only after
    // waitIdle.
    CodecBackend* backend = m_backend.get();
    sp<MediaCodecBuffer> input = work.kind == Work::kInput ? m_inputs[work.index] : nullptr;
    m_busy = true;
    // Wakes the client for output already placed, so it can take that while the next input is
    // being coded.
    unlockAndWake(lock, &wake);
    switch (work.kind) {
      case Work::kInput:
        backend->process(input->base() + work.offset, work.size, work.ptsUs, work.flags, &produced);
        break;
      case Work::kParams:
        backend->setParameters(*work.params);
        break;
      case Work::kSync:
        backend->requestSync();
        break;
    }
    lock.lock();
    m_busy = false;
    m_idle.notify_all();
    // The produced output is dropped, and the input index is not freed here because resetQueues
    // frees them all.
    if (m_state != State::kStarted) break;
    if (work.kind == Work::kInput) {
      // Free only after process has returned, since the backend reads straight from this buffer.
      m_freeInputs.push_front(work.index);
      wake.input = true;
    }
    for (CodecOutput& o : produced) m_pending.push_back(std::move(o));
  }
  unlockAndWake(lock, &wake);
}

}  // namespace media_internal

using media_internal::CodecCore;

MediaCodec::MediaCodec(std::shared_ptr<CodecCore> core) : m_core(std::move(core)) {}

// Releases at once instead of leaving it to the core's destructor, as a running pump may hold the
// core a little longer.
MediaCodec::~MediaCodec() {
  if (m_core) m_core->release();
}

// Returns null on failure, with the reason in err when given. An injected failure comes first,
// then an unknown name, then a looper that is not running.
sp<MediaCodec> MediaCodec::Create(const sp<ALooper>& looper, const char* name, status_t* err) {
  status_t status = OK;
  media_internal::Component component;
  sp<MediaCodec> codec;
  if (media_internal::TakeFailure(media_testing::Call::kCreate, &status)) {
  } else if (!media_internal::FindComponent(name, &component)) {
    status = NAME_NOT_FOUND;
  } else if (!looper || !looper->isRunning()) {
    status = NO_INIT;
  } else {
    codec = new MediaCodec(std::make_shared<CodecCore>(component, looper));
  }
  if (err) *err = status;
  return codec;
}

// The first component in table order with this type and direction wins; the process and user ids
// are ignored.
sp<MediaCodec> MediaCodec::CreateByType(const sp<ALooper>& looper, const AString& mime,
                                        bool encoder, status_t* err, pid_t, uid_t) {
  for (const media_internal::Component& c : media_internal::Components()) {
    if (c.encoder == encoder && mime.equalsIgnoreCase(c.mime.c_str())) {
      return Create(looper, c.name.c_str(), err);
    }
  }
  if (err) *err = NAME_NOT_FOUND;
  return nullptr;
}

sp<MediaCodec> MediaCodec::CreateByComponentName(const sp<ALooper>& looper, const AString& name,
                                                 status_t* err, pid_t, uid_t) {
  return Create(looper, name.c_str(), err);
}

status_t MediaCodec::configure(const sp<AMessage>& format, const sp<RefBase>& surface,
                               const sp<RefBase>& crypto, uint32_t flags) {
  return m_core->configure(format, surface != nullptr || crypto != nullptr, flags);
}
status_t MediaCodec::start() { return m_core->start(); }
status_t MediaCodec::stop() { return m_core->stop(); }
status_t MediaCodec::release() { return m_core->release(); }
status_t MediaCodec::flush() { return m_core->flush(); }
status_t MediaCodec::getInputBuffers(Vector<sp<MediaCodecBuffer>>* buffers) const {
  return m_core->getBuffers(true, buffers);
}
status_t MediaCodec::getOutputBuffers(Vector<sp<MediaCodecBuffer>>* buffers) const {
  return m_core->getBuffers(false, buffers);
}
status_t MediaCodec::getOutputFormat(sp<AMessage>* format) const {
  return m_core->getFormat(false, format);
}
status_t MediaCodec::getInputFormat(sp<AMessage>* format) const {
  return m_core->getFormat(true, format);
}
status_t MediaCodec::dequeueInputBuffer(size_t* index, int64_t timeoutUs) {
  return m_core->dequeueInput(index, timeoutUs);
}
status_t MediaCodec::queueInputBuffer(size_t index, size_t offset, size_t size,
                                      int64_t presentationTimeUs, uint32_t flags,
                                      AString* errorDetailMsg) {
  status_t status = m_core->queueInput(index, offset, size, presentationTimeUs, flags);
  if (status != OK && errorDetailMsg) errorDetailMsg->setTo("input buffer refused");
  return status;
}
status_t MediaCodec::dequeueOutputBuffer(size_t* index, size_t* offset, size_t* size,
                                         int64_t* presentationTimeUs, uint32_t* flags,
                                         int64_t timeoutUs) {
  return m_core->dequeueOutput(index, offset, size, presentationTimeUs, flags, timeoutUs);
}
status_t MediaCodec::releaseOutputBuffer(size_t index) { return m_core->releaseOutput(index); }
status_t MediaCodec::setParameters(const sp<AMessage>& params) {
  return m_core->setParameters(params, false);
}
// The null message is fine here, because the core builds its own for a key-frame request.
status_t MediaCodec::requestIDRFrame() { return m_core->setParameters(nullptr, true); }

status_t MediaCodec::getName(AString* name) const {
  if (!name || m_core->released()) return INVALID_OPERATION;
  name->setTo(m_core->component().name.c_str());
  return OK;
}

// Looks the component up again by name, so NAME_NOT_FOUND is possible if the settings have changed
// since the codec was made.
status_t MediaCodec::getCodecInfo(sp<MediaCodecInfo>* info) const {
  if (!info || m_core->released()) return INVALID_OPERATION;
  *info = MediaCodecList::getCodecInfoByName(m_core->component().name.c_str());
  return *info ? OK : NAME_NOT_FOUND;
}

}  // namespace android

// libx265 3.5 keeps a few filter buffers of each encoder past its close. The
// leak checker of sanitizer builds is told about that library only, so that
// the engine's own leaks still show. The leak checker finds the hook by its
// name among the program's exported symbols, so it keeps default visibility.
extern "C" __attribute__((weak, used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265.so\n";
}

// libx265's worker threads hand work to each other through atomics of its
// own, built without ThreadSanitizer: the race detector cannot see that
// order and reports the encoder's own pictures, now and then, as raced. What
// the library's memory interceptors see is left out; the engine's accesses,
// and every lock the library takes, are still watched. Found the same way as
// the leak checker's hook.
extern "C" __attribute__((weak, used, visibility("default"))) const char* __tsan_default_suppressions() {
  return "called_from_lib:libx265.so\n";
}
